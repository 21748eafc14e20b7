/*
 * Gives each triangle a colour by first reducing its source to a dense id, then indexing a palette
 * with exactly one entry per id. Object, material and polygroup ids come straight from a
 * per-triangle key, while island ids come from welding corners by position and merging them in a
 * union-find forest. The id count must be final before the palette is made, since the hue and grey
 * generators space their colours by it. Material colours supplied with the attributes bypass both
 * steps.
 */
#include "meshmaps/job/id_maps.h"

#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/error.h"

namespace kr {
namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Every step is invertible on 64 bits, so different inputs never give the same output. Zero maps
// to zero, and the kGolden added by callers moves a zero key off that point.
constexpr uint64_t mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z;
}

// A welded corner: its group key and the bits of its position (with -0.0 made +0.0).
struct CornerKey {
    uint32_t group, x, y, z;
    bool operator==(const CornerKey&) const = default;
};

struct CornerKeyHash {
    size_t operator()(const CornerKey& k) const {
        const uint64_t h1 = mix(((uint64_t{k.group} << 32) | k.x) + kGolden);
        return static_cast<size_t>(mix((((uint64_t{k.y} << 32) | k.z) ^ h1) + kGolden));
    }
};

// Adding +0.0 changes only the sign of a negative zero. Welding is otherwise bit-exact with no
// tolerance, so positions one rounding step apart stay separate vertices.
uint32_t position_bits(float v) { return std::bit_cast<uint32_t>(v + 0.0f); }

uint32_t block_or_object(const Mesh& mesh, uint32_t object) {
    if (!mesh.blocks.empty() && object < mesh.object_blocks.size()) return mesh.object_blocks[object];
    return object;
}

// Shortens the chain as it walks, so even a lookup writes to parent.
uint32_t find(std::vector<uint32_t>& parent, uint32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];  // path halving
        v = parent[v];
    }
    return v;
}

// The smaller root always wins: joining roots 5 and 2 sets parent[5] = 2. Links therefore only
// point to lower numbers, which rules out cycles and lets find terminate.
void join(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
    a = find(parent, a);
    b = find(parent, b);
    if (a == b) return;
    if (a < b) parent[b] = a;
    else parent[a] = b;
}

// Dense island ids of the triangles: chains of triangles with welded corners of one group key.
std::vector<uint32_t> island_ids(const Mesh& mesh, const std::vector<uint32_t>& group, uint64_t& count) {
    const size_t n = mesh.triangles.size();
    std::unordered_map<CornerKey, uint32_t, CornerKeyHash> vertices;
    std::vector<uint32_t> parent;
    std::vector<uint32_t> first_vertex(n);
    for (size_t t = 0; t < n; ++t) {
        uint32_t v[3];
        for (int k = 0; k < 3; ++k) {
            const Vec3f& p = mesh.positions[mesh.triangles[t].corners[k].position];
            const CornerKey key{group[t], position_bits(p.x), position_bits(p.y), position_bits(p.z)};
            // A new vertex takes the next index of parent and is pushed as its own root, which
            // keeps the map and the forest the same size.
            const auto [it, added] = vertices.try_emplace(key, static_cast<uint32_t>(parent.size()));
            if (added) parent.push_back(it->second);
            v[k] = it->second;
        }
        // Two joins connect all three corners. A single shared corner is enough to merge
        // triangles: after (0,1,2), a triangle (2,3,4) also ends at root 0.
        join(parent, v[0], v[1]);
        join(parent, v[0], v[2]);
        first_vertex[t] = v[0];
    }
    // Roots are read only after the last join, because a later triangle can still merge two
    // earlier islands.
    std::unordered_map<uint32_t, uint32_t> island_of_root;
    std::vector<uint32_t> ids(n);
    for (size_t t = 0; t < n; ++t) {
        const uint32_t root = find(parent, first_vertex[t]);
        ids[t] = island_of_root.try_emplace(root, static_cast<uint32_t>(island_of_root.size())).first->second;
    }
    count = island_of_root.size();
    return ids;
}

}  // namespace

