// The CPU band loop of the mesh-maps bake: bands of rows, each through its primary pass and its
// evaluation, with recovery from a band that fails for memory or a thread.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "core/task.h"
#include "meshmaps/band_evaluation.h"
#include "meshmaps/bake_run.h"
#include "meshmaps/primary_pass.h"

namespace kr::meshmaps {
namespace {

// The limit is inclusive and counts sub-samples, not rows: with 16384 sub-samples per row, bands
// of up to 512 rows are batched. A band halved by recovery can therefore come under it and switch
// to batching.
constexpr uint64_t kBatchSubsamples = 8388608;  // larger bands trace per sample on the CPU

void check_cancel(const MeshMapsSettings& s) {
    if (s.cancel != nullptr && s.cancel->load()) throw Cancelled();
}

template <typename T>
void release(std::vector<T>& v) {
    // clear() would keep the capacity; swapping with an empty temporary gives the memory back,
    // which matters after a failed allocation.
    std::vector<T>().swap(v);
}

// Bakes the rows from top to bottom and keeps at most one evaluation running in the background.
// Rows before rows_done_ are evaluated for good; rows from there on may be cleared and baked
// again, so recovery always resumes at that mark. The run and the result are held by reference and
// must outlive the loop.
class CpuBandLoop {
public:
    CpuBandLoop(BakeRun& run, MeshMapsResult& result)
        : run_(run), s_(run.s), ctx_(run.ctx), rows_(run.rows), result_(result), band_rows_(run.plan.rows),
          pipelined_(run.plan.pipelined),
          evaluation_{&run.ctx, &run.secondary, &run.main_inputs, &run.bent_inputs, &run.rows, &result, run.budget} {}

    // The loop is entered again when the last band fails in the final wait: its rows were
    // cleared and must be baked once more.
    void run() {
        const int height = ctx_.height;
        int y = 0;
        for (;;) {
            while (y < height) {
                const int rows_y = std::min(band_rows_, height - y);
                try {
                    run_band(y, rows_y);
                    // In the pipelined case this band may still be evaluating, so y can be ahead
                    // of rows_done_; recover then moves it back.
                    y += rows_y;
                } catch (const std::bad_alloc&) {
                    band_.release_batch();
                    y = recover(y, rows_y, "bad_alloc", std::current_exception());
                } catch (const OutOfMemory& e) {
                    band_.release_batch();
                    y = recover(y, rows_y, e.where == 1 ? "gpu_out_of_memory" : "bad_alloc",
                                std::current_exception());
                } catch (const std::system_error&) {
                    // Recovery turns pipelining off, so a second error of this kind finds
                    // pipelined_ false and leaves the loop.
                    if (!pipelined_) throw;
                    y = recover(y, rows_y, "no_thread", std::current_exception());
                }
            }
            // Without pipelining nothing is left to wait for. This is also the way out after a
            // failure in the final wait, since the repeated rows are evaluated in the foreground.
            if (!pending_.valid()) break;
            try {
                // get() leaves the future invalid even when it throws, so recover does not wait
                // again. The failed row count is 0 because pending_end_ is already the end of the
                // rows to clear: with 100 rows in bands of 40, a failure of the last band clears
                // rows 80 to 99 and resumes at 80 with bands of 20.
                pending_.get();
                report_rows(pending_end_);
                break;
            } catch (const std::bad_alloc&) {
                y = recover(pending_end_, 0, "bad_alloc", std::current_exception());
            } catch (const OutOfMemory& e) {
                y = recover(pending_end_, 0, e.where == 1 ? "gpu_out_of_memory" : "bad_alloc",
                            std::current_exception());
            }
        }
        report_rows(rows_done_);
        memtrace("mm.bands_done");
        band_.release_batch();
        band_.release_items();
        result_.band_rows = band_rows_;
        result_.bands_pipelined = pipelined_;
    }

private:
    void report_rows(int done) {
        // The mark moves even when nothing is reported, because recover resumes from it. The hook
        // receives only rows beyond those already reported: after 40 rows, a call with 80 passes
        // start 40 and count 40.
        rows_done_ = done;
        if (run_.reporting && done > rows_reported_) {
            s_.links.band_rows_hook(rows_reported_, done - rows_reported_, result_, rows_.weights);
            rows_reported_ = done;
        }
    }

