/*
 * Checks the Embree-backed ray tracer on small meshes whose answers can be worked out by hand,
 * plus a wavy sheet for volume. The usual path is a Mesh from stacked() or wavy(), a tracer built
 * over it, a query from down_ray() or grid_queries(), and a RayHit compared exactly, often byte
 * for byte through same(). Trace counters gather counts across threads and carry over from earlier
 * work, so tests take a snapshot first and judge the difference. The last two tests cover those
 * counters and the environment switch without any tracer.
 */
#include "bake/embree_tracer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if __has_include(<embree4/rtcore_config.h>)
#include <embree4/rtcore_config.h>
#else
#include <embree3/rtcore_config.h>
#endif

#include "bake/trace_counters.h"
#include "core/error.h"

namespace kr {
namespace {

void add_triangle(Mesh& m, Vec3f a, Vec3f b, Vec3f c, uint32_t object = 0) {
    Triangle t;
    // The indices come from the size before the points are added: with 3 positions present the new
    // corners get 3, 4 and 5. Adding the points first would shift them past the end of the list.
    for (int k = 0; k < 3; ++k) t.corners[k].position = static_cast<uint32_t>(m.positions.size() + k);
    t.object = object;
    m.positions.push_back(a);
    m.positions.push_back(b);
    m.positions.push_back(c);
    m.triangles.push_back(t);
}

// Triangle 0 in the plane z = 0, triangle 1 the same shape lifted to z = 0.1; both wound
// counter-clockwise seen from +z.
Mesh stacked() {
    Mesh m;
    m.objects = {"a", "b"};
    add_triangle(m, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0);
    add_triangle(m, {0, 0, 0.1f}, {1, 0, 0.1f}, {0, 1, 0.1f}, 1);
    return m;
}

// A ray in the bake's shape: from point + normal * front down to point - normal * rear.
RayQuery down_ray(float x, float y, float z, float front, float rear) {
    // The direction has unit length, so distances along the ray are plain z differences: with z =
    // 0, front = 0.05 and rear = 0.5 the ray starts at z = 0.05, passes the point at t = 0.05 and
    // ends at z = -0.5. A test that changes front, rear or origin afterwards has to adjust tmax
    // itself.
    RayQuery q;
    q.point = {x, y, z};
    q.normal = {0, 0, 1};
    q.origin = {x, y, z + front};
    q.direction = {0, 0, -1};
    q.front = front;
    q.rear = rear;
    q.tmax = front + rear;
    return q;
}

// Comparing raw bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while
// NaNs with the same bits count as equal.
bool same(const RayHit& a, const RayHit& b) { return std::memcmp(&a, &b, sizeof(RayHit)) == 0; }

TEST(EmbreeTracer, HitCarriesExactWeightsAndDistance) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    // On this unit right triangle u and v, the weights of corners 1 and 2, equal x and y; corner 0
    // gets the remaining 0.25. The ray starts at z = 0.05, below triangle 1, so triangle 0
    // answers.
    const RayHit hit = tracer.trace(down_ray(0.25f, 0.5f, 0.0f, 0.05f, 0.5f));
    EXPECT_EQ(hit.prim, 0);
    EXPECT_EQ(hit.u, 0.25f);
    EXPECT_EQ(hit.v, 0.5f);
    EXPECT_EQ(hit.t, 0.05f);
    EXPECT_FALSE(tracer.is_gpu());
    EXPECT_FALSE(tracer.has_name_groups());
    const TracerStats s = tracer.stats();
    EXPECT_EQ(s.fill_seconds + s.submit_seconds + s.busy_seconds + s.copy_seconds, 0.0);
    EXPECT_EQ(s.dispatches, 0u);
}

TEST(EmbreeTracer, QueriesWithoutPositiveRangeMiss) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    // NaN fails both tmax > 0 and tmax <= 0, so it needs its own entry: it has to count as no
    // range, not as an unlimited one.
    for (float tmax : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        RayQuery q = down_ray(0.25f, 0.25f, 0.0f, 0.5f, 0.5f);
        q.tmax = tmax;
        EXPECT_TRUE(same(tracer.trace(q), RayHit{-1, 0, 0, 0})) << tmax;
        // This hit is geometrically right: the ray starts at z = 0.5 and meets triangle 0 at t =
        // 0.5 with both weights 0.25. Only tmax can make verify_hit() turn it down.
        RayHit hit{0, 0.25f, 0.25f, 0.5f};
        EXPECT_FALSE(tracer.verify_hit(q, hit));
    }
}

