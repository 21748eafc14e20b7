// The decisions of a mesh-maps bake's set-up: which GPU low-surface paths it takes and why
// not, and how many rows a band holds.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/error.h"
#include "meshmaps/bake_setup.h"

namespace kr::meshmaps {
namespace {

constexpr uint64_t kCompactTriangles = 16777216;  // the compact job's 24-bit triangle field
// Limits only the thread part of the smallest band asked for; a single row larger than this still
// counts in full.
constexpr uint64_t kFitFloorCap = 262144;

// Reads b at every index of a, so the caller must have found the triangle counts equal.
bool same_corners(const Mesh& a, const Mesh& b) {
    for (size_t t = 0; t < a.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const Corner& ca = a.triangles[t].corners[k];
            const Corner& cb = b.triangles[t].corners[k];
            if (ca.position != cb.position || ca.normal != cb.normal) return false;
        }
    }
    return true;
}

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with the same bits match. The empty
// test keeps memcmp from getting a null pointer.
template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The first reason the compact path cannot be taken, empty when it can.
std::string compact_refusal(const MeshMapsSettings& s, const GpuPathInputs& in) {
    // The order decides which reason is reported, and the comparison of whole meshes comes last
    // because it is the costly one.
    if (!s.low_as_high) return "not low as high";
    if (!in.secondary_evaluator) return "no GPU evaluator";
    if (s.gpu_exact) return "gpu_exact";
    if (in.normal_field && (!s.curvature_enabled || s.curvature_from_normal_map))
        return "normal field without mesh curvature";
    // The triangle count must stay below the limit: 16777215 passes, 16777216 does not.
    const bool sizes = in.low->triangles.size() < kCompactTriangles && s.aa <= 16 && s.width <= 65535 &&
                       s.height <= 65535;
    if (!sizes) return "size limits";
    if (!high_mesh_is_low_mesh(*in.low, *in.high)) return "high mesh is not the low mesh";
    return {};
}

}  // namespace

// The same object needs no comparison. Otherwise the triangle counts are compared first, which
// same_corners relies on.
bool high_mesh_is_low_mesh(const Mesh& low, const Mesh& high) {
    if (&low == &high) return true;
    return low.triangles.size() == high.triangles.size() && same_bytes(low.positions, high.positions) &&
           same_bytes(low.normals, high.normals) && same_corners(low, high);
}

// Settles the compact path first, because the resident path is possible only on top of it. The
// automatic mode asks for both when the sample count is high enough and resident was not requested
// outright.
GpuPaths decide_gpu_paths(const MeshMapsSettings& s, const GpuPathInputs& in) {
    GpuPaths paths;
    const bool automatic = s.gpu_resident_auto && !s.gpu_resident && s.aa >= s.resident_auto_min_aa;
    paths.resident_auto = automatic;
    const bool compact_wanted = s.gpu_compact || automatic;
    std::string compact_reason;
    if (compact_wanted) {
        compact_reason = compact_refusal(s, in);
        paths.compact = compact_reason.empty();
        // A refusal is reported here only to callers who asked for compact themselves; the
        // automatic mode reports it through resident_fallback.
        if (!paths.compact && s.gpu_compact) paths.compact_fallback = compact_reason;
    }
    if (s.gpu_resident || automatic) {
        std::string reason;
        if (!paths.compact) {
            reason = "needs the gpu_compact conditions";
            // The reason is empty when compact was never wanted, as with gpu_resident set alone.
            if (!compact_reason.empty()) reason += ": " + compact_reason;
        } else if (!in.resident_evaluator) {
            reason = "no resident evaluator";
        } else if (needs_name_groups(s)) {
            reason = "name groups";
        } else if (s.bent_enabled && s.tangent_space != 0) {
            reason = "per-vertex tangent space";
        }
        paths.resident = reason.empty();
        paths.resident_fallback = reason;
        // Automatic mode wanted compact only as a step to resident, so it is dropped again unless
        // it was requested itself.
        if (!paths.resident && automatic && !s.gpu_compact) paths.compact = false;
    }
    return paths;
}

// The environment variable wins over the setting. A value of 0 is valid and makes plan_bands use
// one band of full height.
uint64_t band_subsamples(const MeshMapsSettings& s) {
    const std::string text = env_string("KR_MESHMAPS_BAND_SUBSAMPLES");
    if (text.empty()) return s.band_subsamples;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The second test refuses trailing text such as "4096k"; signs, leading spaces and overflow
    // fail in the conversion.
    if (ec != std::errc() || end != text.data() + text.size())
        throw Error("KR_MESHMAPS_BAND_SUBSAMPLES must be a decimal count");
    return value;
}

// Turns a wanted number of subsamples per band into rows, less if the memory budget is short.
// Width 1024 at aa 4 has 16384 subsamples per row, so 1000000 wanted gives 61 rows.
BandPlan plan_bands(const MeshMapsSettings& s, uint64_t subsamples, uint64_t bytes_per_subsample, bool want_pipeline,
                    int threads) {
    const uint64_t aa = static_cast<uint64_t>(s.aa);
    const uint64_t per_row = static_cast<uint64_t>(s.width) * aa * aa;
    const uint64_t height = static_cast<uint64_t>(s.height);
    BandPlan plan;
    plan.pipelined = want_pipeline;
    uint64_t want = subsamples;
    if (s.links.budget != nullptr && want != 0) {
        const uint64_t all_threads = static_cast<uint64_t>(std::max(threads, 1)) * per_row;
        // At least one row, and otherwise a row per thread as far as want and the cap allow: with
        // 16384 per row, 8 threads give 131072 and 32 threads stop at 262144.
        const uint64_t floor = std::max(per_row, std::min({want, all_threads, kFitFloorCap}));
        uint64_t fit = s.links.budget->fit_count(want, floor, bytes_per_subsample, want_pipeline ? 2 : 1, 0.5);
        if (fit < want) {
            // Two bands in memory cost more than overlap gains: one larger band instead.
            fit = s.links.budget->fit_count(want, floor, bytes_per_subsample, 1, 0.5);
            s.links.budget->notice(MemoryNotice{"meshmaps", "budget", want, fit});
            want = fit;
            plan.pipelined = false;
        }
    }
    // Rounds down but keeps at least one row, even if a row exceeds want.
    uint64_t rows = want == 0 ? height : std::clamp<uint64_t>(want / std::max<uint64_t>(per_row, 1), 1, height);
    if (s.links.band_rows_hook && s.links.band_rows_limit > 0)
        rows = std::min(rows, static_cast<uint64_t>(s.links.band_rows_limit));
    plan.rows = static_cast<int>(rows);
    // Must follow the hook's limit, which can split a single band. With all rows in one band there
    // is no next band to overlap with.
    plan.pipelined = plan.pipelined && rows < height;
    return plan;
}

}  // namespace kr::meshmaps
