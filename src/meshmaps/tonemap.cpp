/*
 * Turns the float planes of a bake result into 16-bit codes. tonemap_mesh_maps checks the plane
 * sizes first, then builds one map after another, handing a per-texel rule to scalar_map or
 * vector_map, which run it over chunks in parallel. Rules that depend on the plane's extent call
 * plane_range before the mapping starts, so a plane may be released only once its map is done.
 * Scalar rules compute in double and quantise from it, while vector channels stay in single
 * precision.
 */
#include "meshmaps/tonemap.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/parallel.h"
#include "meshmaps/experiments.h"

namespace kr {
namespace {

constexpr uint64_t kChunk = 65536;
// Start of a minimum, and negated of a maximum, so that the first measured value replaces both.
constexpr double kLargestFloat = std::numeric_limits<float>::max();

// body(first, last) over texel chunks of 65,536 on the shared pool.
void for_chunks(uint64_t n, int threads, const std::function<void(uint64_t, uint64_t)>& body) {
    // Rounds up: 65,537 texels make two chunks, the second of a single texel, and an empty map
    // makes none.
    const int chunks = static_cast<int>((n + kChunk - 1) / kChunk);
    parallel_for(chunks, threads, [&](int j) {
        const uint64_t first = static_cast<uint64_t>(j) * kChunk;
        body(first, std::min(first + kChunk, n));
    });
}

uint16_t code(double value) { return static_cast<uint16_t>(to_unorm16(value)); }

// A one-channel map of rule(texel) under double quantisation.
template <typename Rule>
MapU16 scalar_map(const MeshMapsResult& r, int threads, Rule rule) {
    MapU16 map(r.width, r.height, 1);
    // The loop runs over the hit flags, whose count check_planes has matched to width x height.
    // Chunks write disjoint codes, so no lock is needed as long as the rule just reads shared
    // data.
    for_chunks(r.hit.size(), threads, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) map.codes[i] = code(rule(i));
    });
    return map;
}

// A three-channel map: texels for which `take` holds get the single quantisation of
// value(v) per channel; the others keep (0, 0, 0).
template <typename Take>
MapU16 vector_map(const MeshMapsResult& r, const std::vector<float>& plane, int threads, Take take,
                  float (*value)(float)) {
    MapU16 map(r.width, r.height, 3);
    for_chunks(r.hit.size(), threads, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            if (!take(i)) continue;
            for (uint64_t c = 0; c < 3; ++c) map.codes[3 * i + c] = to_unorm16_single(value(plane[3 * i + c]));
        }
    });
    return map;
}

// Maps -1 to 0, 0 to 0.5 and 1 to 1; a zero component becomes code 32768.
float signed_unit(float v) { return v * 0.5f + 0.5f; }
float clamped(float v) { return std::clamp(v, 0.0f, 1.0f); }
float as_is(float v) { return v; }

// A zero vector means there is no direction to show. Without this test it would come out as mid
// grey from signed_unit instead of black.
bool nonzero(const std::vector<float>& plane, uint64_t i) {
    return plane[3 * i] != 0.0f || plane[3 * i + 1] != 0.0f || plane[3 * i + 2] != 0.0f;
}

// Swapping with an empty vector gives the memory back; clear() would keep the capacity.
void release(std::vector<float>& plane) { std::vector<float>().swap(plane); }

void check_planes(const MeshMapsResult& r, const MeshMapsSettings& s, bool id_on) {
    // Negative sizes count as 0 before the cast, which would otherwise wrap them to huge values,
    // and the product is taken in 64 bits.
    const uint64_t n = static_cast<uint64_t>(std::max(r.width, 0)) * static_cast<uint64_t>(std::max(r.height, 0));
    bool ok = r.hit.size() == n;
    const auto scalar = [&](bool on, const std::vector<float>& plane) {
        if (on && plane.size() != n) ok = false;
    };
    const auto vector = [&](bool on, const std::vector<float>& plane) {
        if (on && !plane.empty() && plane.size() != 3 * n) ok = false;
    };
    scalar(s.ao_enabled, r.ao_raw);
    scalar(s.thickness_enabled, r.thickness_raw);
    scalar(s.curvature_enabled, r.curvature_raw);
    scalar(s.height_enabled, r.height_raw);
    vector(s.world_normal_enabled, r.world_normal_raw);
    vector(s.bent_enabled, r.bent_normals_raw);
    vector(s.position_enabled, r.position_raw);
    vector(id_on, r.id_raw);
    // The position map picks its texels by the empty flags rather than the hit flags, so those
    // must cover the map too.
    if (s.position_enabled && !r.position_raw.empty() && r.empty.size() != n) ok = false;
    if (!ok) throw Error("meshmaps: a raw plane does not match the map size");
}

