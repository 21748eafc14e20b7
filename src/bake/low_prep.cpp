// Low-mesh preparation: the raster, the tangent frames and the tables a bake reuses, plus the
// fingerprint that tells a cached preparation from a stale one.
#include "bake/low_prep.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "bake/tangent_space.h"
#include "core/error.h"
#include "mesh/mesh_utils.h"

namespace kr {

namespace {

// The 64-bit FNV multiplier. Products wrap modulo 2^64, which unsigned arithmetic defines, so
// digests agree on every platform.
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Feeds field values into one FNV range as little-endian bytes. Words of 8 bytes span field
// boundaries, exactly as if the fields had been laid out back to back in one buffer; the
// bytes left at the end of the range go in one at a time.
class RangeHasher {
public:
    explicit RangeHasher(uint64_t h) : h_(h) {}

    // The word loop runs only when nothing is pending. Otherwise each byte goes through put_byte,
    // which assembles the same words more slowly, so how a range is split into put calls does not
    // change its digest. Eleven bytes into an empty hasher make one word and leave three pending
    // for finish().
    void put_bytes(const void* data, size_t count) {
        const auto* p = static_cast<const uint8_t*>(data);
        size_t i = 0;
        if (fill_ == 0) {
            for (; i + 8 <= count; i += 8) {
                uint64_t word = 0;
                // Built from the highest byte down, so p[i] lands in the low bits whatever the
                // host's byte order: bytes 01 02 followed by six zeros give 0x0201.
                for (int k = 7; k >= 0; --k) word = (word << 8) | p[i + k];
                h_ = (h_ ^ word) * kFnvPrime;
            }
        }
        for (; i < count; ++i) put_byte(p[i]);
    }
    void put_u32(uint32_t v) {
        for (int k = 0; k < 4; ++k) put_byte(static_cast<uint8_t>(v >> (8 * k)));
    }
    void put_u64(uint64_t v) {
        for (int k = 0; k < 8; ++k) put_byte(static_cast<uint8_t>(v >> (8 * k)));
    }
    // Hashes the bit pattern, not the value, so 0.0 and -0.0 give different digests although they
    // compare equal.
    void put_f32(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(bits);
    }
    void put_f64(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put_u64(bits);
    }
    // Ends the range: leftover bytes each get their own xor and multiply instead of being padded
    // to a word. Where a range ends is therefore part of the digest, and moving a finish() call
    // changes the result unless nothing is pending there.
    uint64_t finish() {
        for (int k = 0; k < fill_; ++k) h_ = (h_ ^ pending_[k]) * kFnvPrime;
        fill_ = 0;
        return h_;
    }

private:
    // Folds the word in as soon as the eighth byte arrives, so fill_ is between 0 and 7 whenever a
    // put returns and pending_ cannot overflow.
    void put_byte(uint8_t b) {
        pending_[fill_++] = b;
        if (fill_ == 8) {
            uint64_t word = 0;
            for (int k = 7; k >= 0; --k) word = (word << 8) | pending_[k];
            h_ = (h_ ^ word) * kFnvPrime;
            fill_ = 0;
        }
    }

