/*
 * Checks the padding that grows data outwards ring by ring, each new texel taking the mean of its
 * neighbours in the ring before it. Small maps pin down the arithmetic by hand: clamped borders,
 * and rounding only at the final write. Larger random maps are compared with naive_dilation(), a
 * slow second implementation in this file, and across thread counts. The calls change the map in
 * place and return a mask of the texels they filled, so tests copy the map first when they need it
 * again.
 */
#include "image/mean_dilation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/error.h"

namespace {

// Returns the message of a kr::Error, or an empty string when the call succeeds; other exceptions
// pass through and fail the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

// Replaces the code vector as a whole, so a list of the wrong length gives a map whose size
// contradicts its sides.
kr::MapU16 map_of(int w, int h, const std::vector<uint16_t>& codes) {
    kr::MapU16 map(w, h, 1);
    map.codes = codes;
    return map;
}

TEST(MeanDilation, RefusesBadShapesBeforeTouchingTheMap) {
    const std::string dims = "padding: invalid dimensions, channel count or dilation width";
    const std::string size = "padding: map or mask size mismatch (or image too large)";
    kr::MapU16 map(3, 2, 3);
    const std::vector<uint8_t> mask(6, 0);
    // The calls are stored and run only in the loop below. They capture by reference, so map and
    // mask must stay alive until then.
    struct Case { const char* name; std::function<void()> call; std::string message; };
    // The short mask is refused even at width 0, so the sizes are checked before the early exit
    // for having nothing to fill. The broken maps are built inside each call, which leaves the
    // shared map whole for the next case.
    const Case cases[] = {
        {"negative width", [&] { kr::dilate_mean(map, mask, -1, 1); }, dims},
        {"zero channels", [&] { kr::MapU16 m(3, 2, 0); kr::dilate_mean(m, mask, 1, 1); }, dims},
        {"zero height", [&] { kr::MapU16 m(3, 0, 1); kr::dilate_mean(m, {}, 1, 1); }, dims},
        {"short mask, width 0", [&] { kr::dilate_mean(map, std::vector<uint8_t>(5), 0, 1); }, size},
        {"short map", [&] { kr::MapU16 m = map; m.codes.pop_back(); kr::dilate_mean(m, mask, 1, 1); }, size},
        {"empty form on three channels", [&] { kr::dilate_mean_empty(map, mask, 1, 1); }, dims},
        {"image with 5 channels",
         [&] { kr::tex::ImageData im(3, 2, 4, kr::tex::ComponentType::u8); im.channels = 5; kr::dilate_mean_image(im, mask, 1, 1); },
         dims},
        {"image bytes short",
         [&] { kr::tex::ImageData im(3, 2, 1, kr::tex::ComponentType::u16); im.bytes.pop_back(); kr::dilate_mean_image(im, mask, 1, 1); },
         "padding: image or mask size mismatch (or image too large)"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message) << c.name;
}

TEST(MeanDilation, NothingToDoLeavesTheMapAlone) {
    const std::vector<uint16_t> codes = {5, 6, 7, 8, 9, 10};
    struct Case { const char* name; std::vector<uint8_t> valid; int width; };
    // Three separate reasons to stop: no rings wanted, no source to grow from, and no hole to
    // fill. In each the mask is still full size and all 0.
    const Case cases[] = {
        {"width 0", {1, 0, 0, 0, 0, 0}, 0},
        {"no data", {0, 0, 0, 0, 0, 0}, 4},
        {"all data", {1, 1, 1, 1, 1, 1}, 4},
    };
    for (const Case& c : cases) {
        kr::MapU16 map = map_of(3, 2, codes);
        EXPECT_EQ(kr::dilate_mean(map, c.valid, c.width, 1), std::vector<uint8_t>(6, 0)) << c.name;
        EXPECT_EQ(map.codes, codes) << c.name;
    }
}

// With one source, each mean is a mean of equal values, so filled texels must hold exactly 1000
// and 7 in their own channels. Width 3 reaches the edge of the 7 x 7 map.
TEST(MeanDilation, RingsGrowAroundASingleTexel) {
    for (int width : {1, 2, 3}) {
        kr::MapU16 map(7, 7, 2);
        std::vector<uint8_t> valid(49, 0);
        valid[3 * 7 + 3] = 1;
        map.codes[(3 * 7 + 3) * 2] = 1000;
        map.codes[(3 * 7 + 3) * 2 + 1] = 7;
        const std::vector<uint8_t> filled = kr::dilate_mean(map, valid, width, 1);
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 7; ++x) {
                const int t = y * 7 + x;
                // Diagonal steps count as one ring, so the reach is the larger of the two offsets:
                // (5,4) is in ring 2. Texel 24 is the source, which is never reported as filled.
                const bool reached = std::max(std::abs(x - 3), std::abs(y - 3)) <= width && t != 24;
                EXPECT_EQ(filled[t], reached ? 1 : 0) << width << " " << x << "," << y;
                // The source keeps its data although reached is false, so the comparison with 0
                // below does not apply to it.
                if (t == 24) continue;
                EXPECT_EQ(map.codes[t * 2], reached ? 1000 : 0) << width << " " << x << "," << y;
                EXPECT_EQ(map.codes[t * 2 + 1], reached ? 7 : 0);
            }
        }
    }
}