std::vector<Vec3f> id_palette(uint64_t n, uint32_t generator, uint64_t seed) {
    std::vector<Vec3f> palette(n);
    for (uint64_t i = 0; i < n; ++i) {
        Vec3f& c = palette[i];
        if (generator == kIdHue) {
            // Maps i to a position on a six-sector wheel. For n = 4 and i = 1, h is 1.5, so sector
            // 1 with q = 0.5 gives (0.5, 1, 0).
            const float h = 1.0f / static_cast<float>(n) * static_cast<float>(i) * 6.0f;
            const float k = std::floor(h);
            const float f = h - k;
            const float q = 1.0f - f;
            switch (static_cast<int64_t>(k) % 6) {
                case 0: c = {1, f, 0}; break;
                case 1: c = {q, 1, 0}; break;
                case 2: c = {0, 1, f}; break;
                case 3: c = {0, q, 1}; break;
                case 4: c = {f, 0, 1}; break;
                default: c = {1, 0, q}; break;
            }
        } else if (generator == kIdGray) {
            // Samples the middle of each of n equal steps: four ids give 0.125, 0.375, 0.625 and
            // 0.875, and a single id gives 0.5.
            const float v = static_cast<float>((static_cast<double>(i) + 0.5) / static_cast<double>(n));
            c = {v, v, v};
        } else {
            uint64_t s = mix(((i * 0xd1b54a32d192ed03ull) ^ seed) + kGolden);
            float* channel[3] = {&c.x, &c.y, &c.z};
            for (float* ch : channel) {
                s += kGolden;
                *ch = static_cast<float>(static_cast<double>(mix(s) >> 11) * 0x1p-53);
            }
        }
    }
    return palette;
}

std::vector<Vec3f> id_colours(const Mesh& mesh, const ObjAttributes* attributes, uint32_t source, uint32_t generator,
                              uint64_t seed) {
    const size_t n = mesh.triangles.size();
    std::vector<Vec3f> colours(n);
    if (source == kIdVertexColours) throw Error("ID: vertex colours are not per triangle");
    static const char* const kNoMaterials =
        "ID: material colours need the OBJ materials or the material slots of the mesh";
    // These colours apply only if there is one material index per triangle; otherwise the mesh's
    // own slots are tried below and coloured by the generator.
    if (source == kIdMaterial && attributes != nullptr && attributes->triangle_materials.size() == n) {
        for (size_t t = 0; t < n; ++t) {
            const uint32_t m = attributes->triangle_materials[t];
            if (m >= attributes->material_colors.size()) throw Error(kNoMaterials);
            colours[t] = attributes->material_colors[m];
        }
        return colours;
    }
    if (source == kIdMaterial && mesh.triangle_materials.size() != n) throw Error(kNoMaterials);

    std::vector<uint32_t> ids(n);
    uint64_t count = 0;
    if (source == kIdSubmesh || source == kIdMeshIsland) {
        std::vector<uint32_t> group(n);
        for (size_t t = 0; t < n; ++t) {
            const uint32_t object = mesh.triangles[t].object;
            group[t] = source == kIdSubmesh ? object : block_or_object(mesh, object);
        }
        ids = island_ids(mesh, group, count);
    } else {
        // Any source value not handled by name is keyed like a polygroup. The object fills the
        // high 32 bits, so group 3 of two objects makes two ids; without one polygroup per
        // triangle, each object is one id.
        std::unordered_map<uint64_t, uint32_t> dense;
        for (size_t t = 0; t < n; ++t) {
            const uint32_t object = mesh.triangles[t].object;
            uint64_t key;
            if (source == kIdMaterial) key = mesh.triangle_materials[t];
            else if (source == kIdObject) key = block_or_object(mesh, object);
            else key = (uint64_t{object} << 32) | (mesh.polygroups.size() == n ? mesh.polygroups[t] : 0u);
            // A repeated key keeps its first id: keys 7, 7, 3, 7 become 0, 0, 1, 0, with a count
            // of 2.
            ids[t] = dense.try_emplace(key, static_cast<uint32_t>(dense.size())).first->second;
        }
        count = dense.size();
    }
    const std::vector<Vec3f> palette = id_palette(count, generator, seed);
    for (size_t t = 0; t < n; ++t) colours[t] = palette[ids[t]];
    return colours;
}

}  // namespace kr
