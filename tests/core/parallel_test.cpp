/*
 * Checks which indices kr::parallel_for runs, on which thread, and how it ends when a body throws,
 * along with the count kr::resolve_thread_count settles on. Bodies that may run on several threads
 * count into atomics; plain variables serve where no body, or only the caller, should run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace {

TEST(ParallelFor, EveryIndexOnceAndThreadCountIndependent) {
    // 10007 is no multiple of 2 or 8, so an even split leaves a remainder that must still be
    // covered.
    for (int threads : {1, 2, 8, 0}) {
        std::vector<std::atomic<int>> hits(10007);
        kr::parallel_for(10007, threads, [&](int i) { hits[i].fetch_add(1); });
        for (int i = 0; i < 10007; ++i) ASSERT_EQ(hits[i].load(), 1) << "threads " << threads << " index " << i;
    }
}

TEST(ParallelFor, EmptyAndSingleThreadRunOnCallerInOrder) {
    int calls = 0;
    kr::parallel_for(0, 8, [&](int) { ++calls; });
    kr::parallel_for(-5, 8, [&](int) { ++calls; });
    EXPECT_EQ(calls, 0);

    const auto caller = std::this_thread::get_id();
    std::vector<int> order;
    kr::parallel_for(100, 1, [&](int i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    // Fatal on a mismatch, since the loop below indexes order up to 99.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ParallelFor, FirstExceptionStopsTheLoop) {
    std::atomic<int> ran{0};
    try {
        kr::parallel_for(1000000, 8, [&](int i) {
            ran.fetch_add(1);
            if (i == 0) throw std::runtime_error("index 0");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 0");
    }
    // The sleep keeps other threads slow, so few indices finish before the throw is noticed; a
    // loop that ran on would count up to 1000000.
    EXPECT_LT(ran.load(), 1000);

    // Every index throws: exactly one exception reaches the caller.
    int caught = 0;
    try {
        kr::parallel_for(64, 8, [&](int i) { throw std::runtime_error(std::to_string(i)); });
    } catch (const std::runtime_error&) {
        ++caught;
    }
    EXPECT_EQ(caught, 1);
}

TEST(ParallelFor, NestedLoopsCompleteWhenThePoolIsBusy) {
    std::atomic<long> sum{0};
    kr::parallel_for(32, 0, [&](int outer) {
        // outer * 100 + inner gives each number from 0 to 3199 once (31 * 100 + 99 = 3199).
        kr::parallel_for(100, 0, [&](int inner) { sum.fetch_add(outer * 100 + inner); });
    });
    long expected = 0;
    for (int i = 0; i < 3200; ++i) expected += i;
    EXPECT_EQ(sum.load(), expected);
}

TEST(ParallelFor, ConcurrentCallersFromSeveralThreads) {
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] { kr::parallel_for(5000, 0, [&](int) { total.fetch_add(1); }); });
    // The threads hold total by reference, so they must end before it is read: 4 * 5000 = 20000.
    for (auto& c : callers) c.join();
    EXPECT_EQ(total.load(), 20000);
}

TEST(ResolveThreadCount, PositiveKeptOtherwiseHardware) {
    EXPECT_EQ(kr::resolve_thread_count(3), 3);
    EXPECT_GE(kr::resolve_thread_count(0), 1);
    EXPECT_EQ(kr::resolve_thread_count(-1), kr::resolve_thread_count(0));
}

}  // namespace
