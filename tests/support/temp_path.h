#pragma once
// Temporary paths of this process's own: two checkouts running the suite at the same time
// must not clear or overwrite each other's files.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kr::test {

inline std::filesystem::path process_temp_path(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
}

// An empty folder at process_temp_path(name), removed with everything in it when the scope
// ends, a failed assertion's early return included. Whatever writes into it (a child process)
// must have finished before then: declare the folder before what uses it.
class TempFolder {
public:
    explicit TempFolder(const std::string& name) : path_(process_temp_path(name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kr::test
