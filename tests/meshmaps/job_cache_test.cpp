// The mesh-maps job cache on lavapipe: background context creation and its kinds, the scene
// dropped with a replaced context, the release order, the seconds figure and the cancel-flag
// guard; and the name-group fingerprint.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "analytic_scenes.h"
#include "core/error.h"
#include "meshmaps/job/job_cache.h"
#include "meshmaps/job/job_steps.h"

namespace kr::meshmaps_job {
namespace {

Mesh floor_mesh() {
    Mesh m;
    test::add_horizontal(m, 0.0f, 1.0f, true);
    return m;
}

TEST(JobCache, EmptyCacheClearsHarmlessly) {
    Cache cache;
    EXPECT_FALSE(cache.holds_resources());
    cache.clear();
    cache.release_gpu();
    EXPECT_FALSE(cache.holds_resources());
    release_gpu_state(cache.state());
    EXPECT_FALSE(cache.holds_resources());
}

TEST(JobCache, CpuPartCountsAndSurvivesReleaseGpu) {
    Cache cache;
    cache.state().id_attributes = std::make_shared<ObjAttributes>();
    cache.state().id_attributes_key = "k";
    EXPECT_TRUE(cache.holds_resources());
    cache.release_gpu();
    EXPECT_TRUE(cache.holds_resources());
    cache.clear();
    EXPECT_FALSE(cache.holds_resources());
    EXPECT_TRUE(cache.state().id_attributes_key.empty());
}

TEST(JobCache, BackgroundContextIsTakenOnceWithItsSeconds) {
    Cache cache;
    CacheState& s = cache.state();
    cache.start_context(false);
    EXPECT_TRUE(s.pending.valid());
    EXPECT_TRUE(cache.holds_resources());
    // A second start of any kind while one is pending starts nothing.
    cache.start_context(true);
    EXPECT_EQ(s.pending_float64, 0);
    double seconds = 0;
    vk::Context& context = cache_context(s, false, seconds);
    EXPECT_FALSE(s.pending.valid());
    EXPECT_GT(seconds, 0.0);
    EXPECT_EQ(&context, s.context.get());
    EXPECT_EQ(s.context_float64, 0);
    // The same kind again: the cached context, and no creation seconds this time.
    EXPECT_EQ(&cache_context(s, false, seconds), &context);
    EXPECT_EQ(seconds, 0.0);
    cache.start_context(false);  // one of that kind is there
    EXPECT_FALSE(s.pending.valid());
}

TEST(JobCache, ContextOfTheOtherKindIsReplacedWithItsScene) {
    Cache cache;
    CacheState& s = cache.state();
    double seconds = 0;
    vk::Context& first = cache_context(s, true, seconds);
    if (!first.float64_enabled) GTEST_SKIP() << "the device has no 64-bit float shader arithmetic";
    const Mesh floor = floor_mesh();
    Request request;
    Hooks hooks;
    build_gpu_scene(s, true, request, hooks, 7, floor, false, seconds);
    ASSERT_TRUE(s.scene);
    EXPECT_EQ(s.scene_key, 7u);
    const uint64_t first_epoch = first.epoch;

    // A plain context asked while a float64 one is ready: a second creation starts, and taking
    // it swaps it in and drops the scene that was built on the old one.
    cache.start_context(false);
    ASSERT_TRUE(s.pending.valid());
    vk::Context& plain = cache_context(s, false, seconds);
    EXPECT_EQ(s.context_float64, 0);
    EXPECT_NE(plain.epoch, first_epoch);
    EXPECT_FALSE(s.scene);
    EXPECT_EQ(s.scene_key, 0u);

    // A background creation of the other kind is discarded: the float64 context is made now.
    cache.start_context(false);  // a plain one exists: nothing starts
    EXPECT_FALSE(s.pending.valid());
    s.pending_float64 = 0;
    s.pending = std::async(std::launch::async, [] { return vk::Context::create(job_context_options(false)); });
    vk::Context& again = cache_context(s, true, seconds);
    EXPECT_EQ(s.context_float64, 1);
    EXPECT_FALSE(s.pending.valid());
    EXPECT_TRUE(again.float64_enabled);
}

TEST(JobCache, SceneIsReusedByKeyAndALostContextIsReplaced) {
    Cache cache;
    CacheState& s = cache.state();
    const Mesh floor = floor_mesh();
    Request request;
    request.gpu_wait_limit_ms = 1234;
    Hooks hooks;
    const std::atomic<bool> flag{false};
    hooks.cancel = &flag;
    {
        const CancelFlagGuard guard(s);
        double seconds = 0;
        build_gpu_scene(s, false, request, hooks, 9, floor, true, seconds);
        ASSERT_TRUE(s.scene);
        EXPECT_EQ(s.context->wait_limit_ms.load(), 1234u);
        EXPECT_EQ(s.context->cancel_flag.load(), &flag);
        const VulkanScene* built = s.scene.get();
        double again = 0;
        build_gpu_scene(s, false, request, hooks, 9, floor, false, again);
        EXPECT_EQ(s.scene.get(), built);  // same key: kept, no scene seconds
        EXPECT_LT(again, seconds);
        build_gpu_scene(s, false, request, hooks, 0, floor, false, again);
        EXPECT_EQ(s.scene_key, 0u);  // key 0 never matches: rebuilt, and not reusable
        build_gpu_scene(s, false, request, hooks, 0, floor, false, again);
        EXPECT_EQ(s.scene_key, 0u);
    }
    // The job's end leaves no pointer to its flag in the cached context.
    EXPECT_EQ(s.context->cancel_flag.load(), nullptr);

    double seconds = 0;
    build_gpu_scene(s, false, request, hooks, 9, floor, false, seconds);
    const uint64_t epoch = s.context->epoch;
    s.context->mark_lost();
    build_gpu_scene(s, false, request, hooks, 9, floor, false, seconds);
    EXPECT_NE(s.context->epoch, epoch);
    EXPECT_EQ(s.context->lost.load(), 0);
    EXPECT_EQ(s.scene_key, 9u);
}

TEST(JobCache, ReleaseWaitsForAPendingCreation) {
    Cache cache;
    cache.start_context(false);
    cache.release_gpu();
    EXPECT_FALSE(cache.state().pending.valid());
    EXPECT_FALSE(cache.state().context);
    EXPECT_EQ(cache.state().context_seconds, 0.0);
    EXPECT_FALSE(cache.holds_resources());
    // A failed background creation is swallowed by the release.
    cache.state().pending = std::async(std::launch::async, []() -> std::unique_ptr<vk::Context> {
        throw Error("no device");
    });
    cache.release_gpu();
    EXPECT_FALSE(cache.state().pending.valid());
}

TEST(JobCache, FailedBackgroundCreationReachesTheJobOnce) {
    Cache cache;
    CacheState& s = cache.state();
    s.pending = std::async(std::launch::async, []() -> std::unique_ptr<vk::Context> { throw Error("no device"); });
    double seconds = 0;
    EXPECT_THROW(cache_context(s, false, seconds), Error);
    // The future is consumed: the next job creates a context afresh.
    EXPECT_FALSE(s.pending.valid());
    EXPECT_NO_THROW(cache_context(s, false, seconds));
    EXPECT_TRUE(s.context);
}

TEST(JobCache, GroupsHash) {
    // FNV-1a 64 over the bytes, lowest first, then XOR the count.
    const auto fnv = [](std::initializer_list<uint8_t> bytes, uint64_t count) {
        uint64_t h = 14695981039346656037ull;
        for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
        return h ^ count;
    };
    EXPECT_EQ(groups_hash({}), 14695981039346656037ull);
    EXPECT_EQ(groups_hash({0x01020304}), fnv({4, 3, 2, 1}, 1));
    EXPECT_EQ(groups_hash({-1, 0}), fnv({255, 255, 255, 255, 0, 0, 0, 0}, 2));
    EXPECT_NE(groups_hash({0, 1}), groups_hash({1, 0}));
}

}  // namespace
}  // namespace kr::meshmaps_job
