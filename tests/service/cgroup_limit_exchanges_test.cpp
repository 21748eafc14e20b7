// `korrin serve` inside a memory-limited cgroup whose limit is set on the parent group: a bake,
// mesh-maps or transfer job whose fixed need passes the room ends in an "out_of_memory" error
// event instead of the kernel ending the service with SIGKILL, and the service goes on: a job
// that fits runs and hello is answered. Skipped where the machine does not let the test make a
// cgroup.
#include <gtest/gtest.h>

#include "maps_fixture.h"
#include "support/limited_cgroup.h"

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
        EXPECT_EQ(last["event"], "error") << last.dump();
        EXPECT_EQ(last["code"], "out_of_memory") << last.dump();
        EXPECT_EQ(last["out_of_memory"], "host") << last.dump();
        EXPECT_TRUE(last["message"].get<std::string>().starts_with("Not enough memory for ")) << last.dump();
    }
    for (const char* name : {"n.exr", "ao.exr", "t.png"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;

    const std::vector<json> fits = run_job(client, meshmaps(6, {"high"}, {"--size", "64"}, "small"));
    ASSERT_FALSE(fits.empty());
    EXPECT_EQ(fits.back()["event"], "done") << fits.back().dump();
    EXPECT_EQ(reply(client, {{"id", 7}, {"op", "hello"}})["ok"], true);
}

}  // namespace
}  // namespace kr::service::test
