// The host side of the GPU batch protocol, without a device: the query records and the batch
// rule that lets the shaders rebuild every ray from its point and normal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "gpu/ray_batch.h"
#include "gpu/ray_fixture.h"

namespace kr {
namespace {

using test::batch_ray;

// The tests build their rays from this one pair. No component is zero and the normal has unit
// length (0.2304 + 0.36 + 0.4096 = 1), so an origin at distance `front` is shifted on all three
// axes.
const Vec3f kPoint{0.3f, -1.7f, 2.9f};
const Vec3f kNormal{0.48f, 0.6f, 0.64f};

TEST(RayBatch, SharedValuesComeFromTheFirstActiveRay) {
    // The last three arguments are front, rear and tmax. A tmax of 0 makes the first ray inactive,
    // so its 9s must be skipped; the third ray is active but comes too late to count.
    const std::vector<RayQuery> rays = {batch_ray(kPoint, kNormal, 9, 9, 0), batch_ray(kPoint, kNormal, 0.5f, 0.25f, 0.75f),
                                        batch_ray(kPoint, kNormal, 2, 2, 4)};
    const vk::BatchPush shared = vk::shared_batch_values(rays.data(), rays.size(), true);
    EXPECT_EQ(shared.has_groups, 1u);
    EXPECT_EQ(shared.front, 0.5f);
    EXPECT_EQ(shared.rear, 0.25f);
    EXPECT_EQ(shared.t_max, 0.75f);
    // A count of 1 leaves just the inactive ray in view: with no active ray to copy from, the
    // distances stay zero.
    const vk::BatchPush none = vk::shared_batch_values(rays.data(), 1, false);
    EXPECT_TRUE(none.has_groups == 0 && none.front == 0 && none.rear == 0 && none.t_max == 0);
}

TEST(RayBatch, RecordsCarryPointGroupNormalAndFlags) {
    // The second ray swaps point and normal and has tmax 0, so its record differs from its
    // neighbours' and its distance must not count as a breach of the shared tmax of 1.
    const std::vector<RayQuery> rays = {batch_ray(kPoint, kNormal, 0.5f, 0.5f, 1, 7, 1),
                                        batch_ray(kNormal, kPoint, 0.5f, 0.5f, 0, -1, 0),
                                        batch_ray(kPoint, kNormal, 0.5f, 0.5f, 1, -1, 9)};
    std::vector<vk::QueryRecord> out(rays.size());
    const vk::BatchPush shared = vk::shared_batch_values(rays.data(), rays.size(), false);
    EXPECT_FALSE(vk::fill_query_records(rays.data(), rays.size(), shared, out.data(), 2));
    // An active ray that ignores back faces has both bits set, 3. The last ray's `ignore_backface`
    // of 9 must give the same 3: any nonzero value sets one bit and must not spill into others.
    const uint32_t flags[] = {3, 0, 3};
    for (size_t i = 0; i < rays.size(); ++i) {
        // 12 bytes are three floats, compared as bits because the shaders rebuild the ray from
        // exactly these values.
        EXPECT_EQ(std::memcmp(out[i].point, &rays[i].point, 12), 0) << i;
        EXPECT_EQ(std::memcmp(out[i].normal, &rays[i].normal, 12), 0) << i;
        EXPECT_EQ(out[i].match_group, rays[i].group) << i;
        EXPECT_EQ(out[i].flags, flags[i]) << i;
    }
}

TEST(RayBatch, EveryWayOfBreakingTheRuleIsFound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Moves a coordinate to the next float towards 100, the smallest change there is, so a check
    // with a tolerance would miss it.
    const auto up = [](float v) { return std::nextafter(v, 100.0f); };
    const struct {
        const char* what;
        std::function<void(RayQuery&)> change;
        bool breach;
    } cases[] = {
        {"a ray made as the bakes make it", [](RayQuery&) {}, false},
        {"another front", [](RayQuery& q) { q.front = 0.25f; }, true},
        {"another rear", [](RayQuery& q) { q.rear = 0.75f; }, true},
        {"another tmax", [](RayQuery& q) { q.tmax = 0.5f; }, true},
        {"a NaN front", [&](RayQuery& q) { q.front = nan; }, true},
        {"origin x one step off", [&](RayQuery& q) { q.origin.x = up(q.origin.x); }, true},
        {"origin y one step off", [&](RayQuery& q) { q.origin.y = up(q.origin.y); }, true},
        {"origin z one step off", [&](RayQuery& q) { q.origin.z = up(q.origin.z); }, true},
        {"direction along the normal", [](RayQuery& q) { q.direction = q.normal; }, true},
        {"direction twice as long", [](RayQuery& q) { q.direction.y *= 2; }, true},
        {"an inactive ray with other distances", [](RayQuery& q) { q = batch_ray(kPoint, kNormal, 3, 3, 0); }, false},
        {"an inactive ray made any way", [&](RayQuery& q) { q.tmax = -1; q.origin.x = nan; }, false},
    };
    // The changed ray sits in the second of three fill blocks, behind a ray that sets the rule.
    const uint64_t count = 2 * vk::kFillBlockRays + 10;
    const uint64_t changed = vk::kFillBlockRays + 3;
    for (const auto& c : cases) {
        std::vector<RayQuery> rays(count, batch_ray(kPoint, kNormal, 0.5f, 0.5f, 1));
        c.change(rays[changed]);
        std::vector<vk::QueryRecord> out(count);
        std::memset(out.data(), 0xFF, out.size() * sizeof(vk::QueryRecord));
        // Ray 0 is never changed, so the shared values stay 0.5, 0.5 and 1 in every case, and the
        // changed ray is judged against them.
        const vk::BatchPush shared = vk::shared_batch_values(rays.data(), count, false);
        for (int threads : {1, 4}) {
            // The return value is true when a breach was found, not on success, and must not
            // depend on the thread count.
            EXPECT_EQ(vk::fill_query_records(rays.data(), count, shared, out.data(), threads), c.breach)
                << c.what << ", " << threads << " threads";
            // The last record lies in the third block, past the changed ray, so a breach must not
            // cut the filling short.
            EXPECT_EQ(out.back().flags, vk::kQueryActive) << "every record is written: " << c.what;
        }
    }
}

}  // namespace
}  // namespace kr
