/*
 * Checks normal map baking in bands of rows against the tile path, and how bands shrink, lose
 * their overlap, fail and stop. The first test calls plan_bands alone; the others run bake_normal,
 * where the tracer passed in picks the path: EmbreeTracer takes the tiles, BatchTracer the bands.
 * Effects are read from the result's band fields, the tracer's call count and the notices left in
 * a MemoryBudget. Failures come from BatchTracer's fail hook or from a region callback that
 * throws. The settings hold plain pointers to the budget and the cancel flag, so those objects
 * must outlive each bake that uses them.
 */
#include "bake/banded_bake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "bake/cpu_bake.h"
#include "bake/embree_tracer.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "normal_bake_fixture.h"

namespace kr {
namespace {

using test::BatchTracer;
using test::BumpyScene;
using test::expect_same_bake;

// A budget of `limit` bytes in a process that uses nothing, so its room is exactly the limit.
MemoryBudget fixed_budget(uint64_t limit) {
    MemoryBudget b;
    b.limit_bytes = limit;
    // A constant zero keeps the planned sizes independent of what the test process really has
    // allocated.
    b.current_private_bytes = [] { return uint64_t(0); };
    return b;
}

// Base for each full bake here, with the thread count fixed at 4 whatever the machine. Callers set
// band_samples themselves, since the band height they expect depends on it.
NormalBakeSettings bumpy_settings(int32_t width, int32_t height, int32_t aa) {
    NormalBakeSettings s = test::bake_settings(width, height, aa);
    s.relative_scale = 1;
    s.front = s.rear = 0.04f;
    s.threads = 4;
    return s;
}

TEST(BandedBake, BandSizeFromSamplesWidthAndBudget) {
    struct Case {
        const char* name;
        int32_t width, height, aa;
        // Wanted samples per band. A row costs width * aa * aa of them, so at 4096 wide and aa 4 a
        // row takes 65536 and 1048576 samples make 16 rows.
        uint64_t band_samples;
        // 1 asks for overlapped bands, which need two copies of the band's buffers; 0 asks for one
        // copy.
        uint8_t policy;
        uint64_t budget_limit;  // 0: no budget
        int32_t rows;
        bool pipelined;
        uint64_t notice_to;  // 0: no notice
    };
    // Heights of 64 rows or more round down to a multiple of 64, smaller ones stay as they are,
    // and the result is held between one row and the map's height. In the 63-row case the 15 spare
    // samples don't fill another row of 16, so they are dropped.
    const Case cases[] = {
        {"4096 wide, aa 1", 4096, 4096, 1, 1048576, 1, 0, 256, true, 0},
        {"4096 wide, aa 4", 4096, 4096, 4, 1048576, 1, 0, 16, true, 0},
        {"exactly 64 rows", 16, 100, 1, 64 * 16, 1, 0, 64, true, 0},
        {"100 rows round down to 64", 16, 1000, 1, 100 * 16, 1, 0, 64, true, 0},
        {"200 rows round down to 192", 16, 1000, 1, 200 * 16, 1, 0, 192, true, 0},
        {"63 rows stay", 16, 1000, 1, 63 * 16 + 15, 1, 0, 63, true, 0},
        {"no more than the map", 16, 10, 1, 1048576, 1, 0, 10, true, 0},
        {"at least one row", 4096, 100, 1, 1, 1, 0, 1, true, 0},
        {"no overlap asked", 16, 100, 1, 64 * 16, 0, 0, 64, false, 0},
        {"room for two bands", 16, 100, 1, 1024, 1, 1000000, 64, true, 0},
        // Two copies of 1024 samples need 221184 bytes, one 110592; half the room counts.
        {"room for one band only", 16, 100, 1, 1024, 1, 300000, 64, false, 1024},
        {"room for a quarter band", 16, 100, 1, 1024, 1, 100000, 16, false, 256},
        {"one copy asked, cut", 16, 100, 1, 1024, 0, 100000, 16, false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormalBakeSettings s = test::bake_settings(c.width, c.height, c.aa);
        s.band_samples = c.band_samples;
        s.budget_policy = c.policy;
        MemoryBudget budget = fixed_budget(c.budget_limit);
        // Without a limit the planner gets no budget at all, and the local one just stays empty
        // for the notice check below.
        const BandPlan plan = plan_bands(s, c.budget_limit ? &budget : nullptr);
        EXPECT_EQ(plan.rows, c.rows);
        EXPECT_EQ(plan.pipelined, c.pipelined);
        const std::vector<MemoryNotice> notices = budget.notices();
        if (c.notice_to == 0) {
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].stage, "normal");
            EXPECT_EQ(notices[0].reason, "budget");
            // Both ends are in samples, not rows. They are equal when only the overlap was given
            // up: with a limit of 300000, half is 150000, which holds one copy of 110592 bytes but
            // not two, so the notice goes from 1024 to 1024.
            EXPECT_EQ(notices[0].from, c.band_samples);
            EXPECT_EQ(notices[0].to, c.notice_to);
        }
    }
}

TEST(BandedBake, GivesTheTilePathsMapsAndCounters) {
    const BumpyScene scene;
    const EmbreeTracer cpu(scene.high, {}, EmbreeOptions{});
    struct Case {
        const char* name;
        int32_t aa;
        uint32_t tangent_space, normal_format;
        // May exceed the map: 1000 rows are cut to the 45 there are, giving a single band.
        uint64_t band_rows;  // band_samples in rows of the map
        uint8_t policy;
        bool pipelined;
    };
    const Case cases[] = {
        {"overlapped bands of 7 rows", 1, 0, 0, 7, 1, true},
        {"sequential bands of 7 rows", 1, 0, 0, 7, 0, false},
        {"one band", 1, 0, 0, 1000, 1, true},
        {"aa 2, per-vertex, directx", 2, 1, 1, 5, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormalBakeSettings s = bumpy_settings(70, 45, c.aa);
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        // Converts rows to samples with the same cost per row as the planner: 5 rows at aa 2 are 5
        // * 70 * 4 = 1400.
        s.band_samples = c.band_rows * 70 * uint64_t(c.aa * c.aa);
        s.budget_policy = c.policy;
        const NormalBakeResult tiles = bake_normal(scene.low, scene.high, cpu, {}, s, {});
        const BatchTracer batch(scene.high);
        const NormalBakeResult bands = bake_normal(scene.low, scene.high, batch, {}, s, {});
        expect_same_bake(tiles, bands);
        // Two empty maps would also match, so make sure the rays really hit something.
        EXPECT_GT(tiles.hits, 1000u);
        const int32_t rows = std::min<int32_t>(int32_t(c.band_rows), 45);
        EXPECT_EQ(bands.band_rows, uint32_t(rows));
        EXPECT_EQ(bands.bands_pipelined, c.pipelined ? 1 : 0);
        EXPECT_EQ(bands.band_retries, 0u);
        // One trace call per band, the last one possibly short: 45 rows in bands of 7 take 7
        // calls, the seventh with 3 rows.
        EXPECT_EQ(batch.calls(), (45 + rows - 1) / rows);
        // Holds for overlapped bands too: a trace overlaps the resolving of another band, never a
        // second trace.
        EXPECT_EQ(batch.max_running(), 1);
    }
}

TEST(BandedBake, RegionsAreReportedPerBandOnTheCallingThread) {
    const BumpyScene scene;
    const BatchTracer batch(scene.high);
    NormalBakeSettings s = bumpy_settings(80, 100, 1);
    s.band_samples = 64 * 80;
    std::vector<BakeRegion> regions;
    bool other_thread = false;
    const std::thread::id caller = std::this_thread::get_id();
    bake_normal(scene.low, scene.high, batch, {}, s, [&](const BakeRegion& g, const NormalBakeResult&) {
        // The list is filled without a lock, which relies on the callback running on the calling
        // thread, the very thing checked here.
        regions.push_back(g);
        if (std::this_thread::get_id() != caller) other_thread = true;
    });
    EXPECT_FALSE(other_thread);
    ASSERT_EQ(regions.size(), 4u);
    // Each band is reported in pieces up to 64 wide, left to right, before the next band. The 80 x
    // 100 map leaves a 16-wide column and a second band of 36 rows.
    const int32_t want[4][4] = {{0, 0, 64, 64}, {64, 0, 16, 64}, {0, 64, 64, 36}, {64, 64, 16, 36}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(regions[i].x, want[i][0]);
        EXPECT_EQ(regions[i].y, want[i][1]);
        EXPECT_EQ(regions[i].width, want[i][2]);
        EXPECT_EQ(regions[i].height, want[i][3]);
    }
}

TEST(BandedBake, RunningOutHalvesTheBandAndRedoesOnlyUnfinishedRows) {
    const BumpyScene scene;
    const EmbreeTracer cpu(scene.high, {}, EmbreeOptions{});
    NormalBakeSettings s = bumpy_settings(40, 64, 1);
    s.band_samples = 16 * 40;
    const NormalBakeResult tiles = bake_normal(scene.low, scene.high, cpu, {}, s, {});

    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* reason;
    };
    const Case cases[] = {
        {"GPU memory", [] { throw OutOfMemory(1, "device memory", 1, 0); }, "gpu_out_of_memory"},
        {"host memory", [] { throw OutOfMemory(0, "host memory", 1, 0); }, "bad_alloc"},
        {"allocation", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "no_thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchTracer batch(scene.high);
        // Calls count from 1, so the second band's trace fails while the first is being resolved.
        // Later calls succeed, which lets the retry finish.
        batch.fail = [&](int call) {
            if (call == 2) c.fail();
        };
        MemoryBudget budget;  // no limit: only collects the notices
        s.budget = &budget;
        const NormalBakeResult r = bake_normal(scene.low, scene.high, batch, {}, s, {});
        // The budget dies with this loop pass while the settings live on, so the pointer must not
        // stay behind.
        s.budget = nullptr;
        expect_same_bake(tiles, r);
        EXPECT_EQ(r.band_retries, 1u);
        EXPECT_EQ(r.band_rows, 8u);
        // The retry also gives up the overlap, so the result reports the state the bake ended in,
        // not the one it began with.
        EXPECT_EQ(r.bands_pipelined, 0);
        // The failed trace of rows 16-31 surfaces after rows 0-15 were resolved: two calls, then
        // rows 16-63 in bands of 8.
        EXPECT_EQ(batch.calls(), 2 + 6);
        const std::vector<MemoryNotice> notices = budget.notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].stage, "normal");
        EXPECT_EQ(notices[0].reason, c.reason);
        EXPECT_EQ(notices[0].from, 16u * 40);
        EXPECT_EQ(notices[0].to, 8u * 40);
    }
}