    uint64_t h_;
    uint8_t pending_[8] = {};
    int fill_ = 0;
};

// Exactly one word, so nothing is pending at finish() and the value costs a single step.
uint64_t append_u64(uint64_t h, uint64_t v) {
    RangeHasher r(h);
    r.put_u64(v);
    return r.finish();
}

// The count goes in first so that neighbouring arrays cannot trade elements unnoticed: {1}, {2, 3}
// and {1, 2}, {3} would otherwise feed the same values. `put` feeds named fields one by one, which
// keeps struct padding out of the digest.
template <typename T, typename Put>
uint64_t append_array(uint64_t h, const std::vector<T>& values, Put put) {
    RangeHasher r(append_u64(h, values.size()));
    for (const T& v : values) put(r, v);
    return r.finish();
}

// The length prefix keeps the names "ab", "c" apart from "a", "bc".
uint64_t append_string(uint64_t h, const std::string& s) {
    return fnv1a_bytes(append_u64(h, s.size()), s.data(), s.size());
}

// What the generator's callbacks reach through m_pUserData. Both pointers are borrowed and must
// stay valid for the whole genTangSpaceDefault call; `frames` is input (normals) and output
// (tangents and signs) at once.
struct TangentUser {
    const Mesh* mesh;
    std::vector<CornerFrame>* frames;
};

const TangentUser& user_of(const MikkTSpaceContext* context) {
    return *static_cast<const TangentUser*>(context->m_pUserData);
}

const Corner& corner_of(const MikkTSpaceContext* context, int face, int vertex) {
    return user_of(context).mesh->triangles[static_cast<size_t>(face)].corners[vertex];
}

int num_faces(const MikkTSpaceContext* context) {
    return static_cast<int>(user_of(context).mesh->triangles.size());
}

int vertices_of_face(const MikkTSpaceContext*, int) { return 3; }

void get_position(const MikkTSpaceContext* context, float out[3], int face, int vertex) {
    const Vec3f& p = user_of(context).mesh->positions[corner_of(context, face, vertex).position];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

// Reads the normal from the frames rather than the mesh, because compute_corner_tangents has
// already put the face normal or (0, 0, 1) there for corners that lack a stored one.
void get_normal(const MikkTSpaceContext* context, float out[3], int face, int vertex) {
    const Vec3f& n = (*user_of(context).frames)[3 * static_cast<size_t>(face) + vertex].normal;
    out[0] = n.x;
    out[1] = n.y;
    out[2] = n.z;
}

// The UV index needs no check here: compute_corner_tangents has rejected every corner whose index
// is out of range before the generator runs. The coordinates narrow to float because the interface
// takes nothing wider.
void get_texcoord(const MikkTSpaceContext* context, float out[2], int face, int vertex) {
    const Vec2d& uv = user_of(context).mesh->uvs[corner_of(context, face, vertex).uv];
    out[0] = static_cast<float>(uv.u);
    out[1] = static_cast<float>(uv.v);
}

// Leaves `normal` alone, since get_normal reads it from this same array.
void set_basic(const MikkTSpaceContext* context, const float tangent[3], float sign, int face,
               int vertex) {
    CornerFrame& f = (*user_of(context).frames)[3 * static_cast<size_t>(face) + vertex];
    f.tangent = {tangent[0], tangent[1], tangent[2]};
    f.sign = sign;
}

// The order and width of the fields are part of the digest, so changing either changes the
// fingerprint of the same input. A new setting that alters what LowPrep builds belongs here and in
// LowPrep::matches.
uint64_t compute_fingerprint(const Mesh& low, const std::vector<int32_t>& groups,
                             const NormalBakeSettings& s, const std::vector<uint8_t>& filter) {
    uint64_t h = kFingerprintBasis;
    h = hash_append(h, low.positions);
    h = hash_append(h, low.uvs);
    h = hash_append(h, low.normals);
    h = hash_append(h, low.triangles);
    h = append_u64(h, low.objects.size());
    for (const std::string& name : low.objects) h = append_string(h, name);
    h = hash_append(h, groups);

    RangeHasher settings(h);
    settings.put_u32(static_cast<uint32_t>(s.width));
    settings.put_u32(static_cast<uint32_t>(s.height));
    settings.put_u32(static_cast<uint32_t>(s.udim));
    settings.put_u32(static_cast<uint32_t>(s.aa));
    settings.put_u32(static_cast<uint32_t>(s.uv_snap_bits));
    // Flags enter as 0 or 1, so different nonzero values give the same digest.
    settings.put_u32(s.uv_snap_unit != 0 ? 1u : 0u);
    settings.put_u32(s.average_normals != 0 ? 1u : 0u);
    settings.put_u32(s.tangent_space);
    h = settings.finish();

    // The filter part is added only when a filter setting is in use; without one the digest ends
    // with the settings above. The skip list itself is not hashed: it enters through the filter's
    // entries.
    if (!s.raster_materials.empty() || s.uv_tile != 0 || !s.skip_triangles.empty()) {
        h = append_u64(h, s.raster_materials.size());
        for (const std::string& name : s.raster_materials) h = append_string(h, name);
        RangeHasher tile(h);
        tile.put_u32(s.uv_tile);
        h = tile.finish();
        h = hash_append(h, filter);
    }
    return h;
}

// What a built preparation for `settings` keeps of a low mesh of `triangles` besides its
// raster's references: the corner frames, the averaged normals and snapped corners it was asked
// for, and the raster's determinants. Its build holds more for a while (kLowPrepBytesPerTriangle).
uint64_t low_prep_kept_bytes(uint64_t triangles, const NormalBakeSettings& settings) {
    // Without options this is 3 * 28 + 8 = 92 bytes a triangle. Averaged normals add 36, and
    // snapping adds 48, or 96 when aa > 1 because a second table at scale 1 is kept.
    uint64_t per_triangle = 3 * sizeof(CornerFrame) + sizeof(double);
    if (settings.average_normals != 0) per_triangle += 3 * sizeof(Vec3f);
    if (settings.uv_snap_bits >= 0) per_triangle += 6 * sizeof(double) * (settings.aa > 1 ? 2 : 1);
    return per_triangle * triangles;
}

}  // namespace

// One call is one range. Feeding data in two calls matches a single call only if the split falls
// on a multiple of 8 bytes, as the first call's tail is otherwise folded in byte by byte.
uint64_t fnv1a_bytes(uint64_t h, const void* bytes, size_t count) {
    RangeHasher r(h);
    r.put_bytes(bytes, count);
    return r.finish();
}

uint64_t hash_append(uint64_t h, const std::vector<int32_t>& values) {
    return append_array(h, values, [](RangeHasher& r, int32_t v) { r.put_u32(static_cast<uint32_t>(v)); });
}

// Elements that are already bytes can take the word-at-a-time path; the digest equals what
// append_array would give.
uint64_t hash_append(uint64_t h, const std::vector<uint8_t>& values) {
    return fnv1a_bytes(append_u64(h, values.size()), values.data(), values.size());
}

// A vector is 12 bytes, so words straddle elements: the second word holds the first vector's z and
// the second vector's x.
uint64_t hash_append(uint64_t h, const std::vector<Vec3f>& values) {
    return append_array(h, values, [](RangeHasher& r, const Vec3f& v) {
        r.put_f32(v.x);
        r.put_f32(v.y);
        r.put_f32(v.z);
    });
}

uint64_t hash_append(uint64_t h, const std::vector<Vec2d>& values) {
    return append_array(h, values, [](RangeHasher& r, const Vec2d& v) {
        r.put_f64(v.u);
        r.put_f64(v.v);
    });
}

// Each triangle is 40 bytes, five whole words, so this range never leaves a tail. A negative index
// goes in as its two's complement bits, -1 as 0xFFFFFFFF.
uint64_t hash_append(uint64_t h, const std::vector<Triangle>& values) {
    return append_array(h, values, [](RangeHasher& r, const Triangle& t) {
        for (const Corner& c : t.corners) {
            r.put_u32(c.position);
            r.put_u32(static_cast<uint32_t>(c.uv));
            r.put_u32(static_cast<uint32_t>(c.normal));
        }
        r.put_u32(t.object);
    });
}

bool normalize(const Vec3f& v, Vec3f& out) {
    const float length = std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
    // Written as a negated comparison so that a NaN length fails too. Components near 1e20 are
    // also refused, as their squares overflow float to infinity.
    if (!(length > 0.0f) || !std::isfinite(length)) return false;
    const float inv = 1.0f / length;
    out = {v.x * inv, v.y * inv, v.z * inv};
    return true;
}

bool interpolated_normal(const Mesh& mesh, uint32_t triangle, float b1, float b2, Vec3f& out) {
    Vec3f n[3];
    for (int k = 0; k < 3; ++k)
        if (!corner_normal(mesh, triangle, k, n[k])) return false;
    // Derived from the other two weights, with the same grouping as in make_ray, so a sample's
    // normal and point are blended with identical bits.
    const float b0 = (1.0f - b1) - b2;
    const Vec3f sum = {(n[0].x * b0 + n[1].x * b1) + n[2].x * b2,
                       (n[0].y * b0 + n[1].y * b1) + n[2].y * b2,
                       (n[0].z * b0 + n[1].z * b1) + n[2].z * b2};
    // Fails when the blend cancels out, as for opposite normals at weights of one half each.
    return normalize(sum, out);
}

// Any sign that is not negative, 0 included, counts as +1. Normal (0, 0, 1) with tangent (1, 0, 0)
// and sign 1 gives (0, 1, 0).
std::array<double, 3> bitangent(const CornerFrame& frame) {
    const double s = frame.sign < 0.0f ? -1.0 : 1.0;
    const double nx = frame.normal.x, ny = frame.normal.y, nz = frame.normal.z;
    const double tx = frame.tangent.x, ty = frame.tangent.y, tz = frame.tangent.z;
    return {(ny * tz - nz * ty) * s, (nz * tx - nx * tz) * s, (nx * ty - ny * tx) * s};
}

std::vector<CornerFrame> compute_corner_tangents(const Mesh& low, uint64_t& corners_without_normal) {
    corners_without_normal = 0;
    std::vector<CornerFrame> frames(low.triangles.size() * 3);
    // This pass must finish before the generator starts: the callbacks read the normals stored
    // here and index the UVs without a check.
    for (size_t t = 0; t < low.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const int32_t uv = low.triangles[t].corners[k].uv;
            if (uv < 0 || static_cast<uint64_t>(uv) >= low.uvs.size())
                throw Error("low mesh triangle " + std::to_string(t) + " has no UV coordinates");
            Vec3f& normal = frames[3 * t + k].normal;
            if (!corner_normal(low, static_cast<uint32_t>(t), k, normal)) {
                normal = {0.0f, 0.0f, 1.0f};
                ++corners_without_normal;
            }
        }
    }
    // The generator's callbacks count faces in int.
    if (low.triangles.size() > static_cast<size_t>(INT32_MAX))
        throw Error("the low mesh has more triangles than the tangent generator can index");

