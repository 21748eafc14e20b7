/*
 * Works out how high each band is, how long to wait after it and which regions are ready to
 * report, all from plain numbers with no device handle. The cap comes first, the first height
 * follows from it, and each later height follows from the previous one and its measured GPU time.
 * Nothing is kept here between calls: the caller holds the band height and the next unreported row
 * and passes them back in.
 */
#include "gpu/resident_bands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace kr {
namespace {

constexpr int32_t kDefaultBandCap = 512;
constexpr int32_t kFirstAdaptiveBand = 8;
constexpr int32_t kRegion = 64;
// The longest sleep between looks at the cancel flags.
constexpr double kPauseSliceMs = 50.0;

bool cancelled(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

}  // namespace

int32_t resident_band_cap(int32_t rows, int32_t height) {
    return std::min(rows >= 1 ? rows : kDefaultBandCap, height);
}

int32_t first_band_height(int32_t rows, int32_t cap) { return rows < 1 ? std::min(cap, kFirstAdaptiveBand) : cap; }

int32_t next_band_height(int32_t n, double gpu_seconds, double band_ms, int32_t growth, int32_t rows, int32_t cap) {
    if (rows >= 1 || !(gpu_seconds > 0.0)) return n;
    // With n = 8, 0.002 s measured and band_ms = 8 this gives 8 * 8 / 2 = 32 rows; a growth of 2
    // then limits it to 16.
    const double next = std::round(static_cast<double>(n) * band_ms / (gpu_seconds * 1000.0));
    // The product is taken in 64 bits because growth times n can pass the int32 range before cap
    // bounds it.
    const int64_t upper = growth > 0 ? std::min<int64_t>(int64_t{growth} * n, cap) : cap;
    // Compared as doubles before the cast, since a tiny GPU time can give a value no int32 holds.
    if (next > static_cast<double>(upper)) return static_cast<int32_t>(upper);
    if (!(next >= 1.0)) return 1;  // a NaN from a zero band time over zero GPU time included
    return static_cast<int32_t>(next);
}

double probe_ms_override(const char* value, double fallback) {
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (end == value || *end != '\0') return fallback;
    // strtod also reads "inf", "nan" and hexadecimal numbers; an infinite pause would never end.
    if (!std::isfinite(parsed) || parsed < 0.0) return fallback;
    for (const char* c = value; *c != '\0'; ++c)
        if (*c == 'x' || *c == 'X') return fallback;
    return parsed;
}

void pause_between_bands(double pause_ms, const std::atomic<bool>* cancel, const std::atomic<bool>* other_cancel) {
    if (!(pause_ms > 0.0)) return;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double total_ns = pause_ms * 1e6;
    for (;;) {
        if (cancelled(cancel) || cancelled(other_cancel)) return;
        const double elapsed_ns = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        const double remaining_ms = (total_ns - elapsed_ns) / 1e6;
        if (!(remaining_ms > 0.0)) return;
        // Rounding up keeps a remainder under 1 ms from becoming a zero sleep that spins.
        const double slice_ms = std::ceil(std::min(remaining_ms, kPauseSliceMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(slice_ms)));
    }
}

void report_finished_regions(int32_t& next_row, int32_t done_rows, int32_t width, int32_t height,
                             const std::function<void(const BakeRegion&)>& report) {
    // With height 100 and 64 rows done, the first strip is reported and the second waits for row
    // 100, not 128.
    while (next_row < height && std::min(height, next_row + kRegion) <= done_rows) {
        const int32_t strip = std::min(kRegion, height - next_row);
        for (int32_t x = 0; x < width; x += kRegion) report(BakeRegion{x, next_row, std::min(kRegion, width - x), strip});
        next_row += kRegion;
    }
}

}  // namespace kr
