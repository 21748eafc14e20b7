// The GPU transfer's band loop: the kernel fills a band of target rows in one lane while a
// task unpacks the band before from the other lane into the output images. Bands start at 8
// rows and adapt towards 8 ms of GPU time, growing at most fourfold, never past the cap.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>

#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "core/task.h"
#include "gpu/resident_bands.h"
#include "gpu/vk_submit.h"
#include "platform/os.h"
#include "transfer/gpu_run.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

constexpr uint64_t kLaneBytes = uint64_t{1} << 28;  // 256 MiB of result words per lane
// Rows in a band at most, however narrow the map.
constexpr uint32_t kMaxBand = 512;
constexpr double kBandMs = 8.0;
constexpr int32_t kBandGrowth = 4;
constexpr uint32_t kWorkgroupSide = 8;

}  // namespace

// Gives the most rows a band may have, the smallest of four limits. For a 16384 wide map with 8
// outputs a row takes 16384 x 33 x 4 = 2,162,688 bytes, so a lane of 256 MiB holds 124 rows, and
// that is the cap where height and range allow more.
uint32_t gpu_band_cap(uint32_t width, uint32_t height, uint32_t outputs, uint64_t range) {
    const uint64_t row = uint64_t(width) * (4 * uint64_t(outputs) + 1) * 4;
    // Zero means that not even one row can be bound; run_bands turns it into an error.
    if (row > range) return 0;
    // A row larger than a lane's 256 MiB still gets a band of one row, as long as the range holds
    // it.
    const uint64_t by_lane = std::max<uint64_t>(1, kLaneBytes / row);
    return static_cast<uint32_t>(std::min<uint64_t>({height, kMaxBand, by_lane, range / row}));
}

namespace gpu {
namespace {

struct Lane {
    vk::Buffer results;
    vk::Buffer counters;
};

// What the band tasks share with the loop. One task runs at a time, and the loop waits for it
// before it starts the next or reuses its lane.
struct Unpacking {
    Result* result = nullptr;
    // One word of flags, then four words for each output, whatever its channel count: 9 words with
    // two outputs.
    uint32_t words = 0;  // per texel
    int32_t threads = 0;
    detail::SharedCounters counters;
    double seconds = 0;
};

// Copies one band from a lane's mapped buffers into the images, the valid flags and the masks, and
// adds its counters to the run's. The GPU must be done with the lane, which may not be reused
// until this returns.
void unpack_band(Unpacking& u, const Lane& lane, uint32_t y0, uint32_t rows) {
    const Stopwatch clock;
    const auto* c = static_cast<const uint32_t*>(lane.counters.mapped);
    detail::Counters band;
    band.covered = c[0];
    band.rays = c[1];
    band.hits = c[2];
    band.invalid_uv = c[3];
    band.window_rejects = c[4];
    band.texels_gutter = c[5];
    band.backface_misses = c[6];
    u.counters.add(band);

    Result& r = *u.result;
    const auto* words = static_cast<const uint32_t*>(lane.results.mapped);
    // The outputs all have the run's size, so the first one's width serves for all; without
    // outputs the loops do nothing.
    const uint32_t width = static_cast<uint32_t>(r.outputs.empty() ? 0 : r.outputs[0].image.width);
    parallel_for(static_cast<int>(rows), u.threads, [&](int row) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t* w = words + (uint64_t(row) * width + x) * u.words;
            const uint32_t flags = w[0];
            // The lane's words are counted from the band's first row, the image's texels from the
            // map's, hence y0 here and not above.
            const uint64_t texel = (uint64_t(y0) + uint64_t(row)) * width + x;
            for (size_t o = 0; o < r.outputs.size(); ++o) {
                // Output o has bit o + 1: output 0 tests 2, output 2 tests 8. Where the bit is
                // clear the texel keeps its initial value and stays invalid, which leaves it to
                // the padding.
                if ((flags & (2u << o)) == 0) continue;
                OutputResult& out = r.outputs[o];
                const size_t size = static_cast<size_t>(tex::component_bytes(out.image.type));
                uint8_t* dst = out.image.bytes.data() + texel * static_cast<uint64_t>(out.image.channels) * size;
                for (int ch = 0; ch < out.image.channels; ++ch) {
                    // Channel 2 of output 1 is word 1 + 4 + 2 = 7.
                    const uint32_t value = w[1 + 4 * o + static_cast<size_t>(ch)];
                    // Each channel has a whole word, of which only the component's low bytes are
                    // stored, lowest first: a two-byte 0x1234 is written as 0x34, 0x12.
                    for (size_t b = 0; b < size; ++b) dst[static_cast<size_t>(ch) * size + b] = uint8_t(value >> (8 * b));
                }
                // Each row task writes only its own texels, so the threads need no lock.
                out.valid[texel] = 1;
                if (out.has_mask) out.mask.bytes[texel] = 255;
            }
        }
    });
    u.seconds += clock.seconds();
}

bool cancelled(const Settings& settings) { return settings.cancel != nullptr && settings.cancel->load(); }

}  // namespace

