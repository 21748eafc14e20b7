/*
 * Exercises the functions that validate a transfer's inputs and build its binding tables, tile
 * tables, output images and triangle lists, and pins the exact text of their refusals. Output
 * specs are put together by two small helpers, while meshes, textures and base settings come from
 * the fixture. The table-driven tests wrap a call in a lambda and hand it to a helper that turns a
 * throw into a string, so an accepted and a refused input are compared the same way. The tests
 * share no state, so a case can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/error.h"
#include "transfer/preparation.h"
#include "transfer_fixture.h"

namespace kr::transfer {
namespace {

using tex::ComponentType;
using test::unit_quad;

// Runs `f` and returns the message of the kr::Error or pipeline::UsageError it throws, or
// "(no error)".
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // The message is copied into the returned string here, because the pointer from what() is
        // not valid once the exception is destroyed at the end of the handler.
        return e.what();
    }
    return "(no error)";
}

// An empty object list makes the binding cover every object, and an empty material list every
// material of the objects it covers. bind(7) therefore fills a whole table, while bind(5, {0},
// {1}) fills a single entry.
Binding bind(int32_t texture, std::vector<uint32_t> objects = {}, std::vector<uint32_t> materials = {}) {
    Binding b;
    b.texture = texture;
    b.objects = std::move(objects);
    b.materials = std::move(materials);
    return b;
}

// Sets the bindings and nothing else, so a test that needs a mask or sRGB output has to switch it
// on afterwards.
OutputSpec output_of(std::vector<Binding> bindings) {
    OutputSpec out;
    out.bindings = std::move(bindings);
    return out;
}

// Each refused row departs from a valid call in one respect, so the message shows which check
// fired. The last row passes the valid call itself and proves that the refusals come from the
// change alone.
TEST(TransferPreparation, SettingsChecksInOrder) {
    const tex::ImageData rgb = test::solid_texture(2, 2, {1, 2, 3});
    const tex::ImageData rgba = test::solid_texture(2, 2, {1, 2, 3, 4});
    // Both broken views start from a valid 2 x 2 view and change one field: the first loses its
    // pointer but keeps a legal size, the second keeps its pointer but claims 16385 texels of
    // width, one past the limit.
    tex::ImageView no_data = rgb.view();
    no_data.data = nullptr;
    tex::ImageView too_wide = rgb.view();
    too_wide.width = 16385;
    const std::vector<tex::ImageView> textures = {rgb.view(), rgba.view()};
    const Settings good = test::settings_of(4, 4);
    // Works on a copy of `good`, so a change made for one row cannot leak into the next.
    const auto with = [&](const std::function<void(Settings&)>& change) {
        Settings s = good;
        change(s);
        return s;
    };
    // The bad values sit just outside their ranges: 0 and 16385 for a side, 17 for snap, 1101 for
    // the tile. Anti-aliasing uses 3, which lies between 1 and 8 but is not one of the listed
    // values, so a plain range check would not satisfy its row. With two textures, index 2 is the
    // first one out of range. The row with two bindings pairs a three-channel texture with a
    // four-channel one, both u8.
    const struct {
        Settings settings;
        std::vector<tex::ImageView> textures;
        std::vector<OutputSpec> outputs;
        const char* message;
    } cases[] = {
        {with([](Settings& s) { s.width = 0; }), textures, {output_of({bind(0)})},
         "transfer: the output size must be 1 to 16384 texels per side"},
        {with([](Settings& s) { s.height = 16385; }), textures, {output_of({bind(0)})},
         "transfer: the output size must be 1 to 16384 texels per side"},
        {with([](Settings& s) { s.aa = 3; }), textures, {output_of({bind(0)})},
         "transfer: anti-aliasing must be 1, 2, 4 or 8"},
        {with([](Settings& s) { s.dilation = -1; }), textures, {output_of({bind(0)})},
         "transfer: the dilation width must not be negative"},
        {with([](Settings& s) { s.snap = 17; }), textures, {output_of({bind(0)})},
         "transfer: snap bits must be off (-1) or 0 to 16"},
        {with([](Settings& s) { s.udim = 1101; }), textures, {output_of({bind(0)})},
         "transfer: the UDIM tile must be 1001 to 1100"},
        {good, {too_wide}, {output_of({bind(0)})}, "texture: each side must be 1 to 16384 texels"},
        {good, {no_data}, {output_of({bind(0)})}, "transfer: a source texture has no texel data"},
        {good, textures, {}, "transfer: no outputs"},
        {good, textures, {output_of({})}, "transfer: an output has no texture"},
        {good, textures, {output_of({bind(-1)})}, "transfer: texture index -1 is out of range"},
        {good, textures, {output_of({bind(2)})}, "transfer: texture index 2 is out of range"},
        {good, textures, {output_of({bind(0, {0}), bind(1, {1})})},
         "transfer: the textures of one output must share channel count and component type"},
        {good, textures, {output_of({bind(0)})}, "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { check_settings(c.settings, c.textures, c.outputs); }), c.message);
}

TEST(TransferPreparation, BindTables) {
    // Two objects, two materials: entry o x 2 + m.
    const BindTables tables =
        resolve_bindings(std::vector<OutputSpec>{output_of({bind(4, {1}), bind(5, {0}, {1}), bind(6, {0}, {0})}),
                                                 output_of({bind(7)})},
                         2, 2);
    // In the first output, texture 4 is bound to object 1 without a material and takes entries 2
    // and 3; texture 5 takes 0 x 2 + 1 = 1 and texture 6 takes 0 x 2 + 0 = 0. The second output's
    // unrestricted binding fills all four entries.
    EXPECT_EQ(tables, (BindTables{{6, 5, 4, 4}, {7, 7, 7, 7}}));
    // There are two objects throughout, and `materials` sets the material count per row. The first
    // row binds a missing object twice and must report that it is missing, not the duplicate. In
    // the third row the object-wide binding overlaps the narrower one at entry 1 x 2 + 0 = 2, so
    // the message names the material as well.
    const struct {
        std::vector<Binding> bindings;
        uint64_t materials;
        const char* message;
    } cases[] = {
        {{bind(0, {3}), bind(1, {3})}, 1, "transfer: bound object 3 does not exist"},
        {{bind(0, {1}), bind(1, {1})}, 1, "transfer: object 1 is bound twice in one output"},
        {{bind(0, {1}, {0}), bind(1, {1})}, 2, "transfer: object 1 material 0 is bound twice in one output"},
        {{bind(0, {0}), bind(1)}, 1, "transfer: a binding over every object must be the output's only binding"},
        {{bind(0, {}, {2})}, 2, "transfer: bound material 2 does not exist"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { resolve_bindings(std::vector<OutputSpec>{output_of(c.bindings)}, 2, c.materials); }),
                  c.message);
}

TEST(TransferPreparation, TileTables) {
    Binding b = bind(0);
    b.source_tiles = {{1012, 2}, {1002, 1}};
    const TileTables tables = check_source_tiles(std::vector<OutputSpec>{output_of({b})}, 3);
    // The tiles go in as 1012, 1002 and come out in ascending order. The table has three entries,
    // as many as the texture count passed in, and textures without tiles get an empty one.
    EXPECT_EQ(tables, (TileTables{{{1002, 1}, {1012, 2}}, {}, {}}));
    // 1000 and 2000 are the nearest values outside the accepted range. Giving tile 1003 two
    // different textures is refused rather than letting one of them win, and texture 3 is the
    // first index beyond the three available.
    const struct {
        std::vector<std::pair<int32_t, int32_t>> tiles;
        const char* message;
    } cases[] = {
        {{{1000, 1}}, "transfer: a source tile must be 1001 to 1999"},
        {{{2000, 1}}, "transfer: a source tile must be 1001 to 1999"},
        {{{1003, 1}, {1003, 2}}, "transfer: source tile 1003 is given twice"},
        {{{1003, 3}}, "transfer: a source tile texture is out of range"},
    };
    for (const auto& c : cases) {
        Binding tiled = bind(0);
        tiled.source_tiles = c.tiles;
        EXPECT_EQ(failure_of([&] { check_source_tiles(std::vector<OutputSpec>{output_of({tiled})}, 3); }), c.message);
    }
}

TEST(TransferPreparation, OutputImagesTakeTheFirstTexturesShape) {
    const tex::ImageData rgb = test::solid_texture(2, 2, {1, 2, 3});
    const tex::ImageData rgba = test::solid_texture(2, 2, {1, 2, 3, 4});
    const std::vector<tex::ImageView> textures = {rgb.view(), rgba.view()};
    OutputSpec spec = output_of({bind(0)});
    spec.mask = true;
    spec.srgb = true;
    Result r;
    // The size of 5 x 3 differs from the 2 x 2 textures, so the checks below can tell the
    // requested size from the source's. The flags and the mask hold one byte per texel, 15 in all,
    // although the image has three channels.
    check_output_textures(r, textures, std::vector<OutputSpec>{spec}, 5, 3);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].image.channels, 3);
    EXPECT_EQ(r.outputs[0].image.type, ComponentType::u8);
    EXPECT_EQ(r.outputs[0].image.width, 5);
    EXPECT_EQ(r.outputs[0].valid.size(), 15u);
    EXPECT_TRUE(r.outputs[0].has_mask);
    EXPECT_EQ(r.outputs[0].mask.bytes.size(), 15u);
    EXPECT_TRUE(r.outputs[0].srgb);
    // A tile texture of another shape is refused.
    spec.bindings[0].source_tiles = {{1002, 1}};
    EXPECT_EQ(failure_of([&] { check_output_textures(r, textures, std::vector<OutputSpec>{spec}, 5, 3); }),
              "transfer: the textures of one output must share channel count and component type");
}

// The two meshes are matched triangle by triangle and corner by corner, because the UVs are
// carried over by those positions. Each bad mesh breaks one part of that match: corner order,
// vertex position, object name or triangle count.
TEST(TransferPreparation, SourceUvMeshMustHoldTheTargetsTriangles) {
    const Mesh target = unit_quad();
    Mesh rotated = unit_quad();
    // Rolls the corners of triangle 1 from vertices 0, 2, 3 to 2, 3, 0. The shape and the winding
    // stay the same, yet it must be refused, since each UV would land on a neighbouring corner.
    const Corner c0 = rotated.triangles[1].corners[0];
    rotated.triangles[1].corners[0] = rotated.triangles[1].corners[1];
    rotated.triangles[1].corners[1] = rotated.triangles[1].corners[2];
    rotated.triangles[1].corners[2] = c0;
    Mesh moved = unit_quad();
    // Vertex 3 is used by triangle 1 alone, as its corner 2, which is why the expected message
    // names that place.
    moved.positions[3].z = 0.5f;
    Mesh renamed = unit_quad();
    renamed.objects = {"other"};
    Mesh fewer = unit_quad();
    fewer.triangles.pop_back();
    const struct {
        const Mesh* source;
        const char* message;
    } cases[] = {
        {&rotated, "transfer: the source UV mesh differs from the target at triangle 1 (object, corner positions or "
                   "their order): corner 0 is vertex 2 in the source UV mesh, vertex 0 in the target"},
        {&moved, "transfer: the source UV mesh differs from the target at triangle 1 (object, corner positions or "
                 "their order): corner 2 is at (0, 1, 0.5) in the source UV mesh, at (0, 1, 0) in the target"},
        {&renamed, "transfer: the source UV mesh differs from the target at triangle 0 (object, corner positions or "
                   "their order): object 'other' in the source UV mesh, 'quad' in the target"},
        {&fewer, "transfer: the source UV mesh has 1 triangles, the target 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { triangle_uv_set_from(target, *c.source); }), c.message);

    // UVs are rounded to float once; a corner without a UV clears its triangle's flag.
    Mesh source = unit_quad([](double x, double y) { return Vec2d{x * 0.1, y}; });
    // The quad has four UVs, so index 99 points past the list and counts as having none.
    source.triangles[0].corners[1].uv = 99;
    const TriangleUvSet set = triangle_uv_set_from(target, source);
    EXPECT_EQ(set.valid, (std::vector<uint8_t>{0, 1}));
    // This corner lies at x = 1 and would have had u = 0.1; it reads zero because its UV is
    // missing.
    EXPECT_EQ(set.uvs[0][1].u, 0.0);
    // The float nearest to 0.1, widened again, is not the double 0.1, so this fails if the
    // rounding is left out.
    EXPECT_EQ(set.uvs[1][1].u, static_cast<double>(static_cast<float>(0.1)));
}

TEST(TransferPreparation, RasterObjectsAndSkipList) {
    Mesh target;
    target.objects = {"a", "b"};
    test::add_square(target, 0, 0, 0.5, 1, 0, test::same_uv, 0);
    test::add_square(target, 0.5, 0, 1, 1, 0, test::same_uv, 1);
    Settings s = test::settings_of(4, 4);
    s.raster_object = {"b"};
    s.skip_triangles = {3};
    const RasterFilterSpec spec = raster_object_triangles(target, s);
    // Object "a" owns triangles 0 and 1, and "b" owns 2 and 3. Keeping only "b" skips 0 and 1, and
    // the explicit skip adds 3, which leaves triangle 2 to be rasterised.
    EXPECT_EQ(spec.skip_triangles, (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(spec.uv_tile, 0u);

    s.raster_object = {"c"};
    // The exception type is part of what is tested here; failure_of would accept any
    // std::exception with the same text.
    try {
        raster_object_triangles(target, s);
        ADD_FAILURE() << "accepted";
    } catch (const pipeline::UsageError& e) {
        EXPECT_STREQ(e.what(), "--raster-object: the target has no object named 'c'");
    }
    // The unknown name has to go first, or the next call would have two reasons to fail. The mesh
    // has four triangles, so 4 is the first index out of range.
    s.raster_object.clear();
    s.skip_triangles = {4};
    EXPECT_EQ(failure_of([&] { raster_object_triangles(target, s); }),
              "transfer: a skipped raster triangle is not in the target");
}

}  // namespace
}  // namespace kr::transfer
