/*
 * Checks the memory accounting, size limits, name tables and progress hook that mesh loading
 * relies on. The allocator tests follow one pair of counters: a granted reservation raises `used`,
 * a refusal by the limit leaves it alone and records in `refused_peak` the total that would have
 * been reached, and that total later supplies the figure in the out-of-memory message. The mesh
 * count tests go through counting, estimating, checking against limits and reserving arrays.
 * Expected values are written as exact bytes and exact messages, so a change to an element size, a
 * header or a rounding rule shows up here.
 */
#include "mesh/loader_common.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace kr::loader {
namespace {

TEST(CountingAllocator, ZeroLimitNeverRefuses) {
    // A limit of 0 is turned into kNoLimit on construction. The two reservations of 2^62 add up to
    // 2^63, which still fits in 64 bits, so neither is refused for overflow.
    CountingAllocator a(0);
    EXPECT_EQ(a.limit_bytes, kNoLimit);
    EXPECT_TRUE(a.reserve(uint64_t{1} << 62));
    EXPECT_TRUE(a.reserve(uint64_t{1} << 62));
    EXPECT_EQ(a.refused_peak.load(), 0u);
}

TEST(CountingAllocator, ExactRoomIsGrantedOneByteMoreIsRefusedAndRecorded) {
    CountingAllocator a(1000);
    ASSERT_TRUE(a.reserve(400));
    EXPECT_TRUE(a.reserve(600));  // exactly the room left
    EXPECT_EQ(a.used.load(), 1000u);
    a.release(600);
    // 400 bytes are still held, so this asks for a total of 1001. The peak records that total, not
    // the 601 requested, and the refused bytes are not added to `used`.
    EXPECT_FALSE(a.reserve(601));
    EXPECT_EQ(a.refused_peak.load(), 1001u);
    EXPECT_EQ(a.used.load(), 400u);
    // A smaller refusal does not lower the peak; a request above the limit on its own saturates
    // nothing and is refused.
    EXPECT_FALSE(a.reserve(700));
    EXPECT_EQ(a.refused_peak.load(), 1100u);
    // 400 more than kNoLimit does not fit in the counter. The recorded peak has to stop at
    // kNoLimit, because a wrapped sum would look like a tiny request.
    EXPECT_FALSE(a.reserve(kNoLimit));
    EXPECT_EQ(a.refused_peak.load(), kNoLimit);
}

TEST(CountingAllocator, FailingSystemAllocationLeavesUsedUnchangedAndRecordsNoPeak) {
    CountingAllocator a(1 << 20);
    // Stands in for a system that is out of memory while the limit still has room. The bytes
    // reserved before the call must be given back, and the peak stays 0 because it records only
    // refusals by the limit.
    a.system_alloc = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(a.allocate_exact(100), nullptr);
    EXPECT_EQ(a.allocate_sized(100), nullptr);
    EXPECT_EQ(a.used.load(), 0u);
    EXPECT_EQ(a.refused_peak.load(), 0u);
}

TEST(CountingAllocator, SizedBlocksCarryTheirHeaderAndGiveEverythingBack) {
    CountingAllocator a(1000);
    void* p = a.allocate_sized(100);
    ASSERT_NE(p, nullptr);
    // 100 bytes plus a 16-byte header.
    EXPECT_EQ(a.used.load(), 116u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);  // the header keeps malloc's alignment
    // Asks for 869 bytes, 885 with the header; on top of the 116 in use that makes 1001, one byte
    // over the limit.
    EXPECT_EQ(a.allocate_sized(1000 - 116 - 16 + 1), nullptr);
    EXPECT_EQ(a.refused_peak.load(), 1001u);
    // No size is passed: the block's header supplies it, so all 116 bytes come off the count.
    a.free_sized(p);
    EXPECT_EQ(a.used.load(), 0u);
    // A size that cannot carry its header is refused at once and not recorded.
    CountingAllocator b(0);
    // Adding the 16-byte header would wrap the size to 0, which even an unlimited allocator would
    // then grant as a far too small block.
    EXPECT_EQ(b.allocate_sized(SIZE_MAX - 15), nullptr);
    EXPECT_EQ(b.refused_peak.load(), 0u);
}

TEST(CountingAllocator, ExactBlocksAreCountedAsTheHeapBlocksGlibcGivesThem) {
    // The request and an 8-byte header in steps of 16, 32 at the least.
    const std::pair<uint64_t, uint64_t> blocks[] = {{0, 32},      {1, 32},      {24, 32},     {25, 48},
                                                    {40, 48},     {1000, 1008}, {SIZE_MAX, kNoLimit}};
    // For example 24 + 8 = 32 fits the smallest block, 25 + 8 = 33 rounds up to 48, and 1000 + 8 =
    // 1008 is already a multiple of 16. SIZE_MAX saturates at kNoLimit instead of wrapping to a
    // small block.
    for (const auto& [request, block] : blocks) EXPECT_EQ(heap_block_bytes(request), block) << request;
    // A hundred one-element arrays of 8 bytes take 3,200 bytes of the heap, not 800.
    CountingAllocator a(3200);
    std::vector<void*> held;
    for (int k = 0; k < 100; ++k) held.push_back(a.allocate_exact(8));
    for (void* block : held) EXPECT_NE(block, nullptr);
    EXPECT_EQ(a.allocate_exact(8), nullptr);
    EXPECT_EQ(a.refused_peak.load(), 3232u);
    // Exact blocks are freed with the size they were requested with; a different size could round
    // to another block and leave `used` wrong.
    for (void* block : held) a.free_exact(block, 8);
    EXPECT_EQ(a.used.load(), 0u);
}

TEST(CountingAllocator, ExactBlocksReallocateUnderTheLimit) {
    CountingAllocator a(100);
    auto* p = static_cast<char*>(a.allocate_exact(24));  // a block of 32
    ASSERT_NE(p, nullptr);
    p[0] = 'k';
    // 70 + 8 rounds up to 80, and the old block counts until the copy is done: 32 + 80 = 112 is
    // over 100. On failure the old block stays valid, counted and owned by the caller.
    EXPECT_EQ(a.reallocate_exact(p, 24, 70), nullptr);  // blocks of 32 and 80 do not fit side by side
    EXPECT_EQ(a.used.load(), 32u);
    // 56 + 8 = 64, and 32 + 64 = 96 fits. Once the contents have moved, the old 32 are released
    // and 64 remain.
    auto* q = static_cast<char*>(a.reallocate_exact(p, 24, 56));  // 32 and 64 do
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 'k');
    EXPECT_EQ(a.used.load(), 64u);
    a.free_exact(q, 56);
    EXPECT_EQ(a.used.load(), 0u);
}

