// UV to UV: the source-UV mesh holds the target's very triangles, so the raster's covering
// triangle and its weights are the source position too; only the UVs differ.
#include <atomic>
#include <mutex>

#include "bake/uv_raster.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "transfer/cpu_transfer.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

// Reports finished rows at most once per 64 rows and never with a smaller count than before,
// whatever order the rows finish in.
class RowProgress {
public:
    RowProgress(const Settings& settings) : progress_(settings.progress), height_(settings.height) {}

    // Worker threads call this once per finished row. The atomic counter gives each call its own
    // count, so the lock is taken only for multiples of 64 and the last row: a height of 200 can
    // report 64, 128, 192 and 200.
    void row_done() {
        const uint64_t n = done_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!progress_ || (n % 64 != 0 && n != height_)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads can reach the lock out of order: if 128 was reported first, the thread holding
        // 64 leaves here.
        if (n <= reported_) return;
        reported_ = n;
        // Called with the mutex held, so two reports never overlap; a slow callback delays other
        // rows that have a count to report.
        progress_(n, height_);
    }

private:
    // A reference, not a copy: the Settings passed in must outlive this object.
    const std::function<void(uint64_t, uint64_t)>& progress_;
    uint64_t height_;
    std::atomic<uint64_t> done_{0};
    uint64_t reported_ = 0;
    std::mutex mutex_;
};

}  // namespace

Result run_uv_to_uv(const Mesh& target, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                    std::span<const OutputSpec> outputs, const Settings& settings) {
    Stopwatch stopwatch;
    check_settings(settings, textures, outputs);
    for (const OutputSpec& out : outputs) {
        if (out.bindings.size() != 1 || !out.bindings[0].objects.empty() || !out.bindings[0].materials.empty())
            throw Error("transfer: a UV-to-UV output reads one texture over every object");
    }
    // Both arrays are indexed by target triangle, and the raster's hit index is passed on
    // unchanged as the source triangle, so the sizes must agree before any row runs.
    if (uvs.uvs.size() != target.triangles.size() || uvs.valid.size() != target.triangles.size())
        throw Error("transfer: the source UV set does not match the target triangles");
    const BindTables bind_tables = resolve_bindings(outputs, 1, 1);
    const TileTables tile_tables = check_source_tiles(outputs, textures.size());

    const RasterFilterSpec spec = raster_object_triangles(target, settings);
    const std::vector<uint8_t> filter = make_raster_filter(target, spec.materials, spec.uv_tile, spec.skip_triangles);
    const int32_t udim = static_cast<int32_t>(settings.udim);
    const int32_t aa = static_cast<int32_t>(settings.aa);
    // The UDIM number splits into a column and a row of tiles: 1012 gives 11 % 10 = 1 and 11 / 10
    // = 1.
    const UvRaster raster(target, static_cast<int32_t>(settings.width), static_cast<int32_t>(settings.height),
                          (udim - 1001) % 10, (udim - 1001) / 10, settings.snap, 0, filter.data(), filter.size(),
                          settings.cancel);
    // The snapped corners looked up once instead of rounded afresh at every sub-sample; the
    // answers are the same bits.
    const std::vector<double> corners = raster.snapped_corners(aa, settings.threads);

    Result result;
    check_output_textures(result, textures, outputs, static_cast<int>(settings.width),
                          static_cast<int>(settings.height));
    result.seconds_setup = stopwatch.seconds();
    // Restarted so that the transfer time leaves out the setup.
    stopwatch = Stopwatch();

    const tex::SampleSettings sampling = sample_settings(settings);
    const uint32_t width = settings.width;
    const int count = aa * aa;
    detail::SharedCounters shared;
    std::atomic<bool> cancelled{false};
    RowProgress progress(settings);
    parallel_for(static_cast<int>(settings.height), settings.threads, [&](int y) {
        // Cancellation is polled once per row: rows already begun finish, later ones return at
        // once. A request that comes after the last row has started skips nothing, and the result
        // is kept.
        if (settings.cancel && settings.cancel->load(std::memory_order_relaxed)) {
            cancelled.store(true, std::memory_order_relaxed);
            return;
        }
        std::vector<SubSample> subs(static_cast<size_t>(count));
        TexelAccumulator accumulator(outputs.size());
        detail::Counters local;
        for (uint32_t x = 0; x < width; ++x) {
            for (int32_t sy = 0; sy < aa; ++sy) {
                for (int32_t sx = 0; sx < aa; ++sx) {
                    SubSample& s = subs[static_cast<size_t>(sy * aa + sx)];
                    // The buffer is reused along the row, so without this reset a miss would keep
                    // the previous texel's hit.
                    s = SubSample{};
                    ++local.samples;
                    // Coordinates count sub-samples across the whole image: with aa 4, texel 10
                    // and sx 3 give 43. The corners were built for this same aa.
                    const UvSample hit = raster.sample(int64_t(aa) * x + sx, int64_t(aa) * y + sy, aa, corners);
                    // A miss still counts as a sample and stays in the texel's set as uncovered.
                    if (hit.tri < 0) continue;
                    ++local.covered;
                    s.covered = true;
                    s.triangle = hit.tri;
                    s.b1 = hit.b1;
                    s.b2 = hit.b2;
                }
            }
            sample_texel(subs.data(), count, uvs, textures, bind_tables, tile_tables, sampling, result,
                         uint64_t(y) * width + x, accumulator, local);
        }
        // Counts are gathered per row and merged once, which keeps the shared counters out of the
        // inner loops.
        shared.add(local);
        progress.row_done();
    });
    // Thrown before padding, so a partly filled result never reaches the caller.
    if (cancelled.load()) throw Cancelled();

    result.seconds_transfer = stopwatch.seconds();
    pad_outputs(result, settings, shared.load());
    return result;
}

}  // namespace kr::transfer
