#pragma once
// The rules of the resident bake's band loop that need no device: the band heights, the
// environment overrides of the band time and pause, the pause itself, and the order in which
// finished 64 x 64 regions are reported.
#include <atomic>
#include <cstdint>
#include <functional>

#include "bake/normal_bake_settings.h"

namespace kr {

// The largest band: `rows` when it is 1 or more, else 512; never more than the map's height.
int32_t resident_band_cap(int32_t rows, int32_t height);

// The first band's height: min(cap, 8) when adaptive (rows below 1), else cap.
int32_t first_band_height(int32_t rows, int32_t cap);

// The height after a band of n rows that took gpu_seconds on the GPU: the height that would
// take band_ms, rounded half away from zero, at most growth x n (growth above 0) and cap, at
// least 1. A fixed height (rows 1 or more) or a band without a GPU time keeps n.
int32_t next_band_height(int32_t n, double gpu_seconds, double band_ms, int32_t growth, int32_t rows, int32_t cap);

// The value of KORRIN_PROBE_BAND_MS or KORRIN_PROBE_BAND_PAUSE_MS: a finite decimal number of 0
// or more, written alone (strtod, nothing left over), replaces `fallback`; unset, empty, any
// other text, a negative, infinite or NaN value leaves it.
double probe_ms_override(const char* value, double fallback);

// Sleeps pause_ms milliseconds on the steady clock (nothing when 0 or less), in slices short
// enough that a raised cancel flag (either may be null) ends the pause early.
void pause_between_bands(double pause_ms, const std::atomic<bool>* cancel, const std::atomic<bool>* other_cancel);

// Reports the 64 x 64 regions whose rows are all unpacked once rows [0, done_rows) are: the
// regions of each 64-row strip left to right, strip after strip, from *next_row (the first
// strip not yet reported, advanced here). The strip at the bottom is as high as the map allows,
// the column at the right as wide.
void report_finished_regions(int32_t& next_row, int32_t done_rows, int32_t width, int32_t height,
                             const std::function<void(const BakeRegion&)>& report);

}  // namespace kr
