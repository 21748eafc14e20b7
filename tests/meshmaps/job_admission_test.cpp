// Memory admission of mesh-maps jobs: the estimate and its fit test, the switches, the decision
// with its notices, the BVH build's one compact retry, error kinds and file identities.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "core/error.h"
#include "meshmaps/job/job_admission.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace kr;
using namespace kr::meshmaps_job;

namespace {

// Builds a square raster with four scalar maps (302) and three vector maps (303) switched on. The
// remaining fields keep their defaults, so low-as-high and normal-map settings have to be set by
// the case that needs them. The ID map is not a setting here: texel_bytes takes it as an argument.
MeshMapsSettings all_maps(int size) {
    MeshMapsSettings s;
    s.width = s.height = size;
    s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.height_enabled = 1;
    s.world_normal_enabled = s.position_enabled = s.bent_enabled = 1;
    return s;
}

// Worked example, every map with ID: masks and accumulation 2 + 16 = 18, four vector maps at 12 +
// 6 = 72, then four scalar maps and opacity at 2 each = 10, which outweighs the weights' 4. The
// total is 100 bytes a texel. In compact form the vector maps shrink to 24 and the total to 52.
TEST(JobAdmission, TexelBytesCountThePlanesOfTheLargerPhase) {
    // Masks 2 and four accumulation planes 16 throughout; vector maps 12 + 6 as floats or 6
    // compact; then the larger of the bands' weights 4 (with low-as-high fields 1 + 12 + 12, and
    // + 4 for the AO field) and the 16-bit scalar maps, 2 each with opacity.
    MeshMapsSettings ao;
    ao.ao_enabled = 1;
    MeshMapsSettings ao_lah = ao;
    ao_lah.low_as_high = 1;
    MeshMapsSettings curvature_lah;
    // Takes curvature from the normal map, so the low-as-high field is counted whether or not a
    // map is supplied. The next variant clears that switch: curvature then comes from rays, the
    // field's 25 bytes go, and a supplied normal map costs 16 instead.
    curvature_lah.curvature_enabled = curvature_lah.low_as_high = curvature_lah.curvature_from_normal_map = 1;
    MeshMapsSettings curvature_rays_lah = curvature_lah;
    curvature_rays_lah.curvature_from_normal_map = 0;
    // Joins both low-as-high costs in one job: AO brings the field and its extra 4, curvature by
    // rays brings the 16-byte image. The sum is 18 + 16 + 4 + 25 + 4 = 67, so neither cost may
    // replace the other.
    MeshMapsSettings ao_curvature_rays_lah = curvature_rays_lah;
    ao_curvature_rays_lah.ao_enabled = 1;
    // Four scalar maps and opacity take 10 bytes against the weights' 4, so the later phase
    // decides. With AO alone that phase takes 2 + 2 = 4, a tie, which is why the AO cases cannot
    // tell the two phases apart.
    MeshMapsSettings scalars = ao;
    scalars.thickness_enabled = scalars.curvature_enabled = scalars.height_enabled = 1;
    // The expected bytes are spelled as sums in the order of the terms above, so a failing case
    // shows which term moved. When a plane is added to the bake, the matching term belongs in each
    // case that holds it.
    const struct {
        const char* name;
        MeshMapsSettings settings;
        bool compact, id_map, normal_map;
        uint64_t bytes;
    } cases[] = {
        {"every map with ID", all_maps(8), false, true, false, 18 + 4 * 18 + 10},
        {"every map with ID, compact", all_maps(8), true, true, false, 18 + 4 * 6 + 10},
        {"every map, compact", all_maps(8), true, false, false, 18 + 3 * 6 + 10},
        {"AO: weights and maps alike", ao, false, false, false, 18 + 4},
        {"AO compact", ao, true, false, false, 18 + 4},
        {"AO with a normal map, not low-as-high", ao, false, false, true, 18 + 4},
        {"low-as-high AO without a normal map", ao_lah, false, false, false, 18 + 4},
        {"low-as-high AO field", ao_lah, false, false, true, 18 + 4 + 1 + 12 + 12 + 4},
        {"low-as-high curvature field", curvature_lah, false, false, false, 18 + 4 + 1 + 12 + 12},
        {"low-as-high curvature field from a normal map: no image", curvature_lah, false, false, true,
         18 + 4 + 1 + 12 + 12},
        // Curvature by rays reads the normal map resampled to the raster, 16 bytes a texel.
        {"low-as-high curvature rays with a normal map", curvature_rays_lah, false, false, true, 18 + 16 + 4},
        {"low-as-high curvature rays without a normal map", curvature_rays_lah, false, false, false, 18 + 4},
        {"low-as-high AO field and curvature rays with a normal map", ao_curvature_rays_lah, false, false, true,
         18 + 16 + 4 + 1 + 12 + 12 + 4},
        {"four scalar maps outweigh the weights", scalars, false, false, false, 18 + 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texel_bytes(c.settings, c.compact, c.id_map, c.normal_map), c.bytes) << c.name;
}

// Worked example for rays: 256 + 1024 = 1280 bytes for the map and the image, held once on the
// host side of the sum and three times more in the buffers and the cache, 5120 in total. Curvature
// taken from the map needs no image, which leaves 4 * 256 = 1024.
TEST(JobAdmission, GpuNormalMapBytesCountEveryCopyOfTheMap) {
    // An 8 x 8 raster, a 4 x 4 map: the map as floats is 16 x 16 bytes, the curvature image
    // 16 x 64; the joined buffer, the device buffer and the upload cache each hold both.
    MeshMapsSettings rays;
    rays.width = rays.height = 8;
    rays.low_as_high = rays.curvature_enabled = 1;
    MeshMapsSettings from_map = rays;
    from_map.curvature_from_normal_map = 1;
    // Both conditions have to hold for a cost to arise: with low-as-high off the result is 0
    // although 16 map texels are passed, and with 0 map texels it is 0 although low-as-high is on.
    MeshMapsSettings not_lah = rays;
    not_lah.low_as_high = 0;
    const struct {
        const char* name;
        MeshMapsSettings settings;
        uint64_t map_texels, bytes;
    } cases[] = {
        {"curvature rays: the map and the image", rays, 16, 256 + 1024 + 3 * (256 + 1024)},
        {"curvature from the map: the map alone", from_map, 16, 4 * 256},
        {"no map", rays, 0, 0},
        {"not low-as-high", not_lah, 16, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu_normal_map_bytes(c.settings, c.map_texels), c.bytes) << c.name;
}

// Compares results with each other instead of with fixed byte counts, so the test holds for
// whatever a sub-sample costs. It relies on the band's part being strictly proportional to the
// number of sub-samples.
TEST(JobAdmission, TransientBytesAddTheLargerOfPaddingAndRawToTheBand) {
    MeshMapsSettings s;
    s.width = s.height = 1024;
    s.ao_enabled = 1;
    s.band_subsamples = 0;  // one band of the whole image
    const uint64_t whole = transient_bytes(s, false, 0);
    // 1 << 18 sub-samples are 256 rows of 1024, a quarter of the image, hence the factor 4 to the
    // whole-image band.
    s.band_subsamples = 1 << 18;
    const uint64_t band = transient_bytes(s, false, 0);
    EXPECT_EQ(whole, 4 * band);
    // A limit of 1 is raised to a full row of 1024 sub-samples, and 256 such rows make up the band
    // above. With aa = 2 each texel has 4 sub-samples, a row has 4096, and 64 rows give the same
    // 262144.
    s.band_subsamples = 1;  // never less than one row
    EXPECT_EQ(transient_bytes(s, false, 0) * 256, band);
    s.aa = 2;
    EXPECT_EQ(transient_bytes(s, false, 0) * 64, band);
    s.aa = 1;
    // Base value for the rest of the test: one row at aa 1, without raw output or padding.
    // Subtracting it from later results leaves what is added after the bands.
    const uint64_t row = transient_bytes(s, false, 0);
    // The raw EXR's buffer and the padding come after the bands; the larger of them counts.
    EXPECT_EQ(transient_bytes(s, true, 0), row + (16u << 20));
    const uint64_t padding = transient_bytes(s, false, 4) - row;
    EXPECT_GT(padding, 0u);
    EXPECT_EQ(transient_bytes(s, false, 64), transient_bytes(s, false, 4));  // a worst case, whatever the width
    // Thickness adds one more map, so the amount above the AO-only row has to grow. The last check
    // then asks for the larger of that amount and the 16 MiB of the raw EXR, not for their sum.
    s.thickness_enabled = 1;
    EXPECT_GT(transient_bytes(s, false, 4) - row, padding);
    EXPECT_EQ(transient_bytes(s, true, 4), row + std::max<uint64_t>(16u << 20, transient_bytes(s, false, 4) - row));
}

// The first estimate is compact: 54 * 1000 for the BVH plus 100 * 10 + 7 for the bake, 55007
// bytes. The default build holds 87 per triangle, and 87000 + 1007 = 88007 stays below its build
// peak of 119000, so the peak is the answer.
TEST(JobAdmission, EstimateAndFit) {
    AdmissionShape shape;
    shape.bvh_triangles = 1000;
    shape.texels = 100;
    shape.texel_bytes = 10;
    shape.transient_bytes = 7;
    EXPECT_EQ(estimate_bytes(shape, true), 54u * 1000 + 1007);
    // The build's peak (119 per triangle) outweighs the held BVH plus a small bake.
    EXPECT_EQ(estimate_bytes(shape, false), 119u * 1000);
    // With 10000 texels the bake takes 100007 bytes, and 87000 + 100007 = 187007 passes the build
    // peak. From here on the held BVH plus the bake decides, and the 10 GPU triangles add 32 bytes
    // each on top.
    shape.texels = 10000;
    EXPECT_EQ(estimate_bytes(shape, false), 87u * 1000 + 100007);
    shape.gpu_triangles = 10;
    EXPECT_EQ(estimate_bytes(shape, false), 87u * 1000 + 100007 + 320);
    shape = AdmissionShape{};
    EXPECT_EQ(estimate_bytes(shape, false), 0u);

    // The room has to exceed the need by a tenth: 1000 bytes need 1100, and 1099 is refused. Half
    // the range of uint64_t against kNoLimit checks that the margin arithmetic does not turn an
    // unlimited room into a refusal.
    EXPECT_TRUE(fits_budget(kNoLimit, ~uint64_t(0) / 2));
    EXPECT_TRUE(fits_budget(1100, 1000));
    EXPECT_FALSE(fits_budget(1099, 1000));
    EXPECT_TRUE(fits_budget(0, 0));
}

// Unset and empty both mean policy 2. Anything else has to match "1" or "2" exactly, so a numeric
// parse would be too lenient: it would accept "02" and " 2", which have to throw.
TEST(JobAdmission, BudgetPolicySwitch) {
    EXPECT_EQ(parse_budget_policy(nullptr), 2);
    EXPECT_EQ(parse_budget_policy(""), 2);
    EXPECT_EQ(parse_budget_policy("1"), 1);
    EXPECT_EQ(parse_budget_policy("2"), 2);
    for (const char* bad : {"02", " 2", "2 ", "3", "0", "two"}) {
        try {
            parse_budget_policy(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "KR_MESHMAPS_BUDGET_POLICY must be 1 or 2") << bad;
            EXPECT_EQ(e.kind, kErrorGeneral);
        }
    }
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_BUDGET_POLICY", "1");
    EXPECT_EQ(budget_policy(), 1);
}

// Unlike the budget policy, this switch rejects nothing: unknown text gives default options but
// still counts as an explicit build. "low" is found after a prefix too, as compact_low shows. The
// thread count is read from the first "+threads", skipping a leading space and stopping at the
// first non-digit; a number too large becomes 0.
TEST(JobAdmission, EmbreeBuildSwitchAndLabel) {
    const struct {
        const char* value;
        bool explicit_build;
        int compact, low, threads;
        const char* label;
    } cases[] = {
        {nullptr, false, 0, 0, 0, "default"},
        {"", false, 0, 0, 0, "default"},
        {"default", true, 0, 0, 0, "default"},
        {"compact", true, 1, 0, 0, "compact"},
        {"compact_low", true, 1, 1, 0, "compact_low"},
        {"low_compact", true, 0, 1, 0, "low"},  // compact counts only as the prefix
        {"xcompact", true, 0, 0, 0, "default"},
        {"low+threads4", true, 0, 1, 4, "low+threads4"},
        {"+threads", true, 0, 0, 0, "default"},
        {"+threads-3", true, 0, 0, -3, "default"},
        {"compact+threads 2x", true, 1, 0, 2, "compact+threads2"},
        {"+threads99999999999", true, 0, 0, 0, "default"},
        {"+threads2+threads5", true, 0, 0, 2, "default+threads2"},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a parse that forgets to write the flag
        // fails the check.
        bool explicit_build = !c.explicit_build;
        const EmbreeOptions o = parse_embree_build(c.value, explicit_build);
        const std::string name = c.value ? c.value : "(unset)";
        EXPECT_EQ(explicit_build, c.explicit_build) << name;
        EXPECT_EQ(o.compact, c.compact) << name;
        EXPECT_EQ(o.low_quality, c.low) << name;
        EXPECT_EQ(o.threads, c.threads) << name;
        EXPECT_EQ(o.memory_limit, 0u) << name;
        EXPECT_EQ(bvh_build_label(o), c.label) << name;
        // A negative thread count is kept in the options, yet it neither makes the build custom
        // nor shows in the label. This matters to build_bvh_with_retry, which retries no custom
        // build.
        EXPECT_EQ(is_custom_build(o), c.compact || c.low || c.threads > 0) << name;
    }
    const EmbreeOptions compact = compact_embree_options();
    EXPECT_EQ(bvh_build_label(compact), "compact");
    EXPECT_TRUE(is_custom_build(compact));
}

// A budget of `limit` bytes whose process holds `used`.
MemoryBudget budget_of(uint64_t limit, uint64_t used) {
    MemoryBudget b;
    b.limit_bytes = limit;
    // Captures by value because the lambda outlives this function's parameters. With a limit of
    // 100 + n and 100 bytes used, the budget has n bytes of room.
    b.current_private_bytes = [used] { return used; };
    return b;
}

// Fixes the bake at 2^20 texels of 26 bytes, 26 MiB, so the cases vary just the triangle counts.
// The transient sizes stay at their defaults, which add nothing to the estimate.
AdmissionShape shape_of(uint64_t bvh, uint64_t gpu) {
    AdmissionShape s;
    s.bvh_triangles = bvh;
    s.gpu_triangles = gpu;
    s.texels = 1 << 20;
    s.texel_bytes = 26;
    return s;
}

// Walks admit through its steps as the room shrinks: default build, compact build with the GPU
// work made serial, and finally no GPU scene. The compact need is 54 + 26 + 32 = 112 MiB, so with
// the tenth on top 1.2 times that is enough, while exactly 112 MiB is not.
TEST(JobAdmission, DecisionTable) {
    test::ScopedEnv env;
    env.set("KR_EMBREE_BUILD", nullptr);
    const AdmissionShape shape = shape_of(1 << 20, 1 << 20);
    const uint64_t need = estimate_bytes(shape, false);
    const uint64_t need_compact = estimate_bytes(shape, true);
    const struct {
        const char* name;
        uint64_t room;
        bool compact, skip_gpu, serial_gpu;
    } cases[] = {
        {"unknown room", kNoLimit, false, false, false},
        {"plenty", 2 * need, false, false, false},
        {"just short", need * 11 / 10 - 1, true, false, true},
        {"compact fits", need_compact * 12 / 10, true, false, true},
        {"nothing fits", need_compact, true, true, true},
    };
    for (const auto& c : cases) {
        // Notices collect in the budget, so each case starts with a new one; otherwise the count
        // below would carry over from earlier cases.
        MemoryBudget budget;
        const Admission a = admit(shape, budget, {}, [&] { return c.room; });
        EXPECT_EQ(a.need, need) << c.name;
        EXPECT_EQ(a.room, c.room) << c.name;
        EXPECT_EQ(a.options.compact != 0, c.compact) << c.name;
        EXPECT_EQ(a.skip_gpu, c.skip_gpu) << c.name;
        EXPECT_EQ(a.serial_gpu, c.serial_gpu) << c.name;
        EXPECT_FALSE(a.caches_release_called) << c.name;
        // Moving to a compact build leaves one notice. Leaving the GPU out as well adds none:
        // "nothing fits" also ends with a single notice. The assertion guards the access to
        // element 0 that follows.
        ASSERT_EQ(budget.notices().size(), c.compact ? 1u : 0u) << c.name;
        if (c.compact) {
            const MemoryNotice n = budget.notices()[0];
            EXPECT_EQ(n.stage + "/" + n.reason, "bvh/memory");
            EXPECT_EQ(n.from, 0u);
            EXPECT_EQ(n.to, 1u);
        }
    }
}

// The bands are fitted into what the room leaves, down to one row of sub-samples: whether the GPU
// scene fits beside the bake is weighed with the bake at that smallest band. Weighed with its
// whole band of a million sub-samples (160 MiB under low-as-high), low-as-high bakes at 512
// --antialias 2 and 1024 --antialias 4 had the GPU left out, or were refused under fail-fast,
// a quarter and half again above their peak. The needs below are the formula's, worked out by
// hand: 54 bytes a compact BVH triangle, the texels' bytes, the band, 32 bytes a GPU triangle.
TEST(JobAdmission, TheGpuSceneIsWeighedBesideTheBakeAtItsSmallestBand) {
    test::ScopedEnv env;
    env.set("KR_EMBREE_BUILD", nullptr);
    // Models a 512 raster with 2 x 2 sub-samples a texel at 160 bytes each. The transient bytes
    // cover the whole image; the smallest transient bytes cover one row, 512 * 4 = 2048
    // sub-samples or 327680 bytes.
    AdmissionShape shape;
    shape.bvh_triangles = 100000;
    shape.gpu_triangles = 100000;
    shape.texels = 512 * 512;
    shape.texel_bytes = 26;
    shape.transient_bytes = uint64_t(512 * 512 * 4) * 160;
    shape.smallest_transient_bytes = uint64_t(512 * 4) * 160;
    // Comes to 5400000 + 6815744 + 327680 + 3200000 = 15743424 bytes. With the whole band instead
    // of one row it is 183187904, so half of that lies far above the smallest need and far below
    // the whole one.
    const uint64_t smallest = 54 * 100000 + 26 * 512 * 512 + 512 * 4 * 160 + 32 * 100000;
    const uint64_t whole_band = 54 * 100000 + 26 * 512 * 512 + uint64_t(512 * 512 * 4) * 160 + 32 * 100000;
    const struct {
        const char* name;
        uint64_t room;
        bool skip_gpu;
    } cases[] = {
        {"the whole band fits", whole_band * 2, false},
        {"only the smallest band fits", whole_band / 2, false},
        {"the smallest band just fits", smallest / 10 * 11 + 11, false},
        {"the smallest band just does not fit", smallest / 10 * 11 - 11, true},
        {"nothing fits", smallest / 2, true},
    };
    for (const auto& c : cases) {
        MemoryBudget budget;
        const Admission a = admit(shape, budget, {}, [&] { return c.room; });
        EXPECT_EQ(a.skip_gpu, c.skip_gpu) << c.name;
        // The BVH is made compact wherever the whole band does not fit beside a default one.
        EXPECT_EQ(a.options.compact != 0, c.room < whole_band * 2) << c.name;
    }
    // Without the GPU nothing is left out, however little room there is.
    shape.gpu_triangles = 0;
    MemoryBudget budget;
    EXPECT_FALSE(admit(shape, budget, {}, [] { return uint64_t(1); }).skip_gpu);
}

// The first job needs 54 * 4 + 26 = 242 MiB compact, so the room is 484 MiB. A default build peaks
// at 119 * 4 = 476 MiB, about 524 with the margin, and is turned compact. A job with a cached
// tracer has no BVH to build: its 26 MiB fit, and nothing is changed or reported.
TEST(JobAdmission, CachedTracerIsAdmittedWhereTheFirstJobNeededCompaction) {
    test::ScopedEnv env;
    env.set("KR_EMBREE_BUILD", nullptr);
    const AdmissionShape first = shape_of(4 << 20, 0);
    const uint64_t room = estimate_bytes(first, true) * 2;
    MemoryBudget budget;
    EXPECT_TRUE(admit(first, budget, {}, [&] { return room; }).options.compact);
    MemoryBudget again;
    const Admission second = admit(shape_of(0, 0), again, {}, [&] { return room; });
    EXPECT_FALSE(second.options.compact);
    EXPECT_FALSE(second.serial_gpu);
    EXPECT_FALSE(again.has_notices());
}

// One byte of room would force each fallback on a default build. With the build named in the
// environment the options stay as given and no notice is left; the shortage shows just in the GPU
// work being made serial.
TEST(JobAdmission, ExplicitBuildIsNeverChanged) {
    test::ScopedEnv env;
    env.set("KR_EMBREE_BUILD", "low");
    MemoryBudget budget;
    const Admission a = admit(shape_of(1 << 20, 1 << 20), budget, {}, [] { return uint64_t(1); });
    EXPECT_TRUE(a.explicit_build);
    EXPECT_EQ(bvh_build_label(a.options), "low");
    EXPECT_FALSE(a.skip_gpu);  // only the compaction step may skip the GPU
    EXPECT_TRUE(a.serial_gpu);
    EXPECT_FALSE(budget.has_notices());
}

// The release callback is asked before the fit test and has its own, stricter limit: it compares
// the budget's room with the bare need, without the tenth. A room equal to the need does not call
// it, one byte less does. The room function returns kNoLimit, so the later steps of admit stay out
// of the result.
TEST(JobAdmission, CallerCachesAreReleasedOnlyWhenTheBudgetIsShort) {
    test::ScopedEnv env;
    env.set("KR_EMBREE_BUILD", nullptr);
    const AdmissionShape shape = shape_of(1 << 20, 0);
    const uint64_t need = estimate_bytes(shape, false);
    int calls = 0;
    // Stands for a caller that frees 3 bytes. The returned number has to reach caches_released,
    // and the counter shows that a shortage leads to one call, not to repeated ones.
    const std::function<uint64_t()> release = [&] {
        ++calls;
        return uint64_t(3);
    };
    const struct {
        const char* name;
        uint64_t limit;
        bool called;
    } cases[] = {
        {"no limit", kNoLimit, false},
        {"room enough", 100 + need, false},
        {"room short", 100 + need - 1, true},
    };
    for (const auto& c : cases) {
        calls = 0;
        MemoryBudget budget = budget_of(c.limit, 100);
        const Admission a = admit(shape, budget, release, [] { return kNoLimit; });
        EXPECT_EQ(a.caches_release_called, c.called) << c.name;
        EXPECT_EQ(calls, c.called ? 1 : 0) << c.name;
        EXPECT_EQ(a.caches_released, c.called ? 3u : 0u) << c.name;
    }
    // An empty callback on a short budget must not be invoked, since calling an empty
    // std::function throws; the flag then stays false.
    MemoryBudget short_budget = budget_of(1, 100);
    EXPECT_FALSE(admit(shape, short_budget, {}, [] { return kNoLimit; }).caches_release_called);
}

// Gives the factory something to return: the retry test needs a non-null Tracer and traces no ray
// with it.
struct NullTracer final : Tracer {
    std::string describe() const override { return "null"; }
    RayHit trace(const RayQuery&) const override { return {}; }
    bool is_gpu() const override { return false; }
    bool verify_hit(const RayQuery&, RayHit&) const override { return true; }
    bool has_name_groups() const override { return false; }
    TracerStats stats() const override { return {}; }
};

// The retry needs two things at once: a host memory shortage, as OutOfMemory with first argument 0
// or as std::bad_alloc, and a build from the default options. A GPU shortage would not be helped
// by a smaller BVH on the host, and custom options are left as they were chosen.
TEST(JobAdmission, BvhBuildRetriesOnceCompactFromTheDefaultsOnly) {
    enum Failure { kHostOom, kBadAlloc, kGpuOom, kOther };
    const auto thrower = [](Failure f) {
        switch (f) {
            case kHostOom: throw OutOfMemory(0, "host", 0, 0);
            case kBadAlloc: throw std::bad_alloc();
            case kGpuOom: throw OutOfMemory(1, "gpu", 0, 0);
            default: throw Error("other");
        }
    };
    const struct {
        const char* name;
        Failure failure;
        bool custom;
        bool retried;
    } cases[] = {
        {"host shortage", kHostOom, false, true},   {"bad_alloc", kBadAlloc, false, true},
        {"GPU shortage", kGpuOom, false, false},    {"other error", kOther, false, false},
        {"custom build, host", kHostOom, true, false}, {"custom build, bad_alloc", kBadAlloc, true, false},
    };
    for (const auto& c : cases) {
        MemoryBudget budget;
        EmbreeOptions options;
        // Low quality alone is enough to make the build custom, which has to switch the retry off.
        options.low_quality = c.custom ? 1 : 0;
        std::vector<std::string> tried;
        const TracerFactory factory = [&](const EmbreeOptions& o, EmbreeBuildStats* stats) -> std::unique_ptr<Tracer> {
            tried.push_back(bvh_build_label(o));
            // Fails on the first attempt only. The 7 bytes of peak written below can therefore
            // come from nowhere but the second build, which shows that its statistics reach the
            // caller.
            if (tried.size() == 1) thrower(c.failure);
            stats->peak_bytes = 7;
            return std::make_unique<NullTracer>();
        };
        EmbreeBuildStats stats;
        if (c.retried) {
            EXPECT_NE(build_bvh_with_retry(factory, budget, options, stats), nullptr) << c.name;
            EXPECT_EQ(tried, (std::vector<std::string>{"default", "compact"})) << c.name;
            // The options are changed in place, so the caller afterwards sees the build that was
            // really made. Both kinds of host shortage are reported under the same reason,
            // bad_alloc.
            EXPECT_EQ(bvh_build_label(options), "compact") << c.name;
            EXPECT_EQ(stats.peak_bytes, 7u) << c.name;
            ASSERT_EQ(budget.notices().size(), 1u) << c.name;
            EXPECT_EQ(budget.notices()[0].stage + "/" + budget.notices()[0].reason, "bvh/bad_alloc") << c.name;
        } else {
            // The first exception passes through to the caller, with one attempt made and no
            // notice left behind.
            EXPECT_ANY_THROW(build_bvh_with_retry(factory, budget, options, stats)) << c.name;
            EXPECT_EQ(tried.size(), 1u) << c.name;
            EXPECT_FALSE(budget.has_notices()) << c.name;
        }
    }
    // A compact build that runs out again is not retried a second time.
    MemoryBudget budget;
    EmbreeOptions options;
    int builds = 0;
    EmbreeBuildStats stats;
    EXPECT_THROW(build_bvh_with_retry(
                     [&](const EmbreeOptions&, EmbreeBuildStats*) -> std::unique_ptr<Tracer> {
                         ++builds;
                         throw OutOfMemory(0, "host", 0, 0);
                     },
                     budget, options, stats),
                 OutOfMemory);
    // One default and one compact attempt; the second exception leaves the function instead of
    // starting a third build.
    EXPECT_EQ(builds, 2);
}

TEST(JobAdmission, ErrorKindOfAStoredException) {
    // Takes its argument as auto, so each exception is stored under its own type. A parameter of a
    // base type would slice it, and the kinds below could no longer be told apart.
    const auto stored = [](auto e) { return std::make_exception_ptr(e); };
    EXPECT_EQ(error_code_of(stored(Error("x"))), kErrorGeneral);
    EXPECT_EQ(error_code_of(stored(Cancelled())), kErrorCancelled);
    EXPECT_EQ(error_code_of(stored(OutOfMemory(0, "x", 0, 0))), kErrorHostOutOfMemory);
    EXPECT_EQ(error_code_of(stored(OutOfMemory(1, "x", 0, 0))), kErrorGpuOutOfMemory);
    EXPECT_EQ(error_code_of(stored(DeviceLost("x"))), kErrorDeviceLost);
    EXPECT_EQ(error_code_of(stored(GpuTimeout("x"))), kErrorTimeout);
    EXPECT_EQ(error_code_of(stored(std::bad_alloc())), kErrorHostOutOfMemory);
    EXPECT_EQ(error_code_of(stored(std::runtime_error("x"))), kErrorGeneral);
    // A null pointer has to be caught before any rethrow, because std::rethrow_exception on null
    // is undefined behaviour.
    EXPECT_EQ(error_code_of(nullptr), kErrorGeneral);
    EXPECT_STREQ(gpu_error_code(kErrorDeviceLost), "device_lost");
    EXPECT_STREQ(gpu_error_code(kErrorTimeout), "timeout");
    EXPECT_STREQ(gpu_error_code(kErrorGpuOutOfMemory), "gpu_out_of_memory");
    EXPECT_STREQ(gpu_error_code(kErrorHostOutOfMemory), "host_out_of_memory");
    // Kinds without a GPU name of their own, cancellation among them, fall back to "gpu_error".
    EXPECT_STREQ(gpu_error_code(kErrorGeneral), "gpu_error");
    EXPECT_STREQ(gpu_error_code(kErrorCancelled), "gpu_error");
}

// Gives each test an empty directory named after the process id, so parallel runs do not share
// files. SetUp also removes what an aborted run with the same id may have left. The helpers below
// take an identity text apart and compute the expected hash independently of file_identity.
class FileIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korrin_identity_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // out before the path is returned. Writing to an existing name replaces its contents.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The hash field of an identity text.
    static std::string hash_of(const std::string& identity) {
        // Takes the third field of a text separated by bars: from "3|x|42|y" it returns "42". If
        // the hash were the last field, find would return npos and substr would stop at the end of
        // the text.
        const size_t a = identity.find('|');
        const size_t b = identity.find('|', a + 1);
        return identity.substr(b + 1, identity.find('|', b + 1) - b - 1);
    }

    // FNV-1a with 64 bits: xor first, then multiply, wrapping modulo 2^64. The bytes are read as
    // unsigned char because a negative char would be sign-extended and change the upper bits.
    static uint64_t fnv(const std::string& bytes) {
        uint64_t h = 14695981039346656037ull;
        for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        return h;
    }

    fs::path dir;
};

TEST_F(FileIdentity, HashesTheFirstAndTheLastSixtyFourKiB) {
    std::string bytes(65537, '\0');
    // The factor 131 is odd, so the values run through 256 different bytes before repeating.
    // Neighbours differ, and a span shifted by one byte gives a different hash.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const std::string exact = bytes.substr(0, 65536);
    // A file of exactly 65536 bytes is hashed once; its last span would be the same bytes again.
    EXPECT_EQ(hash_of(file_identity(write("exact", exact))), std::to_string(fnv(exact)));
    // One byte more: the second read covers bytes 1 to 65536.
    EXPECT_EQ(hash_of(file_identity(write("longer", bytes))), std::to_string(fnv(exact + bytes.substr(1))));
    // With no bytes to read the hash is the FNV starting value. The check on "3|" below fixes the
    // file size as the first field.
    EXPECT_EQ(hash_of(file_identity(write("empty", ""))), std::to_string(fnv("")));
    const std::string text = file_identity(write("small", "abc"));
    EXPECT_EQ(text.rfind("3|", 0), 0u) << text;
}

TEST_F(FileIdentity, MissingForWhatIsNotAReadableRegularFile) {
    EXPECT_EQ(file_identity(dir / "absent"), "missing");
    EXPECT_EQ(file_identity(dir), "missing");
    const fs::path fifo = dir / "fifo";
    // Opening a pipe for reading blocks until a writer appears, and there is none here, so an
    // implementation that opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(file_identity(fifo), "missing");  // and returns: a pipe is never opened
    const fs::path locked = write("locked", "abc");
    fs::permissions(locked, fs::perms::none);
    // Root reads files whatever their permission bits say, so the check is left out for it.
    if (::geteuid() != 0) {
        EXPECT_EQ(file_identity(locked), "missing");
    }
}

// The hashed spans of the 300000 bytes are 0 to 65535 and 234464 to 299999, so byte 150000 lies in
// neither. Size, write time and hash all agree after the edit, and the identity has to differ
// through something else. On POSIX the status change time moves with the write and cannot be put
// back like the write time; the pause keeps it off the same clock tick.
TEST_F(FileIdentity, AnEditThatKeepsSizeAndWriteTimeIsSeen) {
    std::string bytes(300000, 'a');
    const fs::path p = write("big.obj", bytes);
    const fs::file_time_type when = fs::last_write_time(p);
    const std::string before = file_identity(p);
    // Reading the file must not alter its identity, or the final inequality would prove nothing.
    EXPECT_EQ(file_identity(p), before);
    // A change in the middle, beyond both hashed spans, with the write time put back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bytes[150000] = 'b';
    write("big.obj", bytes);
    fs::last_write_time(p, when);
    EXPECT_NE(file_identity(p), before);
}

}  // namespace
