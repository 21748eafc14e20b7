// The folders the Vulkan loader reads manifests under, from the environment, in its order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/manifest_bases.h"

// The five pointers stand for environment values, null meaning unset. An empty string gives the
// same folders as null, as the third row shows.
TEST(ManifestBases, TheLoadersFoldersInItsOrderWithTheirDefaults) {
    struct Row {
        const char* what;
        const char *home, *config_home, *config_dirs, *data_home, *data_dirs;
        std::vector<std::string> folders;
    };
    // A given list replaces its defaults, but "/etc" stays between the configuration and data
    // folders. In the last row the colon splits "/a::/b:" into "/a" and "/b", while "/c:x" is a
    // single per-user folder and keeps its colon.
    const Row rows[] = {
        {"nothing set but HOME", "/home/u", nullptr, nullptr, nullptr, nullptr,
         {"/home/u/.config", "/etc/xdg", "/etc", "/home/u/.local/share", "/usr/local/share", "/usr/share"}},
        {"no HOME: no per-user folder", nullptr, nullptr, nullptr, nullptr, nullptr,
         {"/etc/xdg", "/etc", "/usr/local/share", "/usr/share"}},
        {"empty values take the defaults", "/h", "", "", "", "",
         {"/h/.config", "/etc/xdg", "/etc", "/h/.local/share", "/usr/local/share", "/usr/share"}},
        {"lists, empty entries left out", "/h", "/c:x", ":/a::/b:", "/d", "/e:",
         {"/c:x", "/a", "/b", "/etc", "/d", "/e"}},
    };
    // Whole vectors are compared, so a folder that is missing, extra or out of order fails its
    // row.
    for (const Row& row : rows) {
        const auto got = kr::vk::manifest_bases(row.home, row.config_home, row.config_dirs, row.data_home, row.data_dirs);
        std::vector<std::string> text;
        for (const auto& f : got) text.push_back(f.string());
        EXPECT_EQ(text, row.folders) << row.what;
    }
}