    // A failed band: collect the background band, shrink, clear every row not finished and
    // resume from the last finished row.
    int recover(int y0, int failed_rows, const char* reason, std::exception_ptr error) {
        // The background task must end before any rows are cleared, as it writes to the same
        // stores. If it succeeds, its rows count as done; if it runs out of memory, its error is
        // dropped, because its rows stay above rows_done_ and are baked again. Other exceptions
        // pass through.
        if (pending_.valid()) {
            try {
                pending_.get();
                report_rows(pending_end_);
            } catch (const std::bad_alloc&) {
            } catch (const OutOfMemory&) {
            }
        }
        // With one row per band and no pipelining there is nothing left to reduce, so the original
        // error goes to the caller. A one-row band that was pipelined still gets another try
        // without it.
        if (band_rows_ < 2 && !pipelined_) std::rethrow_exception(error);
        if (std::string_view(reason) == "gpu_out_of_memory") {
            // A negative setting means no limit. The count runs over the whole loop, not per band:
            // with a setting of 2, the third GPU failure is rethrown.
            if (s_.gpu_oom_retries >= 0 && oom_retries_ >= s_.gpu_oom_retries) std::rethrow_exception(error);
            ++oom_retries_;
            ++result_.band_shrinks;
        }
        const int old_rows = band_rows_;
        band_rows_ = std::max(1, band_rows_ / 2);
        pipelined_ = false;
        // The cleared range can span two bands. If the band of rows 40 to 79 fails in the
        // background while 80 to 119 is in its primary pass, rows_done_ is 40 and rows 40 to 119
        // are cleared.
        clear_band_rows(ctx_, rows_, result_, rows_done_, std::min(y0 + failed_rows, ctx_.height));
        release(band_jobs_);
        release(band_lows_);
        ++result_.band_retries;
        run_.budget->notice(MemoryNotice{"meshmaps", reason, static_cast<uint64_t>(old_rows) * run_.row_subsamples,
                                         static_cast<uint64_t>(band_rows_) * run_.row_subsamples});
        return rows_done_;
    }