// Four threads ask for 280,000 bytes in total against a limit of 10,000. Exactly 1428 grants (9996
// bytes) must succeed: one more would mean that checking and adding are not a single atomic step,
// one fewer that a request was refused with room left.
TEST(CountingAllocator, ConcurrentReservationsNeverExceedTheLimit) {
    CountingAllocator a(10000);
    std::vector<std::thread> threads;
    std::atomic<int> granted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                if (a.reserve(7)) granted.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 10000 / 7);
    EXPECT_EQ(a.used.load(), uint64_t(10000 / 7) * 7);
}

TEST(LoaderErrors, RefusedParseNamesTheLargerOfUsedAndPeak) {
    CountingAllocator a(10u << 20);
    ASSERT_TRUE(a.reserve(3u << 20));
    // 3 MiB in use plus 8 MiB and one byte gives a peak of 11 MiB + 1. The message rounds the need
    // up, hence 12 MB, while needed_bytes keeps the exact figure.
    EXPECT_FALSE(a.reserve((8u << 20) + 1));
    const OutOfMemory e = allocator_out_of_memory(a, "scan.glb");
    EXPECT_STREQ(e.what(), "the mesh file scan.glb needs about 12 MB; the limit is 10 MB");
    EXPECT_EQ(e.kind, kErrorHostOutOfMemory);
    EXPECT_EQ(e.needed_bytes, (11u << 20) + 1);
    EXPECT_EQ(e.limit_bytes, 10u << 20);
}