// Embree ends the process on a ray whose origin or direction passes about 1.8e18: the tracer
// refuses such a query with an error instead, from every entry point.
TEST(EmbreeTracer, RaysBeyondTheRangeEmbreeTakesAreRefused) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Vec3f origin, direction;
        float tmax;
        bool traced;
    };
    // The limit applies to magnitude, so a huge negative coordinate is refused like a positive
    // one, and it covers the direction as well as the origin. An infinite tmax alone is no reason
    // for refusal.
    const std::vector<Case> cases = {
        {"at the limit", {1.8e18f, 0, 1}, {0, 0, -1}, 2, true},
        {"unbounded distance", {0.25f, 0.25f, 1}, {0, 0, -1}, inf, true},
        {"origin beyond", {0, 1.9e18f, 1}, {0, 0, -1}, 2, false},
        {"origin far below", {0, 0, -1e38f}, {0, 0, 1}, 2, false},
        {"origin not a number", {nan, 0, 1}, {0, 0, -1}, 2, false},
        {"direction beyond", {0, 0, 1}, {0, 0, -3e18f}, 2, false},
    };
    for (const Case& c : cases) {
        RayQuery q = down_ray(0, 0, 0, 1, 1);
        q.origin = c.origin;
        q.direction = c.direction;
        q.tmax = c.tmax;
        q.front = q.rear = inf;
        if (c.traced) {
            EXPECT_NO_THROW(tracer.trace(q)) << c.name;
            continue;
        }
        try {
            tracer.trace(q);
            ADD_FAILURE() << c.name << ": traced";
        } catch (const Error& e) {
            // rfind() with position 0 can only match at the start, so this tests for a prefix; the
            // coordinates that follow in the message are not compared.
            EXPECT_EQ(std::string(e.what()).rfind("a ray outside the range the tracer supports: origin (", 0), 0u) << e.what();
        }
        EXPECT_THROW(tracer.trace_excluding(q, 0), Error) << c.name;
        RayHit hit;
        EXPECT_THROW(tracer.trace_batch(&q, &hit, 1, 1), Error) << c.name;
    }
    // The unbounded ray still finds the lower triangle.
    RayQuery q = down_ray(0.25f, 0.25f, 0, 1, 1);
    q.tmax = inf;
    q.front = q.rear = inf;
    // Going down from z = 1, the ray meets triangle 1 at z = 0.1 first, at distance 0.9, ahead of
    // triangle 0.
    EXPECT_EQ(tracer.trace(q).prim, 1);
}

