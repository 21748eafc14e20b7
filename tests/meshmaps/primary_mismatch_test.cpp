// The primary-mismatch diagnostics. Each test binary is one process, so the line counter
// starts at zero here.
#include "meshmaps/primary_mismatch.h"

#include <gtest/gtest.h>

#include <string>

namespace kr::meshmaps {
namespace {

// The two edges from corner 0 are the unit x and y axes, so a hit at (x, y) has u = x and v = y,
// and the determinant is 1.
Mesh one_triangle() {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Triangle t;
    for (uint32_t k = 0; k < 3; ++k) t.corners[k].position = k;
    m.triangles = {t};
    return m;
}

RayQuery down_at(float x, float y) {
    RayQuery q;
    q.origin = {x, y, 1};
    q.direction = {0, 0, -1};
    q.tmax = 2;
    q.point = {x, y, 0.5f};
    q.normal = {0, 0, 1};
    q.front = 1;
    q.rear = 1;
    return q;
}

TEST(DescribeTriangleHit, RecomputesInDoubles) {
    const Mesh m = one_triangle();
    char text[256];
    describe_triangle_hit(text, sizeof text, m, 0, down_at(0.25f, 0.5f));
    EXPECT_STREQ(text, "tri 0 u 0.25 v 0.5 t 1 margin 0.25 det 1 sd -0.5 facing -1");
    // Negative indices and the first index past the end must give only the number, without reading
    // the mesh.
    for (const int32_t bad : {-1, -2, 1}) {
        describe_triangle_hit(text, sizeof text, m, bad, down_at(0.25f, 0.5f));
        EXPECT_EQ(std::string(text), "tri " + std::to_string(bad));
    }
    // Eight bytes hold seven characters and the terminator, so the text is cut there.
    char small[8];
    describe_triangle_hit(small, sizeof small, m, 0, down_at(0.25f, 0.5f));
    EXPECT_STREQ(small, "tri 0 u");
}

// The count cannot be reset, so the first line, the limit and the silence after it are checked in
// sequence within one test.
TEST(DumpPrimaryMismatch, SixtyFourLinesPerProcess) {
    const Mesh m = one_triangle();
    const RayQuery q = down_at(0.25f, 0.5f);
    const RayHit gpu{-2, 0, 0, 0}, cpu{0, 0.25f, 0.5f, 1.0f};
    testing::internal::CaptureStderr();
    dump_primary_mismatch(m, q, gpu, cpu, cpu, 3, 4, 1, 0);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first,
              "primary_mismatch texel 3 4 sub 1 0 t_max 2 front 1 rear 1 eps 0.001953125 backface 0 | gpu -2 0 0 0 | "
              "final 0 0.25 0.5 1 | cpu 0 0.25 0.5 1 | final_f64 tri 0 u 0.25 v 0.5 t 1 margin 0.25 det 1 sd -0.5 "
              "facing -1 | cpu_f64 tri 0 u 0.25 v 0.5 t 1 margin 0.25 det 1 sd -0.5 facing -1\n");
    testing::internal::CaptureStderr();
    // These 63 calls and the one above use up all 64 lines, so the next call must print nothing.
    for (int i = 1; i < 64; ++i) dump_primary_mismatch(m, q, gpu, cpu, cpu, i, 0, 0, 0);
    const std::string more = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (const char c : more) lines += c == '\n';
    EXPECT_EQ(lines, 63u);
    testing::internal::CaptureStderr();
    dump_primary_mismatch(m, q, gpu, cpu, cpu, 65, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kr::meshmaps