// Takes the push constants by value because y0 and rows change with every band. Returns only when
// every band is unpacked, so the caller can pad the images straight away.
void run_bands(vk::Context& context, vk::Pipeline& pipeline, GpuPush push, const Settings& settings, Result& result,
               uint32_t cap, detail::Counters& counters, VulkanTransferTimes& times) {
    const uint32_t width = push.width, height = push.height;
    const uint32_t words = 4 * push.outputs + 1;
    if (cap == 0) throw Error("transfer: one row of band results exceeds the GPU's storage buffer range");
    const uint64_t row_bytes = uint64_t(width) * words * 4;
    std::array<Lane, 2> lanes;
    for (Lane& lane : lanes) {
        // Sized for the tallest band the cap allows, so the lanes never grow while the band height
        // adapts.
        lane.results = context.create_buffer(row_bytes * cap, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                             vk::MemoryKind::host_prefer_cached);
        lane.counters = context.create_buffer(kGpuCounters * sizeof(uint32_t), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                              vk::MemoryKind::host_prefer_cached);
    }
    const vk::QueryPool timer = context.query_pool(2);
    const double pause_ms = probe_ms_override(platform::env("KORRIN_PROBE_BAND_PAUSE_MS"), 0.0);

    Unpacking unpacking;
    unpacking.result = &result;
    unpacking.words = words;
    unpacking.threads = settings.threads;
    // Declared last: leaving by an exception waits for the task before the lanes and the
    // images it writes go away.
    std::future<void> pending;

    int32_t band_rows = first_band_height(0, static_cast<int32_t>(cap));
    size_t l = 0;
    for (uint32_t y0 = 0; y0 < height;) {
        // Asked before each submit. The running task is waited for first, and if it failed, its
        // exception is thrown in place of Cancelled.
        if (cancelled(settings)) {
            if (pending.valid()) pending.get();
            throw Cancelled();
        }
        const uint32_t rows = std::min(height - y0, static_cast<uint32_t>(band_rows));
        Lane& lane = lanes[l];
        // The counters are per band and summed on the host, so they start from zero. The lane is
        // free by now: the task that read it was waited for in the pass before, and the one still
        // running reads the other lane.
        std::fill_n(static_cast<uint32_t*>(lane.counters.mapped), kGpuCounters, 0u);
        context.bind_storage_buffer(pipeline, kGpuResultsBinding, lane.results);
        context.bind_storage_buffer(pipeline, kGpuCountersBinding, lane.counters);
        push.y0 = y0;
        push.rows = rows;
        context.submit([&](VkCommandBuffer cmd) {
            // Group counts are rounded up so that the edge is covered: a width of 100 takes 13
            // groups of 8, which is 104 texels.
            vk::record_timed_dispatch(context.fns, cmd, pipeline, &push, sizeof push,
                                      (width + kWorkgroupSide - 1) / kWorkgroupSide,
                                      (rows + kWorkgroupSide - 1) / kWorkgroupSide, timer.pool);
        });
        const double gpu_seconds = timer.elapsed_seconds(0);
        times.seconds_busy += gpu_seconds;
        ++times.bands;

        // Waits for the band before, which frees its lane for the next pass, and rethrows that
        // task's failure here.
        if (pending.valid()) pending.get();
        // y0 and rows are copied because the loop moves on while the task runs; the lane and the
        // shared state are references to locals that outlive it.
        pending = start_task([&unpacking, &lane, y0, rows] { unpack_band(unpacking, lane, y0, rows); });
        y0 += rows;
        // Counts the rows the GPU has finished; the last of them may still be unpacking.
        if (settings.progress) settings.progress(y0, height);
        pause_between_bands(pause_ms, settings.cancel, nullptr);
        // Adapts from the rows this band really had. At fourfold growth three quick bands lead
        // from 8 over 32 and 128 to 512 rows.
        band_rows = next_band_height(static_cast<int32_t>(rows), gpu_seconds, kBandMs, kBandGrowth, 0,
                                     static_cast<int32_t>(cap));
        l = 1 - l;
    }
    // The last band's task is still outstanding after the loop, and the counters and seconds below
    // are complete only once it ends.
    if (pending.valid()) pending.get();
    // Unpacking overlaps the GPU's work on the next band, so this time and seconds_busy can add up
    // to more than the elapsed time.
    times.seconds_finish = unpacking.seconds;
    const detail::Counters c = unpacking.counters.load();
    counters.covered += c.covered;
    counters.rays += c.rays;
    counters.hits += c.hits;
    counters.invalid_uv += c.invalid_uv;
    counters.window_rejects += c.window_rejects;
    counters.texels_gutter += c.texels_gutter;
    counters.backface_misses += c.backface_misses;
}

// The end of a run in both modes: closes the setup time on the clock the caller started, restarts
// it for the bands, then pads.
void finish_run(vk::Context& context, vk::Pipeline& pipeline, const GpuPush& push, const Settings& settings,
                uint32_t cap, Result& result, Stopwatch& clock, VulkanTransferTimes& times) {
    result.seconds_setup = clock.seconds();
    clock = Stopwatch();
    detail::Counters counters;
    // The first factor is widened so that the whole product is in 64 bits: 8 x 8 samples on 16384
    // x 16384 texels make 17,179,869,184, too many for 32.
    counters.samples = uint64_t(settings.aa) * settings.aa * settings.height * settings.width;
    run_bands(context, pipeline, push, settings, result, cap, counters, times);
    result.seconds_transfer = clock.seconds();
    // Padding needs the valid flags of the whole map, so it follows the last band. The lanes are
    // released by then, and its time is not part of seconds_transfer.
    pad_outputs(result, settings, counters);
}

}  // namespace gpu
}  // namespace kr::transfer