// lo and hi matter in range 1 alone. There lo 0.2, hi 0.6 and t 0.5 give 0.75, and a flat plane
// gives 0 rather than a division by zero.
double thickness_value(const MeshMapsResult& r, const MeshMapsSettings& s, uint64_t i, double t, double lo, double hi) {
    if (!r.hit[i]) return 0.0;
    switch (s.thickness_range) {
        case 0:  // ray: the evaluators already normalise thickness by the ray length
            return std::clamp(t, 0.0, 1.0);
        case 1:
            return hi > lo ? (t - lo) / (hi - lo) : 0.0;
        default:
            return t;
    }
}

MapU16 curvature_map(const MeshMapsResult& r, const MeshMapsSettings& s) {
    const double scale = r.scale;
    if (s.curvature_from_normal_map) {
        // Zero curvature sits at 0.5. With a multiplier of 2 and a scale of 100 the gain is 1, so
        // a raw 0.25 becomes 0.75.
        const double gain = static_cast<double>(s.curvature_multiplier) * scale / 200.0;
        return scalar_map(r, s.threads, [&](uint64_t i) {
            return r.hit[i] ? std::clamp(double(r.curvature_raw[i]) * gain + 0.5, 0.0, 1.0) : 0.5;
        });
    }
    const bool image_on = lah_cv_image_enabled(s);
    const std::string tone = image_on ? experiment_option("KR_EXP_LAH_CV_IMAGE_TONE", "guard") : "existing";
    if (tone != "guard" && tone != "existing") throw Error("KR_EXP_LAH_CV_IMAGE_TONE takes guard or existing");
    const bool guard = image_on && s.curvature_auto_range && tone == "guard";
    // Raw curvature is compared with this floor, so the floor shrinks as the scale grows; a scale
    // of 0 or less gives none.
    const double floor_e = s.curvature_auto_range && scale > 0 ? 0.001 / scale : 0.0;

    double p, n;
    if (s.curvature_auto_range) {
        const auto [lo, hi] = plane_range(r.curvature_raw, r.hit, true, kLargestFloat, -kLargestFloat, s.threads);
        // The convex and concave sides get separate extents, each at least 0. When no texel is
        // hit, the untouched start values make both 0.
        p = std::max(hi, 0.0);
        n = std::max(-lo, 0.0);
        if (guard) {
            // An extent of at least 1 keeps a nearly flat plane from being stretched to full
            // contrast.
            p = std::max(p, 1.0);
            n = std::max(n, 1.0);
        } else {
            // A side whose measured extent is lost in float noise gets no slope at all.
            const double g = std::max(floor_e, std::max(n, p) * 1e-6);
            // With p = 2, n = 1e-7 and a smaller floor_e, g is 2e-6: n drops to 0 and p stays.
            if (g >= p) p = 0;
            if (g >= n) n = 0;
        }
    } else {
        p = std::max(static_cast<double>(s.curvature_max), 0.0);
        // The minimum is given as a negative number: -3 makes an extent of 3, and a positive one
        // makes 0, which leaves that side at 0.5.
        n = std::max(-static_cast<double>(s.curvature_min), 0.0);
    }
    // Values within the dead zone map to exactly 0.5, so noise does not show. Under the guard just
    // an exact zero does.
    const double dead = guard ? 0.0 : std::max(floor_e, std::max(n, p) * 1e-6);
    const double log21 = std::log(21.0);
    return scalar_map(r, s.threads, [&](uint64_t i) {
        if (!r.hit[i]) return 0.5;
        const double t = r.curvature_raw[i];
        const double a = std::abs(t);
        if (a <= dead) return 0.5;
        const double side = t > 0 ? p : n;
        if (!(side > 0)) return 0.5;
        const double x = std::min(a / side, 1.0);
        // The curve lifts weak curvature: x = 0.05 gives k of about 0.114 where a straight line
        // would give 0.025, and x = 1 gives 0.5, the end of the range.
        const double k = std::log1p(20.0 * x) / log21 * 0.5;
        return t > 0 ? 0.5 + k : 0.5 - k;
    });
}

// Height by its range mode: ray (halves scaled by the front and rear distances), lowmesh
// (symmetric about the largest measured extent), minmax or manual (a divisor).
MapU16 height_map(const MeshMapsResult& r, const MeshMapsSettings& s) {
    const uint32_t mode = s.height_range;
    const double front = r.front, rear = r.rear;
    double lo = 0, hi = 0;
    // The other modes take their limits from the settings or the result, so they skip this pass
    // over the plane.
    if (mode == 1 || mode == 2)
        std::tie(lo, hi) = plane_range(r.height_raw, r.hit, true, kLargestFloat, -kLargestFloat, s.threads);
    const double extent = std::max(std::abs(hi), std::abs(lo));
    const double divisor = s.height_divisor;
    return scalar_map(r, s.threads, [&](uint64_t i) {
        const double t = r.height_raw[i];
        // A manual range starts at 0, so misses and negative heights are black here, while the
        // other modes put misses at 0.5.
        if (mode == 3) return r.hit[i] && divisor > 0 ? std::clamp(t / divisor, 0.0, 1.0) : 0.0;
        if (!r.hit[i]) return 0.5;
        if (mode == 0) {
            // With front 2 and rear 4, t = 1 gives 0.75 and t = -1 gives 0.375; zero height stays
            // at 0.5 even when the two differ.
            const double e = t >= 0 ? front : rear;
            return e > 0 ? 0.5 + t * 0.5 / e : 0.5;
        }
        if (mode == 1) return extent > 0 ? 0.5 + t * 0.5 / extent : 0.5;
        // Zero is not kept in the middle: with lo -1 and hi 4 it maps to 0.2, where mode 1 would
        // give 0.5.
        return hi > lo ? (t - lo) / (hi - lo) : 0.5;
    });
}

}  // namespace

