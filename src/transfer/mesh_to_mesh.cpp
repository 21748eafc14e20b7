// Mesh to mesh: a ray from every covered target sub-sample towards the source mesh, made as the
// Normal bake makes its rays, and the source textures read through the hit triangle's UVs.
// Rows go in bands of about 262144 sub-samples: build every ray of the band, trace them in one
// batch, then resolve the hits into texels.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "bake/trace_counters.h"
#include "bake/trace_range.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "transfer/cpu_transfer.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

constexpr uint64_t kBandSlots = 262144;

// A slot's state between the build and the resolve step.
enum : uint8_t { kNotCovered = 0, kNoRay = 1, kRayBuilt = 2 };

uint64_t mib_up(uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// Rays traced between two reads of the cancel flag on the CPU. A band holds up to kBandSlots
// rays, and on a slow scene one band can take minutes; in pieces this small a signal is seen
// within a fraction of a second even where a ray costs a millisecond.
constexpr uint64_t kCancelChunk = 64;
// A GPU tracer takes its rays in larger batches, with the flag read between them.
constexpr uint64_t kCancelChunkGpu = 65536;

// The tracer works in a frame where the high mesh's size is about 1, so for relative distances
// what must stay within its range is the options themselves, not their products with a huge
// mesh's size (absolute distances have the scale 1). Beyond it the first ray would fail,
// naming its origin instead of the option.
void check_distances(const RayDistances& d, float scale) {
    const float unit = scale > 0.0f ? scale : 1.0f;
    if (std::fabs(d.front / unit) <= kTraceRange && std::fabs(d.rear / unit) <= kTraceRange) return;
    char text[160];
    std::snprintf(text, sizeof text, "--front and --rear pass %.9g times the high mesh's size (%.9g), the largest "
                  "distance the tracer supports", double(kTraceRange), double(scale));
    throw pipeline::UsageError(text);
}

bool cancelled(const Settings& settings) {
    return settings.cancel != nullptr && settings.cancel->load(std::memory_order_relaxed);
}

// hits[i] for every query of the band, as trace_batch gives them, but with the cancel flag
// read between pieces: a set flag throws kr::Cancelled once the pieces under way are done.
void trace_band(const Tracer& tracer, const RayQuery* queries, RayHit* hits, uint64_t count,
                const Settings& settings) {
    if (tracer.is_gpu()) {
        for (uint64_t first = 0; first < count; first += kCancelChunkGpu) {
            if (cancelled(settings)) throw Cancelled();
            tracer.trace_batch(queries + first, hits + first, std::min(kCancelChunkGpu, count - first),
                               settings.threads);
        }
    } else {
        const uint64_t chunks = (count + kCancelChunk - 1) / kCancelChunk;  // a band of 1M rays at most
        parallel_for(static_cast<int>(chunks), settings.threads, [&](int k) {
            if (cancelled(settings)) return;
            const uint64_t first = uint64_t(k) * kCancelChunk;
            const uint64_t end = std::min(first + kCancelChunk, count);
            for (uint64_t i = first; i < end; ++i) hits[i] = tracer.trace(queries[i]);
        });
    }
    if (cancelled(settings)) throw Cancelled();
}

}  // namespace

uint64_t band_slots(const Settings& settings) {
    const uint64_t per_row = uint64_t(settings.width) * settings.aa * settings.aa;
    if (per_row == 0) return 0;
    return std::min<uint64_t>(settings.height, std::max<uint64_t>(1, kBandSlots / per_row)) * per_row;
}

uint64_t band_bytes(const Settings& settings) {
    return band_slots(settings) * (sizeof(RayQuery) + sizeof(RayHit) + sizeof(uint8_t));
}

uint64_t kept_hit_bytes(const Settings& settings) {
    if (!settings.keep_hits) return 0;
    const uint64_t samples = uint64_t(settings.width) * settings.height * settings.aa * settings.aa;
    return samples * sizeof(RayHit);
}

void check_hit_memory(const Settings& settings, uint64_t room) {
    const uint64_t needed = host_figure(kept_hit_bytes(settings));
    if (needed == 0 || room == kNoLimit || needed <= room) return;
    throw OutOfMemory(0,
                      "Not enough memory for the hit dump: it keeps a hit for each of the " +
                          std::to_string(needed / sizeof(RayHit)) + " sub-samples (" + std::to_string(mib_up(needed)) +
                          " MB), but this process may use about " + std::to_string(room >> 20) +
                          " MB more; dump a smaller size or antialiasing",
                      needed, room);
}

