/*
 * Checks the sampling directions inside a cap around +z and the tangent frames turned about a
 * normal. The direction tests turn a full opening angle into the cosine of its half and hand that
 * on as the cap's limit, then compare whole sets with single samples, unit length and the limit.
 * The frame test takes the frame at angle 0 as its reference and measures other angles against it.
 * Lengths and dot products are summed in double, so the tolerances cover the float results and not
 * the checking.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "meshmaps/directions.h"

namespace {

double length(const kr::Vec3f& v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }
double dot(const kr::Vec3f& a, const kr::Vec3f& b) { return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z; }

TEST(DirectionSet, CountsBelowOneAreEmptyAndOneIsTheCapCentreSample) {
    EXPECT_TRUE(kr::direction_set(0, 0.5f, 1).empty());
    EXPECT_TRUE(kr::direction_set(-5, 0.5f, 0).empty());
    for (int cosine : {0, 1}) {
        const auto one = kr::direction_set(1, 0.25f, cosine);
        ASSERT_EQ(one.size(), 1u);
        const kr::Vec3f expected = kr::sample_direction(0.5f, 0.0f, 0.25f, cosine);
        EXPECT_EQ(one[0].x, expected.x);
        EXPECT_EQ(one[0].y, 0.0f);  // u2 = 0: phi = 0
        EXPECT_EQ(one[0].z, expected.z);
    }
}

TEST(DirectionSet, EveryDirectionIsUnitAndInsideItsCap) {
    const struct {
        int count;
        float degrees;
        int cosine;
    } cases[] = {{64, 180, 1}, {64, 180, 0}, {100, 90, 0}, {100, 90, 1}, {7, 30, 0}, {1000, 10, 1}, {3, 0, 0}};
    for (const auto& c : cases) {
        const float m = kr::cos_half_angle(c.degrees);
        const auto dirs = kr::direction_set(c.count, m, c.cosine);
        ASSERT_EQ(dirs.size(), static_cast<size_t>(c.count));
        double mean_z = 0;
        for (const kr::Vec3f& d : dirs) {
            EXPECT_NEAR(length(d), 1.0, 1e-6) << c.count << " " << c.degrees;
            // The limit is a cosine, so inside the cap means z at or above it: 90 degrees gives m
            // = cos 45 = 0.7071, and 0 degrees gives 1, which leaves only the axis.
            EXPECT_GE(d.z, m - 1e-6f) << c.count << " " << c.degrees;
            mean_z += d.z / c.count;
        }
        // Cosine weighting leans towards the axis: over the hemisphere the mean z is 2/3 against 1/2.
        if (c.degrees == 180 && c.count == 64) {
            EXPECT_NEAR(mean_z, c.cosine ? 2.0 / 3.0 : 0.5, 0.01);
        }
    }
}

TEST(DirectionSet, SampleDirectionAtTheCapsLimits) {
    for (float u1 : {0.0f, 0.3f, 1.0f})
        for (float u2 : {0.0f, 0.7f})
            for (int cosine : {0, 1}) {
                const kr::Vec3f d = kr::sample_direction(u1, u2, 1.0f, cosine);
                EXPECT_EQ(d.z, 1.0f);
                EXPECT_EQ(std::abs(d.x) + std::abs(d.y), 0.0f);
            }
    // On a hemisphere u1 = 0 lands on the rim, so z must be exactly 0 while x and y still make a
    // unit vector.
    const kr::Vec3f tangent = kr::sample_direction(0.0f, 0.25f, 0.0f, 1);
    EXPECT_EQ(tangent.z, 0.0f);
    EXPECT_NEAR(length(tangent), 1.0, 1e-6);
}

TEST(DirectionSet, CosHalfAngle) {
    // Angles are clamped to 0..180 before halving: 360 counts as 180, and -10 as 0, whose cosine
    // is 1.
    EXPECT_EQ(kr::cos_half_angle(360.0f), kr::cos_half_angle(180.0f));
    EXPECT_NEAR(kr::cos_half_angle(180.0f), 0.0f, 1e-7f);
    EXPECT_EQ(kr::cos_half_angle(-10.0f), 1.0f);
    EXPECT_EQ(kr::cos_half_angle(0.0f), 1.0f);
    EXPECT_EQ(kr::cos_half_angle(90.0f), static_cast<float>(std::cos(std::numbers::pi / 4)));
}

TEST(RotatedTangents, OrthonormalFrameTurnedAboutTheNormal) {
    // The third normal has zero length, so its dot products with t and b vanish by themselves; it
    // checks that the frame is still unit, perpendicular and turning.
    const kr::Vec3f normals[] = {{0, 0, 1}, {0, 0, -1}, {0, 0, -0.0f}, {1, 0, 0}, {0.6f, 0, -0.8f}, {0.48f, 0.6f, 0.64f}};
    for (const kr::Vec3f& n : normals) {
        kr::Vec3f t0, b0;
        kr::rotated_tangents(n, 0.0f, t0, b0);
        for (float angle : {0.0f, 0.5f, 2.0f, 6.2831855f * 0.9f}) {
            kr::Vec3f t, b;
            kr::rotated_tangents(n, angle, t, b);
            EXPECT_NEAR(length(t), 1.0, 1e-6);
            EXPECT_NEAR(length(b), 1.0, 1e-6);
            EXPECT_NEAR(dot(t, b), 0.0, 1e-6);
            EXPECT_NEAR(dot(t, n), 0.0, 1e-6);
            EXPECT_NEAR(dot(b, n), 0.0, 1e-6);
            // The frame turns by exactly the angle about n.
            EXPECT_NEAR(dot(t, t0), std::cos(angle), 1e-6) << angle;
            // The sine's sign fixes the sense of the turn, from t0 towards b0: at 0.5 the parts
            // are 0.878 and 0.479, at 5.655 they are 0.809 and -0.588.
            EXPECT_NEAR(dot(t, b0), std::sin(angle), 1e-6) << angle;
        }
    }
}

}  // namespace
