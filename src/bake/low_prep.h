#pragma once
// Everything about the low mesh that a Normal bake needs and that does not depend on the high
// mesh: the UV raster, one tangent frame per triangle corner, the averaged corner normals
// when rays follow them, the snapped-corner tables of the GPU paths, and the settings it was
// built for. Built once and reused by every bake on the same low mesh whose settings match;
// the GPU bake uploads its tables. Also the small vector functions the bake shares.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "bake/uv_raster.h"
#include "mesh/mesh.h"

namespace kr {

// The tangent frame of one triangle corner; frame 3 * triangle + corner.
struct CornerFrame {
    Vec3f tangent;
    float sign = 1;  // bitangent sign, +1 or -1
    Vec3f normal;    // the normal the frame was built around
};
static_assert(sizeof(CornerFrame) == 28);

class LowPrep {
public:
    // Validates the settings (kr::validate_normal_bake_settings), then builds the raster
    // filter, the raster, the corner frames, the averaged normals (when asked) and the
    // snapped tables. Throws kr::Error on any failure, leaving nothing behind. The low mesh
    // must outlive the preparation; the groups are copied.
    LowPrep(const Mesh& low, const std::vector<int32_t>& low_object_groups,
            const NormalBakeSettings& settings);
    LowPrep(const LowPrep&) = delete;
    LowPrep& operator=(const LowPrep&) = delete;

    // True when the settings ask for exactly what this preparation was built for: size, UDIM
    // tile, anti-aliasing, snapping, averaged normals, tangent space, raster materials, UV
    // tile and skip list. Distances, back faces, normal format, threads, bands, budget and
    // the cancel flag do not matter.
    bool matches(const NormalBakeSettings& settings) const;

    const Mesh& low() const { return *low_; }
    const std::vector<int32_t>& low_object_groups() const { return low_object_groups_; }
    const UvRaster& raster() const { return *raster_; }
    const std::vector<CornerFrame>& corner_frames() const { return corner_frames_; }
    uint64_t corners_without_normal() const { return corners_without_normal_; }
    // 3 unit normals per triangle when built with average_normals, else empty.
    const std::vector<Vec3f>& averaged_normals() const { return averaged_normals_; }
    // The raster's snapped corners at scale aa (6 per triangle); empty without snapping.
    const std::vector<double>& snapped_aa() const { return snapped_aa_; }
    // The same at scale 1, only when aa > 1.
    const std::vector<double>& snapped_texel() const { return snapped_texel_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t udim() const { return udim_; }
    int32_t aa() const { return aa_; }
    int32_t uv_snap_bits() const { return uv_snap_bits_; }
    uint8_t uv_snap_unit() const { return uv_snap_unit_; }
    uint8_t average_normals() const { return average_normals_; }
    uint32_t tangent_space() const { return tangent_space_; }
    const std::vector<std::string>& raster_materials() const { return raster_materials_; }
    uint32_t uv_tile() const { return uv_tile_; }
    const std::vector<int32_t>& skip_triangles() const { return skip_triangles_; }
    // Triangles the raster filter lets through (all of them without a filter).
    uint64_t rasterised_triangles() const { return rasterised_triangles_; }
    // A digest of the low mesh, the groups and every setting the preparation depends on.
    uint64_t fingerprint() const { return fingerprint_; }

private:
    const Mesh* low_;
    std::vector<int32_t> low_object_groups_;
    std::unique_ptr<const UvRaster> raster_;
    std::vector<CornerFrame> corner_frames_;
    uint64_t corners_without_normal_ = 0;
    std::vector<Vec3f> averaged_normals_;
    std::vector<double> snapped_aa_;
    std::vector<double> snapped_texel_;
    int32_t width_ = 0, height_ = 0, udim_ = 0, aa_ = 0;
    int32_t uv_snap_bits_ = -1;
    uint8_t uv_snap_unit_ = 0, average_normals_ = 0;
    uint32_t tangent_space_ = 0;
    std::vector<std::string> raster_materials_;
    uint32_t uv_tile_ = 0;
    std::vector<int32_t> skip_triangles_;
    uint64_t rasterised_triangles_ = 0;
    uint64_t fingerprint_ = 0;
};

// What building a preparation holds at its most a low triangle (corner frames, averaged
// normals, snapped corners, the raster's lists and the tables they are built from): 430 to 455
// bytes measured on lows of 3,936 and 62,976 triangles at 256 to 2048 texels and 1 to 4
// sub-samples, its raster's texel lists a quarter of a byte a texel besides. The raster's cell
// references, a few a triangle there, are counted once more on their own
// (raster_reference_bytes), as triangles stacked over the map take thousands each.
constexpr uint64_t kLowPrepBytesPerTriangle = 480;

// What the raster of a preparation for `settings` (its size and UDIM tile) keeps in cell
// references, with no triangle left out: at most what a built preparation's raster holds, also
// once triangles are skipped. Counted without building anything, for admissions made before.
uint64_t raster_reference_bytes(const Mesh& low, const NormalBakeSettings& settings);

// What a preparation for `settings` adds to work of `later` bytes that it is built before and
// kept beside: its build's most beyond that work, or what it keeps, whichever is more, and its
// raster's references all along. A low given hundreds of times over the same UVs, or a
// triangle over the whole map given thousands of times, takes hundreds of megabytes there from
// a file of a few.
uint64_t low_prep_beside_bytes(const Mesh& low, const NormalBakeSettings& settings, uint64_t later);

// One frame per triangle corner from korrin's MikkTSpace: the corner's normal is its stored
// normal, else the unit face normal; a corner with neither gets (0, 0, 1) and is counted in
// corners_without_normal. Throws kr::Error for a corner without UVs or when the tangent
// generator cannot allocate its working memory.
std::vector<CornerFrame> compute_corner_tangents(const Mesh& low, uint64_t& corners_without_normal);

// The unit normal at weights b1, b2 of corners 1 and 2, interpolated from the corner normals
// in single precision as (N0 b0 + N1 b1) + N2 b2 with b0 = (1 - b1) - b2. False when a corner
// has no normal or the sum cannot be normalised.
bool interpolated_normal(const Mesh& mesh, uint32_t triangle, float b1, float b2, Vec3f& out);

// v scaled to unit length in single precision (multiplied by the reciprocal length). False,
// with out untouched, when the length is 0 or not finite.
bool normalize(const Vec3f& v, Vec3f& out);

// (N x T) * sign in double precision from the frame's floats; not normalised.
std::array<double, 3> bitangent(const CornerFrame& frame);

// The fingerprint's digest: 64-bit FNV-1a taken a little-endian 8-byte word at a time while
// at least 8 bytes remain, then byte by byte. Start from kFingerprintBasis.
constexpr uint64_t kFingerprintBasis = 14695981039346656037ull;
uint64_t fnv1a_bytes(uint64_t h, const void* bytes, size_t count);
// An array's element count (u64) and then its elements' field values as little-endian bytes.
uint64_t hash_append(uint64_t h, const std::vector<int32_t>& values);
uint64_t hash_append(uint64_t h, const std::vector<uint8_t>& values);
uint64_t hash_append(uint64_t h, const std::vector<Vec3f>& values);
uint64_t hash_append(uint64_t h, const std::vector<Vec2d>& values);
uint64_t hash_append(uint64_t h, const std::vector<Triangle>& values);

}  // namespace kr
