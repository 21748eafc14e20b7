// The GPU evaluators' check of options and inputs, one bad field per row so that the order of
// the rules shows, and the job's environment switches of the GPU evaluators.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/error.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"
#include "meshmaps/job/job_steps.h"
#include "support/scoped_env.h"

namespace kr {
namespace {

// Lengths in floats of the two noise tables the check knows: 196608 for three values per cell of a
// 256 x 256 grid, 327680 for five. Both input builders below start with the shorter one, so a row
// that wants the longer one has to resize it.
constexpr size_t kNoise = 256 * 256 * 3;
constexpr size_t kCompactNoise = 256 * 256 * 5;

// Inputs for ambient occlusion, thickness and curvature together that pass every rule, so a row
// fails only through what it changes. Bent normals stay off because the check refuses them beside
// the others, and compact stays off because compact curvature would ask for the longer noise
// table.
MeshMapsSecondaryInputs main_inputs() {
    MeshMapsSecondaryInputs in;
    in.ao = in.thickness = in.curvature = true;
    in.ao_rays = 16;
    in.ao_max = 1;
    in.th_max = 1;
    in.th_dirs.assign(8, Vec3f{0, 0, 1});
    in.radius = 0.1f;
    in.cv_dirs.assign(8, Vec3f{0, 0, 1});
    in.noise.assign(kNoise, 0.5f);
    return in;
}

// The passing counterpart for bent normals, which must be evaluated alone: turning AO on here is
// enough for a refusal, even with valid rays and distance.
MeshMapsSecondaryInputs bent_inputs() {
    MeshMapsSecondaryInputs in;
    in.bent = true;
    in.bent_max = 1;
    in.bent_dirs.assign(8, Vec3f{0, 0, 1});
    in.noise.assign(kNoise, 0.5f);
    return in;
}

// Turns the check's outcome into one string, so accepted and refused rows share a single
// comparison. Only Error is caught; another exception type escapes and fails the test.
std::string check_message(const MeshMapsSecondaryInputs& in, const MeshMapsGpuOptions& o) {
    try {
        check_mesh_maps_vulkan_settings(in, o);
    } catch (const Error& e) {
        // A wrong kind is a non-fatal failure, so the message is still returned and compared by
        // the caller.
        EXPECT_EQ(e.kind, kErrorGeneral);
        return e.what();
    }
    return "ok";
}

// Rows that break several rules pin their order. "batch target 0" also has a pause of -1 and zero
// AO rays, yet the batch target must be reported; "curvature radius 0" also turns bent on, so the
// curvature rule has to come before the one that wants bent normals alone.
TEST(MeshMapsVulkanCheck, FirstFailingRuleNamesTheError) {
    struct Row {
        const char* what;
        std::function<void(MeshMapsSecondaryInputs&, MeshMapsGpuOptions&)> change;
        // Picks the starting inputs: bent_inputs() when true, main_inputs() when false.
        bool bent;
        std::string expected;
    };
    // NaN compares false with every number, so a check written as "below 0 or above 100" would let
    // it through. The NaN rows hold the rules to refusing it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {"valid", [](auto&, auto&) {}, false, "ok"},
        {"valid bent", [](auto&, auto&) {}, true, "ok"},
        // Every later row also breaks the rules after its own: the earlier rule must win.
        {"batch target 0", [](auto& in, auto& o) { o.batch_target_ms = 0; o.batch_pause_ms = -1; in.ao_rays = 0; },
         false, "meshmaps Vulkan: batch_target_ms must be finite and positive"},
        {"batch target inf", [](auto&, auto& o) { o.batch_target_ms = std::numeric_limits<double>::infinity(); }, false,
         "meshmaps Vulkan: batch_target_ms must be finite and positive"},
        {"pause 101", [](auto&, auto& o) { o.batch_pause_ms = 101; o.workgroup_size = 48; }, false,
         "meshmaps Vulkan: batch_pause_ms must be 0 to 100"},
        {"pause NaN", [nan](auto&, auto& o) { o.batch_pause_ms = nan; }, false,
         "meshmaps Vulkan: batch_pause_ms must be 0 to 100"},
        {"workgroup 48", [](auto& in, auto& o) { o.workgroup_size = 48; in.noise.clear(); }, false,
         "meshmaps Vulkan: workgroup_size must be 32, 64 or 128"},
        {"parallel at 64", [](auto& in, auto& o) { o.workgroup_size = 64; o.parallel_samples = true; in.noise.clear(); },
         false, "meshmaps Vulkan: parallel samples require 32 lanes"},
        {"compact noise for plain AO", [](auto& in, auto&) { in.noise.resize(kCompactNoise); in.ao_rays = 0; }, false,
         "meshmaps Vulkan: noise must contain 256 x 256 x 3 floats (x 5 for compact mesh Curvature)"},
        {"AO rays 1001", [](auto& in, auto&) { in.ao_rays = 1001; in.th_dirs.clear(); }, false,
         "meshmaps Vulkan: invalid AO rays or distance"},
        {"AO distance 0", [](auto& in, auto&) { in.ao_max = 0; }, false, "meshmaps Vulkan: invalid AO rays or distance"},
        {"thickness without directions", [](auto& in, auto&) { in.th_dirs.clear(); in.radius = 0; }, false,
         "meshmaps Vulkan: invalid Thickness samples or distance"},
        {"thickness distance NaN", [nan](auto& in, auto&) { in.th_max = nan; }, false,
         "meshmaps Vulkan: invalid Thickness samples or distance"},
        {"curvature radius 0", [](auto& in, auto&) { in.radius = 0; in.bent = true; }, false,
         "meshmaps Vulkan: invalid Curvature samples or radius"},
        {"curvature 1001 directions", [](auto& in, auto&) { in.cv_dirs.resize(1001); }, false,
         "meshmaps Vulkan: invalid Curvature samples or radius"},
        {"bent with AO", [](auto& in, auto&) { in.ao = true; in.ao_rays = 4; in.ao_max = 1; in.bent_dirs.clear(); },
         true, "meshmaps Vulkan: Bent Normals are evaluated alone"},
        {"bent with low surfaces", [](auto& in, auto&) { in.low_surfaces.resize(1); }, true,
         "meshmaps Vulkan: Bent Normals are evaluated alone"},
        {"bent without directions", [](auto& in, auto&) { in.bent_dirs.clear(); }, true,
         "meshmaps Vulkan: invalid Bent Normals samples or distances"},
        {"bent distance inf", [](auto& in, auto&) { in.bent_max = std::numeric_limits<float>::infinity(); }, true,
         "meshmaps Vulkan: invalid Bent Normals samples or distances"},
        // The longer noise table serves compact mesh curvature and is accepted beside bent normals.
        {"bent with compact noise", [](auto& in, auto&) { in.noise.resize(kCompactNoise); }, true, "ok"},
        {"compact mesh curvature", [](auto& in, auto&) { in.compact = true; in.noise.resize(kCompactNoise); }, false,
         "ok"},
        {"compact mesh curvature, short noise", [](auto& in, auto&) { in.compact = true; }, false,
         "meshmaps Vulkan: noise must contain 256 x 256 x 3 floats (x 5 for compact mesh Curvature)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Inputs and options are built anew for each row, so no change leaks into the next. The
        // options start at their defaults, which the "valid" rows show to be acceptable.
        MeshMapsSecondaryInputs in = row.bent ? bent_inputs() : main_inputs();
        MeshMapsGpuOptions o;
        row.change(in, o);
        EXPECT_EQ(check_message(in, o), row.expected);
    }
}

// The two switches parse differently. The group size must match an allowed text exactly, so "064"
// and " 64" are refused, while the ring count takes a leading space and plus sign, so " +3" gives
// 3. Both read unset and empty as 0 and refuse trailing characters.
TEST(MeshMapsGpuEnvironment, GroupAndRingSwitches) {
    using meshmaps_job::env_int;
    using meshmaps_job::gpu_group_env;
    test::ScopedEnv env;
    struct GroupRow {
        const char* text;
        // 1 is free to mark an error because accepted texts give 0, 32, 64 or 128.
        uint32_t value;  // 1: the error
    };
    // Naming the type on the first element lets the compiler deduce the list's type; the bare
    // braces after it could not supply one.
    for (const GroupRow& row : {GroupRow{nullptr, 0}, {"", 0}, {"32", 32}, {"64", 64}, {"128", 128}, {"96", 1},
                                {"064", 1}, {" 64", 1}, {"64 ", 1}}) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        env.set("KR_MESHMAPS_GPU_GROUP", row.text);
        if (row.value == 1) {
            try {
                gpu_group_env();
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "KR_MESHMAPS_GPU_GROUP must be 32, 64 or 128");
            }
        } else {
            EXPECT_EQ(gpu_group_env(), row.value);
        }
    }
    struct IntRow {
        const char* text;
        int32_t value;  // -1: the error
    };
    // Zero is accepted apart from the range 2 to 3, so "1" is refused although it lies between
    // accepted values. The last text overflows even a 64-bit integer and must give the same error,
    // not a wrapped or clamped number.
    for (const IntRow& row : {IntRow{nullptr, 0}, {"", 0}, {"0", 0}, {"2", 2}, {"3", 3}, {" +3", 3}, {"1", -1},
                              {"4", -1}, {"-2", -1}, {"2x", -1}, {"3 ", -1}, {"99999999999999999999", -1}}) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        env.set("KR_MESHMAPS_GPU_RING", row.text);
        if (row.value < 0) {
            try {
                // The bounds are inclusive and reappear in the error text together with the
                // variable's name.
                env_int("KR_MESHMAPS_GPU_RING", 2, 3);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "KR_MESHMAPS_GPU_RING must be 0 or 2 to 3");
            }
        } else {
            EXPECT_EQ(env_int("KR_MESHMAPS_GPU_RING", 2, 3), row.value);
        }
    }
}

