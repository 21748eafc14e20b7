// The per-bake parameters and tables a mesh-maps bake builds before its first band.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "core/error.h"
#include "image/image.h"
#include "meshmaps/bake_setup.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/directions.h"
#include "meshmaps/experiments.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/noise.h"

namespace kr::meshmaps {
namespace {

// A switch whose value must be one of `names`; its index, else kr::Error `message`.
uint32_t switch_index(const char* name, const char* fallback, std::initializer_list<const char*> names,
                      const char* message) {
    // The comparison is exact, including case. Callers compare the returned index with kCv
    // constants, so the order of the names in their lists must agree with those constants; in
    // {"repeat", "clamp"}, "clamp" gives 1.
    const std::string value = experiment_option(name, fallback);
    uint32_t i = 0;
    for (const char* n : names) {
        if (value == n) return i;
        ++i;
    }
    throw Error(message);
}

Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// T or B of the UV frame: unit, else zero when it has no direction. T and B scale with the
// mesh's units, so any length counts, however short: in float where its square is a normal
// float, else in double, where the squares of a mesh in tiny or huge units still fit.
Vec3f frame_axis(const Vec3f& v) {
    const float length2 = v.x * v.x + v.y * v.y + v.z * v.z;
    // A component of 1e-25 squares to 1e-50, which is zero in float but not in double, so such an
    // axis still comes out as a unit vector below. NaN fails both comparisons and also goes on to
    // the double path.
    if (length2 >= std::numeric_limits<float>::min() && length2 <= std::numeric_limits<float>::max()) {
        const float length = std::sqrt(length2);
        return {v.x / length, v.y / length, v.z / length};
    }
    const double x = v.x, y = v.y, z = v.z;
    const double length = std::sqrt(x * x + y * y + z * z);
    // Written as a negated test so that a NaN length is caught together with zero.
    if (!(length > 0.0) || !std::isfinite(length)) return {0, 0, 0};
    return {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

}  // namespace

// A flat map has no detail to add to the curvature, and curvature taken straight from the map does
// not need the field. The answer decides whether prepare_parameters sets normal_map and builds the
// tangent frames.
bool builds_normal_field(const MeshMapsSettings& s) {
    return s.low_as_high && s.links.normal_map != nullptr && s.curvature_enabled && !s.curvature_from_normal_map &&
           !normal_map_is_flat(s);
}

Prepared prepare_parameters(const MeshMapsSettings& s, const Mesh& low, const LowPrep& prep, float scale) {
    Prepared p;
    // Relative settings are fractions of the traced surface's largest side: 0.1 on a surface 20
    // units wide becomes 2 units, while an absolute 0.1 stays 0.1.
    const auto scaled = [&](uint8_t relative, float value) { return relative ? value * scale : value; };
    p.ao_min = scaled(s.ao_relative, s.ao_min);
    p.ao_max = scaled(s.ao_relative, s.ao_max);
    p.ao_cos = cos_half_angle(s.ao_spread);
    // At most one of these two is 1. Any attenuation other than 1 or 2 leaves both at 0.
    p.ao_smooth = s.ao_attenuation == 1 ? 1.0f : 0.0f;
    p.ao_linear = s.ao_attenuation == 2 ? 1.0f : 0.0f;
    p.thickness_min = scaled(s.thickness_relative, s.thickness_min);
    p.thickness_max = scaled(s.thickness_relative, s.thickness_max);
    if (s.thickness_enabled)
        p.thickness_dirs = direction_set(static_cast<int>(s.thickness_rays), cos_half_angle(s.thickness_spread),
                                         static_cast<int>(s.thickness_distribution));
    p.curvature_radius = scaled(s.curvature_relative, s.curvature_radius);
    // The second argument is the cosine of the cone's half angle: 0.0 belongs to 90 degrees, the
    // full hemisphere. The last argument selects the distribution, 1 for cosine-weighted and 0 for
    // uniform.
    if (s.curvature_enabled) {
        // "0" probes the cosine-weighted hemisphere; anything else a uniform 90-degree cone.
        if (env_string("KR_EXP_CV_CONE") == "0")
            p.curvature_dirs = direction_set(static_cast<int>(s.curvature_rays), 0.0f, 1);
        else
            p.curvature_dirs = direction_set(static_cast<int>(s.curvature_rays), cos_half_angle(90.0f), 0);
    }
    if (s.bent_enabled) {
        p.bent_min = scaled(s.bent_relative, s.bent_min);
        p.bent_max = scaled(s.bent_relative, s.bent_max);
        p.bent_dirs = direction_set(static_cast<int>(s.bent_rays), cos_half_angle(s.bent_spread),
                                    static_cast<int>(s.bent_distribution));
    }

    if (builds_normal_field(s)) {
        // Unknown values throw instead of falling back, so a mistyped option stops the bake.
        const std::string field = experiment_option("KR_EXP_LAH_CV_FIELD", "detail");
        if (field != "full" && field != "detail") throw Error("KR_EXP_LAH_CV_FIELD takes full or detail");
        p.field_detail = field == "detail";
        p.normal_map_directx = s.normal_map_directx != 0;
        p.normal_map = s.links.normal_map;
    }
    if (s.low_as_high) {
        const std::string lah = experiment_option("KR_EXP_LAH", "perturbed");
        if (lah != "perturbed" && lah != "weighted") throw Error("KR_EXP_LAH takes perturbed or weighted");
        p.lah_weighted = lah == "weighted";
        // Checked for every low-as-high bake that has a map, including those that build no normal
        // field.
        if (s.links.normal_map != nullptr) check_normal_map(*s.links.normal_map);
    }
    // normal_map is set only in the builds_normal_field branch. In other bakes normal_field stays
    // empty, which is how set_up_bands recognises them.
    if (p.normal_map != nullptr) p.normal_field = build_tangent_frames(low, prep.corner_frames());
    return p;
}

// Computes a centre and a scale such that (p - centre) * scale runs from -1 to 1. For a box of 4
// by 2 by 0 from the origin the centre is (2, 1, 0) and the half sizes are (2, 1, 0).
// Normalization 0 uses the largest half for all axes, scale 0.5, and keeps the proportions; other
// values scale per axis, giving 0.5, 1 and 1.
void position_normalisation(const MeshMapsSettings& s, const Mesh& low, double centre[3], double scale[3]) {
    for (int a = 0; a < 3; ++a) {
        centre[a] = 0.0;
        scale[a] = 1.0;
    }
    // The identity set above stands when positions are off or the mesh is empty. The seed below
    // reads the first triangle, so it needs at least one.
    if (!s.position_enabled || low.triangles.empty()) return;
    double lo[3], hi[3];
    const Vec3f& first = low.positions[low.triangles[0].corners[0].position];
    lo[0] = hi[0] = first.x;
    lo[1] = hi[1] = first.y;
    lo[2] = hi[2] = first.z;
    // Walks the triangles' corners rather than the position list, so vertices that no triangle
    // uses do not widen the box.
    for (const Triangle& t : low.triangles) {
        for (const Corner& c : t.corners) {
            const Vec3f& p = low.positions[c.position];
            const double v[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
    }
    double half[3];
    for (int a = 0; a < 3; ++a) {
        centre[a] = (lo[a] + hi[a]) / 2.0;
        half[a] = (hi[a] - lo[a]) / 2.0;
    }
    if (s.position_normalization == 0) {
        const double largest = std::max({half[0], half[1], half[2]});
        for (double& h : half) h = largest;
    }
    // An axis without extent keeps scale 1 in place of a division by zero.
    for (int a = 0; a < 3; ++a) scale[a] = half[a] > 0.0 ? 1.0 / half[a] : 1.0;
}

// Expects main to hold its plain noise table already. Bent may be null, and of its inputs only the
// noise is replaced.
void fill_compact_inputs(const MeshMapsSettings& s, const LowPrep& prep, MeshMapsSecondaryInputs& main,
                         MeshMapsSecondaryInputs* bent) {
    main.compact = true;
    main.lah_k = static_cast<uint32_t>(s.aa);
    main.lah_width = static_cast<uint32_t>(s.width);
    main.lah_height = static_cast<uint32_t>(s.height);
    main.lah_tile_u = static_cast<uint32_t>((s.udim - 1001) % 10);
    main.lah_tile_v = static_cast<uint32_t>((s.udim - 1001) / 10);
    main.lah_scale =
        s.links.normal_map != nullptr ? static_cast<uint32_t>(normal_map_scale(s.links.normal_map->type)) : 0;
    // Curvature read from the normal map needs no curvature evaluation, so it is switched off and
    // the noise table keeps its size.
    if (s.curvature_from_normal_map) {
        main.curvature = false;
    } else if (s.curvature_enabled) {
        // The appended pairs are found by their offset from kNoiseTableValues, so the table must
        // have exactly that size first. A second call on the same inputs would therefore throw
        // here.
        if (main.noise.size() != kNoiseTableValues) throw Error("meshmaps: unexpected noise table size");
        // The compact kernels turn their curvature frames by channel 0 without a cosine each.
        main.noise.resize(kNoiseTableValues + 2 * kNoiseSide * kNoiseSide);
        for (size_t i = 0; i < size_t(kNoiseSide) * kNoiseSide; ++i) {
            // Channel 0 of every three values is a fraction of a full turn: 0.25 gives about
            // 1.5708 radians, stored as a cosine near 0 and a sine near 1.
            const float angle = 6.2831855f * main.noise[3 * i];
            main.noise[kNoiseTableValues + 2 * i] = std::cos(angle);
            main.noise[kNoiseTableValues + 2 * i + 1] = std::sin(angle);
        }
        if (bent != nullptr) bent->noise = main.noise;
    }
    // Per triangle: the three corners' tangents and normals, then corner 0's handedness sign.
    const std::vector<CornerFrame>& frames = prep.corner_frames();
    // The frames come three to a triangle, in corner order.
    const size_t triangles = frames.size() / 3;
    main.low_frames.assign(triangles * kFrameWords, 0u);
    for (size_t t = 0; t < triangles; ++t) {
        uint32_t* out = &main.low_frames[t * kFrameWords];
        for (size_t k = 0; k < 3; ++k) {
            const CornerFrame& f = frames[3 * t + k];
            const float words[6] = {f.tangent.x, f.tangent.y, f.tangent.z, f.normal.x, f.normal.y, f.normal.z};
            // The floats are stored bit for bit in integer words. Six words belong to a corner, so
            // corner 1's normal starts at word 9 and the sign follows all three corners at word
            // 18.
            for (size_t w = 0; w < 6; ++w) out[6 * k + w] = std::bit_cast<uint32_t>(words[w]);
        }
        out[18] = std::bit_cast<uint32_t>(frames[3 * t].sign);
    }
}

void make_curvature_image(Prepared& prepared, const MeshMapsSettings& s, const LowPrep& prep,
                          const std::vector<TriangleUvGradient>& gradients, bool secondary_evaluator, int threads) {
    // Leaving here keeps cv_image.pixels empty, which set_up_bands takes as having no image to
    // hand to the evaluator.
    if (!lah_cv_image_enabled(s)) return;
    const uint32_t lookup = switch_index("KR_EXP_LAH_CV_LOOKUP", "repeat",
                                         {"repeat", "clamp", "reject", "covered", "valid-only"},
                                         "KR_EXP_LAH_CV_LOOKUP takes repeat, clamp, reject, covered or valid-only");
    const uint32_t normals = switch_index(
        "KR_EXP_LAH_CV_IMAGE_NORMALS", "tangent-magnitude",
        {"unit", "raw", "analytic", "interior-analytic", "tangent-magnitude", "unit-alpha"},
        "KR_EXP_LAH_CV_IMAGE_NORMALS takes unit, raw, analytic, interior-analytic, tangent-magnitude or unit-alpha");
    // The default follows the normals option: unit-alpha starts from gpu8, so choosing it alone
    // passes the check below, while an explicit exact is refused.
    const bool gpu8 = switch_index("KR_EXP_LAH_CV_IMAGE_WEIGHTS", normals == kCvUnitAlpha ? "gpu8" : "exact",
                                   {"exact", "gpu8"}, "KR_EXP_LAH_CV_IMAGE_WEIGHTS takes exact or gpu8") == 1;
    const bool detail = switch_index("KR_EXP_LAH_CV_IMAGE_BASE", "full", {"full", "detail"},
                                     "KR_EXP_LAH_CV_IMAGE_BASE takes full or detail") == 1;
    if (normals == kCvUnitAlpha && (lookup != kCvRepeat || !gpu8 || detail))
        throw Error("KR_EXP_LAH_CV_IMAGE_NORMALS=unit-alpha (BakeContractV3 field v3) needs repeat lookup, gpu8 "
                    "weights and full base");
    // With an evaluator present just one recipe is accepted, and it is the one the defaults give.
    // The check comes before the image is allocated.
    if (secondary_evaluator && (lookup != kCvRepeat || normals != kCvTangentMagnitude || gpu8 || detail))
        throw Error("Vulkan fullfield requires exact repeat/tangent-magnitude/full recipe");
    CvImage& image = prepared.cv_image;
    // The options are stored before the fill, which receives the image both directly and inside
    // prepared.
    image.lookup = lookup;
    image.normals = normals;
    image.gpu8 = gpu8;
    image.base_detail = detail;
    allocate_cv_image(image, s.width, s.height);
    fill_cv_image(image, prep, s, gradients, prepared, threads);
}

// Writes tangent, sign, bitangent and 1. With edges (1,0,0) and (0,1,0) and UV steps (1,0) and
// (0,1), the tangent is (1,0,0), the bitangent (0,-1,0) and the sign 1. Neither axis is divided by
// the UV determinant, so mirrored UVs reverse both, and the sign records which case it was. A zero
// determinant gives -1.
void triangle_uv_frame(const Mesh& low, uint32_t triangle, float frame[8]) {
    const Triangle& t = low.triangles[triangle];
    const Vec3f& p0 = low.positions[t.corners[0].position];
    const Vec3f e1 = sub(low.positions[t.corners[1].position], p0);
    const Vec3f e2 = sub(low.positions[t.corners[2].position], p0);
    Vec2d uv[3];
    for (int k = 0; k < 3; ++k)
        if (t.corners[k].uv >= 0) uv[k] = low.uvs[static_cast<size_t>(t.corners[k].uv)];
    // The UVs are subtracted in double and narrowed afterwards, so small differences survive on
    // tiles far from the origin.
    const float du1 = static_cast<float>(uv[1].u - uv[0].u);
    const float dv1 = static_cast<float>(uv[1].v - uv[0].v);
    const float du2 = static_cast<float>(uv[2].u - uv[0].u);
    const float dv2 = static_cast<float>(uv[2].v - uv[0].v);
    const Vec3f tangent = frame_axis({e1.x * dv2 - e2.x * dv1, e1.y * dv2 - e2.y * dv1, e1.z * dv2 - e2.z * dv1});
    const Vec3f bitangent = frame_axis({e1.x * du2 - e2.x * du1, e1.y * du2 - e2.y * du1, e1.z * du2 - e2.z * du1});
    const float sign = du1 * dv2 - du2 * dv1 > 0.0f ? 1.0f : -1.0f;
    const float values[8] = {tangent.x, tangent.y, tangent.z, sign, bitangent.x, bitangent.y, bitangent.z, 1.0f};
    std::memcpy(frame, values, sizeof values);
}

// The callback captures the mesh and the triangle list by reference, so both must outlive it. The
// list may cover just a window of the image: with first_texel 4096, texel 4100 reads entry 4, and
// texels outside the window must not be asked for.
TexelFrameFn triangle_frames(const Mesh& low, const std::vector<int32_t>& triangles, uint64_t first_texel) {
    return [&low, &triangles, first_texel](uint64_t texel, float* out) {
        const int32_t tri = triangles[texel - first_texel];
        if (tri < 0) {
            // All eight values are zero, including the last, which is 1 in a frame made from a
            // triangle.
            std::fill_n(out, 8, 0.0f);
            return;
        }
        triangle_uv_frame(low, static_cast<uint32_t>(tri), out);
    };
}

}  // namespace kr::meshmaps
