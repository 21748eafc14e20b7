// One rule for the exit code across the three commands: a value the command line gives out of
// its range is a mistake in the options (exit code 2, with the line pointing at the command's
// help), told before any file is read; what only the files can tell fails with 1. The meshes
// named here do not exist, so a 2 also shows that nothing was read first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_korrin.h"

using kr::test::Outcome;

TEST(OptionMistakes, ValuesOutOfRangeExitWithTwoInEveryCommand) {
    const std::string meshes = "--low absent-low.obj --high absent-high.obj ";
    const std::string bake = meshes + "--out-normal n.exr ";
    const std::string maps = "meshmaps " + meshes + "--out-ao ao.exr ";
    const std::string transfer =
        "transfer --mode m2m --target absent-low.obj --high absent-high.obj --texture absent.png --out t.png ";
    const std::string bake_help = "Run korrin --help for the options.\n";
    const std::string maps_help = "Run korrin meshmaps --help for the options.\n";
    const std::string transfer_help = "Run korrin transfer --help for the options.\n";
    struct Case {
        std::string args;
        int code;
        std::string err;  // standard error, whole for code 2; a part of it for code 1
    };
    const std::vector<Case> cases = {
        {bake + "--size 0", 2, "korrin: output size must be 1 to 16384 texels per side\n" + bake_help},
        {bake + "--size 100000", 2, "korrin: output size must be 1 to 16384 texels per side\n" + bake_help},
        {bake + "--size 8 --height 16385", 2, "korrin: output size must be 1 to 16384 texels per side\n" + bake_help},
        {bake + "--size 8 --aa 3", 2, "korrin: antialiasing must be 1, 2, 4 or 8 sub-samples per side\n" + bake_help},
        {bake + "--size 8 --udim 2000", 2, "korrin: UDIM tile must be 1001 to 1999\n" + bake_help},
        {bake + "--size 8 --rear -1", 2, "korrin: ray distances must be finite and not negative\n" + bake_help},
        {bake + "--size 8 --threads -1", 2, "korrin: --threads takes 0 or more\n" + bake_help},
        {maps + "--size 100000", 2, "korrin: --size takes 1 to 16384\n" + maps_help},
        {maps + "--size 8 --antialias 3", 2, "korrin: --antialias takes 1, 2, 4 or 8\n" + maps_help},
        {maps + "--size 8 --front -1", 2, "korrin: ray distances must be finite and not negative\n" + maps_help},
        {maps + "--size 8 --ao-rays 0", 2, "korrin: meshmaps: ambient occlusion rays must be 1 to 1000\n" + maps_help},
        {transfer + "--size 0", 2, "korrin: --size needs an integer from 1 to 16384\n" + transfer_help},
        {transfer + "--size 8 --aa 3", 2, "korrin: --aa needs 1, 2, 4 or 8\n" + transfer_help},
        // An output path that only a folder can have: nothing is made for it, nothing read.
        {meshes + "--size 8 --out-normal new/", 2,
         "korrin: --out-normal names new/: the output path has no file name\n" + bake_help},
        {bake + "--size 8 --report new/sub/.", 2,
         "korrin: --report names new/sub/.: the output path has no file name\n" + bake_help},
        {maps + "--size 8 --out-height new/..", 2,
         "korrin: --out-height names new/..: the output path has no file name\n" + maps_help},
        {transfer + "--size 8 --out-mask new/", 2,
         "korrin: --out-mask names new/: the output path has no file name\n" + transfer_help},
        // Values in range: the run goes on to read the meshes, which is where it fails.
        {bake + "--size 16384 --aa 8", 1, "absent-low.obj"},
        // A count for a map that is not asked for is never used.
        {"meshmaps " + meshes + "--out-position p.exr --size 8 --ao-rays 0", 1, "absent-low.obj"},
        // The transfer reads its texture's header first, for what its PNG output can hold.
        {transfer + "--size 16384 --aa 8", 1, "absent.png"},
    };
    for (const Case& c : cases) {
        const Outcome r = kr::test::run_korrin(c.args);
        EXPECT_FALSE(std::filesystem::exists("new")) << c.args;
        EXPECT_EQ(r.code, c.code) << c.args;
        if (c.code == 2) {
            EXPECT_EQ(r.err, c.err) << c.args;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
            EXPECT_EQ(r.err.find("Run korrin"), std::string::npos) << c.args;
        }
        EXPECT_EQ(r.out, "") << c.args;
    }
}
