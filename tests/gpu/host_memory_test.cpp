// Devices whose memory is the host's. The rule that tells them (a table of device kinds and
// memory heaps), then on lavapipe, a CPU device: the most the device held at once counts for
// the memory budget until the device goes, and the figures the memory checks are given for the
// GPU scene, the batched tracer, the resident set-up's stacked-triangle probe and the resident
// bake's tables and bands hold what those steps really allocate on the device, counted at every
// allocation and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bake/low_prep.h"
#include "bake/stacked_triangles.h"
#include "core/memory_budget.h"
#include "gpu/resident_bake.h"
#include "gpu/resident_fixture.h"
#include "gpu/ray_batch.h"
#include "gpu/resident_low.h"
#include "gpu/scene_primary_tracer.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "gpu/vulkan_tracer.h"
#include "pipeline/tracer_setup.h"

namespace {

using kr::vk::DeviceBytes;

constexpr uint64_t kMiB = uint64_t(1) << 20;

VkPhysicalDeviceMemoryProperties heaps(std::vector<VkMemoryHeapFlags> flags) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryHeapCount = static_cast<uint32_t>(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) {
        m.memoryHeaps[i].size = uint64_t(8) << 30;
        m.memoryHeaps[i].flags = flags[i];
    }
    return m;
}

TEST(HostMemoryRule, CpuDevicesIntegratedGpusAndDevicesWithoutAHostHeap) {
    constexpr VkMemoryHeapFlags kLocal = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    struct Case {
        const char* name;
        VkPhysicalDeviceType type;
        std::vector<VkMemoryHeapFlags> heaps;
        bool host;
    };
    const Case cases[] = {
        {"CPU device, one device-local heap (lavapipe)", VK_PHYSICAL_DEVICE_TYPE_CPU, {kLocal}, true},
        {"CPU device listing a host heap", VK_PHYSICAL_DEVICE_TYPE_CPU, {0, kLocal}, true},
        {"integrated GPU, one heap", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, {kLocal}, true},
        {"integrated GPU, carve-out and system heaps", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, {kLocal, 0}, true},
        {"discrete GPU, video memory and a host heap", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {kLocal, 0}, false},
        {"discrete GPU, host heap first", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {0, kLocal, kLocal}, false},
        {"discrete GPU listing only device-local heaps", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {kLocal, kLocal}, true},
        {"virtual GPU beside a host heap", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, {kLocal, 0}, false},
        {"virtual GPU with one device-local heap", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, {kLocal}, true},
        {"other device beside a host heap", VK_PHYSICAL_DEVICE_TYPE_OTHER, {0, kLocal}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPhysicalDeviceProperties p{};
        p.deviceType = c.type;
        EXPECT_EQ(kr::vk::memory_is_host(p, heaps(c.heaps)), c.host);
    }
}

// The figures a memory check is given against what the count saw: never below, and not so far
// above that a run that fits would be refused (the building figure also holds the host copy of
// the largest upload, which no device allocation shows).
void expect_bounds(const DeviceBytes& figured, uint64_t peak, uint64_t kept) {
    const uint64_t most = std::max(figured.building, figured.kept);
    EXPECT_GE(most, peak);
    EXPECT_GE(figured.kept, kept);
    EXPECT_LE(most, peak + peak / 2 + kMiB);
    EXPECT_LE(figured.kept, kept + kept / 8 + kMiB);
}

// lavapipe maps its memory from shared-memory files, which the process's private bytes leave
// out, and keeps what is freed for its later allocations until its device goes: the budget
// counts the most the device held at once, for as long as the context lives.
TEST(HostMemoryDevice, WhatTheDeviceHeldAtMostCountsForTheBudgetUntilItGoes) {
    const uint64_t noted = kr::host_device_bytes();
    {
        const auto context = kr::test::vulkan_context();
        if (!context) return;
        ASSERT_TRUE(context->host_memory) << "lavapipe is a CPU device";
        const kr::MemoryBudget budget = kr::MemoryBudget::create(64 * 1024, 1);
        const uint64_t room = budget.room_bytes();
        const auto buffer = [&](uint64_t mib) {
            return context->create_buffer(mib * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                          kr::vk::MemoryKind::device_local);
        };
        struct Step {
            const char* name;
            uint64_t first_mib, second_mib;  // two buffers alive at once, 0: none
            uint64_t noted_mib;              // what the device is counted for afterwards
        };
        const Step steps[] = {
            {"one buffer", 128, 0, 128},
            {"freed, then as large again", 128, 0, 128},
            {"two smaller ones", 64, 48, 128},
            {"two beyond the most so far", 128, 64, 192},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            {
                const kr::vk::Buffer first = buffer(step.first_mib);
                const kr::vk::Buffer second = step.second_mib ? buffer(step.second_mib) : kr::vk::Buffer{};
            }
            EXPECT_EQ(kr::host_device_bytes() - noted, step.noted_mib * kMiB);
            EXPECT_EQ(context->live_bytes(), 0u);
        }
        EXPECT_LE(budget.room_bytes(), room - 176 * kMiB);
    }
    EXPECT_EQ(kr::host_device_bytes(), noted);
}

// A driver may give a buffer a larger block than its size asks (an alignment, a page): the
// block is what the process holds, and what is counted, while it lives.
TEST(HostMemoryDevice, TheBlockTheDriverAllocatesIsCountedNotTheSizeAsked) {
    const auto context = kr::test::vulkan_context();
    if (!context) return;
    static PFN_vkGetBufferMemoryRequirements driver = nullptr;
    driver = context->fns.vkGetBufferMemoryRequirements.get();
    // lavapipe asks for the size itself; this one rounds every block up to 4 KiB pages.
    context->fns.vkGetBufferMemoryRequirements = [](VkDevice device, VkBuffer buffer, VkMemoryRequirements* req) {
        driver(device, buffer, req);
        req->size = (req->size + 4095) / 4096 * 4096;
    };
    struct Case {
        uint64_t asked;
        uint64_t block;  // the size rounded up to whole 4,096-byte pages; a buffer is at least 16 bytes
    };
    const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {1000000, 1003520}};
    const uint64_t noted = kr::host_device_bytes();
    {
        std::vector<kr::vk::Buffer> buffers;
        uint64_t blocks = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.asked);
            buffers.push_back(
                context->create_buffer(c.asked, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kr::vk::MemoryKind::device_local));
            blocks += c.block;
            EXPECT_EQ(buffers.back().allocated, c.block);
            EXPECT_EQ(context->live_bytes(), blocks);
        }
        EXPECT_EQ(kr::host_device_bytes() - noted, blocks);
        // A buffer moved keeps its block's count with it, and is released once.
        kr::vk::Buffer moved = std::move(buffers.back());
        buffers.pop_back();
        EXPECT_EQ(context->live_bytes(), blocks);
        moved.reset();
        EXPECT_EQ(context->live_bytes(), blocks - cases[3].block);
    }
    EXPECT_EQ(context->live_bytes(), 0u);
    context->fns.vkGetBufferMemoryRequirements = driver;
}

