/*
 * Computes corner angles, face normals and smoothed normals of a triangle mesh, and joins one mesh
 * onto another. Smoothing takes a direction for each corner, stored or from the face, and weighs
 * it by the corner's angle. Appending notes the old array sizes, adds the vertex arrays, maps
 * objects and materials by name, and last copies the triangles with shifted indices. The
 * appender's name maps last from call to call and index only names added since, so names already
 * indexed must keep their places. Mesh indices are used without bounds checks, so callers must
 * pass consistent meshes.
 */
#include "mesh/mesh_utils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/error.h"

namespace kr {
namespace {

// The largest int32_t, because UV and normal indices are signed and use -1 for none.
constexpr uint64_t kMaxCount = 2147483647;

// The object index and the bits of the three coordinates. With the object in the key, two objects
// that touch at a point keep separate normals there.
struct WeldKey {
    uint32_t words[4];
    bool operator==(const WeldKey& o) const {
        return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2] && words[3] == o.words[3];
    }
};

struct WeldHash {
    size_t operator()(const WeldKey& key) const {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t w : key.words) h = (h ^ w) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

// -0 and +0 are the same point; every other coordinate welds only when bit-identical.
uint32_t weld_word(float c) { return c == 0.0f ? 0u : std::bit_cast<uint32_t>(c); }

WeldKey weld_key(const Mesh& mesh, const Triangle& t, int k) {
    const Vec3f& p = mesh.positions[t.corners[k].position];
    return {{t.object, weld_word(p.x), weld_word(p.y), weld_word(p.z)}};
}

Vec3f position_of(const Mesh& mesh, size_t triangle, int k) {
    return mesh.positions[mesh.triangles[triangle].corners[k].position];
}

void check_merged_count(uint64_t a, uint64_t b) {
    // Corner and object indices are 32-bit; past this the shifted indices would wrap.
    if (a + b > kMaxCount) throw Error("the merged mesh has too many elements");
}

// Joins an optional per-triangle or per-corner array, which is either empty or full length. When
// only one side has values, the other side's elements are filled with T{}: 2 old triangles without
// values and a source holding 5, 5, 7 give 0, 0, 5, 5, 7. When both are empty the array stays
// empty, so it still reads as absent.
template <typename T>
void merge_optional(std::vector<T>& dst, const std::vector<T>& src, size_t old_count, size_t src_count) {
    if (dst.empty() && src.empty()) return;
    dst.resize(old_count, T{});
    if (src.empty()) {
        dst.insert(dst.end(), src_count, T{});
    } else {
        dst.insert(dst.end(), src.begin(), src.end());
    }
}

}  // namespace

// The angle in radians between the two edges leaving corner k. atan2 of the cross product's length
// and the dot product needs no normalized edges and stays accurate near 0 and pi, where acos loses
// digits. Edges (1,0,0) and (0,1,0) give s = 1 and d = 0, so pi/2.
double corner_angle(const Mesh& mesh, size_t triangle, int k) {
    const Vec3f p = position_of(mesh, triangle, k), a = position_of(mesh, triangle, (k + 1) % 3),
                b = position_of(mesh, triangle, (k + 2) % 3);
    const double e1x = double(a.x) - p.x, e1y = double(a.y) - p.y, e1z = double(a.z) - p.z;
    const double e2x = double(b.x) - p.x, e2y = double(b.y) - p.y, e2z = double(b.z) - p.z;
    const double cx = e1y * e2z - e1z * e2y, cy = e1z * e2x - e1x * e2z, cz = e1x * e2y - e1y * e2x;
    const double s = std::sqrt(cx * cx + cy * cy + cz * cz);
    const double d = e1x * e2x + e1y * e2y + e1z * e2z;
    // A corner with a zero-length edge has no angle, and 0 gives it no weight in smooth_normals.
    if (s == 0 && d == 0) return 0;
    return std::atan2(s, d);
}

// The cross product of the edges from corner 0, not normalized: its length is twice the triangle's
// area, and its direction follows the winding. (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
Vec3f face_normal(const Mesh& mesh, size_t triangle) {
    const Vec3f p0 = position_of(mesh, triangle, 0), p1 = position_of(mesh, triangle, 1),
                p2 = position_of(mesh, triangle, 2);
    const float ax = p1.x - p0.x, ay = p1.y - p0.y, az = p1.z - p0.z;
    const float bx = p2.x - p0.x, by = p2.y - p0.y, bz = p2.z - p0.z;
    return {ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
}

bool unit_face_normal(const Mesh& mesh, size_t triangle, Vec3f& out) {
    const Vec3f n = face_normal(mesh, triangle);
    const float length2 = n.x * n.x + n.y * n.y + n.z * n.z;
    // Below the smallest normal float the squared length has lost precision or become 0. Edges of
    // 1e-12 give a normal of about 1e-24, whose square of 1e-48 is 0 in float, so the double path
    // takes over. NaN fails both comparisons and goes there too.
    if (length2 >= std::numeric_limits<float>::min() && length2 <= std::numeric_limits<float>::max()) {
        const float r = 1.0f / std::sqrt(length2);
        out = {n.x * r, n.y * r, n.z * r};
        return true;
    }
    // Very small or very large triangles (a mesh in units far from its size) square past the
    // float range; in double their direction is still exact enough.
    const Vec3f p0 = position_of(mesh, triangle, 0), p1 = position_of(mesh, triangle, 1),
                p2 = position_of(mesh, triangle, 2);
    const double ax = double(p1.x) - p0.x, ay = double(p1.y) - p0.y, az = double(p1.z) - p0.z;
    const double bx = double(p2.x) - p0.x, by = double(p2.y) - p0.y, bz = double(p2.z) - p0.z;
    const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    const double length = std::sqrt(cx * cx + cy * cy + cz * cz);
    // Written as a negation so that NaN is refused along with 0. On false, `out` is left
    // untouched.
    if (!(length > 0) || !std::isfinite(length)) return false;
    out = {static_cast<float>(cx / length), static_cast<float>(cy / length), static_cast<float>(cz / length)};
    return true;
}

// A stored normal is returned as it stands, without being normalized. False means the corner has
// no stored normal and its triangle has no usable direction.
bool corner_normal(const Mesh& mesh, size_t triangle, int k, Vec3f& out) {
    const int32_t stored = mesh.triangles[triangle].corners[k].normal;
    if (stored >= 0) {
        out = mesh.normals[stored];
        return true;
    }
    return unit_face_normal(mesh, triangle, out);
}

// Returns one normal per corner, at index 3 * triangle + k. Corners of one object at the same
// position share a sum even when their position indices differ. Weighing by angle makes the result
// independent of how a flat face is split: a square's corner counts 90 degrees whether one
// triangle covers it or two of 45 degrees each.
std::vector<Vec3f> smooth_normals(const Mesh& mesh) {
    const size_t corners = 3 * mesh.triangles.size();
    std::unordered_map<WeldKey, std::array<double, 3>, WeldHash> sums;
    sums.max_load_factor(1.0f);
    sums.reserve(2 * mesh.positions.size());
    std::vector<std::array<double, 3>*> sum_of(corners);
    std::vector<Vec3f> own(corners);
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const size_t c = 3 * t + k;
            std::array<double, 3>& sum = sums.try_emplace(weld_key(mesh, mesh.triangles[t], k), std::array<double, 3>{0, 0, 0})
                                             .first->second;
            // Pointers to unordered_map elements stay valid when the map rehashes, so the second
            // pass needs no lookup.
            sum_of[c] = &sum;
            Vec3f n;
            // A degenerate triangle adds nothing, but its corner already points at the shared sum
            // and so still receives its neighbours' normal.
            if (!corner_normal(mesh, t, k, n)) continue;
            own[c] = n;
            const double angle = corner_angle(mesh, t, k);
            sum[0] += double(n.x) * angle;
            sum[1] += double(n.y) * angle;
            sum[2] += double(n.z) * angle;
        }
    }
    std::vector<Vec3f> result(corners);
    for (size_t c = 0; c < corners; ++c) {
        const std::array<double, 3>& s = *sum_of[c];
        const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        if (length > 0 && std::isfinite(length)) {
            const double r = 1.0 / length;
            result[c] = {float(s[0] * r), float(s[1] * r), float(s[2] * r)};
        } else {
            // Opposed faces can cancel to a zero sum, as on a two-sided sheet; each corner then
            // keeps its own direction.
            result[c] = own[c];
        }
    }
    return result;
}

