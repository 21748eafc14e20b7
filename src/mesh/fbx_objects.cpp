// The FBX 7 object model over the raw node tree: objects by id, the connections between them
// and the node hierarchy. Ends with the loader's entry, load_scene, which hands files before
// version 7000 to the FBX 6 object model.
#include <functional>
#include <new>
#include <string>
#include <unordered_map>

#include "mesh/fbx_geometry.h"
#include "mesh/fbx_input.h"
#include "mesh/fbx_objects_v6.h"
#include "mesh/fbx_placement.h"
#include "mesh/fbx_scene.h"

namespace kr::fbx {
namespace {

// Object names are "Name\0\1Class" in binary files and "Class::Name" in ASCII files.
std::string_view object_name(std::string_view raw, bool binary) {
    if (binary) {
        // The length 2 is passed because the literal starts with a NUL, which would otherwise end
        // it at once. "Cube\0\1Model" gives "Cube"; a name without the separator is kept whole.
        const size_t at = raw.find(std::string_view("\0\1", 2));
        return at == std::string_view::npos ? raw : raw.substr(0, at);
    }
    const size_t at = raw.find("::");
    // For "Model::Cube" the separator is at 5, so the name starts at 7 and "Cube" is left.
    return at == std::string_view::npos ? raw : raw.substr(at + 2);
}

// What an object id stands for. It holds an index, not a pointer, because the scene's lists may
// move their elements while objects are still being added.
struct ObjectRef {
    enum Kind : uint8_t { kModel, kMesh, kMaterial } kind;
    uint32_t index;  // into the scene's nodes, meshes or materials
};

using IdMap = std::unordered_map<int64_t, ObjectRef, std::hash<int64_t>, std::equal_to<>,
                                 Counted<std::pair<const int64_t, ObjectRef>>>;

// Builds the scene in passes that share indices: node_records_[k] belongs to scene_.nodes[k], and
// mesh_records_[k] and mesh_used_[k] to scene_.meshes[k]. Whatever adds to one list must add to
// its partner.
class SceneBuilder {
public:
    SceneBuilder(Dom& dom, Scene& scene, uint32_t depth_limit)
        : dom_(dom), scene_(scene), depth_limit_(depth_limit), ids_(0, std::hash<int64_t>(), std::equal_to<>(),
                                                                    Counted<std::pair<const int64_t, ObjectRef>>(dom.pool)),
          node_records_(Counted<uint32_t>(dom.pool)), mesh_records_(Counted<uint32_t>(dom.pool)) {}