uint16_t to_unorm16_single(float value) {
    const float h = value;
    // The negated test sends NaN to 0 too; together with the next line it keeps the final cast
    // within 16 bits.
    if (!(h > 0.0f)) return 0;
    if (h >= 1.0f) return 65535;
    const float scaled = h * 65535.0f;
    return static_cast<uint16_t>(std::floor(scaled + 0.5f));
}

std::pair<double, double> plane_range(const std::vector<float>& plane, const std::vector<uint8_t>& hit,
                                      bool hits_only, double lo, double hi, int threads) {
    const uint64_t n = plane.size();
    const int chunks = static_cast<int>((n + kChunk - 1) / kChunk);
    // Each chunk folds into its own slot, starting from the caller's lo and hi. Folding those in
    // repeatedly changes nothing, so the result does not depend on the thread count.
    std::vector<std::pair<double, double>> parts(static_cast<size_t>(chunks), {lo, hi});
    parallel_for(chunks, threads, [&](int j) {
        auto& [mn, mx] = parts[static_cast<size_t>(j)];
        const uint64_t first = static_cast<uint64_t>(j) * kChunk;
        const uint64_t last = std::min(first + kChunk, n);
        for (uint64_t i = first; i < last; ++i) {
            // The flags are read just with hits_only, and must then cover the whole plane.
            if (hits_only && !hit[i]) continue;
            const double t = plane[i];
            if (t > mx) mx = t;
            if (t < mn) mn = t;
        }
    });
    for (const auto& [mn, mx] : parts) {
        if (mx > hi) hi = mx;
        if (mn < lo) lo = mn;
    }
    return {lo, hi};
}

void tonemap_mesh_maps(MeshMapsResult& r, const MeshMapsSettings& s) {
    const bool id_on = wants_id_map(s);
    check_planes(r, s, id_on);
    const bool release_planes = s.compact_vector_maps && s.release_float_planes;
    const int threads = s.threads;
    const std::vector<uint8_t>& hit = r.hit;

    r.opacity_map = scalar_map(r, threads, [&](uint64_t i) { return hit[i] ? 1.0 : 0.0; });

    if (s.ao_enabled) {
        r.ao_map = scalar_map(
            r, threads, [&](uint64_t i) { return hit[i] ? std::clamp(double(r.ao_raw[i]), 0.0, 1.0) : 0.0; });
        // Once released, the plane is empty, so another call with this map still enabled fails
        // check_planes unless the map has no texels.
        if (release_planes) release(r.ao_raw);
    }
    if (s.world_normal_enabled && !r.world_normal_raw.empty()) {
        const std::vector<float>& plane = r.world_normal_raw;
        r.world_normal_map = vector_map(r, plane, threads, [&](uint64_t i) { return nonzero(plane, i); }, signed_unit);
    }
    if (s.bent_enabled && !r.bent_normals_raw.empty()) {
        const std::vector<float>& plane = r.bent_normals_raw;
        r.bent_normals_map =
            vector_map(r, plane, threads, [&](uint64_t i) { return hit[i] && nonzero(plane, i); }, signed_unit);
    }
    if (s.position_enabled && !r.position_raw.empty()) {
        r.position_map = vector_map(r, r.position_raw, threads, [&](uint64_t i) { return r.empty[i] == 0; }, clamped);
    }
    if (id_on && !r.id_raw.empty()) {
        r.id_map = vector_map(r, r.id_raw, threads, [&](uint64_t i) { return hit[i] != 0; }, as_is);
    }
    if (s.thickness_enabled) {
        // Misses are measured as well, and the maximum starts at 0, so it cannot end below 0.
        double lo = kLargestFloat, hi = 0.0;
        if (s.thickness_range == 1) std::tie(lo, hi) = plane_range(r.thickness_raw, hit, false, lo, hi, threads);
        r.thickness_map = scalar_map(
            r, threads, [&](uint64_t i) { return thickness_value(r, s, i, r.thickness_raw[i], lo, hi); });
    }
    if (s.curvature_enabled) {
        r.curvature_map = curvature_map(r, s);
        if (release_planes) release(r.curvature_raw);
    }
    if (s.height_enabled) {
        if (s.height_range <= 3) r.height_map = height_map(r, s);
        if (release_planes) release(r.height_raw);
    }
}

}  // namespace kr
