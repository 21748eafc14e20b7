// korrin inside a memory-limited cgroup whose limit is set on the parent group, as a systemd
// slice or a CI runner sets it: a run whose fixed need passes the room is refused at once with
// the need and the room (exit 1), where the kernel used to end it with SIGKILL halfway; a run
// that fits still runs. Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/png.h"
#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

TEST(CgroupLimit, EveryCommandRefusesWhatTheParentsLimitCannotHold) {
    const kr::test::LimitedCgroup group(300ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    const kr::test::TempFolder dir("korrin_cgroup_limit");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::tex::ImageData texture(8, 8, 3, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    kr::png::write_file(dir.path() / "tex.png", texture.view());
    const std::string low = quoted(pair.low), high = quoted(pair.high);
    const std::string in_group = group.join_shell();

    struct Case {
        std::string command;
        fs::path output;
        const char* subject;
    };
    // At 8192 x 8192 the maps alone pass 300 MB, whatever the meshes.
    const Case refused[] = {
        {"--low " + low + " --high " + high + " --size 8192 --threads 2 --out-normal " + quoted(dir.path() / "n.exr"),
         dir.path() / "n.exr", "Not enough memory for the Normal bake: it needs about "},
        {"meshmaps --low " + low + " --high " + high + " --size 8192 --threads 2 --out-ao " +
             quoted(dir.path() / "ao.exr"),
         dir.path() / "ao.exr", "Not enough memory for the mesh maps: they need about "},
        {"transfer --mode m2m --target " + low + " --high " + high + " --size 8192 --threads 2 --texture " +
             quoted(dir.path() / "tex.png") + " --out " + quoted(dir.path() / "m2m.png"),
         dir.path() / "m2m.png", "Not enough memory for the texture transfer: it needs about "},
    };
    for (const Case& c : refused) {
        const kr::test::Outcome r = kr::test::run_korrin(c.command, in_group);
        SCOPED_TRACE(c.command + "\n" + r.err);
        EXPECT_EQ(r.code, 1);  // -1: ended by a signal
        EXPECT_NE(r.err.find(c.subject), std::string::npos);
        EXPECT_NE(r.err.find("MiB more (a cgroup memory limit)"), std::string::npos);
        EXPECT_FALSE(fs::exists(c.output));
    }

    // A run that fits is not refused for the limit.
    const kr::test::Outcome fits = kr::test::run_korrin(
        "--low " + low + " --high " + high + " --size 256 --threads 2 --out-normal " + quoted(dir.path() / "small.exr"),
        in_group);
    EXPECT_EQ(fits.code, 0) << fits.err;
    EXPECT_TRUE(fs::exists(dir.path() / "small.exr"));
}

}  // namespace