TEST(HostMemoryDevice, TheSceneAndTheBatchedTracerTakeWhatTheirFiguresSay) {
    const kr::Mesh& high = kr::test::Spheres::get().high;
    std::vector<int32_t> groups(high.triangles.size());
    for (size_t t = 0; t < groups.size(); ++t) groups[t] = static_cast<int32_t>(t % 3);
    for (const bool low_memory : {false, true}) {
        for (const bool with_groups : {false, true}) {
            SCOPED_TRACE(std::string(low_memory ? "low memory" : "default") + (with_groups ? ", name groups" : ""));
            const auto context = kr::test::vulkan_context(kr::resident_context_options());
            if (!context) return;
            const DeviceBytes figured = kr::VulkanScene::device_bytes(*context, high, with_groups, low_memory);
            kr::test::AllocationCount count(*context);
            const auto scene = kr::VulkanScene::build(*context, high, with_groups ? groups : std::vector<int32_t>{},
                                                      low_memory);
            expect_bounds(figured, count.peak_bytes, count.live_bytes);
        }
    }
    auto context = kr::test::vulkan_context(kr::vulkan_tracer_context_options());
    if (!context) return;
    const DeviceBytes figured = kr::vulkan_tracer_device_bytes(*context, high, true);
    // The tracer takes the context the count hooks: it is declared first, so the count ends
    // (and gives the context its entry points back) while the context still lives.
    std::unique_ptr<kr::Tracer> tracer;
    kr::test::AllocationCount count(*context);
    tracer = kr::make_vulkan_tracer_on(std::move(context), high, groups);
    // The query and hit buffers are made for the first batch (of misses here), at their smallest.
    const std::vector<kr::RayQuery> queries(kr::vk::kMinBatchRecords);
    std::vector<kr::RayHit> hits(queries.size());
    tracer->trace_batch(queries.data(), hits.data(), queries.size(), 2);
    expect_bounds(figured, count.peak_bytes, count.live_bytes);
}