// Data at (0,0) = 100 and (1,1) = 10 on a 3 x 3 map. Border positions are clamped, so the
// ring texels (1,0) and (0,1) count the corner twice: (100 + 10 + 100) / 3 = 70, not 55.
TEST(MeanDilation, ClampedBorderPositionsCountTwice) {
    kr::MapU16 map = map_of(3, 3, {100, 0, 0, 0, 10, 0, 0, 0, 0});
    const std::vector<uint8_t> valid = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    kr::dilate_mean(map, valid, 1, 1);
    // The two source texels keep 100 and 10. Texels such as (2,2) touch only the 10, and repeating
    // a single value does not change its mean.
    EXPECT_EQ(map.codes, (std::vector<uint16_t>{100, 70, 10, 70, 10, 10, 10, 10, 10}));

    kr::tex::ImageData image(3, 3, 1, kr::tex::ComponentType::f32);
    kr::tex::write_texel(image, 0, 0, 100.0);
    kr::tex::write_texel(image, 4, 0, 10.0);
    const std::vector<uint8_t> filled = kr::dilate_mean_image(image, valid, 1, 1);
    // The image form must return the same kind of mask: 0 at the two data texels, 1 at the seven
    // filled ones.
    EXPECT_EQ(filled, (std::vector<uint8_t>{0, 1, 1, 1, 0, 1, 1, 1, 1}));
    EXPECT_EQ(kr::tex::read_texel(image.view(), 1, 0), 70.0);
    EXPECT_EQ(kr::tex::read_texel(image.view(), 8, 0), 10.0);
}

TEST(MeanDilation, RingMeansAreRoundedOnlyWhenWritten) {
    // Codes 1 and 2 at both ends of a one-row map: the texel between them is 1.5 (written 2).
    kr::MapU16 map = map_of(3, 1, {1, 0, 2});
    kr::dilate_mean(map, {1, 0, 1}, 1, 1);
    EXPECT_EQ(map.codes[1], 2);

    // Data 7 at (0,1) and 8 at (1,2): the ring-2 texel (2,0) averages unrounded ring-1 means
    // to 7.4 and writes 7; averaging the written ring-1 codes would give 8.
    kr::MapU16 small = map_of(4, 3, {0, 0, 0, 0, 7, 0, 0, 0, 0, 8, 0, 0});
    // Around (2,0), ring 1 holds 7 at (1,0), counted twice through clamping, 7.5 at (1,1) and 8 at
    // (2,1): 29.5 / 4 = 7.375. With 7.5 already rounded to 8 the mean would be 7.5 and be written
    // as 8.
    kr::dilate_mean(small, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, 3, 1);
    EXPECT_EQ(small.codes, (std::vector<uint16_t>{7, 7, 7, 8, 7, 8, 8, 8, 8, 8, 8, 8}));

    // Over several rings the integer map must equal the rounded float image of the same data:
    // a map rounded between rings would drift from it.
    std::mt19937 random(11);
    const int w = 23, h = 17;
    std::vector<uint8_t> valid(w * h);
    kr::MapU16 codes(w, h, 2);
    kr::tex::ImageData exact(w, h, 2, kr::tex::ComponentType::f32);
    for (int t = 0; t < w * h; ++t) {
        valid[t] = random() % 9 == 0;
        for (int c = 0; c < 2; ++c) {
            // Codes from 0 to 20 lie close together, so rounding errors between rings can change a
            // result.
            const uint16_t code = valid[t] ? static_cast<uint16_t>(random() % 21) : 0;
            codes.codes[t * 2 + c] = code;
            kr::tex::write_texel(exact, t, c, code);
        }
    }
    const std::vector<uint8_t> filled = kr::dilate_mean(codes, valid, 3, 1);
    EXPECT_EQ(kr::dilate_mean_image(exact, valid, 3, 1), filled);
    int fractional = 0;
    for (int t = 0; t < w * h; ++t) {
        for (int c = 0; c < 2; ++c) {
            const double mean = kr::tex::read_texel(exact.view(), t, c);
            fractional += mean != std::floor(mean);
            // Adding 0.5 and taking the floor rounds halves up, so 1.5 becomes 2.
            ASSERT_EQ(codes.codes[t * 2 + c], std::floor(mean + 0.5)) << t;
        }
    }
    // Proves that the data produced enough fractional means; with whole means alone, a map rounded
    // between rings would match as well.
    EXPECT_GT(fractional, 50);
}

