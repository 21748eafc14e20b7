/*
 * Bakes the map from top to bottom in bands of rows, each passing through set-up, trace and
 * resolve. set_up_band fills a band's records and queries, trace_band turns the queries into hits,
 * and the finish step resolves the texels, reports the regions and merges the counters. Two Band
 * slots alternate, so one can be traced while the calling thread works on the other. Bands finish
 * in row order, and rows_resolved marks where work restarts after a failure.
 */
#include "bake/banded_bake.h"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "core/task.h"

namespace kr {
namespace {

// Side in texels of a reported block, and also the chunk width when the rows of a short band are
// split.
constexpr int32_t kRegion = 64;

// One band of whole rows. Its arrays run row by row, texel by texel, and within a texel in
// sub-sample order, so a texel's records and hits are contiguous for resolve_texel.
struct Band {
    int32_t first_row = 0;
    int32_t rows = 0;
    // Work item i covers row i / chunks of the band and the column chunk i % chunks; set-up and
    // resolve both use this numbering.
    int32_t chunk_width = 0;
    int32_t chunks = 0;
    std::vector<SubSample> records;
    std::vector<RayQuery> queries;
    std::vector<RayHit> hits;
    // One counter block per work item, so threads count without a lock until merge_counters adds
    // them up.
    std::vector<BakeCounters> setup_counters;
    std::vector<BakeCounters> resolve_counters;
    // Declared last so that it is destroyed first: an asynchronous trace still writing into
    // `hits` is waited for before the arrays go away.
    std::future<void> trace;

