/*
 * Runs whole UV-to-UV transfers on the CPU and compares the images, flags and counters with values
 * worked out by hand. A run pairs a target mesh with a second mesh of the same triangles but its
 * own UV layout: a texel is located in the target's layout, carried to the matching point of the
 * source layout and read from the texture there. The scenes are unit quads, so source positions
 * follow from simple arithmetic and results can be compared exactly. The later tests cover
 * counters, progress reports, cancellation and refused outputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "transfer/cpu_transfer.h"
#include "transfer/preparation.h"
#include "transfer_fixture.h"

namespace kr::transfer {
namespace {

using tex::ComponentType;
using test::unit_quad;

// Both meshes must hold the same triangles in the same order, since the UV set is built by pairing
// them; a mismatch throws before the transfer starts.
Result uv2uv(const Mesh& target, const Mesh& source_uvs, const std::vector<tex::ImageView>& textures,
             const std::vector<OutputSpec>& outputs, const Settings& settings) {
    return run_uv_to_uv(target, triangle_uv_set_from(target, source_uvs), textures, outputs, settings);
}

// Texel (x, y) of a view, every channel's stored value.
std::vector<double> texel_of(const tex::ImageView& view, int x, int y) {
    std::vector<double> out;
    // y is widened before the multiplication, so the texel index is computed in 64 bits.
    for (int c = 0; c < view.channels; ++c) out.push_back(tex::read_texel(view, uint64_t(y) * view.width + x, c));
    return out;
}

// Output and texture have the same size and layout, so each texel centre lands exactly on a source
// texel centre and bilinear gives that texel the full weight. The random float textures may hold
// infinities, so neighbours of zero weight must not be multiplied in: zero times infinity is NaN
// and would spoil the bytes.
TEST(UvToUv, IdentityIsByteExactForEveryTypeAndFilter) {
    const Mesh quad = unit_quad();
    const struct {
        ComponentType type;
        int channels;
    } types[] = {{ComponentType::u8, 4}, {ComponentType::u16, 2}, {ComponentType::f16, 3}, {ComponentType::f32, 1}};
    const struct {
        const char* name;
        uint32_t filter, weights;
    } filters[] = {{"nearest", 0, 0}, {"bilinear gpu8", 1, 0}, {"bilinear exact", 1, 1}};
    for (const auto& t : types) {
        const tex::ImageData source = test::random_texture(16, 8, t.channels, t.type, 7);
        for (const auto& f : filters) {
            Settings s = test::settings_of(16, 8);
            s.filter = f.filter;
            s.weights = f.weights;
            const Result r = uv2uv(quad, quad, {source.view()}, {test::whole_output(0, true)}, s);
            SCOPED_TRACE(std::string(tex::component_type_name(t.type)) + ", " + f.name);
            ASSERT_EQ(r.outputs.size(), 1u);
            EXPECT_EQ(r.outputs[0].image.type, t.type);
            EXPECT_EQ(r.outputs[0].image.channels, t.channels);
            EXPECT_EQ(r.outputs[0].image.bytes, source.bytes);
            EXPECT_EQ(r.outputs[0].valid_count, 16u * 8u);
            // With the whole map covered, the mask is 255 in each of its 128 texels, whatever the
            // image's type or channel count.
            EXPECT_EQ(r.outputs[0].mask.bytes, std::vector<uint8_t>(16 * 8, 255));
        }
    }
}

// A NaN texel keeps its bits (quieted) where it is copied, blended with numbers or met by the
// same NaN; two NaNs that differ, in sign or payload, blend to the quiet NaN in every build (a
// plain sum keeps one of them by an operand order the compiler may swap). The source is a 2 x 1
// f32 row, read into one texel at its middle: nearest takes its right texel, bilinear both, and
// two sub-samples a side take each texel twice.
TEST(UvToUv, NanTexelsKeepTheirBitsUnlessTwoDifferentOnesBlend) {
    // Quieting sets the top mantissa bit, 0x00400000, and keeps the sign and the rest of the
    // payload. The two values differ in both sign and payload, so the result shows which one
    // survived.
    const uint32_t negative = 0xFF800123u;  // signalling, sign set: 0xFFC00123 once quieted
    const uint32_t positive = 0x7FA00456u;  // signalling: 0x7FE00456 once quieted
    const uint32_t quieted_negative = 0xFFC00123u, quieted_positive = 0x7FE00456u, blended = 0x7FC00000u;
    const uint32_t two = 0x40000000u;  // 2.0f
    // The rows swap left and right in places, so a result that depends on operand order would
    // show. With one sample the centre falls at source position 0.5 x 2 = 1.0, on the border of
    // the two texels; with two sub-samples a side the positions are 0.5 and 1.5, the two texel
    // centres.
    const struct {
        const char* name;
        uint32_t left, right;
        uint32_t filter, weights, aa;
        uint32_t written;
    } rows[] = {
        {"nearest copies the right texel", negative, positive, 0, 0, 1, quieted_positive},
        {"nearest over two sub-samples a side blends both", negative, positive, 0, 0, 2, blended},
        {"bilinear gpu8 blends both", negative, positive, 1, 0, 1, blended},
        {"bilinear exact blends both", negative, positive, 1, 1, 1, blended},
        {"bilinear exact over two sub-samples a side", positive, negative, 1, 1, 2, blended},
        {"one NaN blended with a number", negative, two, 1, 0, 1, quieted_negative},
        {"one NaN blended with a number, exact", two, positive, 1, 1, 1, quieted_positive},
        {"one NaN among numbers over sub-samples", negative, two, 0, 0, 2, quieted_negative},
        {"the same NaN on both sides", positive, positive, 1, 0, 2, quieted_positive},
        {"the same NaN, once signalling and once quiet", positive, quieted_positive, 1, 1, 1, quieted_positive},
    };
    const Mesh quad = unit_quad();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tex::ImageData source(2, 1, 1, ComponentType::f32);
        // The bits are copied in without passing through a float, which could quiet a signalling
        // NaN before the transfer sees it.
        std::memcpy(&source.bytes[0], &row.left, 4);
        std::memcpy(&source.bytes[4], &row.right, 4);
        Settings s = test::settings_of(1, 1, row.aa);
        s.filter = row.filter;
        s.weights = row.weights;
        const Result r = uv2uv(quad, quad, {source.view()}, {test::whole_output(0)}, s);
        ASSERT_EQ(r.outputs[0].valid_count, 1u);
        uint32_t written = 0;
        // The result is compared as an integer, because a NaN is unequal even to itself and a
        // float comparison would fail on the right answer.
        std::memcpy(&written, r.outputs[0].image.bytes.data(), 4);
        EXPECT_EQ(written, row.written) << std::hex << written;
    }
}

TEST(UvToUv, MirroredSourceLayoutMirrorsTheImage) {
    const Mesh target = unit_quad();
    // u becomes 1 - x. The centre of output texel 0 is 0.5 / 8 = 0.0625, which maps to 0.9375 and,
    // times 8, to 7.5: the centre of source texel 7. Nearest filtering then copies that texel
    // unchanged.
    const Mesh mirrored = unit_quad([](double x, double y) { return Vec2d{1 - x, y}; });
    const tex::ImageData source = test::random_texture(8, 4, 3, ComponentType::u8, 3);
    Settings s = test::settings_of(8, 4);
    s.filter = 0;
    const Result r = uv2uv(target, mirrored, {source.view()}, {test::whole_output(0)}, s);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(texel_of(r.outputs[0].image.view(), x, y), texel_of(source.view(), 7 - x, y)) << x << "," << y;
}

// At half the texture's size each output centre falls on the point where four source texels meet.
// Texel 0 is centred at 0.5 / 8 x 16 = 1.0, midway between source columns 0 and 1, so each of the
// four weighs one quarter.
TEST(UvToUv, DoubleSizeTextureWithGpu8GivesTheBoxAverage) {
    const Mesh quad = unit_quad();
    const tex::ImageData source = test::random_texture(16, 8, 2, ComponentType::u8, 11);
    const Settings s = test::settings_of(8, 4);  // bilinear gpu8 by default
    const Result r = uv2uv(quad, quad, {source.view()}, {test::whole_output(0)}, s);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            for (int c = 0; c < 2; ++c) {
                double sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += texel_of(source.view(), 2 * x + dx, 2 * y + dy)[c];
                // The average is rounded half up: a sum of 10 gives 2.5, and floor(2.5 + 0.5) is
                // 3.
                EXPECT_EQ(texel_of(r.outputs[0].image.view(), x, y)[c], std::floor(sum / 4 + 0.5)) << x << "," << y;
            }
        }
    }
}

TEST(UvToUv, UdimShiftedLayoutReadsTheSourceTile) {
    const Mesh target = unit_quad();
    const Mesh shifted = unit_quad([](double x, double y) { return Vec2d{x + 1, y}; });  // tile 1002
    const tex::ImageData base = test::random_texture(8, 4, 1, ComponentType::u8, 1);
    const tex::ImageData tile = test::random_texture(8, 4, 1, ComponentType::u8, 2);
    const std::vector<tex::ImageView> textures = {base.view(), tile.view()};
    // The layout lies one tile to the right, and the rows vary whether tile 1002 has a texture and
    // which address mode applies. A listed tile is read under both modes; without one, mode 0
    // wraps back into the base texture and mode 2 rejects the sample.
    const struct {
        const char* name;
        bool with_tile;
        uint32_t address;
        const tex::ImageData* expected;  // null: nothing written
    } cases[] = {
        {"--source-tile 1002", true, 0, &tile},
        {"no tile list, repeat wraps into the base", false, 0, &base},
        {"no tile list, window refuses", false, 2, nullptr},
        {"tile list under window", true, 2, &tile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputSpec out = test::whole_output(0);
        // Maps tile 1002 to texture index 1, the second view in `textures`.
        if (c.with_tile) out.bindings[0].source_tiles = {{1002, 1}};
        Settings s = test::settings_of(8, 4);
        s.filter = 0;
        s.address = c.address;
        s.dilation = 0;
        const Result r = uv2uv(target, shifted, textures, {out}, s);
        if (c.expected) {
            EXPECT_EQ(r.outputs[0].image.bytes, c.expected->bytes);
            EXPECT_EQ(r.window_rejects, 0u);
        } else {
            EXPECT_EQ(r.outputs[0].valid_count, 0u);
            // One sample in each of the 8 x 4 texels is rejected, giving 32. They do not count as
            // gutter, because the target's triangles do cover them.
            EXPECT_EQ(r.window_rejects, 32u);
            EXPECT_EQ(r.texels_gutter, 0u);
        }
    }
}

TEST(UvToUv, HalfCoverageCountsGutterAndPadding) {
    // The target layout covers the left half of the map; the source layout the whole texture.
    const Mesh target = unit_quad([](double x, double y) { return Vec2d{x / 2, y}; });
    const Mesh source = unit_quad();
    const tex::ImageData texture = test::solid_texture(4, 4, {200});
    // Four columns of four rows are empty. A ring of 2 fills 2 x 4 = 8 texels, and a ring of 32
    // runs out of map after 4 x 4 = 16. Infinite padding fills all 16 even with a width of 1, and
    // passthrough fills none even with 32.
    const struct {
        PaddingMode padding;
        int32_t dilation;
        uint64_t padded;
    } cases[] = {{PaddingMode::ring, 0, 0}, {PaddingMode::ring, 2, 8}, {PaddingMode::ring, 32, 16},
                 {PaddingMode::infinite, 1, 16}, {PaddingMode::passthrough, 32, 0}};
    for (const auto& c : cases) {
        Settings s = test::settings_of(8, 4, 2);
        s.padding = c.padding;
        s.dilation = c.dilation;
        const Result r = uv2uv(target, source, {texture.view()}, {test::whole_output(0, true)}, s);
        SCOPED_TRACE(std::string(padding_mode_name(c.padding)) + " " + std::to_string(c.dilation));
        // Two sub-samples a side make four per texel, so 128 are taken and the 64 in the left half
        // are covered.
        EXPECT_EQ(r.samples, 8u * 4u * 4u);
        EXPECT_EQ(r.covered, 4u * 4u * 4u);
        // The gutter count stays at 16 in each row, including those where padding fills the whole
        // gap, because it tells what the layout left uncovered.
        EXPECT_EQ(r.texels_gutter, 16u);
        EXPECT_EQ(r.outputs[0].valid_count, 16u);
        EXPECT_EQ(r.texels_valid, 16u);
        EXPECT_EQ(r.outputs[0].padded_count, c.padded);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 8; ++x) {
                const size_t t = size_t(y) * 8 + x;
                // Padded texels keep a valid flag of 0, so the flags still separate transferred
                // texels from filled ones.
                EXPECT_EQ(r.outputs[0].valid[t], x < 4 ? 1 : 0);
                EXPECT_EQ(r.outputs[0].mask.bytes[t], x < 4 ? 255 : 0);  // padding leaves the mask alone
            }
        }
    }
}

TEST(UvToUv, CountersOfAFullSquare) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(4, 4, {1});
    // Two sub-samples a side on a 4 x 4 map form an 8 x 8 grid whose diagonal lies on the edge
    // shared by the two triangles. A covered count of 64 means those samples are counted once,
    // neither dropped nor doubled.
    const Result r = uv2uv(quad, quad, {texture.view()}, {test::whole_output(0)}, test::settings_of(4, 4, 2));
    EXPECT_EQ(r.samples, 64u);
    EXPECT_EQ(r.covered, 64u);
    // The target and source points are paired through UVs, so no ray is cast and both ray counters
    // stay at zero.
    EXPECT_EQ(r.rays, 0u);
    EXPECT_EQ(r.hits, 0u);
    EXPECT_EQ(r.texels_gutter, 0u);
    EXPECT_EQ(r.invalid_uv, 0u);
}

TEST(UvToUv, SourceTrianglesWithoutUvsAreCountedNotSampled) {
    const Mesh target = unit_quad();
    Mesh source = unit_quad();
    source.triangles[1].corners[2].uv = -1;  // the upper-left triangle has no source layout
    const tex::ImageData texture = test::solid_texture(4, 4, {9});
    Settings s = test::settings_of(4, 4);
    // Without this, padding could fill the texels that have no source, and the run would no longer
    // show sampling alone.
    s.dilation = 0;
    const Result r = uv2uv(target, source, {texture.view()}, {test::whole_output(0)}, s);
    // Texel centres above the diagonal (6 of 16) and on it (4, which the higher triangle of a
    // shared edge takes).
    EXPECT_EQ(r.invalid_uv, 10u);
    // The 6 texels below the diagonal are left. Together with the 10 counted above they make up
    // all 16, so none is gutter: a triangle without source UVs still covers its texels.
    EXPECT_EQ(r.outputs[0].valid_count, 6u);
    EXPECT_EQ(r.texels_gutter, 0u);
}

TEST(UvToUv, ProgressEvery64RowsAndAtTheEnd) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    // 130 rows are two full blocks of 64 and a rest of 2, so the expected reports are 64, 128 and
    // the final 130. A width of one texel keeps the run small.
    Settings s = test::settings_of(1, 130);
    std::vector<uint64_t> reported;
    s.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, 130u);
        reported.push_back(done);
    };
    // A single thread fixes the order of the reports, and the callback appends to a plain vector
    // without a lock.
    s.threads = 1;
    uv2uv(quad, quad, {texture.view()}, {test::whole_output(0)}, s);
    EXPECT_EQ(reported, (std::vector<uint64_t>{64, 128, 130}));
}

TEST(UvToUv, CancelledBeforeTheStart) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    Settings s = test::settings_of(8, 8);
    const std::atomic<bool> cancel{true};
    // The settings hold only a pointer, so the flag has to outlive the run. It is already set when
    // the run starts, and the run must end by throwing instead of returning a result.
    s.cancel = &cancel;
    EXPECT_THROW(uv2uv(quad, quad, {texture.view()}, {test::whole_output(0)}, s), Cancelled);
}

TEST(UvToUv, OutputsMustReadOneTextureOverEverything) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    // The second binding is a copy of the first and would not change the picture, but more than
    // one binding is refused whatever it holds.
    OutputSpec two = test::whole_output(0);
    two.bindings.push_back(two.bindings[0]);
    OutputSpec by_object = test::whole_output(0);
    // Object 0 is the quad's only object, so this restricts nothing in practice. It is still
    // refused, because the rule looks at whether an object list is given and not at what it leaves
    // out.
    by_object.bindings[0].objects = {0};
    for (const OutputSpec& out : {two, by_object}) {
        try {
            uv2uv(quad, quad, {texture.view()}, {out}, test::settings_of(4, 4));
            // Without this line a run that wrongly accepts the output would pass the test, as the
            // check on the message is made only in the handler.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "transfer: a UV-to-UV output reads one texture over every object");
        }
    }
}

}  // namespace
}  // namespace kr::transfer