Result run_mesh_to_mesh(const Mesh& target, const Mesh& source, const Tracer& tracer, const TriangleUvSet& uvs,
                        std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                        const Settings& settings) {
    Stopwatch stopwatch;
    check_settings(settings, textures, outputs);
    const auto distance_ok = [](float d) { return std::isfinite(d) && d >= 0.0f; };
    if (!distance_ok(settings.front) || !distance_ok(settings.rear))
        throw Error("transfer: ray distances must be finite and not negative");
    if (source.triangles.empty()) throw Error("transfer: the high mesh has no triangles");
    if (uvs.uvs.size() != source.triangles.size() || uvs.valid.size() != source.triangles.size())
        throw Error("transfer: the source UV set does not match the high triangles");
    check_hit_memory(settings, memory_room_bytes());
    const SourceKeys keys = check_material_binding(source, outputs);
    const BindTables bind_tables = resolve_bindings(outputs, source.objects.size(), keys.material_count);
    const TileTables tile_tables = check_source_tiles(outputs, textures.size());
    if (settings.match_names && !tracer.has_name_groups())
        throw Error("transfer: name matching needs a tracer built with name groups");

    const NormalBakeSettings bake = raster_settings(target, settings);
    const LowPrep prep(target, match_groups(target, source, settings), bake);
    const float scale = ray_distance_scale(source, bake);
    const RayDistances distances = make_ray_distances(bake, scale);
    check_distances(distances, scale);

    Result result;
    const uint32_t width = settings.width, height = settings.height;
    const int32_t aa = static_cast<int32_t>(settings.aa);
    const uint64_t per_texel = uint64_t(aa) * uint64_t(aa);
    const uint64_t per_row = uint64_t(width) * per_texel;
    check_output_textures(result, textures, outputs, static_cast<int>(width), static_cast<int>(height));
    const uint64_t slots = band_slots(settings);
    const uint32_t band_rows = static_cast<uint32_t>(slots / per_row);
    std::vector<RayQuery> queries(slots, cleared_ray_query());
    std::vector<RayHit> hits(slots);
    std::vector<uint8_t> states(slots, kNotCovered);
    if (settings.keep_hits) result.sample_hits.assign(uint64_t(height) * per_row, RayHit{});
    result.seconds_setup = stopwatch.seconds();
    stopwatch = Stopwatch();

    const UvRaster& raster = prep.raster();
    const std::vector<double>& corners = prep.snapped_aa();
    const tex::SampleSettings sampling = sample_settings(settings);
    detail::SharedCounters shared;
    const uint64_t backface_before = tracer_counters().backface_misses;
    for (uint32_t y0 = 0; y0 < height; y0 += band_rows) {
        if (cancelled(settings)) throw Cancelled();
        const uint32_t rows = std::min(height - y0, band_rows);

        parallel_for(static_cast<int>(rows), settings.threads, [&](int r) {
            const uint32_t y = y0 + static_cast<uint32_t>(r);
            detail::Counters local;
            uint64_t slot = uint64_t(r) * per_row;
            for (uint32_t x = 0; x < width; ++x) {
                for (int32_t sy = 0; sy < aa; ++sy) {
                    for (int32_t sx = 0; sx < aa; ++sx, ++slot) {
                        queries[slot] = cleared_ray_query();
                        states[slot] = kNotCovered;
                        ++local.samples;
                        const UvSample sample = raster.sample(int64_t(aa) * x + sx, int64_t(aa) * y + sy, aa, corners);
                        if (sample.tri < 0) continue;
                        ++local.covered;
                        states[slot] = kNoRay;
                        if (!make_ray(prep, distances, sample, queries[slot])) continue;
                        states[slot] = kRayBuilt;
                        ++local.rays;
                    }
                }
            }
            shared.add(local);
        });

        trace_band(tracer, queries.data(), hits.data(), uint64_t(rows) * per_row, settings);

        parallel_for(static_cast<int>(rows), settings.threads, [&](int r) {
            const uint64_t y = y0 + static_cast<uint32_t>(r);
            detail::Counters local;
            std::vector<SubSample> subs(per_texel);
            TexelAccumulator accumulator(outputs.size());
            for (uint32_t x = 0; x < width; ++x) {
                const uint64_t first = uint64_t(r) * per_row + uint64_t(x) * per_texel;
                for (uint64_t s = 0; s < per_texel; ++s) {
                    SubSample& sub = subs[s];
                    sub = SubSample{};
                    const uint8_t state = states[first + s];
                    sub.covered = state != kNotCovered;
                    const RayHit& hit = hits[first + s];
                    if (state != kRayBuilt || hit.prim < 0) continue;
                    ++local.hits;
                    sub.triangle = hit.prim;
                    sub.b1 = hit.u;
                    sub.b2 = hit.v;
                    sub.key = keys.keys[static_cast<size_t>(hit.prim)];
                    if (settings.keep_hits) result.sample_hits[(y * width + x) * per_texel + s] = hit;
                }
                sample_texel(subs.data(), static_cast<int>(per_texel), uvs, textures, bind_tables, tile_tables,
                             sampling, result, y * width + x, accumulator, local);
            }
            shared.add(local);
        });
        if (settings.progress) settings.progress(y0 + rows, height);
    }

    detail::Counters tracer_figures;
    tracer_figures.backface_misses = tracer_counters().backface_misses - backface_before;
    shared.add(tracer_figures);
    result.seconds_transfer = stopwatch.seconds();
    pad_outputs(result, settings, shared.load());
    return result;
}

}  // namespace kr::transfer