    // These locals are only borrowed by the context, which is enough because the generator calls
    // back before it returns.
    TangentUser user{&low, &frames};
    MikkTSpaceInterface callbacks;
    callbacks.m_getNumFaces = num_faces;
    callbacks.m_getNumVerticesOfFace = vertices_of_face;
    callbacks.m_getPosition = get_position;
    callbacks.m_getNormal = get_normal;
    callbacks.m_getTexCoord = get_texcoord;
    callbacks.m_setTSpaceBasic = set_basic;
    MikkTSpaceContext context;
    context.m_pInterface = &callbacks;
    context.m_pUserData = &user;
    if (!genTangSpaceDefault(&context)) throw OutOfMemory(0, "MikkTSpace failed to allocate its working memory", 0, 0);
    return frames;
}

// UDIM numbers count ten columns to a row from 1001, so tile 1012 is column 1, row 1.
uint64_t raster_reference_bytes(const Mesh& low, const NormalBakeSettings& settings) {
    return UvRaster::kReferenceBytes * uv_raster_references(low, settings.width, settings.height,
                                                            (settings.udim - 1001) % 10, (settings.udim - 1001) / 10);
}

uint64_t low_prep_beside_bytes(const Mesh& low, const NormalBakeSettings& settings, uint64_t later) {
    const uint64_t triangles = low.triangles.size(), building = kLowPrepBytesPerTriangle * triangles;
    // The comparison guards the unsigned subtraction from wrapping. With 1,000 triangles and no
    // averaging or snapping, building takes 480,000 bytes and 92,000 are kept: later work of
    // 300,000 gives 180,000 here, while 450,000 would leave 30,000, so the kept 92,000 count
    // instead.
    return raster_reference_bytes(low, settings) +
           std::max(low_prep_kept_bytes(triangles, settings), building > later ? building - later : 0);
}

LowPrep::LowPrep(const Mesh& low, const std::vector<int32_t>& low_object_groups,
                 const NormalBakeSettings& settings)
    : low_(&low) {
    // Comes first because everything below uses the settings unchecked. A throw at any later step
    // destroys the members built so far.
    validate_normal_bake_settings(low, low_object_groups, settings);
    low_object_groups_ = low_object_groups;
    width_ = settings.width;
    height_ = settings.height;
    udim_ = settings.udim;
    aa_ = settings.aa;
    uv_snap_bits_ = settings.uv_snap_bits;
    uv_snap_unit_ = settings.uv_snap_unit;
    average_normals_ = settings.average_normals;
    tangent_space_ = settings.tangent_space;
    // An uv_tile of 0 means no tile was asked for. Comparing in 64 bits avoids mixing signed and
    // unsigned values.
    if (settings.uv_tile != 0 && static_cast<int64_t>(settings.uv_tile) != settings.udim)
        throw Error("--uv-tile and the UDIM tile differ");

    const std::vector<uint8_t> filter = make_raster_filter(
        low, settings.raster_materials, settings.uv_tile, settings.skip_triangles);
    raster_materials_ = settings.raster_materials;
    uv_tile_ = settings.uv_tile;
    skip_triangles_ = settings.skip_triangles;
    rasterised_triangles_ = low.triangles.size();
    // An empty filter means that no triangle is left out, so the count stays at the full mesh;
    // otherwise only entries equal to 1 count.
    if (!filter.empty()) {
        rasterised_triangles_ = 0;
        for (uint8_t f : filter) rasterised_triangles_ += f == 1;
    }

    raster_ = std::make_unique<const UvRaster>(low, width_, height_, (udim_ - 1001) % 10,
                                               (udim_ - 1001) / 10, uv_snap_bits_, uv_snap_unit_,
                                               filter.data(), filter.size(), settings.cancel);
    // Covers every triangle, filtered out or not, so frames are indexed directly by mesh triangle.
    // A corner without UVs therefore throws even on a triangle that is skipped.
    corner_frames_ = compute_corner_tangents(low, corners_without_normal_);
    if (average_normals_ != 0) averaged_normals_ = smooth_normals(low);
    snapped_aa_ = raster_->snapped_corners(aa_, settings.threads);
    // With aa at 1 the table above is already at scale 1, so this one stays empty.
    if (aa_ > 1) snapped_texel_ = raster_->snapped_corners(1, settings.threads);
    fingerprint_ = compute_fingerprint(low, low_object_groups_, settings, filter);
}

// Compares settings only; a changed mesh or changed groups show up in fingerprint(), not here. The
// lists are compared element by element, so the same materials in another order do not match.
bool LowPrep::matches(const NormalBakeSettings& s) const {
    return s.width == width_ && s.height == height_ && s.udim == udim_ && s.aa == aa_ &&
           s.uv_snap_bits == uv_snap_bits_ && s.uv_snap_unit == uv_snap_unit_ &&
           s.average_normals == average_normals_ && s.tangent_space == tangent_space_ &&
           s.raster_materials == raster_materials_ && s.uv_tile == uv_tile_ &&
           s.skip_triangles == skip_triangles_;
}

}  // namespace kr
