#pragma once
// The parsed glTF 2.0 document: the part of the format korrin reads (buffers, buffer views,
// accessors, meshes, materials, nodes, scenes, required extensions), parsed from JSON or GLB
// and checked the way the result codes below name. References between objects are indices,
// checked to be in range when the document is parsed; -1 means none.
//
// Result codes keep the numbering that korrin's messages have always cited: 0 success,
// 1 data too short, 2 unknown format, 3 invalid JSON, 4 invalid glTF, 5 invalid options,
// 6 file not found, 7 I/O error, 8 out of memory, 9 legacy glTF.
#include <cstdint>
#include <string_view>

#include "mesh/gltf_memory.h"

namespace kr::gltf {

enum Result : int {
    kSuccess = 0,
    kDataTooShort = 1,
    kUnknownFormat = 2,
    kInvalidJson = 3,
    kInvalidGltf = 4,
    kInvalidOptions = 5,
    kFileNotFound = 6,
    kIoError = 7,
    kOutOfMemory = 8,
    kLegacyGltf = 9,
};

enum class ComponentType : uint8_t { invalid, r_8, r_8u, r_16, r_16u, r_32u, r_32f };
enum class AccessorType : uint8_t { invalid, scalar, vec2, vec3, vec4, mat2, mat3, mat4 };
enum class AttributeKind : uint8_t { invalid, position, normal, tangent, texcoord, color, joints, weights, custom };

// Primitive modes as glTF numbers them.
enum PrimitiveMode : uint32_t {
    kPoints = 0,
    kLines = 1,
    kLineLoop = 2,
    kLineStrip = 3,
    kTriangles = 4,
    kTriangleStrip = 5,
    kTriangleFan = 6,
};

struct Buffer {
    bool has_uri = false;
    String uri;
    uint64_t byte_length = 0;
    // Filled by the buffer loader: a view of `owned`, of the GLB binary chunk, or nothing.
    const uint8_t* data = nullptr;
    Block owned;
};

struct BufferView {
    int64_t buffer = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t stride = 0;  // 0: tightly packed
    bool meshopt = false;
    int64_t meshopt_buffer = -1;
    uint64_t meshopt_offset = 0;
    uint64_t meshopt_size = 0;
};

struct Sparse {
    uint64_t count = 0;
    int64_t indices_view = -1;
    uint64_t indices_offset = 0;
    ComponentType indices_type = ComponentType::invalid;
    int64_t values_view = -1;
    uint64_t values_offset = 0;
};

struct Accessor {
    ComponentType component = ComponentType::invalid;
    AccessorType type = AccessorType::invalid;
    bool normalized = false;
    int64_t view = -1;
    uint64_t offset = 0;
    uint64_t count = 0;
    // The view's stride, else the element size; 0 when the element size is unknown.
    uint64_t stride = 0;
    bool is_sparse = false;
    Sparse sparse;
};

struct Attribute {
    AttributeKind kind = AttributeKind::invalid;
    uint32_t set = 0;  // the number after the underscore: TEXCOORD_1 is set 1
    int64_t accessor = -1;
};

struct Primitive {
    uint32_t mode = kTriangles;
    int64_t indices = -1;
    int64_t material = -1;
    bool draco = false;
    Vector<Attribute> attributes;
};

struct MeshDef {
    bool has_name = false;
    String name;
    Vector<Primitive> primitives;
};

struct Material {
    bool has_name = false;
    String name;
};

struct Node {
    bool has_name = false;
    String name;
    int64_t parent = -1;
    Vector<uint32_t> children;
    int64_t mesh = -1;
    bool has_matrix = false;
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
    float translation[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};  // x, y, z, w
    float scale[3] = {1, 1, 1};
    bool gpu_instancing = false;
};

struct Scene {
    Vector<uint32_t> nodes;
};

struct Document {
    bool glb = false;
    const uint8_t* bin = nullptr;  // the GLB binary chunk, inside the caller's bytes
    uint64_t bin_size = 0;
    int64_t scene = -1;
    Vector<Buffer> buffers;
    Vector<BufferView> views;
    Vector<Accessor> accessors;
    Vector<MeshDef> meshes;
    Vector<Material> materials;
    Vector<Node> nodes;
    Vector<Scene> scenes;
    Vector<String> extensions_required;
};

// Parses GLB (first four bytes "glTF") or JSON glTF from bytes that stay alive as long as the
// document (the binary chunk is not copied). The JSON text is overwritten while it is parsed
// (see parse_json). Fills `out` on success. Memory comes from the allocator of the read in
// progress (ReadAllocatorScope); a refusal gives kOutOfMemory.
int parse_document(uint8_t* bytes, uint64_t size, Document& out);

// The document-level checks made once the buffers are loaded: accessor and view ranges,
// index and sparse-index types, index values below the primitive's vertex count (where the
// buffer has data), equal attribute counts within a primitive, no cycle among the nodes'
// parents (in time linear in the node count). kSuccess or the failing code; std::bad_alloc
// when the read's allocator refuses a byte per node.
int validate_document(const Document& doc);

}  // namespace kr::gltf
