// The content hash of a mesh: FNV-1a 64 over the arrays in their file byte order. The arrays
// are hashed straight from memory, which is their little-endian record form on every platform
// korrin runs on; the asserts keep that true.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "mesh/mesh_load.h"

namespace kr {
namespace {

static_assert(std::endian::native == std::endian::little, "mesh_hash hashes little-endian memory");
static_assert(sizeof(Vec3f) == 12 && sizeof(Vec2d) == 16 && sizeof(Corner) == 12 && sizeof(Triangle) == 40,
              "mesh records must have their packed file layout");
static_assert(offsetof(Triangle, object) == 36, "the object index follows the three corners");

constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kPrime = 1099511628211ull;

struct Fnv {
    uint64_t h = kOffsetBasis;

    void bytes(const void* data, size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        uint64_t x = h;
        for (size_t i = 0; i < size; ++i) x = (x ^ p[i]) * kPrime;
        h = x;
    }

    template <class T>
    void array(const std::vector<T>& v) {
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
    }

    void names(const std::vector<std::string>& list) {
        for (const std::string& s : list) {
            const uint32_t length = static_cast<uint32_t>(s.size());
            bytes(&length, sizeof length);
            bytes(s.data(), s.size());
        }
    }
};

}  // namespace

uint64_t mesh_hash(const Mesh& mesh) {
    Fnv f;
    f.array(mesh.positions);
    f.array(mesh.uvs);
    f.array(mesh.normals);
    f.array(mesh.triangles);
    f.names(mesh.objects);
    if (!mesh.materials.empty()) {
        f.names(mesh.materials);
        f.array(mesh.triangle_materials);
    }
    if (!mesh.blocks.empty()) {
        f.names(mesh.blocks);
        f.array(mesh.object_blocks);
    }
    f.array(mesh.polygroups);
    f.array(mesh.corner_colors);
    return f.h;
}

}  // namespace kr
