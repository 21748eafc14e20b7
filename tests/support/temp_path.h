#pragma once
// Temporary paths of this process's own: two checkouts running the suite at the same time
// must not clear or overwrite each other's files.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kr::test {

inline std::filesystem::path process_temp_path(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
}

}  // namespace kr::test