TEST(BandedBake, RegionCallbackRunningOutRedoesItsBandWithoutCountingItTwice) {
    const BumpyScene scene;
    const EmbreeTracer cpu(scene.high, {}, EmbreeOptions{});
    NormalBakeSettings s = bumpy_settings(40, 64, 1);
    s.band_samples = 16 * 40;
    const NormalBakeResult tiles = bake_normal(scene.low, scene.high, cpu, {}, s, {});
    const BatchTracer batch(scene.high);
    int calls = 0;
    const NormalBakeResult r = bake_normal(scene.low, scene.high, batch, {}, s,
                                           [&](const BakeRegion&, const NormalBakeResult&) {
                                               // Only the first report fails, after its band was
                                               // traced. That band counts as unfinished, so the
                                               // redo starts again at row 0.
                                               if (++calls == 1) throw std::bad_alloc();
                                           });
    expect_same_bake(tiles, r);
    EXPECT_EQ(r.band_retries, 1u);
    EXPECT_EQ(calls, 1 + 8);  // the failed report, then rows 0-63 in bands of 8
}

TEST(BandedBake, FailuresThatCannotBeHalvedAwayReachTheCaller) {
    const BumpyScene scene;
    NormalBakeSettings s = bumpy_settings(40, 64, 1);

    {
        SCOPED_TRACE("out of memory down to one row without overlap");
        BatchTracer batch(scene.high);
        // Fails on every call, so each halving runs out again until one row is left.
        batch.fail = [](int) { throw OutOfMemory(1, "device memory", 1, 0); };
        MemoryBudget budget;
        s.budget = &budget;
        s.band_samples = 16 * 40;
        EXPECT_THROW(bake_normal(scene.low, scene.high, batch, {}, s, {}), OutOfMemory);
        s.budget = nullptr;
        const std::vector<MemoryNotice> notices = budget.notices();
        ASSERT_EQ(notices.size(), 4u);  // 16 -> 8 -> 4 -> 2 -> 1 rows, then no way out
        // Notices count samples, and one row of this map is 40.
        EXPECT_EQ(notices.back().to, 40u);
    }
    {
        SCOPED_TRACE("thread failure without overlap");
        BatchTracer batch(scene.high);
        batch.fail = [](int) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
        // With no overlap to give up, a failure to start a thread is passed on at once, without a
        // retry. The band size is still the 16 rows set in the block above.
        s.budget_policy = 0;
        EXPECT_THROW(bake_normal(scene.low, scene.high, batch, {}, s, {}), std::system_error);
        EXPECT_EQ(batch.calls(), 1);
        s.budget_policy = 1;
    }
    {
        SCOPED_TRACE("any other failure of an overlapped trace");
        BatchTracer batch(scene.high);
        batch.fail = [](int call) {
            // Not a shortage of memory or threads, so there is no retry; the error must cross from
            // the overlapped trace to the caller with its type and message intact.
            if (call == 2) throw Error("device said no");
        };
        try {
            bake_normal(scene.low, scene.high, batch, {}, s, {});
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "device said no");
        }
    }
}

