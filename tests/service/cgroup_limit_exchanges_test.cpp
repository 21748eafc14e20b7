// `korrin serve` inside a memory-limited cgroup whose limit is set on the parent group: a bake,
// mesh-maps or transfer job whose fixed need passes the room ends in an "out_of_memory" error
// event instead of the kernel ending the service with SIGKILL, and the service goes on: a job
// that fits runs and hello is answered. Skipped where the machine does not let the test make a
// cgroup.
#include <gtest/gtest.h>

#include <regex>

#include "maps_fixture.h"
#include "pipeline/bake_need.h"
#include "pipeline/pipeline_options.h"
#include "service/requests.h"
#include "support/limited_cgroup.h"
#include "support/process_status.h"

namespace kr::service::test {
namespace {

class CgroupLimitJob : public MapsJob {};

TEST_F(CgroupLimitJob, JobsBeyondTheRoomAreRefusedAndTheServiceGoesOn) {
    const kr::test::LimitedCgroup group(300ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    tex::ImageData texture(4, 4, 3, tex::ComponentType::u8);
    png::write_file(dir / "in.png", texture.view());
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    load(client, 2, "high", high);

    // At 8192 x 8192 the maps alone pass 300 MB, whatever the meshes.
    const std::vector<std::string> transfer_settings{
        "--mode", "m2m", "--size", "8192", "--texture", (dir / "in.png").string(), "--out", (dir / "t.png").string()};
    const json refused[] = {
        {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "8192"}},
         {"outputs", {{"normal", (dir / "n.exr").string()}}}},
        {{"id", 4}, {"op", "meshmaps"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "8192"}},
         {"outputs", {{"ao", (dir / "ao.exr").string()}}}},
        {{"id", 5}, {"op", "transfer"}, {"target", {"low"}}, {"source", {"high"}}, {"settings", transfer_settings}},
    };
    for (const json& request : refused) {
        const std::vector<json> events = run_job(client, request);
        ASSERT_FALSE(events.empty()) << request.dump();
        const json& last = events.back();
        EXPECT_EQ(member(last, "event"), "error") << last.dump();
        EXPECT_EQ(member(last, "code"), "out_of_memory") << last.dump();
        EXPECT_EQ(member(last, "out_of_memory"), "host") << last.dump();
        EXPECT_TRUE(last.value("message", "").starts_with("Not enough memory for ")) << last.dump();
    }
    for (const char* name : {"n.exr", "ao.exr", "t.png"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;

    const std::vector<json> fits = run_job(client, meshmaps(6, {"high"}, {"--size", "64"}, "small"));
    ASSERT_FALSE(fits.empty());
    EXPECT_EQ(member(fits.back(), "event"), "done") << fits.back().dump();
    EXPECT_EQ(reply(client, {{"id", 7}, {"op", "hello"}})["ok"], true);
}

// The number right after `before` in `text`, or 0.
uint64_t number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

TEST_F(CgroupLimitJob, ATransferJustBelowItsNeedIsRefusedAndJustAboveFinishes) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const kr::test::LimitedCgroup group(4096 * kMiB);
    if (!group.made()) GTEST_SKIP() << group.reason();
    tex::ImageData texture(4, 4, 4, tex::ComponentType::u8);
    png::write_file(dir / "in.png", texture.view());
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    // The low square is its own source; its PNG output is counted at the encoder's worst case.
    const json transfer = {{"op", "transfer"},
                           {"target", {"low"}},
                           {"source", {"low"}},
                           {"settings",
                            {"--mode", "m2m", "--size", "2048", "--backend", "cpu", "--threads", "2", "--texture",
                             (dir / "in.png").string(), "--out", (dir / "t.png").string()}}};
    const auto run_at = [&](int id, uint64_t limit) {
        EXPECT_TRUE(group.set_limit(limit));
        json request = transfer;
        request["id"] = id;
        const std::vector<json> events = run_job(client, request);
        return events.empty() ? json() : events.back();
    };
    // A first run with room to spare leaves the service holding what it keeps between jobs (the
    // merged source and its scene), charged to the group from then on.
    const json first = run_at(2, 4096 * kMiB);
    ASSERT_EQ(member(first, "event"), "done") << first.dump();
    std::filesystem::remove(dir / "t.png");
    // The need, and what the service holds besides it (the limit less the room), at a limit
    // far below it.
    constexpr uint64_t kSmall = 100 * kMiB;
    const json probe = run_at(7, kSmall);
    ASSERT_EQ(member(probe, "code"), "out_of_memory") << probe.dump();
    const std::string text = probe.value("cause", "");  // the job's own refusal, with the room it saw
    const uint64_t need = number_after(text, "it needs about ") * kMiB;
    const uint64_t room = number_after(text, "this process could use about ") * kMiB;
    ASSERT_GT(need, 0u) << text;
    ASSERT_LT(room, kSmall) << text;
    const uint64_t held = kSmall - room;

    const uint64_t below_limit = held + need - 8 * kMiB;
    const json below = run_at(3, below_limit);
    EXPECT_EQ(member(below, "event"), "error") << below.dump();
    ASSERT_EQ(member(below, "code"), "out_of_memory") << below.dump();
    EXPECT_FALSE(std::filesystem::exists(dir / "t.png"));
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "hello"}})["ok"], true);

    // What the service holds moves by some MiB between jobs (file pages the tight limits pushed
    // out come back), so "just above" leaves it that much more.
    const json above = run_at(5, held + need + 24 * kMiB);
    EXPECT_EQ(member(above, "event"), "done") << above.dump();
    EXPECT_TRUE(std::filesystem::exists(dir / "t.png")) << above.dump();
    EXPECT_EQ(reply(client, {{"id", 6}, {"op", "hello"}})["ok"], true);
}


