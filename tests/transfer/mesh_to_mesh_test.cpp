/*
 * Tests the CPU mesh-to-mesh transfer below the job level, with meshes, textures and results held
 * in memory. The helper m2m builds a tracer over the source mesh, with name groups when names are
 * matched, and hands it with the source's triangle UVs to run_mesh_to_mesh; the tests then check
 * image bytes, masks, ray counts and kept hits. The remaining tests cover the checks that refuse a
 * request early and cancellation through an atomic flag, for which a wrapping tracer raises the
 * flag in the middle of the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "bake/name_groups.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "transfer/cpu_transfer.h"
#include "transfer/preparation.h"
#include "transfer_fixture.h"

namespace kr::transfer {
namespace {

using tex::ComponentType;
using test::unit_quad;

// The groups must be computed before the tracer is built, because the tracer takes them in; a
// transfer that matches names refuses a tracer without groups. When names are not matched the list
// stays empty and rays may hit any source triangle.
Result m2m(const Mesh& target, const Mesh& source, const std::vector<tex::ImageView>& textures,
           const std::vector<OutputSpec>& outputs, const Settings& settings) {
    std::vector<int32_t> groups;
    if (settings.match_names)
        groups = match_name_groups(target, source, settings.low_suffix, settings.high_suffix, settings.match_objects)
                     .high_triangle_groups;
    const auto tracer = make_embree_tracer_for_transfer(source, groups);
    return run_mesh_to_mesh(target, source, *tracer, triangle_uv_set_of(source), textures, outputs, settings);
}

// Map and texture have the same 16 x 8 size and the quad's layout covers both, so each map texel's
// centre falls on a texture texel's centre. The result must then repeat the texture exactly under
// either weights setting, with 16 * 8 = 128 rays that all hit.
TEST(MeshToMesh, CoincidentPlanesReproduceTheTexture) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::random_texture(16, 8, 4, ComponentType::u8, 5);
    for (uint32_t weights : {0u, 1u}) {
        Settings s = test::settings_of(16, 8);
        s.weights = weights;
        const Result r = m2m(quad, quad, {texture.view()}, {test::whole_output(0)}, s);
        EXPECT_EQ(r.outputs[0].image.bytes, texture.bytes) << "weights " << weights;
        EXPECT_EQ(r.rays, 128u);
        EXPECT_EQ(r.hits, 128u);
        EXPECT_EQ(r.outputs[0].valid_count, 128u);
    }
}

// What a ray from the target (the unit square at z = 0, facing +z) finds of a source square
// at height z, facing +z or, flipped, -z, with absolute distances.
TEST(MeshToMesh, DistanceWindowAndBackFaces) {
    const Mesh target = unit_quad();
    const tex::ImageData texture = test::solid_texture(4, 4, {77});
    // The pairs of cases differ in one setting each. A source 0.05 in front is found with a front
    // distance of 0.1 and missed with 0.03, although the rear distance is 0.1 in both. The last
    // two cases put a flipped square at the target's own height, so there just ignore_backface
    // decides.
    const struct {
        const char* name;
        float z;
        bool flip;
        float front, rear;
        bool ignore_backface;
        bool hit;
    } cases[] = {
        {"in front, inside the window", 0.05f, false, 0.1f, 0.1f, true, true},
        {"in front, beyond the front distance", 0.05f, false, 0.03f, 0.1f, true, false},
        {"behind, inside the window", -0.05f, false, 0.1f, 0.1f, true, true},
        {"behind, beyond the rear distance", -0.05f, false, 0.1f, 0.03f, true, false},
        {"back face, rejected", 0.0f, true, 0.1f, 0.1f, true, false},
        {"back face, accepted", 0.0f, true, 0.1f, 0.1f, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh source = unit_quad(test::same_uv, c.z, c.flip);
        Settings s = test::settings_of(4, 4);
        s.relative_scale = false;
        s.front = c.front;
        s.rear = c.rear;
        s.ignore_backface = c.ignore_backface;
        // Without this, dilation could fill missed texels from their neighbours, and the expected
        // zeros would no longer show a miss.
        s.dilation = 0;
        const Result r = m2m(target, source, {texture.view()}, {test::whole_output(0, true)}, s);
        // Coverage and ray counts depend on the target's layout alone, so they stay 16 when no ray
        // finds the source.
        EXPECT_EQ(r.covered, 16u);
        EXPECT_EQ(r.rays, 16u);
        EXPECT_EQ(r.texels_gutter, 0u);  // missed texels are not gutter
        EXPECT_EQ(r.hits, c.hit ? 16u : 0u);
        EXPECT_EQ(r.outputs[0].valid_count, c.hit ? 16u : 0u);
        EXPECT_EQ(r.outputs[0].image.bytes, std::vector<uint8_t>(16, c.hit ? 77 : 0));
        EXPECT_EQ(r.outputs[0].mask.bytes, std::vector<uint8_t>(16, c.hit ? 255 : 0));
    }
}

TEST(MeshToMesh, EqualsUvToUvOnCoincidentGeometry) {
    // The target's layout fills the map; the source's is a rotated, shrunken copy in the texture.
    const Mesh target = unit_quad();
    // Swaps the axes and shrinks the square to u 0.2 to 0.7 and v 0.1 to 0.7, so a mix-up of
    // target and source UVs, or of u and v, changes the image.
    const Mesh source = unit_quad([](double x, double y) { return Vec2d{0.2 + 0.5 * y, 0.1 + 0.6 * x}; });
    const tex::ImageData texture = test::random_texture(32, 32, 3, ComponentType::u8, 9);
    const struct {
        uint32_t filter, weights;
    } filters[] = {{0, 0}, {1, 0}, {1, 1}};
    for (const auto& f : filters) {
        Settings s = test::settings_of(16, 16, 2);
        s.filter = f.filter;
        s.weights = f.weights;
        const Result a = m2m(target, source, {texture.view()}, {test::whole_output(0)}, s);
        const std::vector<tex::ImageView> views = {texture.view()};
        const std::vector<OutputSpec> outputs = {test::whole_output(0)};
        // The UV path pairs the triangles of the two meshes by index, which works because both
        // quads are built alike. It traces no ray, so it gives a reference that does not depend on
        // the tracer.
        const Result b = run_uv_to_uv(target, triangle_uv_set_from(target, source), views, outputs, s);
        EXPECT_EQ(a.outputs[0].image.bytes, b.outputs[0].image.bytes) << f.filter << f.weights;
        EXPECT_EQ(a.outputs[0].valid_count, b.outputs[0].valid_count);
        // The counts are per sub-sample: the target fills the 16 x 16 map at antialiasing 2, so
        // both should be 16 * 16 * 4 = 1024.
        EXPECT_EQ(a.hits, b.covered);
    }
}

TEST(MeshToMesh, TwoBoundObjectsGiveTwoHalves) {
    Mesh source;
    source.objects = {"left", "right"};
    test::add_square(source, 0, 0, 0.5, 1, 0, test::same_uv, 0);
    test::add_square(source, 0.5, 0, 1, 1, 0, test::same_uv, 1);
    const tex::ImageData left = test::solid_texture(2, 2, {10, 20, 30});
    const tex::ImageData right = test::solid_texture(2, 2, {200, 100, 50});
    OutputSpec out;
    out.bindings.resize(2);
    // Binding entries are indices: texture into the list of views handed to the transfer, objects
    // into the source's object names.
    out.bindings[0].texture = 0;
    out.bindings[0].objects = {0};
    out.bindings[1].texture = 1;
    out.bindings[1].objects = {1};
    const Result r = m2m(unit_quad(), source, {left.view(), right.view()}, {out}, test::settings_of(8, 4));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The squares meet at x = 0.5, which is the edge between columns 3 and 4 of the 8
            // columns, so no texel centre lies on the seam.
            const tex::ImageData& expected = x < 4 ? left : right;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(r.outputs[0].image.bytes[(size_t(y) * 8 + x) * 3 + c], expected.bytes[c]) << x << "," << y;
        }
    }
    // Bound to the left object only, the right half stays unwritten.
    out.bindings.pop_back();
    Settings s = test::settings_of(8, 4);
    // Dilation would spread the left object's colour into the unbound half.
    s.dilation = 0;
    const Result half = m2m(unit_quad(), source, {left.view()}, {out}, s);
    // The left half is 4 x 4 = 16 texels. Rays over the right object still count as hits, giving 8
    // * 4 = 32, but without a binding for that object they write nothing.
    EXPECT_EQ(half.outputs[0].valid_count, 16u);
    EXPECT_EQ(half.hits, 32u);
}

// A ray from body_low meets other_high first; matched by name it may hit only body_high.
TEST(MeshToMesh, NameMatchingPicksThePartner) {
    Mesh target = unit_quad();
    target.objects = {"body_low"};
    Mesh source;
    source.objects = {"other_high", "body_high"};
    // The two squares lie 0.005 apart and both are within the default ray distances, so the order
    // along the ray decides unless names restrict it. One texture per object makes the output byte
    // tell which one was hit: 1 for other_high, 2 for body_high.
    test::add_square(source, 0, 0, 1, 1, 0.005f, test::same_uv, 0);
    test::add_square(source, 0, 0, 1, 1, 0.0f, test::same_uv, 1);
    const tex::ImageData other = test::solid_texture(1, 1, {1});
    const tex::ImageData body = test::solid_texture(1, 1, {2});
    OutputSpec out;
    out.bindings.resize(2);
    out.bindings[0].texture = 0;
    out.bindings[0].objects = {0};
    out.bindings[1].texture = 1;
    out.bindings[1].objects = {1};
    for (bool match : {false, true}) {
        Settings s = test::settings_of(2, 2);
        s.match_names = match;
        const Result r = m2m(target, source, {other.view(), body.view()}, {out}, s);
        EXPECT_EQ(r.outputs[0].image.bytes, std::vector<uint8_t>(4, match ? 2 : 1)) << match;
    }
}

TEST(MeshToMesh, BindingsByMaterial) {
    Mesh source;
    source.objects = {"all"};
    source.materials = {"red", "blue"};
    test::add_square(source, 0, 0, 0.5, 1, 0, test::same_uv, 0);
    test::add_square(source, 0.5, 0, 1, 1, 0, test::same_uv, 0);
    // There is one entry per triangle. The left square's two triangles have material 1 and the
    // right square's material 0, the reverse of the order of the bindings, so the expected row 2,
    // 2, 1, 1 shows that the lookup goes through the material index.
    source.triangle_materials = {1, 1, 0, 0};
    const tex::ImageData a = test::solid_texture(1, 1, {1});
    const tex::ImageData b = test::solid_texture(1, 1, {2});
    OutputSpec out;
    out.bindings.resize(2);
    out.bindings[0].texture = 0;
    out.bindings[0].materials = {0};
    out.bindings[1].texture = 1;
    out.bindings[1].materials = {1};
    const Result r = m2m(unit_quad(), source, {a.view(), b.view()}, {out}, test::settings_of(4, 1));
    EXPECT_EQ(r.outputs[0].image.bytes, (std::vector<uint8_t>{2, 2, 1, 1}));
}

// A triangle's binding key indexes a table of object names x material names; a key past it
// must be refused, not read.
TEST(MeshToMesh, TriangleKeysOutsideTheBindTablesAreRefused) {
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    // The quad has two triangles and one object name, so object 3 on triangle 1 is out of range.
    // This is checked even for an output that binds no object, as the first case shows.
    Mesh bad_object = unit_quad();
    bad_object.triangles[1].object = 3;
    Mesh bad_material = unit_quad();
    bad_material.materials = {"m"};
    // With a single material name the valid index is 0, so triangle 1 is one past the end. The
    // output used with this mesh binds by material.
    bad_material.triangle_materials = {0, 1};
    OutputSpec by_material = test::whole_output(0);
    by_material.bindings[0].materials = {0};
    const struct {
        const Mesh* source;
        OutputSpec out;
        const char* message;
    } cases[] = {
        {&bad_object, test::whole_output(0),
         "transfer: high triangle 1 belongs to object 3, but the high mesh names 1 objects"},
        {&bad_material, by_material, "transfer: high triangle 1 has material 1, but the high mesh names 1 materials"},
    };
    for (const auto& c : cases) {
        try {
            check_material_binding(*c.source, std::vector<OutputSpec>{c.out});
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(MeshToMesh, KeptHitsSitAtTheirSubSampleAndCancelStops) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    Settings s = test::settings_of(4, 2, 2);
    s.keep_hits = true;
    const Result r = m2m(quad, quad, {texture.view()}, {test::whole_output(0)}, s);
    // One entry per sub-sample, 4 * 2 * 4 = 32. The test must end here on a mismatch, since entry
    // 25 is read next.
    ASSERT_EQ(r.sample_hits.size(), 32u);
    // Sub-sample (sx 1, sy 0) of texel (2, 1) is entry ((1 x 4 + 2) x 4) + 1. Its centre lies
    // at x = (2 x 2 + 1 + 0.5) / 8 = 0.6875, y = 1 - (1 x 2 + 0 + 0.5) / 4 = 0.375, below the
    // diagonal: triangle 0 with b1 = x - y, b2 = y.
    const RayHit& hit = r.sample_hits[25];
    EXPECT_EQ(hit.prim, 0);
    EXPECT_NEAR(hit.u, 0.3125, 1e-6);
    EXPECT_NEAR(hit.v, 0.375, 1e-6);

    // The flag is up before the transfer begins, so the call must throw instead of returning a
    // result. It can be const because the transfer just reads it.
    const std::atomic<bool> cancel{true};
    s.cancel = &cancel;
    EXPECT_THROW(m2m(quad, quad, {texture.view()}, {test::whole_output(0)}, s), Cancelled);
}

// The Embree tracer of a mesh, counting its rays and raising the cancel flag at ray `raise_at`,
// as a signal arriving while a band is traced would.
class SignalledTracer : public Tracer {
public:
    // Takes no name groups, in agreement with has_name_groups() below. The cancel flag is held by
    // reference and must outlive the tracer.
    SignalledTracer(const Mesh& mesh, std::atomic<bool>& cancel, uint64_t raise_at)
        : inner_(make_embree_tracer_for_transfer(mesh, {})), cancel_(cancel), raise_at_(raise_at) {}
    std::string describe() const override { return inner_->describe(); }
    RayHit trace(const RayQuery& query) const override {
        // fetch_add returns the count before this ray, so adding 1 numbers the rays from 1. The
        // increment is atomic, so exactly one call gets the number raise_at_, whichever thread
        // makes it. That ray is still traced, as the transfer learns of the flag by its own
        // checks.
        if (traced_.fetch_add(1) + 1 == raise_at_) cancel_.store(true);
        return inner_->trace(query);
    }
    bool is_gpu() const override { return false; }
    bool verify_hit(const RayQuery& query, RayHit& hit) const override { return inner_->verify_hit(query, hit); }
    bool has_name_groups() const override { return false; }
    TracerStats stats() const override { return {}; }
    uint64_t traced() const { return traced_.load(); }

private:
    std::unique_ptr<Tracer> inner_;
    std::atomic<bool>& cancel_;
    uint64_t raise_at_;
    // trace() is const and runs on several threads at once, hence a mutable atomic counter.
    mutable std::atomic<uint64_t> traced_{0};
};

// A flag raised while the rays of a band are traced stops the transfer within a few small
// pieces of rays, not at the end of the band (512 x 512 is one band of 262144 rays).
TEST(MeshToMesh, CancelWhileRaysAreTracedStopsWithinTheBand) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    Settings s = test::settings_of(512, 512);
    s.threads = 4;
    std::atomic<bool> cancel{false};
    s.cancel = &cancel;
    // The tracer and the settings share the same flag: the tracer raises it at ray 1000 and the
    // transfer watches it.
    const SignalledTracer tracer(quad, cancel, 1000);
    const std::vector<tex::ImageView> views = {texture.view()};
    const std::vector<OutputSpec> outputs = {test::whole_output(0)};
    EXPECT_THROW(run_mesh_to_mesh(quad, quad, tracer, triangle_uv_set_of(quad), views, outputs, s), Cancelled);
    // At least 1000 rays show that the stop came from the flag raised during tracing and not from
    // an earlier refusal. The upper bound leaves 8 * 64 = 512 rays for the threads to finish their
    // pieces, far below the 262144 of the band.
    EXPECT_GE(tracer.traced(), 1000u);
    EXPECT_LT(tracer.traced(), 1000u + 8 * 64);  // the pieces under way on four threads at most, twice over
}

TEST(MeshToMesh, RefusalsBeforeAnyRay) {
    const Mesh quad = unit_quad();
    const tex::ImageData texture = test::solid_texture(1, 1, {1});
    // Built without name groups on purpose, which is what the name-matching case needs to be
    // refused.
    const auto tracer = make_embree_tracer_for_transfer(quad, {});
    const TriangleUvSet uvs = triangle_uv_set_of(quad);
    const std::vector<tex::ImageView> views = {texture.view()};
    const std::vector<OutputSpec> outputs = {test::whole_output(0)};
    Settings nan_rear = test::settings_of(4, 4);
    // NaN compares false with everything, so a plain test for a value below zero would let it
    // through.
    nan_rear.rear = std::nanf("");
    Settings matching = test::settings_of(4, 4);
    matching.match_names = true;
    const struct {
        const Settings* settings;
        const char* message;
    } cases[] = {
        {&nan_rear, "transfer: ray distances must be finite and not negative"},
        {&matching, "transfer: name matching needs a tracer built with name groups"},
    };
    for (const auto& c : cases) {
        try {
            run_mesh_to_mesh(quad, quad, *tracer, uvs, views, outputs, *c.settings);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    Settings negative_zero = test::settings_of(4, 4);
    // Negative zero equals zero and is not below it, so it must be accepted; a test of the sign
    // bit would refuse it wrongly.
    negative_zero.front = -0.0f;
    EXPECT_NO_THROW(run_mesh_to_mesh(quad, quad, *tracer, uvs, views, outputs, negative_zero));

    // Distances past the tracer's range in units of the high mesh's size, which the parser
    // would have refused, are refused before any ray.
    Settings far = test::settings_of(4, 4);
    far.relative_scale = true;
    // Relative distances are multiplied by the size of the high mesh, here 1, so the rays would
    // reach 1e18, beyond the limit of about 5.76e17 quoted in the message.
    far.rear = 1e18f;
    try {
        run_mesh_to_mesh(quad, quad, *tracer, uvs, views, outputs, far);
        ADD_FAILURE() << "far rays accepted";
    } catch (const pipeline::UsageError& e) {
        EXPECT_STREQ(e.what(), "--front and --rear pass 5.76460752e+17 times the high mesh's size (1), the largest "
                               "distance the tracer supports");
    }
}

// Tests the size calculation and the check by themselves, without allocating hits or tracing rays.
TEST(MeshToMesh, KeptHitsThatCannotFitAreRefusedUpFront) {
    Settings s = test::settings_of(16384, 16384, 8);
    s.keep_hits = true;
    // 16384 * 16384 texels with 8 * 8 = 64 sub-samples are 17179869184 hits. At 16 bytes each in
    // memory that is 256 GiB, the 262144 MB of the message. The factors are widened to 64 bits
    // first, as the product does not fit in 32.
    EXPECT_EQ(kept_hit_bytes(s), uint64_t(16384) * 16384 * 64 * 16);
    try {
        // The available memory is passed in as 64 GiB, so the outcome does not depend on the
        // machine that runs the test.
        check_hit_memory(s, uint64_t(64) << 30);
        ADD_FAILURE() << "accepted";
    } catch (const OutOfMemory& e) {
        EXPECT_EQ(e.kind, kErrorHostOutOfMemory);
        EXPECT_EQ(e.needed_bytes, kept_hit_bytes(s));
        EXPECT_EQ(e.limit_bytes, uint64_t(64) << 30);
        EXPECT_EQ(std::string(e.what()),
                  "Not enough memory for the hit dump: it keeps a hit for each of the 17179869184 sub-samples "
                  "(262144 MB), but this process may use about 65536 MB more; dump a smaller size or antialiasing");
    }
    // The same settings pass when no limit applies, so the refusal above rests on the limit and
    // not on the size itself.
    EXPECT_NO_THROW(check_hit_memory(s, kNoLimit));
}

}  // namespace
}  // namespace kr::transfer
