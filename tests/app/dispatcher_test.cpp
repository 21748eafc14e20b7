/*
 * Runs the korrin command and checks its exit code, standard output and standard error, from the
 * version and help texts to refused arguments and GPU information. Each test builds an argument
 * string, passes it through one small wrapper and compares the returned Outcome. The tests share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/run_korrin.h"

namespace {

using kr::test::Outcome;

Outcome korrin(const std::string& args, const std::string& env = "") { return kr::test::run_korrin(args, env); }

TEST(Dispatcher, VersionText) {
    const Outcome r = korrin("--version");
    EXPECT_EQ(r.code, 0);
    // The zeros only hold the place of a 12-character commit id. A wrong length ends the test
    // here, since substr below throws when its start lies past the end.
    ASSERT_EQ(r.out.size(), std::string("Korrin Engine (korrin) 0.4.0\ncommit: 000000000000\nplatform: linux-x64\n").size()) << r.out;
    EXPECT_EQ(r.out.substr(0, 37), "Korrin Engine (korrin) 0.4.0\ncommit: ");
    // The fixed text before the id is 29 + 8 = 37 characters, so the id fills 37 to 48 and the
    // rest starts at 49.
    for (char c : r.out.substr(37, 12)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << r.out;
    EXPECT_EQ(r.out.substr(49), "\nplatform: linux-x64\n");
    EXPECT_EQ(r.err, "");
}

TEST(Dispatcher, ExitCodesAndErrorLines) {
    const struct {
        const char* args;
        int code;
        const char* err;
    } cases[] = {
        {"--version x", 2, "korrin: --version takes no other option\nRun korrin --help for the options.\n"},
        {"--gpu-info x", 2, "korrin: --gpu-info takes no other option\nRun korrin --help for the options.\n"},
        {"x --gpu-info", 2, "korrin: --gpu-info takes no other option\nRun korrin --help for the options.\n"},
        {"\"$(printf '\\377')\"", 1, "korrin: argument 1 is not valid UTF-8\n"},
        {"--low \"$(printf 'a\\300\\257b')\"", 1, "korrin: argument 2 is not valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        const Outcome real = korrin(c.args);
        EXPECT_EQ(real.code, c.code) << c.args;
        EXPECT_EQ(real.err, c.err) << c.args;
        EXPECT_EQ(real.out, "") << c.args;
    }
}

// The help texts speak to users: no labels of internal rules.
TEST(Dispatcher, HelpTextsCarryNoInternalLabels) {
    for (const char* args : {"--help", "meshmaps --help", "transfer --help", "serve --help"}) {
        const Outcome r = korrin(args);
        EXPECT_EQ(r.code, 0) << args;
        EXPECT_EQ(r.err, "") << args;
        EXPECT_NE(r.out.find("Usage: korrin"), std::string::npos) << args;
        // Matches "rule 7" or "rule AB7", but not "rule of".
        EXPECT_FALSE(std::regex_search(r.out, std::regex(R"(\brule [A-Z]*[0-9])"))) << args;
    }
}

TEST(Dispatcher, GpuInfoWithoutAUsableDeviceIsOneJsonLine) {
    // Points the Vulkan loader at a driver manifest that does not exist, so a machine with a GPU
    // also reports none.
    const Outcome r = korrin("--gpu-info", "VK_ICD_FILENAMES=/nonexistent/icd.json");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("{\"gpu\":{\"available\":false,\"device\":\"\",", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"api_version\":\"0.0.0\""), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last character, hence exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

TEST(Dispatcher, PowerThrottlingSwitchNeverChangesTheOutcome) {
    for (const char* env : {"KORRIN_POWER_THROTTLING=os", "KORRIN_POWER_THROTTLING=OS", "KORRIN_POWER_THROTTLING='os '"}) {
        const Outcome r = korrin("--version", env);
        EXPECT_EQ(r.code, 0) << env;
    }
}

}  // namespace