// A hit is accepted when 0 < t < tmax and -rear < s < front, where s is the height of the hit
// above q.point along q.normal. A value equal to a bound is rejected and the next float inside it
// passes. trace() and verify_hit() must agree on each row.
TEST(EmbreeTracer, AcceptanceWindowIsStrict) {
    const Mesh m = stacked();  // only triangle 0 matters: every ray below starts under z = 0.1
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const float above = std::nextafter(0.25f, 1.0f);
    struct Case {
        const char* what;
        float origin_z, tmax, point_z, front, rear;
        int expected;
    } cases[] = {
        {"inside", 0.05f, 1.0f, 0.0f, 0.5f, 0.5f, 0},
        {"t exactly tmax", 0.05f, 0.05f, 0.0f, 0.5f, 0.5f, -1},
        {"t just below tmax", 0.05f, std::nextafter(0.05f, 1.0f), 0.0f, 0.5f, 0.5f, 0},
        {"t exactly 0", 0.0f, 1.0f, 0.0f, 0.5f, 0.5f, -1},
        {"s exactly front", 0.05f, 1.0f, -0.25f, 0.25f, 0.5f, -1},
        {"s just inside front", 0.05f, 1.0f, -0.25f, above, 0.5f, 0},
        {"s exactly -rear", 0.05f, 1.0f, 0.25f, 0.5f, 0.25f, -1},
        {"s just inside -rear", 0.05f, 1.0f, 0.25f, 0.5f, above, 0},
    };
    for (const Case& c : cases) {
        RayQuery q = down_ray(0.25f, 0.25f, c.point_z, c.front, c.rear);
        // Moving the origin apart from the point lets t and s vary separately. In the row "s
        // exactly front" the ray starts at z = 0.05 and the point lies at z = -0.25, so the hit at
        // z = 0 has t = 0.05, well inside tmax, while s = 0.25 equals front.
        q.origin.z = c.origin_z;
        q.tmax = c.tmax;
        EXPECT_EQ(tracer.trace(q).prim, c.expected) << c.what;
        RayHit given{0, 0.25f, 0.25f, c.origin_z};
        EXPECT_EQ(tracer.verify_hit(q, given), c.expected == 0) << c.what;
    }
}

// Triangle 1 is nearer, at t = 0.9, but its height of 0.1 above the point is not below front =
// 0.05. Turning it down must not end the search, or triangle 0 at t = 1 would be missed. With
// front = 0.2 the nearer triangle passes and wins.
TEST(EmbreeTracer, RejectedCandidatesLetFartherOnesThrough) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    // Triangle 1 at z = 0.1 lies beyond a front distance of 0.05 from the point at z = 0.
    RayQuery q = down_ray(0.2f, 0.2f, 0.0f, 0.05f, 0.5f);
    q.origin.z = 1.0f;
    q.tmax = 2.0f;
    EXPECT_EQ(tracer.trace(q).prim, 0);
    q.front = 0.2f;
    EXPECT_EQ(tracer.trace(q).prim, 1);
}

TEST(EmbreeTracer, BackFacesUnderIgnoreBackface) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    // This ray climbs from z = -0.05 with tmax = 0.1, so it stops at z = 0.05 and does not reach
    // triangle 1. Triangle 0 lies at the query point itself, inside the window, which leaves
    // facing as the only reason to reject it.
    RayQuery up = down_ray(0.25f, 0.25f, 0.0f, 0.05f, 0.05f);
    up.normal = {0, 0, -1};
    up.origin = {0.25f, 0.25f, -0.05f};
    up.direction = {0, 0, 1};
    RayQuery down = down_ray(0.25f, 0.25f, 0.0f, 0.05f, 0.05f);
    for (uint8_t ignore : {uint8_t(0), uint8_t(1)}) {
        up.ignore_backface = down.ignore_backface = ignore;
        EXPECT_EQ(tracer.trace(down).prim, 0);
        EXPECT_EQ(tracer.trace(up).prim, ignore ? -1 : 0);
        // Verification re-checks only the window, never the facing.
        RayHit hit{0, 0.25f, 0.25f, 0.05f};
        EXPECT_TRUE(tracer.verify_hit(up, hit));
    }
}

