/*
 * Runs a normal bake from its settings to a finished NormalBakeResult. Both public entries
 * validate, check the name groups and end in bake_prepared, which sizes the maps, fills one
 * ResolveContext and hands it to bake_tiles for a CPU tracer or to bake_banded for a GPU one. In
 * bake_tiles the workers write the shared maps without a lock, because each texel belongs to
 * exactly one tile; the counters and the region callback go through mutexes. A raised cancel flag
 * makes tiles return early, and bake_prepared then throws Cancelled instead of returning partial
 * maps.
 */
#include "bake/cpu_bake.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "bake/banded_bake.h"
#include "bake/cpu_bake_resolve.h"
#include "bake/make_ray.h"
#include "bake/trace_counters.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"

namespace kr {
namespace {

constexpr int32_t kTile = 64;
// Sub-samples a tile item handles per pass: a run of a row's texels is sampled, then traced,
// then resolved. Each texel's sampling, ray set-up and resolve is a long chain of dependent
// divisions and square roots; with a texel's trace between them the processor can never work
// on two such chains at once, while a run of them back to back overlaps neighbouring texels.
// 256 holds the sub-samples of at least one texel (aa 8 has 64) and keeps a run's records,
// queries and hits (about 27 KiB) in the first-level cache.
constexpr int32_t kRunSamples = 256;
static_assert(kRunSamples >= 64, "a run holds at least one texel of aa 8");

// Only one direction is an error: low groups need a tracer that knows the high groups, while empty
// low groups pass with either kind of tracer.
void check_name_groups(const std::vector<int32_t>& groups, const Tracer& tracer) {
    if (!groups.empty() && !tracer.has_name_groups())
        throw Error("name matching needs a tracer built with the name groups of the high mesh");
}

void bake_tiles(const ResolveContext& ctx, const LowPrep& prep, const RayDistances& distances,
                const Tracer& tracer, const NormalBakeSettings& settings,
                const NormalRegionCallback& region, BakeCounters& counters,
                std::mutex& counter_mutex) {
    const int32_t width = settings.width, height = settings.height, aa = ctx.aa;
    // Rounds up so that a partial tile covers the remainder: a width of 100 gives (100 + 63) / 64
    // = 2 tiles, the second clipped to 36 texels by the min on x1.
    const int32_t tiles_x = (width + kTile - 1) / kTile;
    const int32_t tiles_y = (height + kTile - 1) / kTile;
    const UvRaster& raster = prep.raster();
    const std::vector<double>& snapped = prep.snapped_aa();
    std::mutex region_mutex;

    parallel_for(tiles_x * tiles_y, settings.threads, [&](int i) {
        if (bake_cancelled(settings)) return;
        const int32_t tx = i % tiles_x, ty = i / tiles_x;
        const int32_t x0 = kTile * tx, y0 = kTile * ty;
        const int32_t x1 = std::min(width, x0 + kTile), y1 = std::min(height, y0 + kTile);

        // Counters are gathered per tile and merged once at its end, so the per-sample increments
        // need neither a lock nor an atomic.
        BakeCounters local;
        SubSample records[kRunSamples];
        RayQuery queries[kRunSamples];
        RayHit hits[kRunSamples];
        const int32_t samples = ctx.samples;
        // Whole texels only, since resolve_texel needs a texel's samples together: aa 3 has 9
        // samples, so a run takes 256 / 9 = 28 texels and uses 252 of the 256 slots. At aa 1 the
        // tile's edge ends the run first, after 64 texels at most.
        const int32_t run_texels = kRunSamples / samples;
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t r0 = x0; r0 < x1; r0 += run_texels) {
                const int32_t r1 = std::min(x1, r0 + run_texels);
                const int32_t count = (r1 - r0) * samples;
                for (int32_t x = r0; x < r1; ++x) {
                    const int32_t first = (x - r0) * samples;
                    for (int32_t sy = 0; sy < aa; ++sy) {
                        for (int32_t sx = 0; sx < aa; ++sx) {
                            // Records, queries and hits share this index: texel by texel, then
                            // sub-row, then sub-column. resolve_texel adds up floats in this
                            // order, so changing it can change the codes.
                            const int32_t k = first + sy * aa + sx;
                            // Sub-sample coordinates count across the whole image at aa times its
                            // resolution, and are widened before the multiplication so that it
                            // cannot overflow 32 bits.
                            const UvSample s =
                                raster.sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, snapped);
                            set_up_sub_sample(prep, distances, s, records[k], queries[k], local);
                        }
                    }
                }
                // A record that is not ok must not be traced: its query can still hold the ray of
                // an earlier run, because set_up_sub_sample leaves the query alone for a sample
                // outside the triangles.
                for (int32_t k = 0; k < count; ++k)
                    hits[k] = records[k].ok ? tracer.trace(queries[k]) : RayHit{};
                for (int32_t x = r0; x < r1; ++x) {
                    const int32_t first = (x - r0) * samples;
                    resolve_texel(ctx, x, y, records + first, hits + first, local);
                }
            }
        }