    int32_t end() const { return first_row + rows; }

    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // and leave the retry no more room than before.
    void release() {
        std::vector<SubSample>().swap(records);
        std::vector<RayQuery>().swap(queries);
        std::vector<RayHit>().swap(hits);
    }
};

// Adds the time of a scope to one of the result's timing fields.
class ScopeTime {
public:
    // The time is added in the destructor, so an attempt that ends in an exception is counted too.
    explicit ScopeTime(double& total) : total_(total) {}
    ~ScopeTime() { total_ += watch_.seconds(); }
    ScopeTime(const ScopeTime&) = delete;
    ScopeTime& operator=(const ScopeTime&) = delete;

private:
    double& total_;
    Stopwatch watch_;
};

void set_up_band(Band& band, const ResolveContext& ctx, const LowPrep& prep,
                 const RayDistances& distances, const NormalBakeSettings& settings, int threads,
                 uint64_t row_samples) {
    const int32_t width = ctx.width, aa = ctx.aa;
    // Few rows cannot keep every thread busy; cutting them into 64-texel chunks can.
    band.chunk_width = band.rows < 4 * threads ? std::min(width, kRegion) : width;
    // Rounded up so that a narrower last chunk covers the remainder: width 1000 in chunks of 64
    // gives 16 chunks, the last one 40 texels wide.
    band.chunks = (width + band.chunk_width - 1) / band.chunk_width;
    const size_t count = static_cast<size_t>(band.rows) * static_cast<size_t>(row_samples);
    band.records.resize(count);
    band.queries.resize(count);
    band.hits.resize(count);
    const size_t items = static_cast<size_t>(band.rows) * static_cast<size_t>(band.chunks);
    band.setup_counters.assign(items, BakeCounters{});
    band.resolve_counters.assign(items, BakeCounters{});

    const UvRaster& raster = prep.raster();
    const std::vector<double>& snapped = prep.snapped_aa();
    parallel_for(static_cast<int>(items), settings.threads, [&](int i) {
        const int32_t r = i / band.chunks;
        const int32_t x0 = (i % band.chunks) * band.chunk_width;
        const int32_t x1 = std::min(x0 + band.chunk_width, width);
        const int64_t row = band.first_row + r;
        BakeCounters& local = band.setup_counters[static_cast<size_t>(i)];
        for (int32_t x = x0; x < x1; ++x) {
            // The loops below write aa * aa entries from here, so ctx.samples must equal that
            // count. With width 1000 and 4 samples, texel 3 of the band's second row starts at
            // 4000 + 12 = 4012.
            size_t index = static_cast<size_t>(r) * row_samples + static_cast<size_t>(x) * ctx.samples;
            for (int32_t sy = 0; sy < aa; ++sy) {
                for (int32_t sx = 0; sx < aa; ++sx, ++index) {
                    RayQuery& query = band.queries[index];
                    // resize keeps what an earlier band left in the array, so each query is reset
                    // before it is filled.
                    query = cleared_ray_query();
                    // Sample positions are counted on the whole map's sub-sample grid, not within
                    // the band: x 3 with aa 2 and sx 1 is column 7.
                    const UvSample s = raster.sample(int64_t(x) * aa + sx, row * aa + sy, aa, snapped);
                    set_up_sub_sample(prep, distances, s, band.records[index], query, local);
                }
            }
        }
    });
}

void resolve_band(Band& band, const ResolveContext& ctx, const NormalBakeSettings& settings,
                  uint64_t row_samples) {
    const int32_t width = ctx.width;
    parallel_for(band.rows * band.chunks, settings.threads, [&](int i) {
        const int32_t r = i / band.chunks;
        const int32_t x0 = (i % band.chunks) * band.chunk_width;
        const int32_t x1 = std::min(x0 + band.chunk_width, width);
        BakeCounters& local = band.resolve_counters[static_cast<size_t>(i)];
        for (int32_t x = x0; x < x1; ++x) {
            const size_t base = static_cast<size_t>(r) * row_samples + static_cast<size_t>(x) * ctx.samples;
            resolve_texel(ctx, x, band.first_row + r, &band.records[base], &band.hits[base], local);
        }
    });
}

void merge_counters(const Band& band, BakeCounters& counters, std::mutex& counter_mutex) {
    std::lock_guard<std::mutex> lock(counter_mutex);
    for (const BakeCounters& c : band.resolve_counters) counters.add(c);
    for (const BakeCounters& c : band.setup_counters) counters.add(c);
}

// Called once the whole band is resolved. Blocks at the right and bottom edges are cut to fit: a
// band of 100 rows and width 150 gives widths 64, 64, 22 and heights 64, 36.
void report_regions(const Band& band, int32_t width, const NormalRegionCallback& region,
                    const NormalBakeResult& result) {
    if (!region) return;
    for (int32_t y = band.first_row; y < band.end(); y += kRegion)
        for (int32_t x = 0; x < width; x += kRegion)
            region(BakeRegion{x, y, std::min(kRegion, width - x), std::min(kRegion, band.end() - y)},
                   result);
}

void trace_band(const Tracer& tracer, Band& band, int32_t threads) {
    tracer.trace_batch(band.queries.data(), band.hits.data(), band.hits.size(), threads);
}

}  // namespace

BandPlan plan_bands(const NormalBakeSettings& settings, MemoryBudget* budget) {
    const uint64_t row_samples = static_cast<uint64_t>(settings.aa) * static_cast<uint64_t>(settings.aa) *
                                 static_cast<uint64_t>(settings.width);
    const uint64_t want = settings.band_samples;
    BandPlan plan;
    plan.pipelined = settings.budget_policy != 0;
    uint64_t fitted = want;
    if (budget != nullptr) {
        // With overlap on, room is asked for two copies of the band, since one is set up while the
        // other is traced.
        fitted = budget->fit_count(want, row_samples, kBandBytesPerSample, plan.pipelined ? 2 : 1, 0.5);
        if (fitted < want) {
            // Overlap doubles the band memory; giving it up keeps the band larger.
            fitted = budget->fit_count(want, row_samples, kBandBytesPerSample, 1, 0.5);
            // Recorded whenever the first fit fell short, even if the single-copy fit then returns
            // the full wanted count.
            budget->notice(MemoryNotice{"normal", "budget", want, fitted});
            plan.pipelined = false;
        }
    }
    uint64_t rows = row_samples == 0 ? 1 : fitted / row_samples;
    // A band has at least one row, even when the fitted count is smaller than one row of samples.
    rows = std::clamp<uint64_t>(rows, 1, static_cast<uint64_t>(std::max(settings.height, 1)));
    // Rounding down keeps the edges of full bands on block boundaries. With 8192 samples per row,
    // a fitted 1,000,000 gives 122 rows, cut to 64.
    if (rows > 64) rows -= rows % 64;
    plan.rows = static_cast<int32_t>(rows);
    return plan;
}

void bake_banded(const ResolveContext& ctx, const LowPrep& prep, const RayDistances& distances,
                 const Tracer& tracer, const NormalBakeSettings& settings,
                 const NormalRegionCallback& region, BakeCounters& counters,
                 std::mutex& counter_mutex) {
    NormalBakeResult& result = *ctx.result;
    const int32_t width = ctx.width;
    const int32_t height = settings.height;
    const uint64_t row_samples = static_cast<uint64_t>(ctx.samples) * static_cast<uint64_t>(width);

    // Retries are recorded even when the bake has no budget, on one of its own without a limit.
    MemoryBudget own_budget;
    MemoryBudget& budget = settings.budget != nullptr ? *settings.budget : own_budget;
    // The plan gets the caller's pointer rather than own_budget, because null is what tells it to
    // skip the fitting.
    const BandPlan plan = plan_bands(settings, settings.budget);
    int32_t rows = plan.rows;
    bool pipelined = plan.pipelined;
    const int threads = resolve_thread_count(settings.threads);

    std::array<Band, 2> bands;
    // The band whose trace has been started but not yet collected, or null. next_row is the first
    // row not yet set up, and rows_resolved the end of the last finished band.
    Band* in_flight = nullptr;
    int32_t next_row = 0;
    int32_t rows_resolved = 0;

    // A band's counters are merged only after its regions were reported: a region callback
    // that runs out of memory gets the band redone, and its counts must not be added twice.
    const auto finish = [&](Band& band) {
        {
            ScopeTime t(result.trace_resolve_seconds);
            resolve_band(band, ctx, settings, row_samples);
            report_regions(band, width, region, result);
        }
        merge_counters(band, counters, counter_mutex);
        // Moved last, so a failure anywhere earlier in this step makes the whole band run again.
        rows_resolved = band.end();
    };

    const auto recover = [&](const char* reason, std::exception_ptr failure) {
        // A running trace still reads queries and writes hits, so it must end before release()
        // frees them. Its own error is dropped because `failure` is already being handled.
        for (Band& band : bands) {
            if (!band.trace.valid()) continue;
            try {
                band.trace.get();
            } catch (...) {
            }
        }
        // At one row without overlap there is nothing left to give up, so the failure goes to the
        // caller. One row with overlap gets another try without it.
        if (rows <= 1 && !pipelined) std::rethrow_exception(failure);
        const int32_t old_rows = rows;
        rows = std::max(1, rows / 2);
        pipelined = false;
        for (Band& band : bands) band.release();
        ++result.band_retries;
        budget.notice(MemoryNotice{"normal", reason, static_cast<uint64_t>(old_rows) * row_samples,
                                   static_cast<uint64_t>(rows) * row_samples});
        in_flight = nullptr;
        // Rows that were set up or traced but not resolved are redone. If rows 0 to 63 are
        // finished, 64 to 127 in flight and 128 to 191 in set-up, work restarts at row 64 with
        // 32-row bands.
        next_row = rows_resolved;
    };

    // The second condition keeps the loop going for the last band, whose trace is still pending
    // after all rows are set up.
    while (next_row < height || in_flight != nullptr) {
        try {
            if (next_row < height) {
                if (bake_cancelled(settings)) throw Cancelled();
                Band& band = in_flight == &bands[0] ? bands[1] : bands[0];
                band.first_row = next_row;
                band.rows = std::min(rows, height - next_row);
                {
                    // This field receives the set-up time; the time this thread spends blocked on
                    // tracing goes to trace_wait_seconds.
                    ScopeTime t(result.trace_rays_seconds);
                    set_up_band(band, ctx, prep, distances, settings, threads, row_samples);
                }
                if (!pipelined) {
                    {
                        ScopeTime t(result.trace_wait_seconds);
                        trace_band(tracer, band, settings.threads);
                    }
                    next_row = band.end();
                    finish(band);
                } else {
                    if (in_flight != nullptr) {
                        ScopeTime t(result.trace_wait_seconds);
                        // Waiting here keeps at most one trace running at a time, and get()
                        // rethrows whatever the trace threw, so recover handles it.
                        in_flight->trace.get();
                    }
                    const int32_t trace_threads = settings.threads;
                    band.trace = start_task([&tracer, &band, trace_threads] {
                        trace_band(tracer, band, trace_threads);
                    });
                    Band* previous = in_flight;
                    in_flight = &band;
                    next_row = band.end();
                    // Resolved only after the new trace has started, so the two overlap. in_flight
                    // already names the other slot, which leaves this one free for the next
                    // set-up.
                    if (previous != nullptr) finish(*previous);
                }
            } else {
                {
                    ScopeTime t(result.trace_wait_seconds);
                    in_flight->trace.get();
                }
                Band& band = *in_flight;
                in_flight = nullptr;
                finish(band);
            }
        } catch (const OutOfMemory& e) {
            recover(e.where == 1 ? "gpu_out_of_memory" : "bad_alloc", std::current_exception());
        } catch (const std::bad_alloc&) {
            recover("bad_alloc", std::current_exception());
        } catch (const std::system_error&) {
            // Without overlap no task is started here, so a retry would not remove the cause. With
            // overlap, recover goes on with tracing on this thread.
            if (!pipelined) throw;
            recover("no_thread", std::current_exception());
        }
    }

    // The values after any retries, which can be smaller than the plan's.
    result.band_rows = static_cast<uint32_t>(rows);
    result.bands_pipelined = pipelined ? 1 : 0;
}

}  // namespace kr
