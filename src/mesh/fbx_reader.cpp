// The conversion of a loaded FBX scene into one kr::Mesh: a first pass that counts and sizes
// every array, the memory check, then one pass per counted node that transforms its values
// once and emits its faces as triangles.
#include "mesh/fbx.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include "core/error.h"
#include "mesh/fbx_scene.h"
#include "mesh/loader_common.h"
#include "mesh/triangulate.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr {
namespace {

using fbx::Scene;
using fbx::SceneMesh;
using fbx::SceneNode;

// load() spells this limit out as "256" in its error text, so the two have to change together.
constexpr uint32_t kDepthLimit = 256;
constexpr uint64_t kProgressIntervalBytes = 16u << 20;

// A node that passed the first pass: it has a mesh with at least one triangle. `node` is its index
// in Scene::nodes. `uv_triangles` equals `triangles` when the mesh has UVs and is 0 otherwise.
struct CountedNode {
    uint32_t node;
    uint64_t triangles;
    uint64_t uv_triangles;
};

// `world` is indexed row first, the transpose of SceneNode's column layout. `normal_matrix` stays
// all zero unless `normals_ok` is set, so test that flag before using it.
struct NodeTransform {
    double world[3][4];
    double normal_matrix[3][3];
    bool mirrored;
    bool normals_ok;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// `user` is the ObjReadOptions that load() registered. When no progress callback is set the answer
// is true, so the load goes on.
bool forward_progress(void* user, uint64_t bytes_read, uint64_t bytes_total) {
    const auto* options = static_cast<const ObjReadOptions*>(user);
    return !options->progress || options->progress(bytes_read, bytes_total);
}

// Runs the loader and turns its LoadError into this library's exceptions, so a returned scene is
// never null. The scene's blocks belong to `pool`, which must therefore outlive it.
std::unique_ptr<Scene> load(std::FILE* file, uint64_t size, const std::string& name, const ObjReadOptions& options,
                            loader::CountingAllocator& pool) {
    fbx::LoadOptions load_options;
    load_options.allocator = &pool;
    load_options.file_size_estimate = size;
    load_options.node_depth_limit = kDepthLimit;
    load_options.progress.fn = &forward_progress;
    // The cast only fits the void* field; forward_progress turns the pointer back to const, so the
    // options are not modified through it.
    load_options.progress.user = const_cast<ObjReadOptions*>(&options);
    load_options.progress.interval_bytes = kProgressIntervalBytes;
    fbx::LoadError error;
    std::unique_ptr<Scene> scene = fbx::load_scene(file, load_options, error);
    if (scene) return scene;
    switch (error.type) {
        case fbx::ErrorType::kOutOfMemory: throw loader::allocator_out_of_memory(pool, name);
        case fbx::ErrorType::kOverRoom:
            // The need is rounded up and the room down, so the message never makes the gap look
            // smaller than it is: 100.2 needed against 99.9 available reads as 101 against 99. The
            // exact byte counts travel in the exception.
            throw OutOfMemory(0,
                              "the mesh file " + name + " needs about " + std::to_string(loader::mib_rounded_up(error.needed_bytes)) +
                                  " MB; this process could use about " +
                                  std::to_string(loader::mib_rounded_down(error.room_bytes)) + " MB more",
                              error.needed_bytes, error.room_bytes);
        case fbx::ErrorType::kCancelled: throw Cancelled();
        case fbx::ErrorType::kNodeDepthLimit:
            throw Error("the FBX file " + name + " nests its nodes more than 256 deep");
        default: throw Error("cannot read the FBX file " + name + ": " + error.description);
    }
}

// Falls back from the node's name to the mesh's name, then to the node's index, as in "node_7".
// The node must have a mesh, since the second step looks it up without testing for kNone.
std::string object_name(const Scene& scene, const SceneNode& node) {
    if (node.name.length != 0) return std::string(scene.str(node.name));
    const SceneMesh& mesh = scene.meshes[node.mesh];
    if (mesh.name.length != 0) return std::string(scene.str(mesh.name));
    return "node_" + std::to_string(node.typed_id);
}

NodeTransform node_transform(const SceneNode& node, const std::string& name) {
    NodeTransform t{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Swaps the indices from column first to row first: geometry_to_world[3][1], the y
            // translation, lands in world[1][3].
            t.world[i][j] = node.geometry_to_world[j][i];
            if (!std::isfinite(t.world[i][j])) throw Error("the FBX file " + name + " has a transform that is not finite");
        }
    }
    const auto& w = t.world;
    // Cofactors of the linear part; the normal matrix is the inverse transpose, cofactor / det.
    const double c[3][3] = {
        {w[1][1] * w[2][2] - w[1][2] * w[2][1], w[1][2] * w[2][0] - w[1][0] * w[2][2], w[1][0] * w[2][1] - w[1][1] * w[2][0]},
        {w[0][2] * w[2][1] - w[0][1] * w[2][2], w[0][0] * w[2][2] - w[0][2] * w[2][0], w[0][1] * w[2][0] - w[0][0] * w[2][1]},
        {w[0][1] * w[1][2] - w[0][2] * w[1][1], w[0][2] * w[1][0] - w[0][0] * w[1][2], w[0][0] * w[1][1] - w[0][1] * w[1][0]},
    };
    // Expands along the first row with the cofactors already computed. For a scale of (2, 2, -2)
    // the determinant is -8, so the node is mirrored, and c[0][0] = -4 gives normal_matrix[0][0] =
    // 0.5.
    const double det = w[0][0] * c[0][0] + w[0][1] * c[0][1] + w[0][2] * c[0][2];
    t.mirrored = det < 0;
    // A transform that flattens an axis has no inverse. Its mesh is still converted, but without
    // normals. The threshold is tiny because ordinary scales give small determinants: 0.01 on each
    // axis already gives 1e-6.
    t.normals_ok = std::isfinite(det) && std::fabs(det) > 1e-300;
    if (t.normals_ok) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) t.normal_matrix[i][j] = c[i][j] / det;
        }
    }
    return t;
}