TEST(MeanDilation, EmptyFormPadsFromTheEmptyFlags) {
    kr::MapU16 map = map_of(4, 1, {65535, 0, 0, 0});
    // Here 1 marks a hole, the reverse of the valid mask. The data at x = 0 spreads to x = 1 and x
    // = 2, and x = 3 lies beyond width 2.
    kr::dilate_mean_empty(map, {0, 1, 1, 1}, 2, 1);
    EXPECT_EQ(map.codes, (std::vector<uint16_t>{65535, 65535, 65535, 0}));
    kr::MapU16 untouched = map_of(4, 1, {65535, 0, 0, 0});
    kr::dilate_mean_empty(untouched, {0, 1, 1, 1}, 0, 1);
    EXPECT_EQ(untouched.codes, (std::vector<uint16_t>{65535, 0, 0, 0}));
}

// The dilation as plainly as it can be written: full scans for every frontier and a full
// table of the previous ring's means. An independent check of the fast form's bookkeeping.
std::vector<uint8_t> naive_dilation(kr::MapU16& map, const std::vector<uint8_t>& valid, int width) {
    const int w = map.width, h = map.height, ch = map.channels;
    const int n = w * h;
    std::vector<int> state(n);  // 0 empty, 1 data, 2 last ring, 3 earlier ring
    for (int t = 0; t < n; ++t) state[t] = valid[t] ? 1 : 0;
    std::vector<uint8_t> filled(n, 0);
    std::vector<double> previous(static_cast<size_t>(n) * ch), current(previous.size()), result(previous.size());
    // Returns the empty texels that touch a texel in from_state. It reads state by reference, so
    // it has to run after the latest ring has been marked.
    const auto next_frontier = [&](int from_state) {
        std::vector<int> frontier;
        for (int t = 0; t < n; ++t) {
            if (state[t] != 0) continue;
            bool next_to = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = t % w + dx, y = t / w + dy;
                    next_to |= x >= 0 && x < w && y >= 0 && y < h && state[y * w + x] == from_state;
                }
            if (next_to) frontier.push_back(t);
        }
        return frontier;
    };
    // Sides come before diagonals. Sums of doubles can depend on the order of addition, and the
    // test compares the resulting codes for equality.
    const int order[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    std::vector<int> ring = next_frontier(1);
    for (int k = 1; k <= width && !ring.empty(); ++k) {
        for (int t : ring) {
            int count = 0;
            std::vector<double> sum(ch, 0.0);
            for (const auto& d : order) {
                // Clamping can lead back to t itself, which is skipped, or to one neighbour
                // several times, which is counted each time. A frontier texel touches the source
                // ring by construction, so count is at least 1 at the division.
                const int nt = std::clamp(t / w + d[1], 0, h - 1) * w + std::clamp(t % w + d[0], 0, w - 1);
                if (nt == t || state[nt] != (k == 1 ? 1 : 2)) continue;
                ++count;
                // The first ring averages the stored codes; later rings use the unrounded means of
                // the ring before.
                for (int c = 0; c < ch; ++c) sum[c] += k == 1 ? map.codes[nt * ch + c] : previous[nt * ch + c];
            }
            for (int c = 0; c < ch; ++c) current[t * ch + c] = result[t * ch + c] = sum[c] / count;
        }
        // The old ring must be retired before the new one is marked. In the opposite order the new
        // ring would become 3 as well and growth would stop.
        for (int t = 0; t < n; ++t)
            if (state[t] == 2) state[t] = 3;
        for (int t : ring) state[t] = 2, filled[t] = 1;
        // What current now holds is stale, but harmless: previous is read only where state is 2,
        // and those means were just written.
        std::swap(previous, current);
        ring = next_frontier(2);
    }
    for (int t = 0; t < n; ++t) {
        if (!filled[t]) continue;
        for (int c = 0; c < ch; ++c) {
            const double m = result[t * ch + c];
            // Limits the mean to the 16-bit range before the conversion and rounds halves up.
            map.codes[t * ch + c] = m <= 0 ? 0 : m >= 65535 ? 65535 : static_cast<uint16_t>(std::floor(m + 0.5));
        }
    }
    return filled;
}

