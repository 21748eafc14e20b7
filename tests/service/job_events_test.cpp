// The thinning of the job events, driven by a hand-moved clock, and the memory fields of a
// job's final event.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/job_events.h"
#include "service/memory_figures.h"

namespace kr::service {
namespace {

// Catches the events written for job 7 as text and stands in for the clock. A test hands target()
// and clock() to the code under test, moves time by assigning `now`, and reads the lines back. The
// writer and the closures point into this object, so it must stay in place and outlive whatever
// was given them; `out` comes before `writer` because it must exist first.
struct Events {
    std::ostringstream out;
    LineWriter writer{out};
    int64_t now = 0;
    // How many characters of `out` earlier calls of lines() have already returned.
    size_t taken = 0;
    JobEventTarget target() { return {&writer, 7}; }
    // Reads `now` through `this` at every call, so a later assignment to `now` reaches a tracker
    // built before it.
    NanoClock clock() {
        return [this] { return now; };
    }
    // Returns only the lines written since the previous call, so a test can check one step without
    // the events of the steps before; with nothing new the result is empty.
    std::vector<std::string> lines() {
        const std::string all = out.str();
        std::vector<std::string> result;
        std::istringstream in(all.substr(taken));
        taken = all.size();
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// One millisecond in the clock's nanoseconds: 60 * kMs is 60,000,000.
constexpr int64_t kMs = 1'000'000;

// A region that covers the whole map is the first and the last tile at once, and still gives a
// single event.
TEST(JobEvents, TileOfOneRegion) {
    Events e;
    TileTracker tiles(e.target(), 64, 64, e.clock());
    tiles.report({0, 0, 64, 64});
    EXPECT_EQ(e.lines(), (std::vector<std::string>{
                             R"({"event":"tile","job":7,"done":1,"total":1,"map":"normal","x":0,"y":0,"w":64,"h":64,"rows_done":64})"}));
}

TEST(JobEvents, TilesAreThinnedAndCarryTheUnionOfTheirRegions) {
    Events e;
    TileTracker tiles(e.target(), 100, 100, e.clock());
    tiles.report({0, 0, 64, 64});  // the first always comes; no row is complete yet
    e.now = 60 * kMs;
    tiles.report({64, 0, 36, 64});  // 60 ms later: the first tile row is complete
    e.now = 70 * kMs;
    tiles.report({0, 64, 64, 36});  // 10 ms later: held back
    e.now = 80 * kMs;
    tiles.report({64, 64, 36, 36});  // the last always comes, with the held-back region
    // Four reports give three lines. `done` jumps from 2 to 4 because the third report is counted
    // though not written, and the last line's rectangle joins {0,64,64,36} and {64,64,36,36} into
    // {0,64,100,36}. `rows_done` counts rows finished across the full width, hence 0 while columns
    // 64 to 99 are still open.
    EXPECT_EQ(e.lines(), (std::vector<std::string>{
                             R"({"event":"tile","job":7,"done":1,"total":4,"map":"normal","x":0,"y":0,"w":64,"h":64,"rows_done":0})",
                             R"({"event":"tile","job":7,"done":2,"total":4,"map":"normal","x":64,"y":0,"w":36,"h":64,"rows_done":64})",
                             R"({"event":"tile","job":7,"done":4,"total":4,"map":"normal","x":0,"y":64,"w":100,"h":36,"rows_done":100})"}));
}

TEST(JobEvents, ProgressKeepsTheFirstAndTheLastOfABurst) {
    Events e;
    ProgressThrottle progress(e.target(), e.clock());
    // The reports come 1 ms apart, from 1 ms to 100 ms; the hundredth is written despite the short
    // gap because its `done` equals its total.
    for (uint64_t done = 1; done <= 100; ++done) {
        e.now = int64_t(done) * kMs;
        progress.report(done, 100);
    }
    EXPECT_EQ(e.lines(), (std::vector<std::string>{
                             R"({"event":"progress","job":7,"phase":"transfer","done":1,"total":100})",
                             R"({"event":"progress","job":7,"phase":"transfer","done":100,"total":100})"}));
    e.now = 400 * kMs;
    // 5 of 200 does not finish the work, so only the time since the line written at 100 ms lets it
    // through.
    progress.report(5, 200);  // 0.25 s after the last: written
    EXPECT_EQ(e.lines().size(), 1u);
}

TEST(JobEvents, NoticeFieldsAndMapEvents) {
    Events e;
    emit_event(e.target(), "notice", notice_fields({"normal", "gpu_fallback_cpu", 1, 0}));
    // The arguments after the name are the band's y, its height and the rows done: 64 + 32 = 96.
    // The event spans the full width of 512 from x 0.
    map_tile_event(e.target(), 512, "ao", 64, 32, 96);
    map_done_event(e.target(), "ao");
    phase_event(e.target(), "bvh");
    EXPECT_EQ(e.lines(), (std::vector<std::string>{
                             R"({"event":"notice","job":7,"notice":"low_memory","stage":"normal","reason":"gpu_fallback_cpu","from":1,"to":0})",
                             R"({"event":"tile","job":7,"map":"ao","x":0,"y":64,"w":512,"h":32,"rows_done":96})",
                             R"({"event":"map_done","job":7,"map":"ao"})", R"({"event":"phase","job":7,"phase":"bvh"})"}));
}

// The final event's list: each warning with the job's stage, in the bake's order; an empty
// list, not a missing field, for a bake that went well.
TEST(JobEvents, WarningsFieldListsStageReasonAndMessage) {
    const struct {
        const char* stage;
        std::vector<BakeWarning> warnings;
        const char* text;
    } cases[] = {
        {"normal", {}, "[]"},
        {"meshmaps",
         {{"few_hits", "only 1 of the 4 covered texels (25.0%) found the high mesh"},
          {"unmatched_low_objects", "these low objects have no high object of their name: \"a\""}},
         R"([{"stage":"meshmaps","reason":"few_hits","message":"only 1 of the 4 covered texels (25.0%) found the high mesh"},)"
         R"({"stage":"meshmaps","reason":"unmatched_low_objects","message":"these low objects have no high object of their name: \"a\""}])"},
    };
    // Comparing the dumped text also pins the order of the keys and the escaping of the quotes
    // inside a message.
    for (const auto& c : cases) EXPECT_EQ(warnings_field(c.stage, c.warnings).dump(), c.text) << c.stage;
}

TEST(JobEvents, PreviewsAreThinnedAndTheLastFrameBeforePaddingIsAnnounced) {
    // The process id keeps test processes running at the same time from sharing one section.
    const std::string name = "korrin-test-preview-events-" + std::to_string(::getpid());
    // The section is created and sized before the sink is built on it. The sink takes the name
    // without the leading slash that shm_open gets here. Closing the descriptor leaves the section
    // in place until shm_unlink removes its name.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 + 4 * 4 * 4), 0);
    ::close(fd);
    Events e;
    std::vector<uint32_t> announced;
    PreviewEventSink sink(std::make_unique<pipeline::SectionPreviewSink>(name, 4, 4, 8, 8),
                          [&](uint32_t seq) { announced.push_back(seq); }, e.clock());
    NormalBakeResult result;
    result.normal = MapU16(8, 8, 3);
    result.mask = MapU16(8, 8, 1);
    // One entry for each texel of the 8 x 8 result, all of them hits.
    result.hit.assign(64, 1);
    sink.write({0, 0, 4, 4}, result);  // the first frame always
    e.now = 30 * kMs;
    sink.write({4, 0, 4, 4}, result);  // 30 ms later: held back
    e.now = 110 * kMs;
    sink.write({0, 4, 4, 4}, result);  // 110 ms after the first: announced
    e.now = 120 * kMs;
    sink.write({4, 4, 4, 4}, result);  // held back ...
    sink.announce_latest();            // ... until the padding announces it
    sink.announce_latest();            // nothing new: nothing announced
    ::shm_unlink(("/" + name).c_str());
    // The sequence number grows by 2 with each write, so the four frames are 2, 4, 6 and 8. Frame
    // 4 is held back and then overtaken by 6; frame 8 is announced once, by the first
    // announce_latest().
    EXPECT_EQ(announced, (std::vector<uint32_t>{2, 6, 8}));
}

TEST(JobMemory, ReleaseReasons) {
    constexpr uint64_t GiB = 1073741824;
    struct Case {
        bool failed, release_after;
        uint64_t commit, caches;
        const char* reason;
    };
    // The first case sets both flags and shows that a failure takes precedence over a request.
    // With 2 GiB of caches, a commit of 3 GiB counts as low and 4 GiB does not; a commit of 0 is
    // not taken as low memory.
    for (const Case& c : {Case{true, true, 8 * GiB, 0, "failed"}, Case{false, true, 8 * GiB, 0, "requested"},
                          Case{false, false, GiB + GiB / 2, 0, "low_memory"},
                          Case{false, false, 3 * GiB, 2 * GiB, "low_memory"}, Case{false, false, 4 * GiB, 2 * GiB, "no"},
                          Case{false, false, 0, 2 * GiB, "no"}})
        EXPECT_EQ(release_reason(c.failed, c.release_after, c.commit, c.caches), c.reason) << c.commit;
}

TEST(JobMemory, OutOfMemoryReplies) {
    // The amounts go in as bytes and come out in units of 1,048,576 bytes, so 600 * 1048576 is
    // reported as 600.
    const auto host = out_of_memory_reply("the Normal bake", false, 600 * 1048576ull, 100 * 1048576ull, "bad_alloc",
                                          1024 * 1048576ull);
    EXPECT_EQ(host.dump(),
              R"({"message":"Not enough memory for the Normal bake: it needs about 600 MB besides the meshes; the limit is )"
              R"(1024 MB (the memory budget), about 100 MB of it free; close other programs, raise the memory limit or )"
              R"(bake a smaller size or antialiasing","code":"out_of_memory","out_of_memory":"host","need_mb":600,)"
              R"("available_mb":100,"limit_mb":1024,"cause":"bad_alloc"})");
    // The device reply carries no figures in its message, and a cause of 600 characters is cut to
    // 512, which bounds the length of the reply.
    const auto gpu = out_of_memory_reply("the Normal bake", true, 0, 100 * 1048576ull, std::string(600, 'x'), 0);
    EXPECT_EQ(gpu["message"], "Not enough GPU memory for the Normal bake; close other GPU programs, bake a smaller size "
                              "or use the CPU");
    EXPECT_EQ(gpu["out_of_memory"], "device");
    EXPECT_EQ(gpu["cause"].get<std::string>().size(), 512u);
}

}  // namespace
}  // namespace kr::service