// Triangles of a mesh's faces (n - 2 for each face of n >= 3 corners) and its largest face of
// five or more corners.
uint64_t count_triangles(const SceneMesh& mesh, uint64_t& largest_face) {
    // Faces of 3, 4 and 7 corners give 1 + 2 + 5 = 8 triangles and a largest face of 7.
    // `largest_face` is only ever raised, so the caller can carry it across meshes.
    uint64_t triangles = 0;
    for (const fbx::Face& f : mesh.faces) {
        if (f.num_indices >= 3) triangles += f.num_indices - 2;
        if (f.num_indices >= 5 && f.num_indices > largest_face) largest_face = f.num_indices;
    }
    return triangles;
}

// Appends one node at a time to the shared mesh. convert() sets the per-node members that
// corner(), color(), face_material() and emit() read, so those helpers are valid only while it
// runs. The constructor arguments are kept by reference and must outlive the converter.
class NodeConverter {
public:
    NodeConverter(const Scene& scene, Mesh& mesh, const std::string& name, const loader::MeshCounts& counts,
                  loader::NameIndex& objects, loader::NameIndex& materials, loader::LoaderProgress& progress,
                  ObjReadReport& report)
        : scene_(scene), out_(mesh), name_(name), counts_(counts), objects_(objects), materials_(materials),
          progress_(progress), report_(report) {}

    void convert(const SceneNode& node) {
        const SceneMesh& m = scene_.meshes[node.mesh];
        const NodeTransform t = node_transform(node, name_);
        const uint32_t object = objects_.intern(object_name(scene_, node));
        const uint64_t n = m.num_indices;
        // corner() and color() index these arrays without a null test, so absent ones are refused
        // before any values are appended.
        if (m.position.indices == nullptr || (m.normal.exists && m.normal.indices == nullptr) ||
            (m.uv.exists && m.uv.indices == nullptr) || (m.color.exists && m.color.indices == nullptr)) {
            throw Error("the FBX file " + name_ + " has a mesh with missing corner data");
        }
        node_ = &node;
        mesh_ = &m;
        mirrored_ = t.mirrored;
        object_ = object;
        // The file's indices count from the start of their own mesh, so the output sizes before
        // this node's values are added become its offsets. With 1000 positions already stored,
        // index 5 becomes 1005. A mesh used by two nodes is appended twice, once under each
        // transform.
        position_base_ = out_.positions.size();
        uv_base_ = out_.uvs.size();

        const auto& w = t.world;
        const double* p = m.position.values.data();
        for (uint64_t k = 0; k < m.position.value_count; ++k, p += 3) {
            const Vec3f q{static_cast<float>(w[0][0] * p[0] + w[0][1] * p[1] + w[0][2] * p[2] + w[0][3]),
                          static_cast<float>(w[1][0] * p[0] + w[1][1] * p[1] + w[1][2] * p[2] + w[1][3]),
                          static_cast<float>(w[2][0] * p[0] + w[2][1] * p[1] + w[2][2] * p[2] + w[2][3])};
            // The test follows the narrowing to float because a finite double such as 1e39 is
            // beyond the float range.
            if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
                throw Error("the FBX file " + name_ + " has a position that is not finite");
            }
            out_.positions.push_back(q);
            progress_.tick();
        }