// A ray is counted when it found nothing because the faces in its window turned their backs to
// it, once however many did; a miss for any other reason, and every hit, is not.
TEST(EmbreeTracer, CountsRaysThatOnlyBackFacesTurnedAway) {
    const Mesh m = stacked();
    const EmbreeTracer plain(m, {}, EmbreeOptions{});
    const EmbreeTracer grouped(m, {0, 1}, EmbreeOptions{});
    // From below, up through both triangles: each is met from behind.
    const auto up = [](float front, float rear, uint8_t ignore, int32_t group = -1) {
        // tmax stays front + rear from down_ray(). With 0.05 and 0.05 the ray ends at z = 0.05 and
        // meets triangle 0 alone; with 0.05 and 0.5 it ends at z = 0.5 and meets triangle 1 too.
        RayQuery q = down_ray(0.25f, 0.25f, 0.0f, front, rear);
        q.normal = {0, 0, -1};
        q.origin = {0.25f, 0.25f, -front};
        q.direction = {0, 0, 1};
        q.ignore_backface = ignore;
        q.group = group;
        return q;
    };
    RayQuery down = down_ray(0.25f, 0.25f, 0.0f, 0.05f, 0.05f);
    down.ignore_backface = 1;
    RayQuery short_of_both = up(0.05f, 0.05f, 1);
    short_of_both.origin.z = -0.5f;
    short_of_both.point.z = -0.45f;
    struct Case {
        const char* what;
        const EmbreeTracer* tracer;
        RayQuery query;
        int prim;
        uint64_t counted;
    } cases[] = {
        {"one back face in the window", &plain, up(0.05f, 0.05f, 1), -1, 1},
        {"two back faces, one ray", &plain, up(0.05f, 0.5f, 1), -1, 1},
        {"back faces kept", &plain, up(0.05f, 0.5f, 0), 0, 0},
        {"a front face", &plain, down, 0, 0},
        {"nothing in the window", &plain, short_of_both, -1, 0},
        {"the back face of another group", &grouped, up(0.05f, 0.05f, 1, 1), -1, 0},
        {"the back face of its own group", &grouped, up(0.05f, 0.05f, 1, 0), -1, 1},
    };
    for (const Case& c : cases) {
        // The counter carries over from row to row, so each row is judged by its own increase. In
        // the row for another group, triangle 0 is the only one in reach and group 1 leaves it
        // out, so its facing adds nothing.
        const uint64_t before = tracer_counters().backface_misses;
        EXPECT_EQ(c.tracer->trace(c.query).prim, c.prim) << c.what;
        EXPECT_EQ(tracer_counters().backface_misses - before, c.counted) << c.what;
    }
    // A batch counts each of its rays on whichever thread traced it.
    std::vector<RayQuery> batch(3000, up(0.05f, 0.5f, 1));
    std::vector<RayHit> hits(batch.size());
    const uint64_t before = tracer_counters().backface_misses;
    plain.trace_batch(batch.data(), hits.data(), batch.size(), 4);
    // Each of the 3000 rays passes two back faces, so counting faces instead of rays would give
    // 6000. The total has to be complete once trace_batch() returns.
    EXPECT_EQ(tracer_counters().backface_misses - before, batch.size());
}

TEST(EmbreeTracer, NameGroupsSelectTriangles) {
    const Mesh m = stacked();
    const EmbreeTracer grouped(m, {0, 1}, EmbreeOptions{});
    const EmbreeTracer plain(m, {}, EmbreeOptions{});
    EXPECT_TRUE(grouped.has_name_groups());
    RayQuery q = down_ray(0.2f, 0.2f, 0.0f, 0.5f, 0.5f);
    // Group -1 leaves both triangles open, so the nearer triangle 1 wins; group 0 passes over it
    // to triangle 0; group 2 has no member. A tracer built without groups misses for a named group
    // instead of ignoring the request.
    struct Case {
        int32_t group;
        int grouped_prim, plain_prim;
    } cases[] = {{-1, 1, 1}, {0, 0, -1}, {1, 1, -1}, {2, -1, -1}};
    for (const Case& c : cases) {
        q.group = c.group;
        EXPECT_EQ(grouped.trace(q).prim, c.grouped_prim) << c.group;
        EXPECT_EQ(plain.trace(q).prim, c.plain_prim) << c.group;
        // This hit on triangle 1, 0.4 below the origin at z = 0.5, fits the window, so the result
        // turns on the group alone.
        RayHit hit{1, 0.2f, 0.2f, 0.4f};
        EXPECT_EQ(grouped.verify_hit(q, hit), c.grouped_prim == 1) << c.group;
    }
    try {
        // A group list needs one entry per triangle; this one has a single entry for two.
        EmbreeTracer bad(m, {0}, EmbreeOptions{});
        ADD_FAILURE() << "a short group list was accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "name groups do not match the high mesh");
    }
}

