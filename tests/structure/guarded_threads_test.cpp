// Every thread korrin starts for its own work takes part in the allocation guard, or an
// allocation past the memory room there is left to the kernel: tasks start through
// kr::start_task (core/task.h) and long-lived threads mark themselves with
// platform::GuardedThread. This names the file and line of each std::async under src/ outside
// core/task.h, and of each std::thread started in a file that never marks a thread guarded (the
// service's watches, which allocate next to nothing and must never fail, are the only ones left
// out on purpose).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Threads that stay outside the guard: they must never end for an allocation.
const std::set<std::string> kUnguarded = {"service/watches.cpp"};

TEST(GuardedThreads, KorrinStartsItsThreadsInsideTheAllocationGuard) {
    const fs::path src = fs::path(KORRIN_SOURCE_DIR) / "src";
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::string line, code;
        int first_start = 0;
        for (int n = 1; std::getline(in, line); ++n) {
            const std::string before_comment = line.substr(0, line.find("//"));
            code += before_comment + "\n";
            if (before_comment.find("std::async(") != std::string::npos && rel != "core/task.h")
                found.push_back(rel + ":" + std::to_string(n) + ": std::async outside kr::start_task");
            const bool starts = before_comment.find("std::thread(") != std::string::npos ||
                                before_comment.find("std::vector<std::thread>") != std::string::npos;
            if (starts && first_start == 0) first_start = n;
        }
        if (first_start != 0 && kUnguarded.count(rel) == 0 && code.find("GuardedThread") == std::string::npos)
            found.push_back(rel + ":" + std::to_string(first_start) + ": threads that never take part in the guard");
    }
    for (const std::string& f : found) ADD_FAILURE() << f;
}

}  // namespace
