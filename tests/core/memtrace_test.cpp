#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/memory_budget.h"
#include "support/temp_path.h"

namespace {

// Its own executable: tracing is decided by the first trace call of the process.
TEST(MemoryTrace, ReadsItsVariableOnceAndWritesLines) {
    // The variable is read once: setting it to another file later has no effect.
    const std::string path = kr::test::process_temp_path("korrin_memtrace_test.txt").string();
    std::remove(path.c_str());
    setenv("KORRIN_MEMTRACE", path.c_str(), 1);
    kr::memtrace("first label");
    setenv("KORRIN_MEMTRACE", (path + ".other").c_str(), 1);
    kr::MemoryBudget b;
    b.notice({"band", "budget", 2, 1});
    std::ifstream in(path);
    std::string line1, line2;
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_NE(line1.find(" first label private_mb="), std::string::npos) << line1;
    EXPECT_NE(line1.find(" peak_mb="), std::string::npos);
    EXPECT_NE(line2.find(" notice band budget 2->1 private_mb="), std::string::npos) << line2;
    EXPECT_FALSE(std::ifstream(path + ".other").good());
    std::remove(path.c_str());
}

}  // namespace