    // The order matters: connections may name any object, so all ids are collected first;
    // placement follows once parents are set, and meshes are read last because connect() decides
    // which ones are used.
    void run() {
        collect_objects();
        connect();
        place_nodes(dom_, scene_, node_records_, depth_limit_);
        read_meshes();
    }

private:
    void collect_objects() {
        // The root takes index 0 before any model, so models start at 1 and a file without Objects
        // still yields a scene with a root.
        SceneNode& root = scene_.nodes.emplace_back(dom_.pool);
        root.typed_id = 0;
        node_records_.push_back(kNone);
        const uint32_t objects = dom_.child(0, "Objects");
        if (objects == kNone) return;
        for (uint32_t c = dom_.nodes[objects].first_child; c != kNone; c = dom_.nodes[c].next_sibling) {
            const std::string_view type = dom_.name(c);
            const Value* id = dom_.value(c, 0);
            const Value* name = dom_.value(c, 1);
            // Connections refer to objects by integer id, so a record without one could never be
            // reached and is passed over.
            if (id == nullptr || id->kind != Value::kInt) continue;
            const std::string_view raw_name = name != nullptr && name->kind == Value::kString ? dom_.str(name->text) : "";
            const TextRef label = scene_.add_text(object_name(raw_name, dom_.binary));
            ObjectRef ref{};
            if (type == "Model") {
                // The size before the append is the index of the new node: with only the root
                // present, the first model gets 1.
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
            // kNone marks a missing parent or mesh, so no node may have it as its index.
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

    // Gives null for an id that is missing, not an integer or not kept. The pointer leads into
    // ids_, which is no longer changed once connect() runs.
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
            // This also catches a model whose id repeats an earlier one: its node exists, but no
            // connection leads to it.
            if (scene_.nodes[k].parent == kNone) scene_.nodes[k].parent = 0;
            // Several models may share one mesh. A flag for each mesh makes it read once, which
            // matters because read_mesh releases the arrays it consumes.
            if (scene_.nodes[k].mesh != kNone) mesh_used_[scene_.nodes[k].mesh] = 1;
        }
    }

    // Value 1 is the child and value 2 the parent: "OO", 10, 20 puts object 10 under object 20.
    // Pairs with an end that was not kept are ignored.
    void connect_one(uint32_t c) {
        if (dom_.name(c) != "C" || text_of(dom_, c) != "OO") return;
        const ObjectRef* child = lookup(dom_.value(c, 1));
        const ObjectRef* parent = lookup(dom_.value(c, 2));
        if (child == nullptr || parent == nullptr) return;
        if (parent->kind == ObjectRef::kModel) {
            SceneNode& node = scene_.nodes[parent->index];
            if (child->kind == ObjectRef::kModel) {
                SceneNode& sub = scene_.nodes[child->index];
                // A model connected to itself is passed over without using up its parent, so a
                // later connection can still set it.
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

    // Meshes no model uses are left unread but stay in the list, since removing them would shift
    // the indices that nodes hold.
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
    // This initializer uses dom_, so it must stay declared after it.
    CVec<uint8_t> mesh_used_{Counted<uint8_t>(dom_.pool)};
};

// Only looks at the buffered bytes and consumes none, so the chosen parser still starts at the
// beginning of the file.
bool is_binary(Input& input) {
    static constexpr char kMagic[] = "Kaydara FBX Binary";
    return input.peek() == 'K' && input.starts_with(std::string_view(kMagic, sizeof kMagic - 1));
}

}  // namespace

Scene::Scene(loader::CountingAllocator& a)
    : text(Counted<char>(a)), nodes(Counted<SceneNode>(a)), meshes(Counted<SceneMesh>(a)), materials(Counted<TextRef>(a)) {}

TextRef Scene::add_text(std::string_view s) {
    if (s.size() >= kNone) fail("the file has a name that is too long");
    // The offset is taken before the append: with 5 characters stored, "Cube" becomes {5, 4}.
    // Offsets stay valid when the text grows and moves.
    TextRef t{text.size(), static_cast<uint32_t>(s.size())};
    text.insert(text.end(), s.begin(), s.end());
    return t;
}

// Returns the scene, or null with `error` filled in. The allocator must be set, and must outlive
// the scene, whose lists draw on it.
std::unique_ptr<Scene> load_scene(std::FILE* file, const LoadOptions& options, LoadError& error) {
    error = LoadError{};
    loader::CountingAllocator& pool = *options.allocator;
    try {
        std::unique_ptr<Scene> scene;
        {
            // The inner scopes free the read buffer before the scene is built and the tree before
            // the scene is returned.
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
            if (dom.version < 7000) {
                build_scene_v6(dom, *scene, options.node_depth_limit);
            } else {
                SceneBuilder(dom, *scene, options.node_depth_limit).run();
            }
        }
        return scene;
    } catch (const LoadFailure& failure) {
        error.type = failure.type;
        error.description = failure.description;
        error.needed_bytes = failure.needed_bytes;
        error.room_bytes = failure.room_bytes;
    } catch (const std::bad_alloc&) {
        error.type = ErrorType::kOutOfMemory;
        error.description = "out of memory";
    } catch (const std::length_error&) {
        // Standard containers throw this when asked to grow past their maximum size, so it is
        // reported like a failed allocation.
        error.type = ErrorType::kOutOfMemory;
        error.description = "out of memory";
    }
    return nullptr;
}

}  // namespace kr::fbx
