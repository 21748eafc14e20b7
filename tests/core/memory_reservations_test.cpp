// Admitted work keeps its need promised until it ends, less what it has already taken: other
// work is admitted against the room the promises leave, and what a thread holds beside the
// promised work moves that room.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_budget.h"
#include "core/memory_reservations.h"

namespace {

using kr::MemoryPromises;
constexpr uint64_t kUnknown = ~uint64_t{0};

// One step on two pieces of work, a job and a line read beside it, and the room each may be
// admitted against afterwards at the room measured then.
struct Step {
    const char* what;
    enum Kind { admit_job, admit_line, close_job, close_line, beside } kind;
    int64_t bytes;         // the need admitted, or what is held beside
    uint64_t measured;     // the room measured after the step
    uint64_t job_room;     // what the job may be admitted against then
    uint64_t line_room;    // what the line may be admitted against then
    bool admitted = true;  // for an admission: whether it is admitted
};

TEST(MemoryPromises, OtherWorkIsAdmittedAgainstTheRoomPromisesLeave) {
    const std::vector<std::vector<Step>> scenarios = {
        {
            {"a job admitted 700 of 900 has taken nothing yet", Step::admit_job, 700, 900, 900, 200},
            {"it took 500: the line's room stays", Step::beside, 0, 400, 400, 200},
            {"it took 800, past its need: the measured room binds", Step::beside, 0, 100, 100, 100},
            {"it ended and kept 300", Step::close_job, 0, 600, 600, 600},
        },
        {
            {"a job admitted 700 of 900", Step::admit_job, 700, 900, 900, 200},
            {"the reading thread takes a 60 MB line beside it", Step::beside, 60, 840, 840, 140},
            {"and gives it back", Step::beside, -60, 900, 900, 200},
        },
        {
            {"a job admitted 700 of 1000", Step::admit_job, 700, 1000, 1000, 300},
            {"a line admitted 200 of the 300 left", Step::admit_line, 200, 1000, 800, 300},
            {"the job admits again, 400 of what the line leaves", Step::admit_job, 400, 1000, 800, 600},
            {"the line was read and dropped", Step::close_line, 0, 1000, 1000, 600},
            {"the job ended", Step::close_job, 0, 1000, 1000, 1000},
        },
        {
            {"nothing known of the room: never narrowed", Step::admit_job, 700, kUnknown, kUnknown, kUnknown},
            {"a need admitted against an unknown room promises nothing", Step::beside, 0, 500, 500, 500},
        },
        {
            {"a line refused at once promises nothing", Step::beside, 0, 900, 900, 900},
            {"a job past the room is refused and promises nothing", Step::admit_job, 950, 900, 900, 900, false},
        },
        {
            {"a job admitted 700 of 900", Step::admit_job, 700, 900, 900, 200},
            {"a thread holds 300 beside it, past what the job left (overcommitted)", Step::beside, 300, 600, 600, 0},
            {"a line of 50 is refused", Step::admit_line, 50, 600, 600, 0, false},
        },
    };
    for (const std::vector<Step>& scenario : scenarios) {
        MemoryPromises promises;
        const MemoryPromises::Scope job = promises.open();
        const MemoryPromises::Scope line = promises.open();
        for (const Step& step : scenario) {
            SCOPED_TRACE(step.what);
            const auto need = static_cast<uint64_t>(step.bytes);
            switch (step.kind) {
                case Step::admit_job:
                    EXPECT_EQ(promises.admit(job, need, promises.room_for(job, step.measured)).admitted, step.admitted);
                    break;
                case Step::admit_line:
                    EXPECT_EQ(promises.admit(line, need, promises.room_for(line, step.measured)).admitted, step.admitted);
                    break;
                case Step::close_job: promises.close(job); break;
                case Step::close_line: promises.close(line); break;
                case Step::beside: promises.held_beside(step.bytes); break;
            }
            EXPECT_EQ(promises.room_for(job, step.measured), step.job_room);
            EXPECT_EQ(promises.room_for(line, step.measured), step.line_room);
        }
    }
}

// Two pieces of work that measured one room before either was admitted, as two threads can: each
// need is weighed against the promises as they stand when it is promised, so the second is not
// admitted into the room the first has taken, and is told the room the first left.
TEST(MemoryPromises, TwoScopesThatMeasuredOneRoomAreNotBothAdmittedIntoIt) {
    const struct {
        const char* what;
        uint64_t first, second;  // the needs, admitted in this order
        bool second_admitted;
        uint64_t second_room;  // what the second was weighed against
        uint64_t left;         // what a third may be admitted against afterwards
    } cases[] = {
        {"each fits, not both", 700, 700, false, 300, 300},
        {"both fit together", 700, 300, true, 300, 0},
        {"the second, the larger, fits alone", 300, 800, false, 700, 700},
        {"a need of nothing", 1000, 0, true, 0, 0},
    };
    constexpr uint64_t kRoom = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryPromises promises;
        const MemoryPromises::Scope first = promises.open(), second = promises.open(), third = promises.open();
        const uint64_t first_seen = promises.room_for(first, kRoom), second_seen = promises.room_for(second, kRoom);
        ASSERT_EQ(first_seen, kRoom);
        ASSERT_EQ(second_seen, kRoom);
        EXPECT_TRUE(promises.admit(first, c.first, first_seen).admitted);
        const MemoryPromises::Admission admission = promises.admit(second, c.second, second_seen);
        EXPECT_EQ(admission.admitted, c.second_admitted);
        EXPECT_EQ(admission.room, c.second_room);
        EXPECT_EQ(promises.room_for(third, kRoom), c.left);
    }
}

