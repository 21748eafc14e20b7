// The mesh maps' kernels compiled before a bake (compile_mesh_maps_kernels) on lavapipe, whose
// memory is the host's: each is asked before it is made with what compiling it takes and what
// it and those after it keep, largest first, as mesh_maps_kernel_bytes weighs them for the
// job's admission; a refusal or the job's cancel flag stops the step, keeping what was compiled;
// a kernel compiled is neither counted nor asked again; the evaluators then make none and ask
// nothing, and a kernel not compiled beforehand is asked of their compile check before anything
// runs on the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/error.h"
#include "gpu_evaluator_fixture.h"
#include "meshmaps/gpu/mesh_maps_kernels.h"

namespace kr {
namespace {

using test::GpuBake;

struct Asked {
    uint64_t compile = 0;
    uint64_t kept = 0;
};

TEST(MeshMapsKernels, CompiledLargestFirstEachAskedBeforeItIsMade) {
    Mesh plane;
    test::add_horizontal(plane, 0, 5, true);
    const GpuBake b(std::move(plane));
    ASSERT_TRUE(b.ready());
    if (!b.context->host_memory) GTEST_SKIP() << "the device's memory is its own";
    MeshMapsGpuPlan plan;
    plan.calls = {MeshMapsCallKind{}, MeshMapsCallKind{true, false, false, false, false}};  // AO, bent normals
    const MeshMapsKernelBytes before = mesh_maps_kernel_bytes(*b.context, b.scene.get(), plan, {});
    ASSERT_GT(before.compile, 0u);

    std::vector<Asked> asked;
    MeshMapsGpuTimes times;
    // A cancelled job compiles nothing more.
    const std::atomic<bool> cancelled{true};
    MeshMapsGpuOptions cancelling;
    cancelling.cancel = &cancelled;
    EXPECT_THROW(compile_mesh_maps_kernels(*b.context, *b.scene, plan, cancelling, {}, times), Cancelled);
    EXPECT_EQ(times.pipeline_builds, 0u);
    const auto refuse_second = [&](uint64_t compile, uint64_t kept) {
        asked.push_back({compile, kept});
        if (asked.size() == 2) throw OutOfMemory(0, "test: no room", compile, 0);
    };
    EXPECT_THROW(compile_mesh_maps_kernels(*b.context, *b.scene, plan, {}, refuse_second, times), OutOfMemory);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(times.pipeline_builds, 1u);
    EXPECT_GE(asked[0].compile, asked[1].compile);
    // The admission weighs the step as it asks: its most at once, and what all of it keeps.
    EXPECT_EQ(asked[0].kept, before.kept);
    EXPECT_EQ(before.compile, std::max(asked[0].compile, asked[0].kept - asked[1].kept + asked[1].compile));
    // What was compiled is kept, neither counted nor asked again.
    const MeshMapsKernelBytes left = mesh_maps_kernel_bytes(*b.context, b.scene.get(), plan, {});
    EXPECT_EQ(left.compile, asked[1].compile);
    EXPECT_EQ(left.kept, asked[1].kept);
    asked.clear();
    compile_mesh_maps_kernels(*b.context, *b.scene, plan, {}, [&](uint64_t c, uint64_t k) { asked.push_back({c, k}); },
                              times);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].compile, left.compile);
    EXPECT_EQ(times.pipeline_builds, 2u);
    EXPECT_EQ(mesh_maps_kernel_bytes(*b.context, b.scene.get(), plan, {}).compile, 0u);

    // The bake's calls find their kernels made.
    const test::Maps maps = test::all_maps(4);
    MeshMapsSecondaryInputs ao = test::main_inputs(b, maps);
    ao.thickness = ao.curvature = false;
    const MeshMapsSecondaryInputs bent = test::bent_inputs(b, maps);
    const std::vector<MeshMapsJob> jobs = test::centroid_jobs(b.mesh, 2);
    MeshMapsGpuOptions asking;
    asking.compile_check = [](uint64_t) { ADD_FAILURE() << "a kernel was made in the bake"; };
    MeshMapsGpuTimes calls;
    trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, ao, asking, &calls);
    EXPECT_EQ(calls.pipeline_builds, 0u);
    trace_mesh_maps_vulkan(*b.context, *b.scene, jobs, bent, asking, &calls);
    EXPECT_EQ(calls.pipeline_builds, 0u);

    // On a scene of its own nothing is made yet: the call's kernel is asked for first.
    const std::unique_ptr<VulkanScene> other = VulkanScene::build(*b.context, b.mesh, {}, false);
    uint64_t compile = 0;
    asking.compile_check = [&](uint64_t bytes) {
        compile = bytes;
        throw OutOfMemory(1, "test: no room to compile", bytes, 0);
    };
    EXPECT_THROW(trace_mesh_maps_vulkan(*b.context, *other, jobs, ao, asking, &calls), OutOfMemory);
    EXPECT_GT(compile, 0u);
    EXPECT_EQ(calls.pipeline_builds, 0u);
    EXPECT_EQ(calls.batches, 0u);
}

}  // namespace
}  // namespace kr