TEST(EmbreeTracer, ExclusionSkipsOneTriangle) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const RayQuery q = down_ray(0.2f, 0.2f, 0.0f, 0.5f, 0.5f);
    const RayHit plain = tracer.trace(q);
    EXPECT_EQ(plain.prim, 1);
    EXPECT_TRUE(same(tracer.trace_excluding(q, -1), plain));
    EXPECT_TRUE(same(tracer.trace_excluding(q, -5), plain));  // no negative value names a triangle
    EXPECT_EQ(tracer.trace_excluding(q, 1).prim, 0);
    EXPECT_TRUE(same(tracer.trace_excluding(q, 0), plain));
}

TEST(EmbreeTracer, VerifyClampsAndRescalesWeights) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    // Points outside the triangle are pulled back onto it instead of being refused: at (0.75,
    // 0.75) the weights sum to 1.5, and dividing both by 1.5 gives 0.5 and 0.5.
    struct Case {
        float x, y;
        float u, v;
    } cases[] = {
        {-0.125f, 0.5f, 0.0f, 0.5f},   // u below 0 becomes 0
        {0.5f, -0.25f, 0.5f, 0.0f},    // v below 0 becomes 0
        {0.75f, 0.75f, 0.5f, 0.5f},    // 1.5 in sum, rescaled to 1
        {0.25f, 0.5f, 0.25f, 0.5f},
    };
    for (const Case& c : cases) {
        const RayQuery q = down_ray(c.x, c.y, 0.0f, 0.5f, 0.5f);
        // verify_hit() works out u, v and t afresh for the given prim, so none of the nines may
        // survive.
        RayHit hit{0, 9.0f, 9.0f, 9.0f};
        ASSERT_TRUE(tracer.verify_hit(q, hit)) << c.x << "," << c.y;
        EXPECT_EQ(hit.prim, 0);
        EXPECT_EQ(hit.u, c.u);
        EXPECT_EQ(hit.v, c.v);
        EXPECT_EQ(hit.t, 0.5f);  // t follows the plane, not the clamped point
    }
}

TEST(EmbreeTracer, VerifyRefusesUnknownTrianglesAndParallelRays) {
    const Mesh m = stacked();
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    const RayQuery q = down_ray(0.25f, 0.25f, 0.0f, 0.5f, 0.5f);
    // The mesh has triangles 0 and 1, so 2 is the first index past the end. The index must be
    // checked before it is used to fetch a triangle, and a refusal leaves the hit as it was.
    for (int32_t prim : {-1, -3, 2, 1000}) {
        RayHit hit{prim, 0.1f, 0.2f, 0.3f};
        EXPECT_FALSE(tracer.verify_hit(q, hit)) << prim;
        EXPECT_TRUE(same(hit, RayHit{prim, 0.1f, 0.2f, 0.3f}));
    }
    RayQuery sideways = q;
    sideways.direction = {1, 0, 0};  // in the plane of triangle 0: det is exactly 0
    RayHit hit{0, 0.1f, 0.2f, 0.3f};
    EXPECT_FALSE(tracer.verify_hit(sideways, hit));
    EXPECT_TRUE(same(hit, RayHit{0, 0.1f, 0.2f, 0.3f}));
}

TEST(EmbreeTracer, DescribesTheEmbreeVersion) {
    const Mesh m = stacked();
    // The device reports the Embree the build's headers name.
    EXPECT_EQ(EmbreeTracer(m, {}, EmbreeOptions{}).describe(), std::string("embree ") + RTC_VERSION_STRING);
    // The number packs the version as major * 10000 + minor * 100 + patch: 40010 splits into 4, 0
    // and 10, and 31305 into 3, 13 and 5.
    EXPECT_EQ(embree_version_text(40302), "embree 4.3.2");
    EXPECT_EQ(embree_version_text(40010), "embree 4.0.10");
    EXPECT_EQ(embree_version_text(31305), "embree 3.13.5");
}