// The longest side of the axis-aligned box around all positions, including those no triangle uses;
// 0 for a mesh without positions.
double mesh_largest_side(const Mesh& mesh) {
    if (mesh.positions.empty()) return 0;
    Vec3f lo = mesh.positions[0], hi = lo;
    for (const Vec3f& p : mesh.positions) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    return std::max({double(hi.x) - lo.x, double(hi.y) - lo.y, double(hi.z) - lo.z});
}

// `in` and `out` may be the same array, since the length is taken before anything is written. On
// false `out` is unchanged.
bool normalize_vec3d(const double in[3], double out[3]) {
    const double length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
    if (!(length > 0) || !std::isfinite(length)) return false;
    const double r = 1.0 / length;
    out[0] = in[0] * r;
    out[1] = in[1] * r;
    out[2] = in[2] * r;
    return true;
}

// Searches the list linearly and leaves triangle_materials alone, so the caller assigns the
// returned index.
uint32_t find_or_add_material(Mesh& mesh, const std::string& name) {
    const auto it = std::find(mesh.materials.begin(), mesh.materials.end(), name);
    if (it != mesh.materials.end()) return static_cast<uint32_t>(it - mesh.materials.begin());
    mesh.materials.push_back(name);
    return static_cast<uint32_t>(mesh.materials.size() - 1);
}

