/*
 * Tests the single-thread task queue, the locked line output, the memory and parent-process
 * watches and the line reader of the service. Gates hold a task at a known point so a test can act
 * while it is running, and short sleeps or time limits bound what depends on timing. Results that
 * tasks write to plain variables are read only after wait_idle, while counters read as other
 * threads run are atomic. Where a test holds a task at a gate, it must open that gate before the
 * worker can become idle or finish stopping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/memory.h"
#include "service/line_reader.h"
#include "service/line_writer.h"
#include "service/watches.h"
#include "service/worker.h"
#include "support/gate.h"

using namespace std::chrono_literals;
using kr::service::Worker;

using kr::test::Gate;

namespace {

// An output that refuses every byte while `failing` is set, like a pipe whose reader left.
struct FlakyBuffer : std::streambuf {
    bool failing = false;
    // No put area is ever set, so each character arrives through overflow or xsputn and shows up
    // here at once, with nothing held back in between.
    std::string text;
    int_type overflow(int_type c) override {
        // The end-of-file value is how a stream buffer reports failure; the ostream above it then
        // sets its badbit.
        if (failing) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
        // Must differ from the end-of-file value even when c is that value, or a successful call
        // would read as a failure.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // A count below n tells the ostream that the write fell short.
        if (failing) return 0;
        text.append(s, static_cast<size_t>(n));
        return n;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(Worker, RunsInOrderOnOneThreadAndSurvivesThrowingTasks) {
    Worker worker(false);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Capturing has to begin before the first post, since the worker may run a task and print its
    // error at once.
    testing::internal::CaptureStderr();
    worker.post([&] { order.push_back(1), threads.push_back(std::this_thread::get_id()); });
    worker.post([] { throw std::runtime_error("boom"); });
    worker.post([] { throw 42; });
    worker.post([&] { order.push_back(2), threads.push_back(std::this_thread::get_id()); });
    worker.post([&] { order.push_back(3), threads.push_back(std::this_thread::get_id()); });
    // The vectors have no lock of their own: they may be read only once the worker is idle.
    EXPECT_TRUE(worker.wait_idle(5000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "korrin serve: boom\nkorrin serve: unknown exception\n");
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The first and last recorded ids lie on either side of the two throwing tasks, so equal ids
    // show that the thread outlived both exceptions.
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(Worker, StopRunsOrDiscardsTheQueue) {
    for (const bool discard : {false, true}) {
        Worker worker(false);
        Gate gate, started;
        std::atomic<int> ran{0};
        worker.post([&] { started.open(), gate.wait(), ++ran; });
        worker.post([&] { ++ran; });
        worker.post([&] { ++ran; });
        // Without this wait, a discarding stop could come before the first task was taken and drop
        // all three, giving 0 instead of 1.
        started.wait();
        // stop waits for the running task, which waits for the gate, so another thread has to open
        // it. The delay lets stop begin while the two later tasks are still queued.
        std::thread opener([&] {
            std::this_thread::sleep_for(50ms);
            gate.open();
        });
        worker.stop(discard);
        opener.join();
        // The running task always finishes; the two queued ones run only without discarding.
        EXPECT_EQ(ran.load(), discard ? 1 : 3);
        worker.post([&] { ++ran; });  // harmless after a stop
        worker.stop(false);
        EXPECT_EQ(ran.load(), discard ? 1 : 3);
    }
}

TEST(Worker, WaitIdleLimits) {
    Worker worker(true);
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker.wait_idle(1000));
    EXPECT_LT(seconds_since(t), 0.5);
    Gate gate;
    worker.post([&] { gate.wait(); });
    t = std::chrono::steady_clock::now();
    // A limit of zero only asks whether the worker is idle now.
    EXPECT_FALSE(worker.wait_idle(0));
    EXPECT_LT(seconds_since(t), 0.1);
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.wait_idle(300));
    EXPECT_GE(seconds_since(t), 0.29);
    gate.open();
    // So many milliseconds added to a clock's time would overflow a 64-bit nanosecond count, yet
    // the largest limit must still work as a wait. It also keeps the gate alive until the task is
    // done with it, as the gate is destroyed before the worker.
    EXPECT_TRUE(worker.wait_idle(INT64_MAX));
}

TEST(Worker, BackgroundWorkerRunsBelowItsCreator) {
    // Linux keeps a nice value per thread, so asking with the thread id gives the value of the
    // calling thread alone.
    const auto own_nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); };
    const int mine = own_nice();
    // 19 is the highest nice value, which leaves no room for a lower priority.
    if (mine >= 19) GTEST_SKIP() << "already at the lowest priority";
    // Starting from the creator's value means a background task that never ran fails the
    // comparison below.
    int background_nice = mine;
    int normal_nice = mine;
    Worker background(true);
    Worker normal(false);
    background.post([&] { background_nice = own_nice(); });
    normal.post([&] { normal_nice = own_nice(); });
    ASSERT_TRUE(background.wait_idle(5000));
    ASSERT_TRUE(normal.wait_idle(5000));
    // A larger nice value means a lower priority.
    EXPECT_GT(background_nice, mine);
    EXPECT_EQ(normal_nice, mine);
}

TEST(LineWriter, WholeLinesAndAStickyFailure) {
    std::ostringstream out;
    kr::service::LineWriter writer(out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each line repeats one letter, so two writes running into each other would show as a
            // line of mixed letters or wrong length. Four threads of 200 lines make the 800
            // counted below.
            for (int i = 0; i < 200; ++i) writer.write_line(std::string(1000, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line, std::string(1000, line[0]));
    }
    EXPECT_EQ(count, 800);
    EXPECT_FALSE(writer.failed());

    // A stream that fails once: every later write reports the failure, even one that works.
    FlakyBuffer buffer;
    std::ostream flaky(&buffer);
    kr::service::LineWriter w(flaky);
    EXPECT_TRUE(w.write_line("a"));
    buffer.failing = true;
    EXPECT_FALSE(w.write_line("b"));
    buffer.failing = false;
    EXPECT_FALSE(w.write_line("c"));
    EXPECT_TRUE(w.failed());
    // "b" left nothing behind, while "c" arrived although its write returned false: the failure is
    // remembered, but later lines are still sent.
    EXPECT_EQ(buffer.text, "a\nc\n");
}

TEST(LowMemory, Thresholds) {
    using kr::platform::LowMemoryProbe;
    const uint64_t gib = uint64_t(1) << 30;
    struct Row {
        LowMemoryProbe probe;
        bool low;
    };
    // The limit is 2 GiB: exactly that much is not low, one byte less is. Zero bytes means the
    // amount is unknown and is not low, while a set flag is low whatever the amount, even at 64
    // GiB.
    for (const Row& row : {Row{{false, gib + gib / 2}, true}, Row{{false, 2 * gib}, false}, Row{{false, 2 * gib - 1}, true},
                           Row{{false, 1}, true}, Row{{false, 0}, false}, Row{{true, 0}, true}, Row{{true, 64 * gib}, true}}) {
        EXPECT_EQ(kr::service::memory_is_low(row.probe), row.low) << row.probe.available_bytes;
    }
    // The cgroup's room lowers the system's figure; a full cgroup still counts as known.
    kr::platform::CgroupMemory cgroup;
    EXPECT_EQ(kr::platform::low_memory_probe_from(8 * gib, cgroup).available_bytes, 8 * gib);
    cgroup.limited = true;
    cgroup.limit = 3 * gib;
    cgroup.usage = 2 * gib;
    // The limit of 3 GiB less 2 GiB used leaves 1 GiB, which is below the system's 8.
    EXPECT_EQ(kr::platform::low_memory_probe_from(8 * gib, cgroup).available_bytes, gib);
    // An unknown system figure does not win as the smaller one; the cgroup's room stands alone.
    EXPECT_EQ(kr::platform::low_memory_probe_from(0, cgroup).available_bytes, gib);
    cgroup.usage = 4 * gib;
    // Usage above the limit must not wrap round in unsigned arithmetic. The result is 1 because 0
    // would mean unknown, and so not low.
    EXPECT_EQ(kr::platform::low_memory_probe_from(8 * gib, cgroup).available_bytes, 1u);
}

TEST(LowMemory, WatchCallsBackWhileLowAndStops) {
    std::atomic<uint64_t> available{uint64_t(8) << 30};
    std::atomic<int> calls{0};
    kr::service::LowMemoryWatch watch([&] { return kr::platform::LowMemoryProbe{false, available.load()}; }, 20ms);
    watch.start([&] { ++calls; });
    // Several 20 ms intervals pass here with 8 GiB available, so a callback made without need
    // would be counted.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), 0);
    available = uint64_t(1) << 30;
    const auto t = std::chrono::steady_clock::now();
    while (calls.load() < 3 && seconds_since(t) < 5) std::this_thread::sleep_for(5ms);
    // Three calls, not one, show that the callback repeats for as long as memory stays low.
    EXPECT_GE(calls.load(), 3);
    watch.stop();
    const int after_stop = calls.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.load(), after_stop);
}

TEST(ParentWatch, ProcessThatIsNotRunning) {
    kr::service::ParentWatch watch;
    EXPECT_FALSE(watch.open(0));
    // The largest 32-bit value turns into -1 as a signed process id, which no process has.
    EXPECT_FALSE(watch.open(4294967295u));
    // Started without an open process, the watch does nothing and stops at once.
    watch.start([] { FAIL(); }, [] { FAIL(); });
    watch.stop();
}

TEST(ParentWatch, StopWakesTheWaiter) {
    kr::service::ParentWatch watch;
    ASSERT_TRUE(watch.open(static_cast<uint32_t>(::getpid())));
    watch.start([] { FAIL(); }, [] { FAIL(); });
    // Gives the watch time to begin waiting, so that stop has to wake it; this process is alive,
    // so neither callback may run.
    std::this_thread::sleep_for(20ms);
    watch.stop();
}

TEST(LineReader, Framing) {
    using Next = kr::service::LineReader::Next;
    std::stringbuf in(std::string("a\r\n\r\n \t\nabcdefgh\nabcdefghi\r\nxyz\nlast\r"));
    // "abcdefgh" just fits the limit. "abcdefghi" is refused and skipped up to its newline, so
    // "xyz" comes back whole. "last" counts as a line without a newline, and the end is reported
    // again on each further call.
    kr::service::LineReader reader(in, 8);
    std::string line;
    struct Step {
        Next next;
        std::string line;
    };
    // With a limit of 8 bytes: a carriage return counts towards the limit before it is dropped.
    for (const Step& step : {Step{Next::line, "a"}, Step{Next::line, ""}, Step{Next::line, " \t"}, Step{Next::line, "abcdefgh"},
                             Step{Next::too_long, ""}, Step{Next::line, "xyz"}, Step{Next::line, "last"},
                             Step{Next::end, ""}, Step{Next::end, ""}}) {
        EXPECT_EQ(reader.next(line), step.next);
        if (step.next == Next::line) {
            EXPECT_EQ(line, step.line);
        }
    }
    EXPECT_TRUE(kr::service::is_blank_line(""));
    EXPECT_TRUE(kr::service::is_blank_line(" \t "));
    EXPECT_FALSE(kr::service::is_blank_line(" x"));
    EXPECT_FALSE(kr::service::is_blank_line("\r"));

    std::stringbuf exact(std::string(8, 'x') + "\r\n");
    kr::service::LineReader r2(exact, 8);
    // Eight letters and the carriage return make nine bytes, one over the limit, though the text
    // alone would fit.
    EXPECT_EQ(r2.next(line), Next::too_long);
}