        // Maps the mesh's normal indices to output indices, with -1 for a normal that was dropped.
        // If the second of three normals has zero length and the output held 10, the table reads
        // 10, -1, 11. Reassigning it clears the previous node's entries.
        normal_table_.assign(m.normal.exists ? m.normal.value_count : 0, -1);
        if (m.normal.exists && t.normals_ok) {
            const auto& nm = t.normal_matrix;
            const double* v = m.normal.values.data();
            for (uint64_t k = 0; k < m.normal.value_count; ++k, v += 3) {
                const double x = nm[0][0] * v[0] + nm[0][1] * v[1] + nm[0][2] * v[2];
                const double y = nm[1][0] * v[0] + nm[1][1] * v[1] + nm[1][2] * v[2];
                const double z = nm[2][0] * v[0] + nm[2][1] * v[1] + nm[2][2] * v[2];
                // The normal matrix changes lengths (a scale of 0.01 makes them 100 times longer),
                // so the result is normalised again.
                const double l = std::sqrt(x * x + y * y + z * z);
                // A normal without a usable direction keeps its -1 and the load goes on, unlike a
                // bad position or UV, which stops it.
                if (!std::isfinite(l) || l < 1e-30) continue;
                normal_table_[k] = static_cast<int32_t>(out_.normals.size());
                out_.normals.push_back(Vec3f{static_cast<float>(x / l), static_cast<float>(y / l), static_cast<float>(z / l)});
            }
        }

        if (m.uv.exists) {
            const double* v = m.uv.values.data();
            for (uint64_t k = 0; k < m.uv.value_count; ++k, v += 2) {
                if (!std::isfinite(v[0]) || !std::isfinite(v[1])) {
                    throw Error("the FBX file " + name_ + " has a UV that is not finite");
                }
                out_.uvs.push_back(Vec2d{v[0], v[1]});
            }
        }

        // Faces come last because corner() needs the normal table, and the triangulation reads
        // positions already in the output.
        for (uint64_t f = 0; f < m.faces.size(); ++f) {
            const uint64_t b = m.faces[f].index_begin;
            const uint64_t k = m.faces[f].num_indices;
            // count_triangles() passes over the same faces, which keeps the emitted triangles
            // equal to the number reserved.
            if (k < 3) continue;
            // Both terms were widened from 32 to 64 bits, so the sum cannot wrap around and slip
            // under `n`.
            if (b + k > n) throw Error("the FBX file " + name_ + " has a face past its corners");
            // The flag covers the whole scene: once any counted node has materials, triangles of
            // nodes without them get an entry too, under the empty name.
            material_ = counts_.materials ? face_material(f) : 0;
            if (k == 3) {
                emit(b, b + 1, b + 2);
            } else if (k == 4) {
                // Cuts the quad along the diagonal from its second to its fourth corner and keeps
                // the winding. With b = 8 the triangles are (8, 9, 11) and (9, 10, 11).
                emit(b, b + 1, b + 3);
                emit(b + 1, b + 2, b + 3);
                ++report_.quads_split;
            } else {
                polygon_.clear();
                for (uint64_t j = 0; j < k; ++j) polygon_.push_back(corner(b + j));
                triangles_.clear();
                // A false result only raises the inexact count; whatever triangles were produced
                // are still emitted.
                if (!triangulate_polygon(out_.positions, polygon_.data(), k, triangles_)) ++report_.polygons_inexact;
                for (size_t i = 0; i + 2 < triangles_.size(); i += 3) {
                    // The triangulator's indices count from the polygon's first corner, so adding
                    // `b` makes them mesh corners again: with b = 20, (0, 1, 4) becomes (20, 21,
                    // 24).
                    emit(b + triangles_[i], b + triangles_[i + 1], b + triangles_[i + 2]);
                }
                ++report_.polygons;
            }
        }
    }