// The resident set-up asks once, before it builds its scene, for the scene. The stacked-triangle
// probe that traces on it asks, once the low mesh is prepared, for the query and hit buffers of
// the rays it traces, seven a stacked triangle, beyond what the driver kept of the scene's
// building, and its compute pipeline: a few stacked triangles take the smallest batch inside
// what was kept, more take more of the host, and past a dispatch's largest chunk no more. What
// the host gives the device is what the device held at most, as the budget counts it.
TEST(HostMemoryDevice, TheResidentSetUpAndItsStackedProbeAskForWhatTheyAllocate) {
    const kr::Mesh& high = kr::test::Spheres::get().high;
    std::shared_ptr<kr::vk::Context> context = kr::test::vulkan_context(kr::resident_context_options());
    if (!context) return;
    kr::pipeline::Options options;
    options.settings.width = options.settings.height = 256;
    options.settings.threads = 2;
    options.backend = "gpu";
    options.gpu_pipeline = "resident";
    std::vector<kr::pipeline::TracerNeed> asked;
    std::unique_ptr<kr::pipeline::TracerSetup> setup;
    {
        kr::test::AllocationCount count(*context);
        setup = kr::pipeline::make_tracer(high, {}, options, &context,
                                          [&](const kr::pipeline::TracerNeed& need) { asked.push_back(need); });
        ASSERT_TRUE(setup->resident) << setup->gpu_pipeline_fallback;
        ASSERT_EQ(asked.size(), 1u);
        expect_bounds({asked[0].building, 0}, count.peak_bytes, 0);
    }
    struct Case {
        uint64_t stacked;
        bool beyond_kept;  // its buffers pass what the driver kept
    };
    const Case cases[] = {{10, false}, {40'000, true}, {kr::vk::kMaxDispatchRays / 7 + 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stacked) + " stacked triangles");
        kr::vk::Context& device = *setup->context;
        const uint64_t rays = kr::stacked_probe_rays(c.stacked);
        const kr::pipeline::TracerNeed need = kr::pipeline::resident_probe_host_need(device, rays);
        const uint64_t pipeline = kr::trace_compile_host_bytes(device);
        const uint64_t most_before = device.peak_bytes();
        {
            const std::unique_ptr<kr::Tracer> probe = kr::make_scene_primary_tracer(device, *setup->scene);
            const std::vector<kr::RayQuery> queries(rays);
            std::vector<kr::RayHit> hits(queries.size());
            probe->trace_batch(queries.data(), hits.data(), queries.size(), 2);
        }
        const uint64_t grown = device.peak_bytes() - most_before;
        EXPECT_EQ(grown > 0, c.beyond_kept);
        EXPECT_GE(need.building, grown + pipeline);
        EXPECT_LE(need.building, grown + grown / 2 + kMiB + pipeline);
        EXPECT_EQ(need.tracing, need.building) << "the driver keeps the buffers and the heap the compiler's memory";
    }
}

// The resident bake's admission, with its own tables and with tables made before it, holds what
// the host gives the device for the bake (tables and bands beyond what the driver kept) and the
// compute pipeline the driver compiles in it, the larger the more exact the module.
TEST(HostMemoryDevice, TheResidentBakeTakesItsTablesAndBandsBesideTheScene) {
    const kr::test::Spheres& spheres = kr::test::Spheres::get();
    kr::test::ResidentGpu gpu(spheres.high);
    if (!gpu) return;
    for (const int32_t side : {256, 1024}) {
        SCOPED_TRACE(side);
        kr::pipeline::Options options;
        kr::NormalBakeSettings& settings = options.settings;
        settings.width = settings.height = side;
        settings.threads = 2;
        const kr::LowPrep prep(spheres.low, {}, settings);
        const DeviceBytes low = kr::resident_low_device_bytes(prep);
        const uint64_t bands = kr::resident_band_bytes(*gpu.context, side, side, 0);
        for (const bool tables_given : {false, true}) {
            SCOPED_TRACE(tables_given ? "tables given" : "its own tables");
            const std::unique_ptr<kr::ResidentLow> tables =
                tables_given ? kr::ResidentLow::upload(*gpu.context, prep, settings) : nullptr;
            const kr::pipeline::TracerNeed need =
                kr::pipeline::resident_low_host_need(*gpu.context, prep, options, tables_given);
            const uint64_t pipeline =
                kr::resident_bake_compile_host_bytes(*gpu.context, kr::pipeline::resident_precision(options));
            const uint64_t most_before = gpu.context->peak_bytes();
            kr::test::AllocationCount count(*gpu.context);
            kr::VulkanBakeOptions bake_options;
            bake_options.resident = tables.get();
            bake_options.precision = kr::pipeline::resident_precision(options);
            gpu.bake(prep, spheres.high, settings, bake_options);
            EXPECT_EQ(count.live_bytes, 0u) << "all of it freed by the bake's end";
            if (!tables_given) {
                EXPECT_GE(low.building + bands, count.peak_bytes);
                EXPECT_LE(low.building + bands, count.peak_bytes + count.peak_bytes / 2 + kMiB);
                EXPECT_LE(low.kept + bands, count.peak_bytes);
            }
            const uint64_t grown = gpu.context->peak_bytes() - most_before;
            EXPECT_GE(need.tracing, grown + pipeline);
        }
    }
}

}  // namespace
