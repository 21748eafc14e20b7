#pragma once
// Files of another user, for the tests of what korrin takes only from the caller or root: a
// file handed to that user, and what a folder holds with its owners, to show nothing was touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>

namespace kr::test {

// Gives the file, folder or link itself (never what a link points at) to nobody. A failure fails
// the test; wrap the call in ASSERT_NO_FATAL_FAILURE where the test must stop there.
inline void give_away(const std::filesystem::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); }

// What a folder holds, name by name: owner and content. A folder that cannot be listed holds
// nothing.
inline std::map<std::string, std::pair<uid_t, std::string>> holdings(const std::filesystem::path& folder) {
    std::map<std::string, std::pair<uid_t, std::string>> held;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        struct stat status {};
        ::lstat(e.path().c_str(), &status);
        std::ifstream in(e.path(), std::ios::binary);
        held[e.path().filename().string()] = {status.st_uid, std::string(std::istreambuf_iterator<char>(in), {})};
    }
    return held;
}

}  // namespace kr::test