// The same through kr::refusal_beyond_room on two threads that each measured the process's room
// before either checked its need against it: one is admitted, the other refused with the room
// the first left.
TEST(MemoryPromises, TwoThreadsThatMeasuredOneRoomAreNotBothAdmitted) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const kr::MemoryRoom before = kr::memory_room();
    if (before.bytes == kUnknown || before.bytes < 512 * kMiB) GTEST_SKIP() << "the room is not known or too small";
    // Each fits the room by far, whatever other programs take meanwhile; the two together do not.
    const uint64_t need = before.bytes / 5 * 3;
    std::barrier measured(2);
    std::string refusals[2];
    const auto work = [&](int k) {
        const kr::MemoryReservation reservation;
        const kr::MemoryRoom room = kr::memory_room();
        measured.arrive_and_wait();
        const auto refusal = kr::refusal_beyond_room(need, room, "the work", "it needs", "nothing", "none");
        if (refusal) refusals[k] = refusal->what();
        // Both have asked before either reservation ends.
        measured.arrive_and_wait();
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_NE(refusals[0].empty(), refusals[1].empty()) << refusals[0] << " | " << refusals[1];
    const std::string& refused = refusals[0].empty() ? refusals[1] : refusals[0];
    EXPECT_NE(refused.find("(the rest is promised to work already admitted)"), std::string::npos) << refused;
}

// The process's promises through kr::memory_room: a need admitted on one thread narrows the
// room every other thread measures, and is given back when its reservation ends.
TEST(MemoryPromises, AnAdmissionOnOneThreadNarrowsTheRoomOfTheOthers) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const kr::MemoryRoom before = kr::memory_room();
    if (before.bytes == kUnknown || before.bytes < 512 * kMiB) GTEST_SKIP() << "the room is not known or too small";
    const uint64_t need = before.bytes - 256 * kMiB;
    kr::MemoryRoom during;
    std::string refused;
    std::thread job([&] {
        const kr::MemoryReservation reservation;
        // Admitted through the refusal check, as the jobs are.
        const kr::MemoryRoom own = kr::memory_room();
        EXPECT_FALSE(kr::refusal_beyond_room(need, own, "the job", "it needs", "nothing", "none").has_value());
        std::thread other([&] {
            during = kr::memory_room();
            const auto refusal = kr::refusal_beyond_room(512 * kMiB, during, "the line", "it needs", "nothing", "none");
            if (refusal) refused = refusal->what();
        });
        other.join();
    });
    job.join();
    const kr::MemoryRoom after = kr::memory_room();
    // What other programs take or give back meanwhile moves the figures by some MiB.
    EXPECT_LE(during.bytes, 256 * kMiB + 64 * kMiB);
    EXPECT_EQ(during.limited_by, "promised");
    EXPECT_NE(refused.find("(the rest is promised to work already admitted)"), std::string::npos) << refused;
    EXPECT_GT(after.bytes, during.bytes + 128 * kMiB);
    EXPECT_NE(after.limited_by, "promised");
}

}  // namespace
