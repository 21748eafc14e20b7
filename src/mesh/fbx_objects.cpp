// The FBX object model over the raw node tree: objects by id, the connections between them,
// properties with their class templates, the node hierarchy with its transforms, and the
// file's axis and unit system. Ends with the loader's entry, load_scene.
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>

#include "mesh/fbx_geometry.h"
#include "mesh/fbx_input.h"
#include "mesh/fbx_scene.h"
#include "mesh/fbx_transform.h"

namespace kr::fbx {
namespace {

// A node's properties: its own Properties70 first, then its class template's, then the
// FBX SDK's defaults the caller passes in.
class Properties {
public:
    Properties(const Dom& dom, uint32_t own, uint32_t fallback) : dom_(dom), own_(own), template_(fallback) {}

    // The numbers of a property (after name, type, label and flags), or false when the
    // property is absent or has fewer than `n` of them.
    bool numbers(std::string_view name, double* out, uint32_t n) const {
        for (uint32_t list : {own_, template_}) {
            const uint32_t p = find(list, name);
            if (p == kNone) continue;
            const Node& record = dom_.nodes[p];
            if (record.value_count < 4 + n) return false;
            for (uint32_t k = 0; k < n; ++k) {
                const Value& v = dom_.values[record.first_value + 4 + k];
                if (v.kind == Value::kInt) {
                    out[k] = static_cast<double>(v.i);
                } else if (v.kind == Value::kFloat) {
                    out[k] = v.d;
                } else {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    Vec3d vec3(std::string_view name, Vec3d fallback) const {
        double v[3];
        return numbers(name, v, 3) ? Vec3d{v[0], v[1], v[2]} : fallback;
    }
    double number(std::string_view name, double fallback) const {
        double v;
        return numbers(name, &v, 1) ? v : fallback;
    }
    int64_t integer(std::string_view name, int64_t fallback) const {
        const double v = number(name, static_cast<double>(fallback));
        return v >= -2147483648.0 && v <= 2147483647.0 ? static_cast<int64_t>(v) : fallback;
    }

private:
    uint32_t find(uint32_t list, std::string_view name) const {
        if (list == kNone) return kNone;
        for (uint32_t c = dom_.nodes[list].first_child; c != kNone; c = dom_.nodes[c].next_sibling) {
            if (dom_.name(c) == "P" && text_of(dom_, c) == name) return c;
        }
        return kNone;
    }

    const Dom& dom_;
    uint32_t own_;
    uint32_t template_;
};

// Definitions/ObjectType "<type>"/PropertyTemplate/Properties70, or kNone.
uint32_t template_properties(const Dom& dom, std::string_view type) {
    const uint32_t definitions = dom.child(0, "Definitions");
    if (definitions == kNone) return kNone;
    for (uint32_t c = dom.nodes[definitions].first_child; c != kNone; c = dom.nodes[c].next_sibling) {
        if (dom.name(c) != "ObjectType" || text_of(dom, c) != type) continue;
        const uint32_t t = dom.child(c, "PropertyTemplate");
        if (t != kNone) return dom.child(t, "Properties70");
    }
    return kNone;
}

// Object names are "Name\0\1Class" in binary files and "Class::Name" in ASCII files.
std::string_view object_name(std::string_view raw, bool binary) {
    if (binary) {
        const size_t at = raw.find(std::string_view("\0\1", 2));
        return at == std::string_view::npos ? raw : raw.substr(0, at);
    }
    const size_t at = raw.find("::");
    return at == std::string_view::npos ? raw : raw.substr(at + 2);
}

NodeTransform read_transform(const Properties& p) {
    NodeTransform t;
    t.translation = p.vec3("Lcl Translation", {});
    t.rotation = p.vec3("Lcl Rotation", {});
    t.scaling = p.vec3("Lcl Scaling", {1, 1, 1});
    t.rotation_offset = p.vec3("RotationOffset", {});
    t.rotation_pivot = p.vec3("RotationPivot", {});
    t.scaling_offset = p.vec3("ScalingOffset", {});
    t.scaling_pivot = p.vec3("ScalingPivot", {});
    t.pre_rotation = p.vec3("PreRotation", {});
    t.post_rotation = p.vec3("PostRotation", {});
    t.rotation_order = static_cast<int32_t>(p.integer("RotationOrder", 0));
    t.rotation_active = p.integer("RotationActive", 0) != 0;
    const int64_t inherit = p.integer("InheritType", 0);
    t.inherit = inherit == 1 ? InheritType::kRSrs : inherit == 2 ? InheritType::kRrs : InheritType::kRrSs;
    t.geometric_translation = p.vec3("GeometricTranslation", {});
    t.geometric_rotation = p.vec3("GeometricRotation", {});
    t.geometric_scaling = p.vec3("GeometricScaling", {1, 1, 1});
    return t;
}

// The file's axis and unit system as a matrix to right +X, up +Y, front +Z in metres.
// Axes that do not name three distinct axes are ignored rather than collapsing the scene;
// a unit that is not a positive number is taken as the default centimetre.
Affine system_conversion(const Dom& dom) {
    const uint32_t settings = dom.child(0, "GlobalSettings");
    const Properties p(dom, settings == kNone ? kNone : dom.child(settings, "Properties70"),
                       template_properties(dom, "GlobalSettings"));
    const int64_t axis[3] = {p.integer("CoordAxis", 0), p.integer("UpAxis", 1), p.integer("FrontAxis", 2)};
    const double sign[3] = {p.integer("CoordAxisSign", 1) < 0 ? -1.0 : 1.0, p.integer("UpAxisSign", 1) < 0 ? -1.0 : 1.0,
                            p.integer("FrontAxisSign", 1) < 0 ? -1.0 : 1.0};
    double unit = p.number("UnitScaleFactor", 1.0);
    if (!(unit > 0) || !std::isfinite(unit)) unit = 1.0;
    const double metres = unit * 0.01;
    Affine c;
    bool valid = true;
    for (int k = 0; k < 3; ++k) valid = valid && axis[k] >= 0 && axis[k] <= 2;
    valid = valid && axis[0] != axis[1] && axis[1] != axis[2] && axis[0] != axis[2];
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) c.m[r][k] = valid ? (axis[r] == k ? sign[r] * metres : 0.0) : (r == k ? metres : 0.0);
    }
    return c;
}

struct ObjectRef {
    enum Kind : uint8_t { kModel, kMesh, kMaterial } kind;
    uint32_t index;  // into the scene's nodes, meshes or materials
};

using IdMap = std::unordered_map<int64_t, ObjectRef, std::hash<int64_t>, std::equal_to<>,
                                 Counted<std::pair<const int64_t, ObjectRef>>>;

class SceneBuilder {
public:
    SceneBuilder(Dom& dom, Scene& scene, uint32_t depth_limit)
        : dom_(dom), scene_(scene), depth_limit_(depth_limit), ids_(0, std::hash<int64_t>(), std::equal_to<>(),
                                                                    Counted<std::pair<const int64_t, ObjectRef>>(dom.pool)),
          node_records_(Counted<uint32_t>(dom.pool)), mesh_records_(Counted<uint32_t>(dom.pool)) {}

    void run() {
        collect_objects();
        connect();
        place_nodes();
        read_meshes();
    }

private:
    void collect_objects() {
        SceneNode& root = scene_.nodes.emplace_back(dom_.pool);
        root.typed_id = 0;
        node_records_.push_back(kNone);
        const uint32_t objects = dom_.child(0, "Objects");
        if (objects == kNone) return;
        for (uint32_t c = dom_.nodes[objects].first_child; c != kNone; c = dom_.nodes[c].next_sibling) {
            const std::string_view type = dom_.name(c);
            const Value* id = dom_.value(c, 0);
            const Value* name = dom_.value(c, 1);
            if (id == nullptr || id->kind != Value::kInt) continue;
            const std::string_view raw_name = name != nullptr && name->kind == Value::kString ? dom_.str(name->text) : "";
            const TextRef label = scene_.add_text(object_name(raw_name, dom_.binary));
            ObjectRef ref{};
            if (type == "Model") {
                ref = {ObjectRef::kModel, static_cast<uint32_t>(scene_.nodes.size())};
                SceneNode& node = scene_.nodes.emplace_back(dom_.pool);
                node.name = label;
                node.typed_id = ref.index;
                node_records_.push_back(c);
            } else if (type == "Geometry" && text_of_value(c, 2) == "Mesh") {
                ref = {ObjectRef::kMesh, static_cast<uint32_t>(scene_.meshes.size())};
                scene_.meshes.emplace_back(dom_.pool).name = label;
                mesh_records_.push_back(c);
            } else if (type == "Material") {
                ref = {ObjectRef::kMaterial, static_cast<uint32_t>(scene_.materials.size())};
                scene_.materials.push_back(label);
            } else {
                continue;
            }
            if (scene_.nodes.size() >= kNone) fail("the file has too many objects");
            // The first object of an id wins; a later duplicate is not reachable.
            ids_.emplace(id->i, ref);
        }
        mesh_used_.assign(scene_.meshes.size(), 0);
    }

    std::string_view text_of_value(uint32_t node, uint32_t k) const {
        const Value* v = dom_.value(node, k);
        return v != nullptr && v->kind == Value::kString ? dom_.str(v->text) : std::string_view{};
    }

    const ObjectRef* lookup(const Value* id) const {
        if (id == nullptr || id->kind != Value::kInt) return nullptr;
        const auto it = ids_.find(id->i);
        return it == ids_.end() ? nullptr : &it->second;
    }

    // Object-to-object connections, in file order: the first parent of a model wins, the
    // first mesh of a model wins, materials keep their connection order.
    void connect() {
        const uint32_t connections = dom_.child(0, "Connections");
        for (uint32_t c = connections == kNone ? kNone : dom_.nodes[connections].first_child; c != kNone;
             c = dom_.nodes[c].next_sibling) {
            connect_one(c);
        }
        // Models without a model parent hang under the scene's root.
        for (size_t k = 1; k < scene_.nodes.size(); ++k) {
            if (scene_.nodes[k].parent == kNone) scene_.nodes[k].parent = 0;
            if (scene_.nodes[k].mesh != kNone) mesh_used_[scene_.nodes[k].mesh] = 1;
        }
    }

    void connect_one(uint32_t c) {
        if (dom_.name(c) != "C" || text_of(dom_, c) != "OO") return;
        const ObjectRef* child = lookup(dom_.value(c, 1));
        const ObjectRef* parent = lookup(dom_.value(c, 2));
        if (child == nullptr || parent == nullptr) return;
        if (parent->kind == ObjectRef::kModel) {
            SceneNode& node = scene_.nodes[parent->index];
            if (child->kind == ObjectRef::kModel) {
                SceneNode& sub = scene_.nodes[child->index];
                if (sub.parent == kNone && child->index != parent->index) sub.parent = parent->index;
            } else if (child->kind == ObjectRef::kMesh) {
                if (node.mesh == kNone) node.mesh = child->index;
            } else {
                node.materials.push_back(child->index);
            }
        } else if (parent->kind == ObjectRef::kMesh && child->kind == ObjectRef::kMaterial) {
            scene_.meshes[parent->index].materials.push_back(child->index);
        }
    }

    // World transforms, parents before children; also the depth limit and cycle check.
    void place_nodes() {
        const size_t count = scene_.nodes.size();
        const uint32_t model_template = template_properties(dom_, "Model");
        CVec<NodeTransform> transforms{Counted<NodeTransform>(dom_.pool)};
        transforms.resize(count);
        CVec<Affine> world{Counted<Affine>(dom_.pool)};
        world.resize(count);
        CVec<uint32_t> depth{Counted<uint32_t>(dom_.pool)};
        depth.assign(count, kNone);  // kNone: not placed yet
        depth[0] = 0;
        for (size_t k = 1; k < count; ++k) {
            transforms[k] = read_transform(Properties(dom_, dom_.child(node_records_[k], "Properties70"), model_template));
        }
        const Affine conversion = system_conversion(dom_);
        CVec<uint32_t> chain{Counted<uint32_t>(dom_.pool)};
        for (size_t k = 1; k < count; ++k) {
            // Walk up to the first placed ancestor, then place the chain top-down.
            chain.clear();
            uint32_t at = static_cast<uint32_t>(k);
            while (depth[at] == kNone) {
                chain.push_back(at);
                if (chain.size() > count) fail("its node hierarchy forms a cycle");
                at = scene_.nodes[at].parent;
            }
            for (size_t i = chain.size(); i-- > 0;) {
                const uint32_t n = chain[i];
                const uint32_t parent = scene_.nodes[n].parent;
                depth[n] = depth[parent] + 1;
                if (depth[n] > depth_limit_) throw LoadFailure{ErrorType::kNodeDepthLimit, "the nodes nest too deeply"};
                world[n] = world_transform(world[parent], parent == 0 ? Vec3d{1, 1, 1} : transforms[parent].scaling,
                                           transforms[n]);
            }
        }
        for (size_t k = 1; k < count; ++k) {
            const Affine g = multiply(conversion, multiply(world[k], geometry_transform(transforms[k])));
            for (int col = 0; col < 4; ++col) {
                for (int row = 0; row < 3; ++row) scene_.nodes[k].geometry_to_world[col][row] = g.m[row][col];
            }
        }
    }

    void read_meshes() {
        for (size_t k = 0; k < scene_.meshes.size(); ++k) {
            if (mesh_used_[k]) read_mesh(dom_, mesh_records_[k], scene_.meshes[k]);
        }
    }

    Dom& dom_;
    Scene& scene_;
    uint32_t depth_limit_;
    IdMap ids_;
    CVec<uint32_t> node_records_;  // the Model record of each scene node (kNone for the root)
    CVec<uint32_t> mesh_records_;  // the Geometry record of each scene mesh
    CVec<uint8_t> mesh_used_{Counted<uint8_t>(dom_.pool)};
};

bool is_binary(Input& input) {
    static constexpr char kMagic[] = "Kaydara FBX Binary";
    return input.peek() == 'K' && input.starts_with(std::string_view(kMagic, sizeof kMagic - 1));
}

}  // namespace

Scene::Scene(loader::CountingAllocator& a)
    : text(Counted<char>(a)), nodes(Counted<SceneNode>(a)), meshes(Counted<SceneMesh>(a)), materials(Counted<TextRef>(a)) {}

TextRef Scene::add_text(std::string_view s) {
    if (s.size() >= kNone) fail("the file has a name that is too long");
    TextRef t{text.size(), static_cast<uint32_t>(s.size())};
    text.insert(text.end(), s.begin(), s.end());
    return t;
}

std::unique_ptr<Scene> load_scene(std::FILE* file, const LoadOptions& options, LoadError& error) {
    error = LoadError{};
    loader::CountingAllocator& pool = *options.allocator;
    try {
        std::unique_ptr<Scene> scene;
        {
            Dom dom(pool);
            {
                Input input(file, options.file_size_estimate, options.progress, pool);
                if (is_binary(input)) {
                    parse_binary(input, dom, options.node_depth_limit);
                } else {
                    parse_ascii(input, dom, options.node_depth_limit);
                }
            }
            scene = std::make_unique<Scene>(pool);
            SceneBuilder(dom, *scene, options.node_depth_limit).run();
        }
        return scene;
    } catch (const LoadFailure& failure) {
        error.type = failure.type;
        error.description = failure.description;
    } catch (const std::bad_alloc&) {
        error.type = ErrorType::kOutOfMemory;
        error.description = "out of memory";
    } catch (const std::length_error&) {
        error.type = ErrorType::kOutOfMemory;
        error.description = "out of memory";
    }
    return nullptr;
}

}  // namespace kr::fbx
