/*
 * Checks the kind codes that the error types carry and the class relations that catch clauses
 * depend on, then that an out-of-memory error keeps its fields through a rethrow.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace {

TEST(Errors, KindsAndHierarchy) {
    // Of the first arguments tried, 1 gives kind 3, while 0 and 7 both give kind 2.
    EXPECT_EQ(kr::OutOfMemory(1, "m", 1, 2).kind, 3);
    EXPECT_EQ(kr::OutOfMemory(0, "m", 1, 2).kind, 2);
    EXPECT_EQ(kr::OutOfMemory(7, "m", 1, 2).kind, 2);
    EXPECT_EQ(kr::Cancelled().kind, 1);
    EXPECT_STREQ(kr::Cancelled().what(), "cancelled");
    EXPECT_EQ(kr::DeviceLost("x").kind, 4);
    EXPECT_EQ(kr::GpuTimeout("x").kind, 5);
    EXPECT_EQ(kr::Error("x").kind, 0);
    for (int k = 0; k <= 6; ++k) EXPECT_EQ(kr::is_gpu_failure(k), k == 4 || k == 5) << k;

    bool caught_as_error = false;
    try {
        throw kr::Cancelled();
    } catch (const kr::Error& e) {
        caught_as_error = e.kind == 1;
    }
    EXPECT_TRUE(caught_as_error);

    bool usage_escaped = false;
    try {
        try {
            throw kr::pipeline::UsageError("bad option");
        } catch (const kr::Error&) {
            ADD_FAILURE() << "a usage error is not a kr::Error";
        }
    } catch (const std::exception& e) {
        usage_escaped = std::string(e.what()) == "bad option";
    }
    EXPECT_TRUE(usage_escaped);
}

TEST(Errors, RethrowKeepsOutOfMemoryFields) {
    try {
        try {
            throw kr::OutOfMemory(1, "Not enough GPU memory", 123, 45);
        } catch (const kr::Error&) {
            // A bare throw passes on the original object; throwing the caught reference by name
            // would copy just its kr::Error part, and the outer handler would not match.
            throw;
        }
    } catch (const kr::OutOfMemory& e) {
        EXPECT_EQ(e.where, 1);
        EXPECT_EQ(e.needed_bytes, 123u);
        EXPECT_EQ(e.limit_bytes, 45u);
        EXPECT_EQ(e.kind, 3);
    }
}

}  // namespace
