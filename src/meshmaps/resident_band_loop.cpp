// The resident band loop of the mesh-maps bake: the whole primary and secondary work of every
// band runs in the resident evaluator; the bake checks each answer and unpacks it into the
// result, and runs the low-as-high fields behind it, while the evaluator runs the next band.
// Read beside cpu_band_loop.cpp, which it replaces when the resident path is granted.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "core/task.h"
#include "meshmaps/bake_run.h"
#include "meshmaps/resident_fields.h"
#include "meshmaps/resident_unpack.h"

namespace kr::meshmaps {
namespace {

std::atomic<uint64_t> g_tables_ids{1};

void check_cancel(const MeshMapsSettings& s) {
    if (s.cancel != nullptr && s.cancel->load()) throw Cancelled();
}

class ResidentBandLoop {
public:
    ResidentBandLoop(BakeRun& run, MeshMapsResult& result, const MeshMapsResidentEvaluator& evaluator)
        : run_(run), s_(run.s), ctx_(run.ctx), result_(result), evaluator_(evaluator) {}

    void run() {
        tables_ = make_resident_tables(ctx_);
        band_ = resident_band(ctx_, tables_, g_tables_ids.fetch_add(1), &run_.main_inputs, &run_.bent_inputs);
        int band_rows = resident_rows_within_budget(resident_band_rows(ctx_.width, ctx_.aa, ctx_.height), s_);
        if (ctx_.flags.curvature_field || ctx_.flags.ao_field)
            fields_.emplace(run_, run_.rows.fields, result_, band_rows);
        int y = 0;
        int slot = 0;
        while (y < ctx_.height) {
            check_cancel(s_);
            const int rows_y = std::min(band_rows, ctx_.height - y);
            band_.first_row = y;
            band_.rows = rows_y;
            MeshMapsResidentOutput& out = outputs_[slot];
            const Stopwatch call_watch;
            try {
                evaluator_(band_, out);
            } catch (const ResidentRefused& e) {
                // Refused before anything ran: the same rows again in smaller bands.
                if (!e.splittable || rows_y < 2) throw;
                band_rows = rows_y / 2;
                continue;
            }
            result_.seconds_secondary += call_watch.seconds();
            accept(out, y, rows_y);
            y += rows_y;
            slot ^= 1;
        }
        finish_unpack();
        if (fields_) {
            fields_->finish();
            char label[64];
            std::snprintf(label, sizeof label, "mm.fields.streamed s=%.2f", fields_->seconds());
            memtrace(label);
        }
        result_.band_rows = band_rows;
        result_.bands_pipelined = false;
        memtrace("mm.bands_done");
    }

private:
    // The checks that need no CPU work beyond reading the answer run here, before any texel of
    // the band is unpacked; the sub-sample check and the unpack run on a task while the
    // evaluator runs the next band.
    void accept(MeshMapsResidentOutput& out, int y, int rows_y) {
        const Stopwatch watch;
        check_resident_output(band_, out, ctx_.width, ctx_.aa);
        const uint64_t texels = static_cast<uint64_t>(rows_y) * static_cast<uint64_t>(ctx_.width);
        for (uint64_t i = 0; i < texels; ++i) {
            const uint32_t* record = out.texels + i * kResidentTexelWords;
            if (resident_invalid_normal(record[22])) throw Error("low mesh has an invalid normal");
            result_.secondary_rays += record[23];
            result_.secondary_uncertain_jobs += record[24];
        }
        if (!out.complete) result_.resident_complete = false;
        const double seconds = watch.seconds();
        finish_unpack();
        result_.seconds_primary += seconds;
        auto task = [this, &out, y, rows_y] { return unpack(out, y, rows_y); };
        try {
            pending_ = start_task(task);
        } catch (const std::system_error&) {
            result_.seconds_primary += task();
        }
    }

    // Returns the seconds of the check and the unpack; writes only the band's rows, the check
    // counters and the fields behind the bands.
    double unpack(const MeshMapsResidentOutput& out, int y, int rows_y) {
        const Stopwatch watch;
        if (band_.check) {
            std::atomic<uint64_t> mismatches{0};
            parallel_for(rows_y, ctx_.threads, [&](int r) {
                mismatches.fetch_add(check_resident_row(ctx_, out.check_records, y, r), std::memory_order_relaxed);
            });
            result_.resident_check_samples += static_cast<uint64_t>(ctx_.aa) * static_cast<uint64_t>(ctx_.aa) *
                                              static_cast<uint64_t>(rows_y) * static_cast<uint64_t>(ctx_.width);
            result_.resident_check_mismatches += mismatches.load();
        }
        if (fields_) fields_->open_band(y, rows_y);
        const uint32_t flags = band_.flags;
        parallel_for(rows_y, ctx_.threads,
                     [&](int r) { unpack_resident_row(ctx_, run_.rows, result_, out.texels, y, flags, r); });
        const double seconds = watch.seconds();
        if (fields_) fields_->close_band(y, rows_y);
        return seconds;
    }

    void finish_unpack() {
        if (pending_.valid()) result_.seconds_primary += pending_.get();
    }

    BakeRun& run_;
    const MeshMapsSettings& s_;
    const BakeContext& ctx_;
    MeshMapsResult& result_;
    const MeshMapsResidentEvaluator& evaluator_;
    ResidentTables tables_;
    MeshMapsResidentBand band_;
    MeshMapsResidentOutput outputs_[2];
    std::optional<ResidentFields> fields_;  // with a normal-map field
    // Declared last: an exception leaving the loop waits for the unpack before the answers
    // and tables it reads go away.
    std::future<double> pending_;
};

}  // namespace

void run_resident_bands(BakeRun& run, MeshMapsResult& result, const MeshMapsResidentEvaluator& evaluator) {
    ResidentBandLoop loop(run, result, evaluator);
    loop.run();
    const BakeFlags& f = run.ctx.flags;
    result.coverage_gpu = true;
    result.primary_gpu = true;
    result.reduction_gpu = true;
    uint64_t jobs = 0;
    for (const PrimaryCounters& row : run.rows.counters) jobs += row.secondary_jobs + row.bent_jobs;
    const bool any = jobs != 0 || !result.resident_complete;
    result.secondary_gpu = (run.s.ao_enabled || run.s.thickness_enabled) && any;
    result.bent_gpu = f.bent && any;
}

}  // namespace kr::meshmaps