// Checks how the job's options combine environment, request, caller's hooks and built-in defaults.
// The environment stays set throughout, while request and hooks are changed step by step.
TEST(MeshMapsGpuEnvironment, OptionsOfTheJob) {
    test::ScopedEnv env;
    env.set("KR_MESHMAPS_GPU_GROUP", "128");
    env.set("KR_MESHMAPS_GPU_RING", "3");
    env.set("KR_MESHMAPS_GPU_RING_BATCHES", "64");
    MemoryBudget budget = MemoryBudget::create(0, 2);
    std::vector<MemoryNotice> notices;
    // Installed before the options are built, so the out-of-memory callback made from this budget
    // has somewhere to report.
    budget.hook = [&](const MemoryNotice& n) { notices.push_back(n); };
    meshmaps_job::Request request;
    meshmaps_job::Hooks hooks;
    // Request and hooks are still untouched here, so the batch time of 50 ms and the minimum of
    // 65536 jobs are the fallback values.
    MeshMapsGpuOptions o = meshmaps_job::gpu_evaluator_options(request, hooks, budget);
    EXPECT_EQ(o.batch_target_ms, 50.0);
    EXPECT_EQ(o.batch_pause_ms, 0.0);
    EXPECT_EQ(o.workgroup_size, 128u);
    EXPECT_EQ(o.ring_slots, 3);
    EXPECT_EQ(o.ring_batches, 64);
    EXPECT_EQ(o.min_batch_jobs, 65536u);
    ASSERT_TRUE(o.on_out_of_memory);
    // Called by hand to imitate a batch halved after running out of memory, so no GPU is needed.
    // Both sizes must arrive unchanged in the budget's notice.
    o.on_out_of_memory(262144, 131072);
    // Fatal on a mismatch, because reading notices[0] from an empty vector would be undefined.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].stage, "meshmaps");
    EXPECT_EQ(notices[0].reason, "gpu_oom_shrink");
    EXPECT_EQ(notices[0].from, 262144u);
    EXPECT_EQ(notices[0].to, 131072u);
    // The request's batch time wins over the caller's default; the strict policies never shrink.
    request.gpu_batch_ms = 5;
    hooks.default_batch_ms = 20;
    // Policy 1 must override this: the minimum becomes 0 despite the 1000 given here, and no
    // callback is installed.
    hooks.default_batch_jobs = 1000;
    request.gpu_failure_policy = 1;
    o = meshmaps_job::gpu_evaluator_options(request, hooks, budget);
    EXPECT_EQ(o.batch_target_ms, 5.0);
    EXPECT_EQ(o.min_batch_jobs, 0u);
    EXPECT_FALSE(o.on_out_of_memory);
    request.gpu_failure_policy = 0;
    // Back under policy 0 the caller's 1000 applies, in place of the 65536 used when the hooks
    // gave no value.
    EXPECT_EQ(meshmaps_job::gpu_evaluator_options(request, hooks, budget).min_batch_jobs, 1000u);
}

}  // namespace
}  // namespace kr