// A wavy sheet of 2 x 24 x 24 triangles, so rays cross many triangle edges.
Mesh wavy() {
    Mesh m;
    m.objects = {"sheet"};
    const int n = 24;
    // Heights stay within 0.05 of zero, well inside the 0.2 front and rear of grid_queries(), so
    // each of its rays is expected to hit. Neighbouring cells call z with the same coordinates, so
    // their separate copies of a shared corner agree exactly and leave no gap.
    auto z = [](float x, float y) { return 0.05f * std::sin(7.0f * x) * std::cos(5.0f * y); };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const float x0 = float(i) / n, x1 = float(i + 1) / n;
            const float y0 = float(j) / n, y1 = float(j + 1) / n;
            add_triangle(m, {x0, y0, z(x0, y0)}, {x1, y0, z(x1, y0)}, {x1, y1, z(x1, y1)});
            add_triangle(m, {x0, y0, z(x0, y0)}, {x1, y1, z(x1, y1)}, {x0, y1, z(x0, y1)});
        }
    }
    return m;
}

std::vector<RayQuery> grid_queries(int n) {
    std::vector<RayQuery> queries;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            queries.push_back(down_ray((i + 0.37f) / n, (j + 0.61f) / n, 0.0f, 0.2f, 0.2f));
    return queries;
}

TraceCounters minus(const TraceCounters& a, const TraceCounters& b) {
    // The values go in by position, so this list has to follow the field order of TraceCounters; a
    // is the later snapshot.
    return {a.final_refine_cache_hit - b.final_refine_cache_hit,
            a.final_refine_cache_miss - b.final_refine_cache_miss,
            a.filter_refine_calls - b.filter_refine_calls,
            a.final_refine_calls - b.final_refine_calls,
            a.normal_memo_calls - b.normal_memo_calls,
            a.normal_memo_reuses - b.normal_memo_reuses,
            a.backface_misses - b.backface_misses};
}

TEST(EmbreeTracer, RefineCacheChangesCountersNotAnswers) {
    const Mesh m = wavy();
    const std::vector<RayQuery> queries = grid_queries(40);
    std::vector<RayHit> reference;
    // The cast gives the list a single element type, since nullptr does not match the string
    // literals. A null entry means the variable is unset, which turns the cache on just as "1"
    // does.
    for (const char* setting : {(const char*)nullptr, "1", "0", "off"}) {
        if (setting) setenv("KR_TRACE_REFINE_CACHE", setting, 1);
        else unsetenv("KR_TRACE_REFINE_CACHE");
        const EmbreeTracer tracer(m, {}, EmbreeOptions{});
        // The tracer takes the setting while it is constructed, so the variable can go at once.
        // That also keeps it from reaching later tests if an assertion leaves this one early.
        unsetenv("KR_TRACE_REFINE_CACHE");
        const bool cache = setting == nullptr || std::strcmp(setting, "1") == 0;

        const TraceCounters before = tracer_counters();
        std::vector<RayHit> hits;
        for (const RayQuery& q : queries) hits.push_back(tracer.trace(q));
        const TraceCounters d = minus(tracer_counters(), before);

        uint64_t found = 0;
        for (const RayHit& h : hits) found += h.prim >= 0;
        EXPECT_EQ(found, queries.size());
        EXPECT_GE(d.filter_refine_calls, found);
        if (cache) {
            // With the cache, each hit is answered from it or by one final refinement, so the two
            // counters add up to the 1600 rays found. Without it, each hit costs one final
            // refinement and the cache counters stand still.
            EXPECT_EQ(d.final_refine_cache_hit + d.final_refine_cache_miss, found);
            EXPECT_GT(d.final_refine_cache_hit, found / 2);
            EXPECT_EQ(d.final_refine_calls, d.final_refine_cache_miss);
        } else {
            EXPECT_EQ(d.final_refine_cache_hit + d.final_refine_cache_miss, 0u);
            EXPECT_EQ(d.final_refine_calls, found);
        }
        if (reference.empty()) {
            reference = hits;
            continue;
        }
        for (size_t i = 0; i < hits.size(); ++i)
            ASSERT_TRUE(same(hits[i], reference[i])) << "query " << i << " cache " << cache;
    }
}