TEST(MeshCounts, EstimateAndOverflow) {
    MeshCounts c;
    c.positions = 10;
    c.uvs = 10;
    c.normals = 10;
    c.triangles = 10;
    // Per element: 12 bytes for a position, 16 for a UV, 12 for a normal and 40 for a triangle.
    EXPECT_EQ(estimate_mesh_bytes(c), 120u + 160 + 120 + 400);
    c.corner_colors = true;
    c.materials = true;
    // Corner colours and materials together add another 40 bytes per triangle.
    EXPECT_EQ(estimate_mesh_bytes(c), 120u + 160 + 120 + 800);
    c.triangles = kNoLimit;
    EXPECT_EQ(estimate_mesh_bytes(c), kNoLimit);

    // Reaching kNoLimit exactly is still accepted; the next increment throws instead of wrapping
    // to 0.
    uint64_t total = kNoLimit - 1;
    add_count(total, 1, "UVs", "a.glb");
    EXPECT_EQ(total, kNoLimit);
    try {
        add_count(total, 1, "UVs", "a.glb");
        FAIL() << "no overflow error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the mesh file a.glb has too many UVs");
    }
}

TEST(MeshCounts, SizeLimitsAndMemoryCheck) {
    struct Case {
        uint64_t positions, uvs, triangles;
        const char* error;  // nullptr: passes
    };
    // Both sides of each bound: positions may reach 2^32 - 1, UVs and triangles 2^31 - 1. Too many
    // UVs gives the same message as the other two, which names only triangles and positions.
    const Case cases[] = {
        {4294967295u, 0, 1, nullptr},
        {4294967296u, 0, 1, "the mesh file m.glb is too large (1 triangles, 4294967296 positions)"},
        {3, 2147483647u, 2147483647u, nullptr},
        {3, 2147483648u, 1, "the mesh file m.glb is too large (1 triangles, 3 positions)"},
        {3, 0, 2147483648u, "the mesh file m.glb is too large (2147483648 triangles, 3 positions)"},
        {3, 0, 0, "the mesh file m.glb has no triangles"},
    };
    for (const Case& c : cases) {
        MeshCounts counts;
        counts.positions = c.positions;
        counts.uvs = c.uvs;
        counts.triangles = c.triangles;
        try {
            check_mesh_counts(counts, "m.glb", 0, 0);  // limit 0: no memory check
            EXPECT_EQ(c.error, nullptr) << c.positions << " " << c.triangles;
        } catch (const Error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    MeshCounts counts;
    counts.positions = 100;
    counts.triangles = 100;  // 1200 + 4000 bytes
    // The third argument is memory counted on top of the mesh's own 5200 bytes. A total equal to
    // the limit passes.
    EXPECT_NO_THROW(check_mesh_counts(counts, "m.glb", 1u << 20, (1u << 20) + 5200));
    try {
        check_mesh_counts(counts, "m.glb", 1u << 20, (1u << 20) + 5199);
        FAIL() << "no memory refusal";
    } catch (const OutOfMemory& e) {
        // The need is rounded up and the limit down, so a shortfall of one byte reads as 2 MB
        // against 1 MB rather than as two equal numbers.
        EXPECT_STREQ(e.what(), "the mesh file m.glb gives 100 triangles and needs about 2 MB; the limit is 1 MB");
        EXPECT_EQ(e.needed_bytes, (1u << 20) + 5200);
        EXPECT_EQ(e.limit_bytes, (1u << 20) + 5199);
    }
}

TEST(MeshCounts, ReserveSizesEveryArrayAndTurnsSystemFailureIntoOutOfMemory) {
    MeshCounts counts;
    counts.positions = 5;
    counts.uvs = 6;
    counts.normals = 7;
    counts.triangles = 8;
    counts.corner_colors = true;
    counts.materials = true;
    Mesh mesh;
    reserve_mesh(counts, mesh, "m.glb", 0);
    EXPECT_GE(mesh.positions.capacity(), 5u);
    EXPECT_GE(mesh.uvs.capacity(), 6u);
    EXPECT_GE(mesh.normals.capacity(), 7u);
    EXPECT_GE(mesh.triangles.capacity(), 8u);
    // Three corner colours for each of the 8 triangles.
    EXPECT_GE(mesh.corner_colors.capacity(), 24u);
    EXPECT_GE(mesh.triangle_materials.capacity(), 8u);

    // More elements than a vector can hold, so the reservation fails whatever memory is free. The
    // error then has limit_bytes 0 and its message names no limit.
    counts.positions = uint64_t{1} << 62;
    Mesh huge;
    try {
        reserve_mesh(counts, huge, "m.glb", 100);
        FAIL() << "reserved 2^62 positions";
    } catch (const OutOfMemory& e) {
        EXPECT_STREQ(e.what(), "the mesh file m.glb needs more memory than is free");
        EXPECT_EQ(e.limit_bytes, 0u);
    }
}

TEST(NameIndex, FirstOccurrenceWinsAndNewNamesAppend) {
    std::vector<std::string> names = {"a", "b", "a"};
    NameIndex index(names);
    EXPECT_EQ(index.intern("a"), 0u);
    EXPECT_EQ(index.intern("b"), 1u);
    // A new name gets the position at which it is appended to the caller's vector: 3, since the
    // duplicate "a" still occupies slot 2. Indices already handed out therefore stay valid.
    EXPECT_EQ(index.intern("c"), 3u);
    EXPECT_EQ(index.intern("c"), 3u);
    EXPECT_EQ(index.intern(""), 4u);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "c", ""}));
}