// Bake jobs at limits around their need, in one service whose group's limit moves between the
// jobs: each ends in "done" or an "out_of_memory" error, never with the service ended by the
// kernel, and the service answers on; from a little above the need that the refusals state,
// the job finishes. (The room a refused job saw held caches that the refusal releases, so the
// exact limit of the first refusal is not pinned down.) A PNG output peaks in the padding and
// the writer.
TEST_F(CgroupLimitJob, BakeNearItsNeedIsRefusedOrFinishedNeverKilled) {
    constexpr uint64_t kMiB = uint64_t(1) << 20, kMarginMiB = 6;
    uint64_t limit = 48;
    const kr::test::LimitedCgroup group(limit * kMiB);
    if (!group.made()) GTEST_SKIP() << group.reason();
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::filesystem::path out = dir / "near.png";
    int id = 3;
    const auto bake = [&](uint64_t limit_mib) -> json {
        EXPECT_TRUE(group.set_limit(limit_mib * kMiB));
        const std::vector<json> events =
            run_job(client, {{"id", id++}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                             {"settings", {"--size", "2048", "--threads", "2"}}, {"outputs", {{"normal", out.string()}}}});
        EXPECT_EQ(reply(client, {{"id", id++}, {"op", "hello"}})["ok"], true) << limit_mib << " MiB";
        return events.empty() ? json{} : events.back();
    };

    // The job's early check and the bake's own admission each state their need and the room
    // they saw; the job is admitted from the larger of the limits they imply. The service words
    // the bake's refusal with the room it measured; the early check gives it in its fields.
    const std::regex refusal(R"(it needs about (\d+) MB besides the meshes; the limit is (\d+) MB)");
    uint64_t admitted_from = 0;
    for (int probes = 0; probes < 4; ++probes) {
        const json probe = bake(limit);
        if (member(probe, "event") == "done") break;
        ASSERT_EQ(member(probe, "code"), "out_of_memory") << probe.dump();
        const std::string message = probe.value("message", "");
        std::smatch m;
        if (std::regex_search(message, m, refusal))
            admitted_from = limit - std::stoull(m[2]) + std::stoull(m[1]);
        else if (probe.contains("available_mb") && probe.contains("need_mb"))
            admitted_from = limit - probe.at("available_mb").get<uint64_t>() + probe.at("need_mb").get<uint64_t>();
        ASSERT_GT(admitted_from, limit) << probe.dump();
        limit = admitted_from + 1;
    }

    for (const uint64_t below : {admitted_from - 24, admitted_from - 16, admitted_from - 8}) {
        const json last = bake(below);
        if (member(last, "event") == "done") continue;
        EXPECT_EQ(member(last, "event"), "error") << below << " MiB: " << last.dump();
        EXPECT_EQ(member(last, "code"), "out_of_memory") << below << " MiB: " << last.dump();
    }
    std::filesystem::remove(out);
    const json above = bake(admitted_from + kMarginMiB);
    EXPECT_EQ(member(above, "event"), "done") << above.dump();
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A bake's admitted need stays promised while it runs: a request line read meanwhile whose need
// fits the room the group has left, but not the room the bake's promise leaves, is refused for
// memory, the bake finishes, and once it has ended the same line is read and served. The group
// holds the service, the bake's need and a margin smaller than the line's need.
TEST_F(CgroupLimitJob, ALineReadWhileABakeRunsIsAdmittedAgainstWhatTheBakeHasYetToTake) {
    constexpr uint64_t kMiB = uint64_t(1) << 20, kMargin = 128 * kMiB;
    const kr::test::LimitedCgroup group(uint64_t{2} << 30);
    if (!group.made()) GTEST_SKIP() << group.reason();
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::filesystem::path out = dir / "promised.png";
    const std::vector<std::string> settings{"--size", "2048", "--threads", "2"};
    pipeline::Outputs outputs;
    outputs.out_normal = out;
    const uint64_t bake_need = pipeline::normal_bake_need(pipeline::parse_settings(settings), outputs, 2, 8, false);
    // One-letter keys: a line of a few MiB whose value tree needs the margin and an eighth of the bake.
    const auto keys_line = [](size_t keys) {
        std::string text = R"({"id":5,"op":"mesh.release","keys":["a")";
        for (size_t i = 1; i < keys; ++i) text += R"(,"a")";
        return text + "]}";
    };
    const auto need_of = [](const std::string& text) {
        const RequestScan scan = scan_request(text);
        return scan.tree_bytes + scan.record_bytes;
    };
    const uint64_t per_key = (need_of(keys_line(200000)) - need_of(keys_line(100000))) / 100000;
    const std::string line = keys_line((kMargin + bake_need / 8) / per_key + 1);
    ASSERT_GT(need_of(line), kMargin + bake_need / 8);
    const uint64_t resident = kr::test::status_bytes(client.pid(), "VmRSS:");
    ASSERT_GT(resident, 0u);
    ASSERT_TRUE(group.set_limit(resident + bake_need + kMargin));

    client.send(json{{"id", 3},
                     {"op", "bake"},
                     {"low", {"low"}},
                     {"high", {"high"}},
                     {"settings", settings},
                     {"outputs", {{"normal", out.string()}}}}
                    .dump());
    ASSERT_EQ(next(client)["queued"], true);
    // The bake has been admitted once its rays start.
    for (json e = next(client); !(e["event"] == "phase" && e["phase"] == "bake"); e = next(client))
        ASSERT_NE(e["event"], "error") << e.dump();
    client.send(line);
    json refused, last;
    while (refused.is_null() || last.is_null()) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (member(e, "id") == 5) refused = e;
        else if (member(e, "event") == "done" || member(e, "event") == "error") last = e;
    }
    EXPECT_EQ(refused["ok"], false) << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["code"], "out_of_memory") << refused.dump().substr(0, 300);
    EXPECT_EQ(last["event"], "done") << last.dump();
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "hello"}})["ok"], true);
    // The map's pages, written back, leave the group's room at once when they are reclaimed.
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::close(fd);
    // Alone, the line fits.
    client.send(line);
    const json served = next(client);
    EXPECT_EQ(member(served, "ok"), true) << served.dump().substr(0, 300);
}

}  // namespace
}  // namespace kr::service::test