size_t MeshAppender::BlockObjectHash::operator()(const std::pair<uint32_t, std::string>& key) const {
    // The multiplication spreads small block indices over the whole word, so equal names in
    // different blocks hash apart.
    return std::hash<std::string>{}(key.second) ^ (static_cast<size_t>(key.first) * 0x9e3779b97f4a7c15ull);
}

// Maps every src object to a dst object, appending the missing ones. Objects merge by name;
// once either side has blocks, by block and name (a dst without blocks first gets one block
// per object).
std::vector<uint32_t> MeshAppender::merge_objects(const Mesh& src) {
    Mesh& dst = dst_;
    std::vector<uint32_t> map(src.objects.size());
    if (dst.blocks.empty() && src.blocks.empty()) {
        // emplace keeps the first index of a repeated name, so later duplicates in dst never
        // become a merge target.
        for (; objects_indexed_ < dst.objects.size(); ++objects_indexed_)
            objects_.emplace(dst.objects[objects_indexed_], static_cast<uint32_t>(objects_indexed_));
        for (size_t i = 0; i < src.objects.size(); ++i) {
            // The candidate index is the place a new name would take. With dst A, B and src B, C,
            // the map becomes 1, 2 and only C is appended.
            auto [it, added] = objects_.emplace(src.objects[i], static_cast<uint32_t>(dst.objects.size()));
            if (added) {
                dst.objects.push_back(src.objects[i]);
                // The new name is already in the map, so the counter moves along with the list.
                ++objects_indexed_;
            }
            map[i] = it->second;
        }
        return map;
    }
    // Must run before the blocks are indexed below, so that these new blocks are found by name.
    if (dst.blocks.empty()) {
        dst.blocks = dst.objects;
        dst.object_blocks.resize(dst.objects.size());
        for (uint32_t j = 0; j < dst.objects.size(); ++j) dst.object_blocks[j] = j;
    }
    for (; blocks_indexed_ < dst.blocks.size(); ++blocks_indexed_)
        blocks_.emplace(dst.blocks[blocks_indexed_], static_cast<uint32_t>(blocks_indexed_));
    for (; block_objects_indexed_ < dst.objects.size(); ++block_objects_indexed_) {
        const size_t j = block_objects_indexed_;
        block_objects_.emplace(std::make_pair(dst.object_blocks[j], dst.objects[j]), static_cast<uint32_t>(j));
    }
    for (size_t i = 0; i < src.objects.size(); ++i) {
        // A source without blocks gets the same treatment: each object counts as a block of its
        // own name.
        const std::string& block_name = src.blocks.empty() ? src.objects[i] : src.blocks[src.object_blocks[i]];
        auto [b, new_block] = blocks_.emplace(block_name, static_cast<uint32_t>(dst.blocks.size()));
        if (new_block) {
            dst.blocks.push_back(block_name);
            ++blocks_indexed_;
        }
        // Keyed by block as well, so an object "Cube" in two different blocks stays two objects.
        auto [o, new_object] = block_objects_.emplace(std::make_pair(b->second, src.objects[i]),
                                                      static_cast<uint32_t>(dst.objects.size()));
        if (new_object) {
            dst.objects.push_back(src.objects[i]);
            dst.object_blocks.push_back(b->second);
            ++block_objects_indexed_;
        }
        map[i] = o->second;
    }
    return map;
}

uint32_t MeshAppender::material(const std::string& name) {
    Mesh& dst = dst_;
    for (; materials_indexed_ < dst.materials.size(); ++materials_indexed_)
        materials_.emplace(dst.materials[materials_indexed_], static_cast<uint32_t>(materials_indexed_));
    const auto [it, added] = materials_.emplace(name, static_cast<uint32_t>(dst.materials.size()));
    if (added) {
        dst.materials.push_back(name);
        ++materials_indexed_;
    }
    return it->second;
}