TEST(ListingRows, SameNameSumsIntoOneRowInOrderOfFirstAppearance) {
    ListingRows rows;
    rows.add("door", 10, 4);
    rows.add("wall", 2, 0);
    rows.add("door", 5, 5);
    EXPECT_EQ(rows.names, (std::vector<std::string>{"door", "wall"}));
    // The vectors run in parallel by row: "door" sums to 10 + 5 triangles and 4 + 5 with UVs.
    EXPECT_EQ(rows.triangles, (std::vector<uint64_t>{15, 2}));
    EXPECT_EQ(rows.uv_triangles, (std::vector<uint64_t>{9, 0}));
}

TEST(LoaderProgress, ConsultsTheHookEvery4096StepsOnceAQuarterSecondHasPassed) {
    int calls = 0;
    bool answer = true;
    ObjReadOptions options;
    options.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(done, 77u);
        EXPECT_EQ(total, 77u);
        ++calls;
        return answer;
    };
    LoaderProgress progress(options, 77);
    for (int i = 0; i < 8192; ++i) progress.tick();
    EXPECT_EQ(calls, 0);  // steps enough, but no time has passed since construction
    // Moves the last consultation into the past instead of sleeping, which keeps the test fast and
    // independent of timing.
    progress.last -= std::chrono::milliseconds(300);
    for (int i = 0; i < 4095; ++i) progress.tick();
    EXPECT_EQ(calls, 0);  // time enough, but not on a multiple of 4096
    // Step 12,288, which is 3 * 4096, with both conditions met at last.
    progress.tick();
    EXPECT_EQ(calls, 1);
    progress.last -= std::chrono::milliseconds(300);
    answer = false;
    for (int i = 0; i < 4095; ++i) progress.tick();
    // A hook that answers false ends the load through an exception, thrown from the very tick that
    // consulted it.
    EXPECT_THROW(progress.tick(), Cancelled);
    EXPECT_THROW(progress.finish(), Cancelled);

    ObjReadOptions silent;
    LoaderProgress quiet(silent, 1);
    quiet.last -= std::chrono::seconds(1);
    for (int i = 0; i < 5000; ++i) quiet.tick();
    // Without a hook, tick() does not even count its steps.
    EXPECT_EQ(quiet.counter, 0u);
    EXPECT_NO_THROW(quiet.finish());
}

}  // namespace
}  // namespace kr::loader