TEST(MeanDilation, MatchesAPlainDilation) {
    // Thin and square maps, data along the borders, islands with holes, widths past the point
    // where the rings meet.
    struct Case { int w, h, channels, width; int data_percent; };
    // The first case asks for 50 rings on a map 40 texels long, so the loop has to end when the
    // frontier runs empty.
    const Case cases[] = {{1, 40, 1, 50, 10}, {40, 1, 2, 3, 10}, {37, 29, 3, 6, 4},
                          {64, 48, 4, 40, 1}, {90, 70, 3, 12, 30}, {129, 3, 1, 2, 20}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::vector<uint8_t> valid(static_cast<size_t>(c.w) * c.h);
        kr::MapU16 map(c.w, c.h, c.channels);
        for (size_t t = 0; t < valid.size(); ++t) {
            const int x = static_cast<int>(t % c.w), y = static_cast<int>(t / c.w);
            const bool border = x == 0 || y == 0 || x == c.w - 1 || y == c.h - 1;
            // Border texels hold data three times as often, which exercises clamping more: with 30
            // percent inside, 90 percent of the border is data.
            valid[t] = static_cast<int>(random() % 100) < (border ? 3 * c.data_percent : c.data_percent);
            for (int k = 0; k < c.channels; ++k) map.codes[t * c.channels + k] = valid[t] ? static_cast<uint16_t>(random()) : 0;
        }
        kr::MapU16 expected = map;
        const std::vector<uint8_t> expected_filled = naive_dilation(expected, valid, c.width);
        for (int threads : {1, 0}) {
            // Each run needs a fresh copy, because the map is padded in place.
            kr::MapU16 fast = map;
            EXPECT_EQ(kr::dilate_mean(fast, valid, c.width, threads), expected_filled) << c.w << " x " << c.h;
            EXPECT_EQ(fast.codes, expected.codes) << c.w << " x " << c.h;
        }
    }
}

TEST(MeanDilation, ResultDoesNotDependOnThreads) {
    std::mt19937 random(3);
    const int w = 300, h = 211;  // several 16,384-texel chunks per ring
    std::vector<uint8_t> valid(w * h);
    kr::MapU16 base(w, h, 3);
    for (int t = 0; t < w * h; ++t) {
        // About 3 texels in 97 hold data, which leaves wide gaps for many rings to fill.
        valid[t] = (random() % 97) < 3;
        if (valid[t])
            for (int c = 0; c < 3; ++c) base.codes[t * 3 + c] = static_cast<uint16_t>(random());
    }
    kr::MapU16 one = base, many = base;
    const std::vector<uint8_t> mask_one = kr::dilate_mean(one, valid, 32, 1);
    const std::vector<uint8_t> mask_many = kr::dilate_mean(many, valid, 32, 8);
    EXPECT_EQ(mask_one, mask_many);
    EXPECT_EQ(one.codes, many.codes);
    // Rules out the trivial agreement in which neither run changed anything.
    EXPECT_NE(one.codes, base.codes);
}

}  // namespace
