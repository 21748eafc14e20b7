// The resident bake's band rules without a device: band heights, the environment overrides of
// the band time and pause, the pause, and the order of finished regions.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <vector>

#include "gpu/resident_bands.h"

namespace kr {
namespace {

// Checks small functions with literal inputs: a cap bounds the band heights, measured time sets
// the next height, and a pause ends early on a flag. A row count of zero or less asks for no fixed
// height, so the cap is 512 or the smaller second argument, and the first band has 8 rows if the
// cap allows. Region reporting keeps its place in a counter that the caller passes in again.
TEST(ResidentBands, CapAndFirstHeight) {
    EXPECT_EQ(resident_band_cap(0, 2048), 512);
    EXPECT_EQ(resident_band_cap(-3, 100), 100);
    EXPECT_EQ(resident_band_cap(1000, 300), 300);
    EXPECT_EQ(resident_band_cap(64, 300), 64);
    EXPECT_EQ(first_band_height(0, 512), 8);
    EXPECT_EQ(first_band_height(0, 5), 5);
    EXPECT_EQ(first_band_height(64, 64), 64);
}

// The height scales by asked time over measured time: 8 rows in 2 ms with 8 ms asked give 8 x 8 /
// 2 = 32. Growth bounds only the rise, so 100 rows in 50 ms drop straight to 16.
TEST(ResidentBands, NextHeightTakesTheBandTimeWithinGrowthAndCap) {
    const struct {
        const char* what;
        int32_t n;
        double gpu_seconds, band_ms;
        int32_t growth, rows, cap, next;
    } cases[] = {
        {"8 rows in 2 ms with 8 ms asked: 32", 8, 0.002, 8, 0, 0, 512, 32},
        {"growth 2 holds it to 16", 8, 0.002, 8, 2, 0, 512, 16},
        {"the cap holds it", 64, 0.001, 8, 0, 0, 100, 100},
        {"growth above the cap: the cap", 64, 0.001, 8, 4, 0, 100, 100},
        {"shrinks without growth limit", 100, 0.050, 8, 2, 0, 512, 16},
        {"half rounds away from zero", 5, 0.001, 0.9, 0, 0, 512, 5},  // 4.5
        {"below one half: at least one row", 8, 1.0, 0.05, 0, 0, 512, 1},
        {"band time 0: one row", 8, 0.002, 0, 0, 0, 512, 1},
        {"no GPU time keeps the height", 8, 0.0, 8, 0, 0, 512, 8},
        {"a fixed height stays", 30, 0.002, 8, 0, 30, 30, 30},
        {"a huge band time: the cap", 8, 1e-9, 1e300, 0, 0, 512, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_band_height(c.n, c.gpu_seconds, c.band_ms, c.growth, c.rows, c.cap), c.next) << c.what;
}

// The fallback is 8, so 8 means the string was refused. Leading space and a plus sign pass; a
// trailing space or unit refuses the whole string.
TEST(ResidentBands, EnvironmentOverridesTakeOnlyAWholeFiniteNumberOfZeroOrMore) {
    const struct {
        const char* value;
        double result;
    } cases[] = {
        {nullptr, 8}, {"", 8},       {"12", 12},   {"0", 0},      {"0.25", 0.25}, {"1e3", 1000},  {"+4", 4},
        {"12ms", 8},  {"-1", 8},     {"-0.5", 8},  {"ms", 8},     {"1 ", 8},      {"nan", 8},     {"inf", 8},
        {"1e999", 8}, {"0x10", 8},   {" 3", 3},    {"3.", 3},     {".5", 0.5},    {"--1", 8},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_ms_override(c.value, 8.0), c.result) << (c.value ? c.value : "unset");
}

TEST(ResidentBands, APauseEndsWhenACancelFlagIsRaised) {
    std::atomic<bool> raised{true};
    const auto start = std::chrono::steady_clock::now();
    // Each call asks for ten minutes with the flag in a different slot, so ignoring either one
    // breaks the 60 second bound.
    pause_between_bands(600000.0, nullptr, &raised);
    pause_between_bands(600000.0, &raised, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    pause_between_bands(0.0, nullptr, nullptr);
    pause_between_bands(-5.0, nullptr, nullptr);
}

TEST(ResidentBands, RegionsFollowTheUnpackedRowsInRowOrder) {
    std::vector<std::array<int32_t, 4>> got;
    const auto report = [&](const BakeRegion& r) { got.push_back({r.x, r.y, r.width, r.height}); };
    int32_t next = 0;
    report_finished_regions(next, 63, 100, 130, report);  // the first strip is not complete
    EXPECT_TRUE(got.empty());
    report_finished_regions(next, 127, 100, 130, report);  // one strip done, the next not
    EXPECT_EQ(got, (std::vector<std::array<int32_t, 4>>{{0, 0, 64, 64}, {64, 0, 36, 64}}));
    report_finished_regions(next, 130, 100, 130, report);
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2], (std::array<int32_t, 4>{0, 64, 64, 64}));
    EXPECT_EQ(got[5], (std::array<int32_t, 4>{64, 128, 36, 2}));
    // The counter moves in steps of 64, past the image's 130 rows, so the repeated call finds no
    // strip left.
    EXPECT_EQ(next, 192);
    report_finished_regions(next, 130, 100, 130, report);
    EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace kr