private:
    // The node's material list, when it has one, replaces the mesh's entirely. The face's entry
    // picks from that list, which in turn indexes Scene::materials: with the list {5, 2}, entry 1
    // names material 2. A missing, negative or too large entry gives the empty name.
    uint32_t face_material(uint64_t face) {
        const SceneMesh& m = *mesh_;
        const auto& list = !node_->materials.empty() ? node_->materials : m.materials;
        if (face < m.face_material.size()) {
            const int32_t entry = m.face_material[face];
            if (entry >= 0 && static_cast<uint64_t>(entry) < list.size()) {
                return materials_.intern(scene_.str(scene_.materials[list[static_cast<size_t>(entry)]]));
            }
        }
        return materials_.intern("");
    }

    [[noreturn]] void out_of_range() const { throw Error("the FBX file " + name_ + " has an index out of range"); }

    // Turns a face corner of the current mesh into output indices, checking every index against
    // its attribute's value count. An attribute the mesh lacks keeps Corner's default, and a
    // dropped normal comes through as -1.
    Corner corner(uint64_t j) const {
        const SceneMesh& m = *mesh_;
        Corner c;
        const uint32_t p = m.position.indices[j];
        if (p >= m.position.value_count) out_of_range();
        c.position = static_cast<uint32_t>(position_base_ + p);
        if (m.uv.exists) {
            const uint32_t u = m.uv.indices[j];
            if (u >= m.uv.value_count) out_of_range();
            c.uv = static_cast<int32_t>(uv_base_ + u);
        }
        if (m.normal.exists) {
            const uint32_t v = m.normal.indices[j];
            if (v >= m.normal.value_count) out_of_range();
            c.normal = normal_table_[v];
        }
        return c;
    }

    Vec3f color(uint64_t j) const {
        const SceneMesh& m = *mesh_;
        // Colours are stored for all triangles once any counted mesh has them, so a mesh without
        // colours supplies black to keep the array in step.
        if (!m.color.exists) return Vec3f{0, 0, 0};
        const uint32_t v = m.color.indices[j];
        if (v >= m.color.value_count) out_of_range();
        // Values are four doubles apart, and the alpha is left out. The index is widened first so
        // that the product cannot overflow 32 bits.
        const double* rgba = m.color.values.data() + uint64_t{v} * 4;
        return Vec3f{static_cast<float>(rgba[0]), static_cast<float>(rgba[1]), static_cast<float>(rgba[2])};
    }

    void emit(uint64_t c0, uint64_t c1, uint64_t c2) {
        // Mirroring reverses the winding, and swapping two corners restores it. It happens before
        // corners and colours are looked up, so both follow the same order.
        if (mirrored_) std::swap(c1, c2);
        Triangle t;
        t.corners[0] = corner(c0);
        t.corners[1] = corner(c1);
        t.corners[2] = corner(c2);
        t.object = object_;
        out_.triangles.push_back(t);
        // The optional arrays run parallel to `triangles`: one material and three colours per
        // triangle, or nothing at all for the whole mesh.
        if (counts_.materials) out_.triangle_materials.push_back(material_);
        if (counts_.corner_colors) {
            out_.corner_colors.push_back(color(c0));
            out_.corner_colors.push_back(color(c1));
            out_.corner_colors.push_back(color(c2));
        }
        progress_.tick();
    }

    const Scene& scene_;
    Mesh& out_;
    const std::string& name_;
    const loader::MeshCounts& counts_;
    loader::NameIndex& objects_;
    loader::NameIndex& materials_;
    loader::LoaderProgress& progress_;
    ObjReadReport& report_;

    const SceneNode* node_ = nullptr;
    const SceneMesh* mesh_ = nullptr;
    bool mirrored_ = false;
    uint32_t object_ = 0;
    uint32_t material_ = 0;
    uint64_t position_base_ = 0;
    uint64_t uv_base_ = 0;
    // These three are scratch space, refilled for each node or polygon and kept as members so that
    // their storage is reused.
    std::vector<int32_t> normal_table_;
    std::vector<Corner> polygon_;
    std::vector<uint32_t> triangles_;
};

