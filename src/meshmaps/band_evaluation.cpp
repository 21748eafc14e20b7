/*
 * Evaluates one band's secondary jobs and adds the answers to the image planes. evaluate_band runs
 * the main call first and the bent-normal call second, because a shared jobs key is set by the
 * first and read by the second; the main values are then scattered into the planes and the
 * counters are committed last. Answers come back as four floats per job, so job j starts at
 * values[4 * j]. Parallel steps are split so that no two items write the same texel, which relies
 * on a texel's jobs being consecutive in the list.
 */
#include "meshmaps/band_evaluation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/primary_pass.h"
#include "meshmaps/secondary_cpu.h"

namespace kr::meshmaps {
namespace {

constexpr size_t kScatterChunk = 65536;

// One number per band whose main and bent-normal calls share their jobs; 0 is "none".
std::atomic<uint64_t> g_jobs_key{0};

// The counters one band adds to the result, held back until the band has succeeded.
struct Tally {
    uint64_t secondary_rays = 0;
    double seconds_secondary = 0;
    // Time of the CPU fallback and of the redone uncertain jobs only. It is also contained in
    // seconds_secondary, whose stopwatch spans the whole band; a band that has no evaluator at all
    // adds nothing here.
    double seconds_secondary_cpu = 0;
    uint64_t secondary_uncertain_jobs = 0;
    uint64_t secondary_cpu_jobs = 0;
    uint64_t cpu_fallback_calls = 0;
    uint64_t cpu_fallback_jobs = 0;
    uint64_t secondary_calls = 0;
    // These rays are counted in secondary_rays as well, so the two must not be summed.
    uint64_t gpu_bent_rays = 0;