TEST(BandedBake, BudgetForOneBandDropsTheOverlapButNotTheMaps) {
    const BumpyScene scene;
    NormalBakeSettings s = bumpy_settings(40, 64, 1);
    s.band_samples = 16 * 40;
    const BatchTracer free_tracer(scene.high);
    const NormalBakeResult free_run = bake_normal(scene.low, scene.high, free_tracer, {}, s, {});
    // Shows that the settings overlap by default, so the loss of it below is due to the budget.
    EXPECT_EQ(free_run.bands_pipelined, 1);

    // One band of 640 samples needs 69120 bytes: room for it, not for two, in half of 200000.
    MemoryBudget budget = fixed_budget(200000);
    s.budget = &budget;
    const BatchTracer tight_tracer(scene.high);
    const NormalBakeResult tight = bake_normal(scene.low, scene.high, tight_tracer, {}, s, {});
    expect_same_bake(free_run, tight);
    EXPECT_EQ(tight.bands_pipelined, 0);
    // The height is kept, because giving up the second copy was enough to fit.
    EXPECT_EQ(tight.band_rows, 16u);
    const std::vector<MemoryNotice> notices = budget.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].reason, "budget");
}

TEST(BandedBake, CancelFlagStopsBeforeTheNextBand) {
    const BumpyScene scene;
    NormalBakeSettings s = bumpy_settings(40, 64, 1);
    s.band_samples = 16 * 40;
    // Set before the bake starts, so the first block must end without a single trace.
    std::atomic<bool> cancel{true};
    s.cancel = &cancel;
    {
        const BatchTracer batch(scene.high);
        EXPECT_THROW(bake_normal(scene.low, scene.high, batch, {}, s, {}), Cancelled);
        EXPECT_EQ(batch.calls(), 0);
    }
    {
        cancel = false;
        const BatchTracer batch(scene.high);
        int regions = 0;
        EXPECT_THROW(bake_normal(scene.low, scene.high, batch, {}, s,
                                 [&](const BakeRegion&, const NormalBakeResult&) {
                                     // At 40 wide and 16 rows a band is one region, so this count
                                     // equals the bands resolved.
                                     ++regions;
                                     cancel = true;
                                 }),
                     Cancelled);
        // The first band is resolved while the second traces; no third band starts.
        EXPECT_EQ(regions, 1);
        EXPECT_EQ(batch.calls(), 2);
    }
}

}  // namespace
}  // namespace kr