TEST(EmbreeTracer, OptionsAndBatchesKeepTheAnswers) {
    const Mesh m = wavy();
    const std::vector<RayQuery> queries = grid_queries(50);
    const EmbreeTracer tracer(m, {}, EmbreeOptions{});
    std::vector<RayHit> reference(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) reference[i] = tracer.trace(queries[i]);

    EmbreeOptions options;
    // The second tracer has different options and answers through a four-thread batch, yet hits[i]
    // must still match the default tracer's single trace of queries[i] to the byte.
    options.compact = 1;
    options.low_quality = 1;
    options.threads = 2;
    EmbreeBuildStats stats;
    const auto other = make_embree_tracer_for_meshmaps(m, {}, options, &stats);
    EXPECT_GT(stats.peak_bytes, 0u);
    EXPECT_GT(stats.bytes_after_build, 0u);
    EXPECT_GE(stats.peak_bytes, stats.bytes_after_build);

    const TraceCounters before = tracer_counters();
    std::vector<RayHit> hits(queries.size());
    other->trace_batch(queries.data(), hits.data(), hits.size(), 4);
    // Pool threads count into blocks of their own; the snapshot must include them.
    EXPECT_GE(minus(tracer_counters(), before).filter_refine_calls, queries.size());
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_TRUE(same(hits[i], reference[i])) << i;
}

TEST(EmbreeTracer, FactoriesBuildWorkingTracers) {
    const Mesh m = stacked();
    const RayQuery q = down_ray(0.2f, 0.2f, 0.0f, 0.5f, 0.5f);
    // Starting as true proves that the factory writes the flag; a null pointer is accepted too, as
    // a later call shows.
    bool retried = true;
    const auto bake = make_embree_tracer(m, {0, 1}, &retried);
    EXPECT_FALSE(retried);
    EXPECT_TRUE(bake->has_name_groups());
    EXPECT_EQ(bake->trace(q).prim, 1);
    EXPECT_EQ(make_embree_tracer(m, {}, nullptr)->trace(q).prim, 1);
    const auto transfer = make_embree_tracer_for_transfer(m, {});
    EXPECT_EQ(transfer->trace_excluding(q, 1).prim, 0);
    EXPECT_THROW(make_embree_tracer(m, {3}, nullptr), Error);
}

TEST(EmbreeTracer, MemoryLimitSurfacesAsHostOutOfMemory) {
    const Mesh m = wavy();
    EmbreeOptions options;
    // The sheet has 1152 triangles with three positions of 12 bytes each, 41472 bytes of points
    // alone, so 4096 is far too little. Which step runs into the limit is left open, hence the two
    // accepted message prefixes.
    options.memory_limit = 4096;
    try {
        make_embree_tracer_for_meshmaps(m, {}, options, nullptr);
        ADD_FAILURE() << "a 4 KiB limit was not enforced";
    } catch (const OutOfMemory& e) {
        EXPECT_EQ(e.kind, kErrorHostOutOfMemory);
        EXPECT_EQ(e.where, 0);
        const std::string message = e.what();
        EXPECT_TRUE(message.rfind("Embree buffer allocation failed: ", 0) == 0 ||
                    message.rfind("Embree scene build failed: ", 0) == 0)
            << message;
    }
}