        {
            std::lock_guard<std::mutex> lock(counter_mutex);
            counters.add(local);
        }
        // The lock keeps callbacks from overlapping. Other tiles may still be writing to the same
        // result meanwhile, so a callback can rely only on the texels of regions already reported
        // to it, including this one.
        if (region) {
            std::lock_guard<std::mutex> lock(region_mutex);
            region(BakeRegion{x0, y0, x1 - x0, y1 - y0}, *ctx.result);
        }
    });
}

NormalBakeResult bake_prepared(const LowPrep& prep, const Mesh& high, const Tracer& tracer,
                               const NormalBakeSettings& settings,
                               const NormalRegionCallback& region, const Stopwatch& stopwatch) {
    NormalBakeResult result;
    result.scale = ray_distance_scale(high, settings);
    result.front = settings.front * result.scale;
    result.rear = settings.rear * result.scale;
    result.zero_uv_area_triangles = prep.raster().zero_uv_area_triangles();
    result.corners_without_normal = prep.corners_without_normal();

    const int32_t width = settings.width, height = settings.height;
    const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
    result.normal = MapU16(width, height, 3);
    result.mask = MapU16(width, height, 1);
    result.hit.assign(texels, 0);
    result.empty.assign(texels, 0);

    // Setup time ends here. It includes building the LowPrep when called from bake_normal, but not
    // from bake_normal_prepared, whose stopwatch starts after the preparation exists.
    result.setup_seconds = stopwatch.seconds();
    const Stopwatch trace_watch;

    const RayDistances distances = make_ray_distances(settings, result.scale);
    // The context only points at the preparation, the high mesh, the settings and the local
    // result, which all outlive the tracing below.
    ResolveContext ctx;
    ctx.aa = settings.aa;
    ctx.samples = settings.aa * settings.aa;
    ctx.high = &high;
    ctx.frames = &prep.corner_frames();
    ctx.settings = &settings;
    ctx.width = width;
    ctx.result = &result;
    ctx.raster = &prep.raster();
    ctx.snapped_texel = &prep.snapped_texel();
    BakeCounters counters;
    std::mutex counter_mutex;

    // The tracer counts back-face misses per thread where it drops the hit; the registry is
    // read once before the rays and once after, so the rays themselves pay nothing for it.
    const uint64_t backface_before = tracer_counters().backface_misses;
    if (!tracer.is_gpu())
        bake_tiles(ctx, prep, distances, tracer, settings, region, counters, counter_mutex);
    else
        bake_banded(ctx, prep, distances, tracer, settings, region, counters, counter_mutex);

    // Checked after either path has returned, since a cancelled tile just leaves its texels
    // unwritten and reports nothing itself.
    if (bake_cancelled(settings)) throw Cancelled();
    result.trace_seconds = trace_watch.seconds();
    static_cast<BakeCounters&>(result) = counters;
    // The tracer's count runs on across bakes, so the difference is taken: 120 before and 150
    // after means 30 misses.
    result.backface_misses = tracer_counters().backface_misses - backface_before;
    return result;
}

}  // namespace

NormalBakeResult bake_normal(const Mesh& low, const Mesh& high, const Tracer& tracer,
                             const std::vector<int32_t>& low_object_groups,
                             const NormalBakeSettings& settings,
                             const NormalRegionCallback& region) {
    // Validation comes before the LowPrep, so bad settings fail before the costly work and never
    // reach its constructor.
    validate_normal_bake_settings(low, low_object_groups, settings);
    check_name_groups(low_object_groups, tracer);
    const Stopwatch stopwatch;
    const LowPrep prep(low, low_object_groups, settings);
    return bake_prepared(prep, high, tracer, settings, region, stopwatch);
}

NormalBakeResult bake_normal_prepared(const LowPrep& prep, const Mesh& high, const Tracer& tracer,
                                      const NormalBakeSettings& settings,
                                      const NormalRegionCallback& region) {
    validate_normal_bake_settings(prep.low(), prep.low_object_groups(), settings);
    // The preparation holds raster, snapping and frame data computed for particular settings;
    // using it with others would sample the wrong points or frames.
    if (!prep.matches(settings))
        throw Error("the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, "
                    "average normals or tangent space)");
    check_name_groups(prep.low_object_groups(), tracer);
    const Stopwatch stopwatch;
    return bake_prepared(prep, high, tracer, settings, region, stopwatch);
}

}  // namespace kr