// Everything after the load: the first pass, the listing or the memory check, the conversion.
Mesh convert(const Scene& scene, uint64_t size, const std::string& name, const ObjReadOptions& options,
             const loader::CountingAllocator& pool, ObjReadReport* report, loader::ListingRows* rows) {
    std::vector<CountedNode> counted;
    loader::MeshCounts counts;
    uint64_t largest_face = 0;
    uint64_t largest_normals = 0;  // the conversion holds an index for each of one mesh's normals
    for (uint32_t k = 0; k < scene.nodes.size(); ++k) {
        const SceneNode& node = scene.nodes[k];
        if (node.mesh == fbx::kNone) continue;
        const SceneMesh& m = scene.meshes[node.mesh];
        if (!m.position.exists || m.faces.empty()) continue;
        const uint64_t triangles = count_triangles(m, largest_face);
        if (triangles == 0) continue;
        // Counts are taken per node, not per mesh, because every node gets its own copy: a mesh of
        // 8 positions used by 3 nodes needs 24.
        loader::add_count(counts.positions, m.position.value_count, "positions", name);
        if (m.normal.exists) {
            loader::add_count(counts.normals, m.normal.value_count, "normals", name);
            largest_normals = std::max<uint64_t>(largest_normals, m.normal.value_count);
        }
        if (m.uv.exists) loader::add_count(counts.uvs, m.uv.value_count, "UVs", name);
        if (m.color.exists) counts.corner_colors = true;
        if (!node.materials.empty() || !m.materials.empty()) counts.materials = true;
        loader::add_count(counts.triangles, triangles, "triangles", name);
        counted.push_back(CountedNode{k, triangles, m.uv.exists ? triangles : 0});
    }

    Mesh mesh;
    // A listing stops here, before the memory check and any reservation. A scene without triangles
    // gives an empty list, while a read of it throws.
    if (rows != nullptr) {
        for (const CountedNode& c : counted) rows->add(object_name(scene, scene.nodes[c.node]), c.triangles, c.uv_triangles);
        return mesh;
    }

    // The scene stays alive during the conversion, so its bytes count beside the new mesh. Added
    // to them are 128 bytes per corner of the largest polygon and 4 per entry of the largest
    // normal table: 1000 corners and 50000 normals add 328000 bytes.
    loader::check_mesh_counts(counts, name, pool.used.load() + 128 * largest_face + 4 * largest_normals,
                              options.memory_limit_bytes);
    loader::reserve_mesh(counts, mesh, name, pool.used.load());
    loader::NameIndex objects(mesh.objects);
    loader::NameIndex materials(mesh.materials);
    // Makes sure the empty name that face_material() falls back on comes before any name from the
    // file.
    if (counts.materials) materials.intern("");

    // Counts gather here and reach the caller only after success; a conversion that throws leaves
    // the report as it was reset.
    ObjReadReport local;
    loader::LoaderProgress progress(options, size);
    NodeConverter converter(scene, mesh, name, counts, objects, materials, progress, local);
    for (const CountedNode& c : counted) converter.convert(scene.nodes[c.node]);

    if (mesh.triangles.empty()) throw Error("the mesh file " + name + " has no triangles");
    if (report != nullptr) {
        report->quads_split = local.quads_split;
        report->polygons = local.polygons;
        report->polygons_inexact = local.polygons_inexact;
    }
    progress.finish();
    return mesh;
}

std::vector<MeshObjectInfo> to_rows(const loader::ListingRows& rows) {
    std::vector<MeshObjectInfo> out;
    out.reserve(rows.names.size());
    for (size_t k = 0; k < rows.names.size(); ++k) {
        out.push_back(MeshObjectInfo{rows.names[k], rows.triangles[k], rows.uv_triangles[k]});
    }
    return out;
}

// The core routine of the read and the lister.
Mesh read_file(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report,
               loader::ListingRows* rows) {
    // Reset before anything can throw, so a failed read does not leave an earlier read's numbers
    // behind.
    if (report != nullptr) *report = ObjReadReport{};
    const std::filesystem::path opened = platform::path_of_open_file(path, options.source_fd);
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(opened, ec);
    if (ec) throw Error("cannot open mesh file: " + loader::path_utf8(path) + ": " + platform::os_error_text(ec.value()));
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(opened.c_str(), "rb"));
    if (!file) throw Error("cannot open mesh file: " + loader::path_utf8(path) + ": " + platform::os_error_text(errno));
    const std::string name = loader::display_name(path);
    // Declared before the scene so that it is destroyed after it; the scene hands its blocks back
    // to this allocator.
    loader::CountingAllocator pool(options.memory_limit_bytes);
    std::unique_ptr<Scene> scene = load(file.get(), size, name, options, pool);
    // The scene already holds everything the conversion needs, so the file need not stay open
    // during it.
    file.reset();
    return convert(*scene, size, name, options, pool, report, rows);
}

}  // namespace

// Same path as read_file(), but on a stream the caller opened and still has to close. `size`
// serves as the loader's size estimate and as the progress total.
Mesh fbx::read_stream(std::FILE* file, uint64_t size, const std::string& name, const ObjReadOptions& options,
                      ObjReadReport* report) {
    if (report != nullptr) *report = ObjReadReport{};
    loader::CountingAllocator pool(options.memory_limit_bytes);
    std::unique_ptr<Scene> scene = load(file, size, name, options, pool);
    return convert(*scene, size, name, options, pool, report, nullptr);
}

std::vector<MeshObjectInfo> list_fbx_objects(const std::filesystem::path& path, const ObjReadOptions& options) {
    loader::ListingRows rows;
    // With rows to fill, the returned mesh is empty and is dropped.
    read_file(path, options, nullptr, &rows);
    return to_rows(rows);
}

Mesh read_fbx(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report) {
    return read_file(path, options, report, nullptr);
}

}  // namespace kr