// Materials merge by name; the first of equal names keeps its index. Old triangles of a mesh
// without materials, and src's triangles when src has none, get the empty-named one.
void MeshAppender::merge_materials(const Mesh& src, size_t old_triangles) {
    Mesh& dst = dst_;
    if (dst.materials.empty() && src.materials.empty()) return;
    // Runs before src's names are added. With 2 old triangles and 3 from src using "wood", the
    // materials become "" and "wood" and the triangle entries 0, 0, 1, 1, 1. Without old triangles
    // no empty name is added here.
    if (dst.materials.empty() && old_triangles > 0) dst.triangle_materials.assign(old_triangles, material(""));
    if (!src.materials.empty()) {
        std::vector<uint32_t> map(src.materials.size());
        for (size_t m = 0; m < src.materials.size(); ++m) map[m] = material(src.materials[m]);
        for (uint32_t m : src.triangle_materials) dst.triangle_materials.push_back(map[m]);
    } else if (!src.triangles.empty()) {
        dst.triangle_materials.insert(dst.triangle_materials.end(), src.triangles.size(), material(""));
    }
}

void MeshAppender::append(const Mesh& source) {
    Mesh& dst = dst_;
    // Inserting a vector's own range into itself is undefined, so a mesh appended to itself is
    // copied first.
    if (&dst == &source) {
        const Mesh copy = source;
        append(copy);
        return;
    }
    const Mesh& src = source;
    // All counts are checked before the first insert, so this refusal leaves dst unchanged.
    check_merged_count(dst.positions.size(), src.positions.size());
    check_merged_count(dst.uvs.size(), src.uvs.size());
    check_merged_count(dst.normals.size(), src.normals.size());
    check_merged_count(dst.triangles.size(), src.triangles.size());
    check_merged_count(dst.objects.size(), src.objects.size());
    check_merged_count(dst.materials.size(), src.materials.size());
    check_merged_count(dst.blocks.size(), src.blocks.size());

    const uint32_t old_positions = static_cast<uint32_t>(dst.positions.size());
    const int32_t old_uvs = static_cast<int32_t>(dst.uvs.size()), old_normals = static_cast<int32_t>(dst.normals.size());
    const size_t old_triangles = dst.triangles.size(), old_objects = dst.objects.size();
    dst.positions.insert(dst.positions.end(), src.positions.begin(), src.positions.end());
    dst.uvs.insert(dst.uvs.end(), src.uvs.begin(), src.uvs.end());
    dst.normals.insert(dst.normals.end(), src.normals.begin(), src.normals.end());

    const std::vector<uint32_t> object_map = merge_objects(src);

    if (!dst.match_names.empty() || !src.match_names.empty()) {
        // merge_objects has already added the new objects, so only the first old_objects names are
        // taken here.
        if (dst.match_names.empty()) dst.match_names.assign(dst.objects.begin(), dst.objects.begin() + old_objects);
        for (size_t i = 0; i < src.objects.size(); ++i) {
            // True only for objects just added. Their indices rise in source order, so each
            // push_back lands at its object's index; a merged object keeps the match name dst had.
            if (object_map[i] >= dst.match_names.size()) {
                dst.match_names.push_back(src.match_names.empty() ? src.objects[i] : src.match_names[i]);
            }
        }
    }

    merge_materials(src, old_triangles);
    merge_optional(dst.polygroups, src.polygroups, old_triangles, src.triangles.size());
    merge_optional(dst.corner_colors, src.corner_colors, 3 * old_triangles, 3 * src.triangles.size());

    // Reserving exactly old + new on every append would copy the whole array each time.
    const size_t triangles = old_triangles + src.triangles.size();
    // Growth at least doubles the capacity: a full array of 100 that gains 10 reserves 200.
    if (dst.triangles.capacity() < triangles) dst.triangles.reserve(std::max(triangles, 2 * dst.triangles.capacity()));
    for (const Triangle& t : src.triangles) {
        Triangle moved = t;
        for (Corner& c : moved.corners) {
            c.position += old_positions;
            // -1 means no index and must stay -1. With 4 old UVs, index 2 becomes 6.
            if (c.uv != -1) c.uv += old_uvs;
            if (c.normal != -1) c.normal += old_normals;
        }
        moved.object = object_map[t.object];
        dst.triangles.push_back(moved);
    }
}

// Builds fresh name maps on each call; joining many meshes is cheaper through one MeshAppender.
void append_mesh(Mesh& dst, const Mesh& src) { MeshAppender(dst).append(src); }

}  // namespace kr