    void commit(MeshMapsResult& r) const {
        r.secondary_rays += secondary_rays;
        r.seconds_secondary += seconds_secondary;
        r.seconds_secondary_cpu += seconds_secondary_cpu;
        r.secondary_uncertain_jobs += secondary_uncertain_jobs;
        r.secondary_cpu_jobs += secondary_cpu_jobs;
        r.cpu_fallback_calls += cpu_fallback_calls;
        r.cpu_fallback_jobs += cpu_fallback_jobs;
        r.secondary_calls += secondary_calls;
        r.gpu_bent_rays += gpu_bent_rays;
    }
};

// The inputs lend the band's low surfaces and the jobs key only for the band's calls, also
// when a call fails.
class InputsLoan {
public:
    // The constructor lends nothing: main_values and bent_values fill the records later, and the
    // destructor empties them on every way out of the scope. Either pointer may be null.
    InputsLoan(MeshMapsSecondaryInputs* main, MeshMapsSecondaryInputs* bent) : main_(main), bent_(bent) {}
    ~InputsLoan() {
        if (main_ != nullptr) {
            std::vector<LowSurface>().swap(main_->low_surfaces);
            main_->jobs_key = 0;
        }
        if (bent_ != nullptr) bent_->jobs_key = 0;
    }
    InputsLoan(const InputsLoan&) = delete;
    InputsLoan& operator=(const InputsLoan&) = delete;

private:
    MeshMapsSecondaryInputs* main_;
    MeshMapsSecondaryInputs* bent_;
};

// `index_map` is null when `jobs` is the band's whole list. For a subset it holds each job's index
// in that list, because `lows` still has one record per job of the full band.
MeshMapsSecondaryOutput cpu_values(const BakeContext& ctx, const std::vector<MeshMapsJob>& jobs,
                                   const std::vector<LowSurface>& lows, const std::vector<uint64_t>* index_map) {
    const MeshMapsSettings& s = *ctx.settings;
    return evaluate_secondary_cpu(*ctx.tracer, *ctx.traced, s, *ctx.prepared, jobs, ctx.threads, s.cancel,
                                  *ctx.groups, lows, index_map);
}

// The main call through the evaluator, with its CPU fallback and the CPU pass over uncertain
// low-as-high jobs. Adds every ray to `rays`.
MeshMapsSecondaryOutput main_values(const BandEvaluation& e, const std::vector<MeshMapsJob>& jobs,
                                    std::vector<LowSurface>& lows, Tally& tally, uint64_t& rays) {
    const BakeContext& ctx = *e.ctx;
    const MeshMapsSettings& s = *ctx.settings;
    MeshMapsSecondaryInputs& main = *e.main_inputs;
    MeshMapsResult& result = *e.result;
    result.secondary_gpu = true;
    // The records now belong to the inputs and `lows` must not be read again, so both CPU calls
    // below take main.low_surfaces.
    main.low_surfaces = std::move(lows);
    ++tally.secondary_calls;
    // Adding 1 to the old counter value makes the first key 1, which keeps 0 free to mean "none".
    main.jobs_key = ctx.flags.job_share_stamps ? g_jobs_key.fetch_add(1) + 1 : 0;

    MeshMapsSecondaryOutput out;
    try {
        out = (*e.evaluator)(jobs, main);
    } catch (const OutOfMemory& oom) {
        // The CPU takes over only for an error with `where` equal to 1, with the fallback setting
        // on and without compact job records. Otherwise the same exception goes on to the caller,
        // and the call counted above is dropped with the tally.
        if (oom.where != 1 || !s.gpu_oom_cpu_fallback || ctx.flags.compact) throw;
        // The notice and the result's flags take effect at once, unlike the tally, so they remain
        // even if the band fails later.
        e.budget->notice(MemoryNotice{"meshmaps", "gpu_oom_cpu_call", jobs.size(), 0});
        result.secondary_cpu = true;
        ++tally.cpu_fallback_calls;
        tally.cpu_fallback_jobs += jobs.size();
        const Stopwatch watch;
        out = cpu_values(ctx, jobs, main.low_surfaces, nullptr);
        tally.seconds_secondary_cpu += watch.seconds();
    }
    // The size check has to come before the loops below, which index four floats for each job.
    check_secondary_output(out, jobs.size(), false);
    rays += out.rays;

    // A fourth value above zero marks a job as uncertain. Such jobs are counted in either case but
    // redone only under gpu_exact.
    if (ctx.flags.low_as_high) {
        std::vector<uint64_t> uncertain;
        for (size_t j = 0; j < jobs.size(); ++j)
            if (out.values[4 * j + 3] > 0.0f) uncertain.push_back(j);
        tally.secondary_uncertain_jobs += uncertain.size();
        if (s.gpu_exact && !uncertain.empty()) {
            result.secondary_cpu = true;
            std::vector<MeshMapsJob> again;
            again.reserve(uncertain.size());
            for (const uint64_t j : uncertain) again.push_back(jobs[j]);
            const Stopwatch watch;
            // The redone answers are packed, so they are copied back by index: with uncertain =
            // {2, 5}, redo.values[4..7] replaces out.values[20..23]. All four floats are replaced,
            // the mark included, and the rays of both attempts stay in the total.
            const MeshMapsSecondaryOutput redo = cpu_values(ctx, again, main.low_surfaces, &uncertain);
            for (size_t i = 0; i < uncertain.size(); ++i)
                std::memcpy(&out.values[4 * uncertain[i]], &redo.values[4 * i], 4 * sizeof(float));
            rays += redo.rays;
            tally.secondary_cpu_jobs += uncertain.size();
            tally.seconds_secondary_cpu += watch.seconds();
        }
    }
    // Frees the records before the bent-normal call starts, rather than when the loan ends.
    std::vector<LowSurface>().swap(main.low_surfaces);
    return out;
}

// Each texel of the band's bent jobs gets the unit sum of its jobs' bent vectors, each taken
// into the tangent frame of its own low sub-sample.
void resolve_bent(const BandEvaluation& e, int y0, int rows, bool pipelined, const std::vector<uint64_t>& offsets,
                  const std::vector<MeshMapsJob>& bent_jobs, const std::vector<float>& values) {
    const BakeContext& ctx = *e.ctx;
    const MeshMapsSettings& s = *ctx.settings;
    RowStores& stores = *e.rows;
    MeshMapsResult& result = *e.result;
    const std::vector<CornerFrame>& frames = ctx.prep->corner_frames();
    const int c = band_chunk_width(ctx, rows, pipelined);
    // Segments per row, rounded up; the last one may be narrower. A width of 1000 with c = 300
    // gives 4 segments, the last of 100 texels.
    const int k = (ctx.width + c - 1) / c;
    const bool per_vertex_bitangent = s.tangent_space == 1;
    const auto x_of = [&](size_t j) { return static_cast<int>(texel_x(bent_jobs[j].texel)); };
    parallel_for(rows * k, ctx.threads, [&](int i) {
        const int r = i / k;
        const int segment = i % k;
        size_t begin = offsets[static_cast<size_t>(r)];
        size_t end = offsets[static_cast<size_t>(r) + 1];
        if (k > 1) {
            // The row's jobs are in x order: narrow them to the segment's texels.
            const int x0 = segment * c;
            const int x1 = std::min(x0 + c, ctx.width);
            const auto first_at = [&](size_t a, size_t b, int x) {
                while (a < b) {
                    const size_t m = a + (b - a) / 2;
                    if (x_of(m) < x) a = m + 1;
                    else b = m;
                }
                return a;
            };
            // Both bounds come from the same lower-bound search, so one segment ends exactly where
            // the next begins. All jobs of a texel share one x and therefore fall into a single
            // segment, which makes that item the texel's only writer.
            begin = first_at(begin, end, x0);
            end = first_at(begin, end, x1);
        }
        const std::vector<UvSample>& samples = stores.bent_samples[static_cast<size_t>(y0 + r)];
        const size_t row_first = offsets[static_cast<size_t>(r)];
        // The inner loop advances j through one texel's run, so the outer loop has no step of its
        // own.
        for (size_t j = begin; j < end;) {
            const uint32_t code = bent_jobs[j].texel;
            float sum[3] = {0, 0, 0};
            for (; j < end && bent_jobs[j].texel == code; ++j) {
                // Samples are stored per row while jobs are numbered across the band, so the row's
                // first offset is subtracted: with a row starting at job 3, job 4 uses samples[1].
                const UvSample& sample = samples[j - row_first];
                const auto local = interpolate_hit_f64(frames, static_cast<size_t>(sample.tri), sample.b1, sample.b2,
                                                       per_vertex_bitangent, static_cast<int>(s.normal_format),
                                                       &values[4 * j]);
                for (int a = 0; a < 3; ++a) sum[a] += static_cast<float>(local[a]);
            }
            float unit[3];
            // A sum without a usable direction leaves the texel as it was, so a redone band
            // depends on clear_band_rows having zeroed it.
            if (!unit_sum(sum, unit)) continue;
            const size_t t = ctx.texel(static_cast<int>(texel_x(code)), static_cast<int>(texel_y(code)));
            write_texel_vector(ctx.flags.direct16, result.bent_normals_map, result.bent_normals_raw, t, unit, true);
        }
    });
}

// The bent-normal call of a band and the resolve of its answers.
void bent_values(const BandEvaluation& e, int y0, int rows, bool pipelined, const std::vector<MeshMapsJob>& jobs,
                 Tally& tally, uint64_t& rays) {
    const BakeContext& ctx = *e.ctx;
    RowStores& stores = *e.rows;
    // Running totals of the samples per row: rows with 3, 0 and 2 samples give 0, 3, 3, 5. An
    // empty row has equal bounds and yields no work.
    std::vector<uint64_t> offsets(static_cast<size_t>(rows) + 1, 0);
    for (int r = 0; r < rows; ++r)
        offsets[static_cast<size_t>(r) + 1] =
            offsets[static_cast<size_t>(r)] + stores.bent_samples[static_cast<size_t>(y0 + r)].size();
    const uint64_t total = offsets.back();

    std::vector<MeshMapsJob> own;
    const std::vector<MeshMapsJob>* bent_jobs = &jobs;
    if (ctx.flags.shared_bent) {
        // Jobs and samples are paired by position, so a different count would attach vectors to
        // the wrong tangent frames or read past the samples.
        if (jobs.size() != total) throw Error("meshmaps: shared Bent Normals jobs do not match the band's jobs");
    } else {
        // The rows are joined in image order, the same order the offsets were built in.
        append_chunks(own, stores.bent_jobs, static_cast<size_t>(y0), static_cast<size_t>(rows));
        bent_jobs = &own;
    }

    MeshMapsSecondaryOutput out;
    if (!bent_jobs->empty()) {
        e.result->bent_gpu = true;
        // Repeats the key main_values stored for this band, so it must be read before the main
        // record's key is reset below. The loan resets both if the call throws.
        e.bent_inputs->jobs_key = ctx.flags.job_share_stamps ? e.main_inputs->jobs_key : 0;
        out = (*e.evaluator)(*bent_jobs, *e.bent_inputs);
        e.bent_inputs->jobs_key = 0;
        e.main_inputs->jobs_key = 0;
        check_secondary_output(out, bent_jobs->size(), true);
        rays += out.rays;
        tally.gpu_bent_rays += out.rays;
    }
    resolve_bent(e, y0, rows, pipelined, offsets, *bent_jobs, out.values);
    const MeshMapsSettings& s = *ctx.settings;
    // Throwing here drops the band's tally; its bent samples then stay in the row stores until
    // clear_band_rows releases them.
    if (s.cancel != nullptr && s.cancel->load()) throw Cancelled();
    for (int r = 0; r < rows; ++r) std::vector<UvSample>().swap(stores.bent_samples[static_cast<size_t>(y0 + r)]);
}

// Adds the first three values of every job to the texel's planes. A chunk boundary inside a
// texel's run of jobs moves to the run's end, so every texel is summed by one chunk in order.
void scatter(const BakeContext& ctx, MeshMapsResult& result, const std::vector<MeshMapsJob>& jobs,
             const std::vector<float>& values) {
    const size_t n = jobs.size();
    const int chunks = static_cast<int>((n + kScatterChunk - 1) / kScatterChunk);
    // If jobs 65534 to 65537 share a texel, chunk 0 ends at 65538 and chunk 1 starts there, since
    // both apply this rule to the same boundary. A run that covers a whole chunk leaves that chunk
    // with start equal to end and nothing to do.
    const auto run_end = [&](size_t at) {
        if (at > 0)
            while (at < n && jobs[at].texel == jobs[at - 1].texel) ++at;
        return at;
    };
    parallel_for(chunks, ctx.threads, [&](int q) {
        const size_t first = static_cast<size_t>(q) * kScatterChunk;
        const size_t end = run_end(std::min(first + kScatterChunk, n));
        const size_t start = run_end(std::min(first, n));
        for (size_t j = start; j < end; ++j) {
            const uint32_t code = jobs[j].texel;
            const size_t t = ctx.texel(static_cast<int>(texel_x(code)), static_cast<int>(texel_y(code)));
            // Values are added, not assigned, so the band's rows must hold zeros beforehand. The
            // fourth float is not a map value and is left out.
            result.ao_raw[t] += values[4 * j];
            result.thickness_raw[t] += values[4 * j + 1];
            result.curvature_raw[t] += values[4 * j + 2];
        }
    });
}

// The field records of the band's texels from its jobs: the last job of a texel with a
// usable normal wins.
void field_records_from_jobs(const BakeContext& ctx, FieldRecords& fields, const std::vector<MeshMapsJob>& jobs) {
    for (const MeshMapsJob& job : jobs) {
        float unit[3];
        // A job whose normal has no usable direction is skipped, which keeps the record of an
        // earlier job of the same texel.
        if (!unit_sum(job.normal, unit)) continue;
        // The index counts from the image's first row and ignores fields.first_row, so the record
        // arrays must cover the whole image here.
        const size_t t = ctx.texel(static_cast<int>(texel_x(job.texel)), static_cast<int>(texel_y(job.texel)));
        fields.positions[t] = Vec3f{job.point[0], job.point[1], job.point[2]};
        fields.normals[t] = Vec3f{unit[0], unit[1], unit[2]};
        fields.valid[t] = 1;
        if (ctx.flags.ao_field) fields.triangles[t] = static_cast<int32_t>(job.triangle);
    }
}

}  // namespace

// `rows` must be at least 1, because it is a divisor below. For example, width 1000, 8 rows and 4
// threads give a target of 16 items, 2 pieces per row and segments of 500 texels.
int band_chunk_width(const BakeContext& ctx, int rows, bool pipelined) {
    const int width = ctx.width;
    const MeshMapsSettings& s = *ctx.settings;
    if (pipelined && s.low_as_high && s.gpu_exact) return width;
    const int target = 4 * ctx.threads;
    if (rows >= target) return width;
    const int pieces = (target + rows - 1) / rows;
    // The lower bound prevents tiny segments: with width 1000, 1 row and 128 threads, 512 pieces
    // would be 2 texels wide, so 4 is used and the row gets 250 items.
    return std::max((width + pieces - 1) / pieces, std::min(width, 4));
}

std::vector<MeshMapsJob> evaluate_band(const BandEvaluation& e, int y0, int rows, bool pipelined,
                                       std::vector<MeshMapsJob> jobs, std::vector<LowSurface> low_surfaces) {
    const BakeContext& ctx = *e.ctx;
    MeshMapsResult& result = *e.result;
    const Stopwatch watch;
    Tally tally;
    uint64_t rays = 0;
    MeshMapsSecondaryOutput out;
    {
        const InputsLoan loan(e.main_inputs, e.bent_inputs);
        if (!jobs.empty()) {
            // An empty evaluator function selects the CPU for the whole band. This counts as
            // neither an evaluator call nor a fallback.
            if (!*e.evaluator) {
                result.secondary_cpu = true;
                out = cpu_values(ctx, jobs, low_surfaces, nullptr);
                rays += out.rays;
            } else {
                out = main_values(e, jobs, low_surfaces, tally, rays);
            }
        }
        std::vector<LowSurface>().swap(low_surfaces);
        // Runs even when the band has no main jobs, since bent normals may have their own list in
        // the row stores.
        if (ctx.flags.bent_by_evaluator) bent_values(e, y0, rows, pipelined, jobs, tally, rays);
    }
    tally.secondary_rays += rays;
    tally.seconds_secondary += watch.seconds();
    if (!out.values.empty()) scatter(ctx, result, jobs, out.values);
    if ((ctx.flags.curvature_field || ctx.flags.ao_field) && !ctx.flags.compact)
        field_records_from_jobs(ctx, e.rows->fields, jobs);
    // Must stay after every step that can throw, so that a failed band adds none of its counts.
    tally.commit(result);
    return jobs;
}

// `last` is exclusive. Per-row counters and field records are not reset here.
void clear_band_rows(const BakeContext& ctx, RowStores& rows, MeshMapsResult& result, int first, int last) {
    const auto width = static_cast<size_t>(ctx.width);
    for (int y = first; y < last; ++y) {
        rows.release_lists(y);
        const size_t begin = static_cast<size_t>(y) * width;
        std::fill_n(result.ao_raw.begin() + static_cast<std::ptrdiff_t>(begin), width, 0.0f);
        std::fill_n(result.thickness_raw.begin() + static_cast<std::ptrdiff_t>(begin), width, 0.0f);
        std::fill_n(result.curvature_raw.begin() + static_cast<std::ptrdiff_t>(begin), width, 0.0f);
        // Bent normals take three entries per texel, hence the factor 3. A bent plane that was
        // never sized is skipped, while the three planes above must cover the image.
        if (!result.bent_normals_raw.empty())
            std::fill_n(result.bent_normals_raw.begin() + static_cast<std::ptrdiff_t>(3 * begin), 3 * width, 0.0f);
        if (!result.bent_normals_map.codes.empty())
            std::fill_n(result.bent_normals_map.codes.begin() + static_cast<std::ptrdiff_t>(3 * begin), 3 * width,
                        uint16_t{0});
    }
}

}  // namespace kr::meshmaps