// Exactly coincident copies: Embree sees one of them, and the answer is the lowest copy that
// passes the query's exclusion and name group, with the same weights and distance as the mesh
// that holds the first copy alone.
TEST(EmbreeTracer, CoincidentCopiesAnswerAsTheFirstCopy) {
    const Vec3f a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    Mesh one;
    one.objects = {"a"};
    add_triangle(one, a, b, c);
    // Triangle 0 of copies is the very triangle that one holds; the loop then gives triangle i the
    // object i % 3, up to 10000 triangles in all.
    Mesh copies = one;
    copies.objects = {"a", "b", "c"};
    for (uint32_t i = 1; i < 10000; ++i) add_triangle(copies, a, b, c, i % 3);
    EmbreeTracer single(one, {}, EmbreeOptions{});
    EmbreeTracer many(copies, {}, EmbreeOptions{});
    for (float x = 0.05f; x < 0.5f; x += 0.1f) {
        for (float y = 0.05f; y < 0.5f; y += 0.1f) {
            const RayQuery q = down_ray(x, y, 0.0f, 0.5f, 0.5f);
            const RayHit want = single.trace(q);
            ASSERT_EQ(want.prim, 0);
            EXPECT_TRUE(same(many.trace(q), want));
            EXPECT_TRUE(same(many.trace_excluding(q, 5), want));
            // With copy 0 excluded the next lowest index answers. Setting prim back to 0 lets
            // same() check that weights and distance do not depend on the copy chosen.
            RayHit second = many.trace_excluding(q, 0);
            EXPECT_EQ(second.prim, 1);
            second.prim = 0;
            EXPECT_TRUE(same(second, want));
        }
    }

    std::vector<int32_t> groups(copies.triangles.size());
    for (size_t t = 0; t < groups.size(); ++t) groups[t] = static_cast<int32_t>(copies.triangles[t].object);
    EmbreeTracer grouped(copies, groups, EmbreeOptions{});
    RayQuery q = down_ray(0.2f, 0.2f, 0.0f, 0.5f, 0.5f);
    // Rows are group, excluded triangle and expected triangle. Triangle t is in group t % 3, so
    // group 1 holds 1, 4, 7 and so on, and excluding 1 leaves 4 as the lowest. Group 3 has no
    // member.
    for (const auto& [group, exclude, prim] :
         {std::tuple{-1, -1, 0}, {0, -1, 0}, {1, -1, 1}, {2, -1, 2}, {1, 1, 4}, {2, 2, 5}, {0, 0, 3}, {3, -1, -1}}) {
        q.group = group;
        EXPECT_EQ(grouped.trace_excluding(q, exclude).prim, prim) << group << " " << exclude;
    }
    // Without groups, a query for a group finds nothing, copies or not.
    q.group = 0;
    EXPECT_EQ(many.trace(q).prim, -1);
}

TEST(TraceCounters, EndedThreadsKeepTheirCounts) {
    const TraceCounters before = tracer_counters();
    std::thread worker([] {
        count_trace(TraceCounter::normal_memo_calls, 5);
        count_trace(TraceCounter::normal_memo_reuses);
    });
    // After the join the worker has ended, and its 5 calls must still be in the total, which the 2
    // from this thread bring to 7.
    worker.join();
    count_trace(TraceCounter::normal_memo_calls, 2);
    const TraceCounters d = minus(tracer_counters(), before);
    EXPECT_EQ(d.normal_memo_calls, 7u);
    EXPECT_EQ(d.normal_memo_reuses, 1u);
}

// A switch is on unless its value is exactly "0" or "off". The match is case-sensitive and
// untrimmed, so "OFF" and "off " leave it on, as does an unset variable.
TEST(EnvFlag, OnlyZeroAndOffTurnASwitchOff) {
    const char* name = "KR_TEST_ENV_FLAG";
    unsetenv(name);
    EXPECT_TRUE(env_flag(name));
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {{"0", false}, {"off", false}, {"OFF", true}, {"", true},
                 {"1", true},  {"00", true},   {"off ", true}, {"no", true}};
    for (const Case& c : cases) {
        setenv(name, c.value, 1);
        EXPECT_EQ(env_flag(name), c.expected) << "'" << c.value << "'";
    }
    unsetenv(name);
}

}  // namespace
}  // namespace kr
