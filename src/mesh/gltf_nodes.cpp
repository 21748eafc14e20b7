/*
 * Flattens the node tree of a parsed document into a list of mesh instances with world transforms.
 * An explicit stack takes the place of recursion: each popped entry carries its parent's world
 * matrix, compose() applies the node's local matrix to it, and the result is copied into the
 * entries pushed for the children. A node with a mesh also gets an instance, whose world matrix
 * must be in place before set_normal_matrix() reads it.
 */
#include "mesh/gltf_nodes.h"

#include <cmath>

#include "core/error.h"
#include "mesh/gltf_accessor.h"

namespace kr::gltf {
namespace {

// Roots count as depth 1, so a chain of 256 nodes passes and the 257th throws. The error text
// below spells the number out and has to change with it.
constexpr uint32_t kMaxDepth = 256;

// The parent transform is held by value, so an entry stays valid after its parent has left the
// stack.
struct Pending {
    uint64_t node;
    uint32_t depth;
    double parent[3][4];
};

[[noreturn]] void broken(const std::string& name, const char* text) {
    throw Error("the glTF file " + name + " is broken: " + text);
}

void compose(const double parent[3][4], const float local[16], double out[3][4]) {
    // glTF matrices are column-major: row r, column c is local[c * 4 + r].
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += parent[r][k] * static_cast<double>(local[c * 4 + k]);
            // The fourth row of both matrices is taken as 0 0 0 1, so the parent's translation
            // enters column 3 only.
            out[r][c] = c == 3 ? sum + parent[r][3] : sum;
        }
    }
}

// Scaling x by 2 gives a determinant of 2 and cofactors 1, 2, 2 on the diagonal, hence a normal
// matrix of 0.5, 1, 1.
void set_normal_matrix(GltfInstance& inst) {
    const auto& m = inst.world;
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = -(m[1][0] * m[2][2] - m[1][2] * m[2][0]);
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    inst.mirrored = det < 0.0;
    inst.normals_ok = std::isfinite(det) && std::fabs(det) > 1e-300;
    // A transform that flattens the mesh, such as scale (1, 1, 0), has determinant 0 and leaves
    // here with normal_matrix still zero.
    if (!inst.normals_ok) return;
    // The inverse transpose is the cofactor matrix over the determinant.
    const double c10 = -(m[0][1] * m[2][2] - m[0][2] * m[2][1]);
    const double c11 = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    const double c12 = -(m[0][0] * m[2][1] - m[0][1] * m[2][0]);
    const double c20 = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    const double c21 = -(m[0][0] * m[1][2] - m[0][2] * m[1][0]);
    const double c22 = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double cof[3][3] = {{c00, c01, c02}, {c10, c11, c12}, {c20, c21, c22}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) inst.normal_matrix[r][c] = cof[r][c] / det;
    }
}

}  // namespace

Vector<GltfInstance> collect_gltf_instances(const Document& doc, const std::string& name) {
    Vector<uint64_t> roots;
    const Scene* scene = nullptr;
    if (doc.scene >= 0) scene = &doc.scenes[static_cast<size_t>(doc.scene)];
    else if (!doc.scenes.empty()) scene = &doc.scenes.front();
    if (scene != nullptr) {
        roots.assign(scene->nodes.begin(), scene->nodes.end());
    } else {
        for (size_t i = 0; i < doc.nodes.size(); ++i) {
            if (doc.nodes[i].parent < 0) roots.push_back(i);
        }
    }

    constexpr double kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    Vector<Pending> stack;
    stack.reserve(roots.size());
    // Pushed last to first, so that the first root lies on top of the stack and is visited first.
    for (size_t i = roots.size(); i-- > 0;) {
        Pending p{roots[i], 1, {}};
        std::copy(&kIdentity[0][0], &kIdentity[0][0] + 12, &p.parent[0][0]);
        stack.push_back(p);
    }

    Vector<uint8_t> visited(doc.nodes.size(), 0);
    Vector<GltfInstance> instances;
    while (!stack.empty()) {
        const Pending top = stack.back();
        stack.pop_back();
        if (top.node >= doc.nodes.size()) broken(name, "a scene lists a missing node");
        // The marks also guarantee an end: a node is expanded at most once, so a cycle stops here
        // instead of growing the stack. The range test above must come first, as it guards this
        // lookup.
        if (visited[top.node] != 0) broken(name, "a node is used twice (or the nodes form a cycle)");
        visited[top.node] = 1;
        const Node& node = doc.nodes[top.node];
        if (top.depth > kMaxDepth) throw Error("the glTF file " + name + " nests its nodes more than 256 deep");
        if (node.gpu_instancing) throw Error("the glTF file " + name + " uses GPU instancing, which Korrin cannot read");

        float local[16];
        node_transform_local(node, local);
        double world[3][4];
        compose(top.parent, local, world);
        for (const auto& row : world) {
            for (double v : row) {
                if (!std::isfinite(v)) broken(name, "a node transform is not finite");
            }
        }
        if (node.mesh >= 0) {
            GltfInstance& inst = instances.emplace_back();
            inst.node = static_cast<uint32_t>(top.node);
            std::copy(&world[0][0], &world[0][0] + 12, &inst.world[0][0]);
            set_normal_matrix(inst);
        }
        for (size_t i = node.children.size(); i-- > 0;) {
            Pending child{node.children[i], top.depth + 1, {}};
            std::copy(&world[0][0], &world[0][0] + 12, &child.parent[0][0]);
            stack.push_back(child);
        }
    }
    return instances;
}

}  // namespace kr::gltf
