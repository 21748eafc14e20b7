#pragma once
// korrin's FBX loader: reads a binary or ASCII FBX 6.x or 7.x file from an open stream into the
// scene records the FBX mesh reader converts. It evaluates what the conversion needs and
// nothing more: the node hierarchy with each node's geometry-to-world matrix (the full FBX
// transform chain, then the file's axis and unit system converted to right +X, up +Y, front
// +Z in metres), the polygon meshes with their per-corner positions, normals, UVs and colours, and
// material names. Animation, embedded media and external files are never read.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_input.h"

namespace kr::fbx {

// A per-corner vertex attribute. `values` holds value_count values of `components` doubles;
// `indices` has one entry per face corner of the mesh, each below value_count (indices the
// file gets wrong are clamped into range).
struct VertexAttribute {
    explicit VertexAttribute(loader::CountingAllocator& a) : values(Counted<double>(a)) {}
    bool exists = false;
    uint32_t components = 0;
    uint64_t value_count = 0;
    CVec<double> values;
    const uint32_t* indices = nullptr;
};

struct Face {
    uint32_t index_begin = 0;
    uint32_t num_indices = 0;
};

struct SceneMesh {
    explicit SceneMesh(loader::CountingAllocator& a);
    TextRef name;
    uint64_t num_indices = 0;  // face corners
    CVec<Face> faces;
    VertexAttribute position;  // 3 components
    VertexAttribute normal;    // 3 components
    VertexAttribute uv;        // 2 components, first UV set
    VertexAttribute color;     // 4 components (RGBA), first colour set
    // One entry per face when the mesh has a material layer, else empty. An entry is an
    // index into the node's (or, without those, the mesh's) material list as the file wrote
    // it: it may be negative or past the end, and is -1 where the layer gives the face none.
    CVec<int32_t> face_material;
    CVec<uint32_t> materials;  // indices into Scene::materials, in connection order
    // Storage behind the attributes' index pointers.
    CVec<uint32_t> vertex_indices;
    CVec<uint32_t> corner_indices;
    CVec<uint32_t> normal_indices;
    CVec<uint32_t> uv_indices;
    CVec<uint32_t> color_indices;
};

struct SceneNode {
    explicit SceneNode(loader::CountingAllocator& a) : materials(Counted<uint32_t>(a)) {}
    TextRef name;
    uint32_t typed_id = 0;  // index among the scene's nodes; 0 is the root
    uint32_t parent = kNone;
    uint32_t mesh = kNone;  // index into Scene::meshes
    CVec<uint32_t> materials;  // indices into Scene::materials, in connection order
    // Four columns of three: the linear part's columns, then the translation.
    double geometry_to_world[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
};

struct Scene {
    explicit Scene(loader::CountingAllocator& a);
    CVec<char> text;
    CVec<SceneNode> nodes;  // the root first, then every model in file order
    CVec<SceneMesh> meshes;
    CVec<TextRef> materials;  // material names

    std::string_view str(TextRef t) const { return {text.data() + t.offset, t.length}; }
    TextRef add_text(std::string_view s);
};

struct LoadOptions {
    loader::CountingAllocator* allocator = nullptr;  // every block of the load; required
    ProgressCallback progress;
    uint64_t file_size_estimate = 0;
    uint32_t node_depth_limit = 256;
};

struct LoadError {
    ErrorType type = ErrorType::kNone;
    std::string description;
    uint64_t needed_bytes = 0;  // kOverRoom, as LoadFailure
    uint64_t room_bytes = 0;
};

// Loads the scene from `file` (read from its current position to its end; not closed here).
// Returns nothing on failure and fills `error`. Every block of the returned scene belongs to
// the options' allocator, to which the scene's destruction gives it back.
std::unique_ptr<Scene> load_scene(std::FILE* file, const LoadOptions& options, LoadError& error);

}  // namespace kr::fbx
