// The FBX 6 object model over the raw node tree. Objects are named, not numbered:
//   Objects: { Model: "Model::Cube", "Mesh" { Properties60: {...} Vertices: ... }
//              Material: "Material::Red", "" { ... } }
//   Connections: { Connect: "OO", "Model::Cube", "Model::Scene"
//                  Connect: "OO", "Material::Red", "Model::Cube" }
// A "Mesh" model carries its geometry itself, with the same records and layer elements as an
// FBX 7 Geometry; "Model::Scene" is the scene's root and has no record of its own.
#include "mesh/fbx_objects_v6.h"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "mesh/fbx_geometry.h"
#include "mesh/fbx_placement.h"

namespace kr::fbx {
namespace {

// An object's class and name. ASCII files write "Class::Name"; binary files "Name\0\1Class",
// though the text form is taken there too, so that a connection finds its object whichever
// form a writer chose.
struct ObjectKey {
    std::string_view cls;
    std::string_view name;
    bool operator==(const ObjectKey&) const = default;
};

ObjectKey object_key(std::string_view raw) {
    const size_t binary = raw.find(std::string_view("\0\1", 2));
    if (binary != std::string_view::npos) return {raw.substr(binary + 2), raw.substr(0, binary)};
    const size_t text = raw.find("::");
    if (text != std::string_view::npos) return {raw.substr(0, text), raw.substr(text + 2)};
    return {{}, raw};
}

struct KeyHash {
    size_t operator()(const ObjectKey& k) const {
        const size_t c = std::hash<std::string_view>()(k.cls);
        return c ^ (std::hash<std::string_view>()(k.name) + 0x9e3779b97f4a7c15ull + (c << 6) + (c >> 2));
    }
};

struct ObjectRef {
    enum Kind : uint8_t { kModel, kMaterial } kind;
    uint32_t index;  // into the scene's nodes or materials
};

using NameMap = std::unordered_map<ObjectKey, ObjectRef, KeyHash, std::equal_to<>,
                                   Counted<std::pair<const ObjectKey, ObjectRef>>>;

// FBX 6 writes lists as plain numbers: the ASCII parser keeps a list of two or more as an
// array, but a list of one ("Materials: 0") stays a single value, and binary writers may
// write short lists as single values too. Every list the mesh reader takes becomes an array;
// one that holds anything but numbers is refused rather than read as no list at all.
void lists_as_arrays(Dom& dom, uint32_t model) {
    for (uint32_t c = dom.nodes[model].first_child; c != kNone; c = dom.nodes[c].next_sibling) {
        const std::string_view name = dom.name(c);
        if (is_mesh_array({}, name)) {
            list_as_array(dom, c);
        } else if (name.starts_with("LayerElement")) {
            for (uint32_t g = dom.nodes[c].first_child; g != kNone; g = dom.nodes[g].next_sibling) {
                if (is_mesh_array(name, dom.name(g))) list_as_array(dom, g);
            }
        }
    }
}

class SceneBuilder {
public:
    SceneBuilder(Dom& dom, Scene& scene, uint32_t depth_limit)
        : dom_(dom), scene_(scene), depth_limit_(depth_limit),
          names_(0, KeyHash(), std::equal_to<>(), Counted<std::pair<const ObjectKey, ObjectRef>>(dom.pool)),
          node_records_(Counted<uint32_t>(dom.pool)), mesh_records_(Counted<uint32_t>(dom.pool)) {}

    void run() {
        collect_objects();
        connect();
        place_nodes(dom_, scene_, node_records_, depth_limit_);
        for (size_t k = 0; k < scene_.meshes.size(); ++k) {
            lists_as_arrays(dom_, mesh_records_[k]);
            read_mesh(dom_, mesh_records_[k], scene_.meshes[k]);
        }
    }

private:
    std::string_view string_value(uint32_t node, uint32_t k) const {
        const Value* v = dom_.value(node, k);
        return v != nullptr && v->kind == Value::kString ? dom_.str(v->text) : std::string_view{};
    }

    void collect_objects() {
        SceneNode& root = scene_.nodes.emplace_back(dom_.pool);
        root.typed_id = 0;
        node_records_.push_back(kNone);
        const uint32_t objects = dom_.child(0, "Objects");
        if (objects == kNone) return;
        for (uint32_t c = dom_.nodes[objects].first_child; c != kNone; c = dom_.nodes[c].next_sibling) {
            const std::string_view type = dom_.name(c);
            const ObjectKey key = object_key(string_value(c, 0));
            ObjectRef ref{};
            if (type == "Model") {
                ref = {ObjectRef::kModel, static_cast<uint32_t>(scene_.nodes.size())};
                SceneNode& node = scene_.nodes.emplace_back(dom_.pool);
                node.name = scene_.add_text(key.name);
                node.typed_id = ref.index;
                node_records_.push_back(c);
                if (string_value(c, 1) == "Mesh") {
                    node.mesh = static_cast<uint32_t>(scene_.meshes.size());
                    scene_.meshes.emplace_back(dom_.pool).name = node.name;
                    mesh_records_.push_back(c);
                }
            } else if (type == "Material") {
                ref = {ObjectRef::kMaterial, static_cast<uint32_t>(scene_.materials.size())};
                scene_.materials.push_back(scene_.add_text(key.name));
            } else {
                continue;
            }
            if (scene_.nodes.size() >= kNone) fail("the file has too many objects");
            // The first object of a name wins; a later namesake is not reachable.
            names_.emplace(key, ref);
        }
    }

    const ObjectRef* lookup(uint32_t connection, uint32_t k) const {
        const Value* v = dom_.value(connection, k);
        if (v == nullptr || v->kind != Value::kString) return nullptr;
        const auto it = names_.find(object_key(dom_.str(v->text)));
        return it == names_.end() ? nullptr : &it->second;
    }

    // Object-to-object connections, in file order: the first parent of a model wins,
    // materials keep their connection order. Models connected to "Model::Scene", to nothing
    // or to an object the reader does not keep hang under the scene's root.
    void connect() {
        const uint32_t connections = dom_.child(0, "Connections");
        for (uint32_t c = connections == kNone ? kNone : dom_.nodes[connections].first_child; c != kNone;
             c = dom_.nodes[c].next_sibling) {
            if (dom_.name(c) != "Connect" || text_of(dom_, c) != "OO") continue;
            const ObjectRef* child = lookup(c, 1);
            const ObjectRef* parent = lookup(c, 2);
            if (child == nullptr || parent == nullptr || parent->kind != ObjectRef::kModel) continue;
            if (child->kind == ObjectRef::kModel) {
                SceneNode& sub = scene_.nodes[child->index];
                if (sub.parent == kNone && child->index != parent->index) sub.parent = parent->index;
            } else {
                scene_.nodes[parent->index].materials.push_back(child->index);
            }
        }
        for (size_t k = 1; k < scene_.nodes.size(); ++k) {
            if (scene_.nodes[k].parent == kNone) scene_.nodes[k].parent = 0;
        }
    }

    Dom& dom_;
    Scene& scene_;
    uint32_t depth_limit_;
    NameMap names_;
    CVec<uint32_t> node_records_;  // the Model record of each scene node (kNone for the root)
    CVec<uint32_t> mesh_records_;  // the Model record of each scene mesh
};

}  // namespace

void build_scene_v6(Dom& dom, Scene& scene, uint32_t depth_limit) { SceneBuilder(dom, scene, depth_limit).run(); }

}  // namespace kr::fbx