    // The primary pass of band [y, y + rows_y), batched through the GPU primary tracer when
    // there is one and the band is small enough, then its evaluation.
    void run_band(int y, int rows_y) {
        char label[64];
        std::snprintf(label, sizeof label, "mm.band y=%d rows=%d", y, rows_y);
        memtrace(label);
        const BakeFlags& f = ctx_.flags;
        const bool lah = f.low_as_high;
        const Stopwatch band_watch;
        band_.y0 = y;
        band_.rows = rows_y;
        band_.chunk = band_chunk_width(ctx_, rows_y, pipelined_);
        // Rounds up, so a narrower last chunk covers the remainder: a width of 4096 in chunks of
        // 1000 gives 5.
        band_.chunks = (ctx_.width + band_.chunk - 1) / band_.chunk;
        result_.max_row_chunks = std::max(result_.max_row_chunks, band_.chunks);
        const int items = band_.items();
        const auto item_count = static_cast<size_t>(items);
        if (band_.chunked()) {
            band_.jobs.assign(item_count, {});
            if (f.bent_by_evaluator) {
                band_.bent_jobs.assign(item_count, {});
                band_.bent_samples.assign(item_count, {});
            }
            if (lah && !f.compact) band_.low_surfaces.assign(item_count, {});
        }
        band_.counters.assign(item_count, PrimaryCounters{});
        if (f.keep_checks) band_.checks.assign(item_count, PrimaryCheck{});

        const uint64_t subsamples = static_cast<uint64_t>(rows_y) * run_.row_subsamples;
        band_.batch = run_.batch_tracer != nullptr && subsamples <= kBatchSubsamples;
        if (band_.batch) {
            band_.samples.resize(subsamples);
            band_.queries.resize(subsamples);
            band_.hits.resize(subsamples);
            band_.valid.resize(subsamples);
            parallel_for(items, ctx_.threads, [&](int i) { build_primary_queries(ctx_, band_, i); });
            check_cancel(s_);
            // This time is contained in seconds_primary too, whose watch started at the top of the
            // band.
            const Stopwatch gpu_watch;
            run_.batch_tracer->trace_batch(band_.queries.data(), band_.hits.data(), subsamples, ctx_.threads);
            result_.seconds_primary_gpu += gpu_watch.seconds();
            result_.primary_gpu = true;
        } else {
            result_.primary_cpu = true;
        }
        parallel_for(items, ctx_.threads, [&](int i) { process_primary_item(ctx_, band_, rows_, result_, i); });
        check_cancel(s_);
        parallel_for(rows_y, ctx_.threads, [&](int r) { reduce_primary_row(ctx_, band_, rows_, r); });

        band_jobs_.clear();
        // Chunked bands number their job lists from 0 within the band, while the row stores are
        // indexed by image row and so start at y.
        if (band_.chunked()) append_chunks(band_jobs_, band_.jobs, 0, item_count);
        else append_chunks(band_jobs_, rows_.jobs, static_cast<size_t>(y), static_cast<size_t>(rows_y));
        band_lows_.clear();
        if (lah && !f.compact) {
            append_chunks(band_lows_, rows_.low_surfaces, static_cast<size_t>(y), static_cast<size_t>(rows_y));
            if (band_lows_.size() != band_jobs_.size())
                throw Error("meshmaps: low-surface records do not match the jobs");
        }
        result_.seconds_primary += band_watch.seconds();

        if (!pipelined_) {
            band_jobs_ = evaluate_band(evaluation_, y, rows_y, false, std::move(band_jobs_), std::move(band_lows_));
            report_rows(y + rows_y);
        } else {
            // The previous evaluation is collected only after this band's primary pass, which is
            // the work that overlaps with it. If get() throws here, this band is lost as well, and
            // recover clears both.
            if (pending_.valid()) {
                pending_.get();
                report_rows(pending_end_);
            }
            // The task owns its job lists, so the next band can fill new ones meanwhile; mutable
            // lets it move them on to evaluate_band.
            auto task = [this, y, rows_y, jobs = std::move(band_jobs_), lows = std::move(band_lows_)]() mutable {
                return evaluate_band(evaluation_, y, rows_y, true, std::move(jobs), std::move(lows));
            };
            pending_ = start_task(std::move(task));
            pending_end_ = y + rows_y;
            band_jobs_ = {};
            band_lows_ = {};
        }
        band_.release_items();
    }

    BakeRun& run_;
    const MeshMapsSettings& s_;
    const BakeContext& ctx_;
    RowStores& rows_;
    MeshMapsResult& result_;
    int band_rows_;
    bool pipelined_;
    int rows_done_ = 0;
    int rows_reported_ = 0;
    int pending_end_ = 0;
    int oom_retries_ = 0;
    PrimaryBand band_;
    std::vector<MeshMapsJob> band_jobs_;
    std::vector<LowSurface> band_lows_;
    const BandEvaluation evaluation_;
    // Everything a background band evaluation writes is declared above the future that runs
    // it, so that an exception leaving the loop first waits for the task.
    std::future<std::vector<MeshMapsJob>> pending_;
};

}  // namespace

void run_cpu_bands(BakeRun& run, MeshMapsResult& result) {
    CpuBandLoop loop(run, result);
    loop.run();
}

}  // namespace kr::meshmaps
