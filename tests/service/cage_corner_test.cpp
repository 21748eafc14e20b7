// A flat cube low over the bevelled corner of a subdivided cube high, made in a modelling tool:
// the low corner's averaged normal runs along the diagonal, exactly through the vertex at the
// middle of the high's corner patch, where three quads meet. The tracer's robust test is
// watertight along shared edges but not at shared vertices, so such a ray could pass between the
// three triangles around the vertex, depending only on how its start rounds. The high here is the
// cut of the patch around that vertex (its positions as the tool wrote them); moving both meshes
// along the diagonal keeps the ray through the vertex and rounds it in other ways.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service/cage_check.h"
#include "service/cage_fields.h"
#include "service/closed_trace.h"
#include "service/reach_query.h"
#include "query_meshes.h"

namespace kr::service {
namespace {

using test::cube;
using test::from_quads;
using test::moved;
using test::scene_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
// From the low corner (1, 1, 1) to the high vertex (0.936603, 0.936603, 0.936603).
constexpr float kCornerDepth = 0.10980681f;

// The three quads of the high around its diagonal vertex (position 0); triangles 1, 3 and 5 hold it.
Mesh corner_patch() {
    return from_quads({{0.936603f, 0.936603f, 0.936603f},
                       {0.934793f, 0.937453f, 0.937453f},
                       {0.937453f, 0.937453f, 0.934793f},
                       {0.937453f, 0.934793f, 0.937453f},
                       {0.935529f, 0.938524f, 0.935529f},
                       {0.935529f, 0.935529f, 0.938524f},
                       {0.938524f, 0.935529f, 0.935529f}},
                      {{4, 1, 0, 2}, {5, 3, 0, 1}, {6, 2, 0, 3}});
}

// Rays from the corner along the diagonal, started at many distances behind it: each reaches the
// vertex, on one of the three triangles around it, at the distance of the vertex from its start.
TEST(ClosedTrace, ARayThroughASharedVertexMeetsTheTrianglesAroundIt) {
    const Mesh high = corner_patch();
    const auto scene = scene_of({high});
    const float k = 1 / std::sqrt(3.0f);
    int through_vertex = 0;
    for (int i = 0; i < 400; ++i) {
        const float back = 1e-6f * std::pow(1.03f, static_cast<float>(i));
        RayQuery q;
        q.point = {1, 1, 1};
        q.normal = {k, k, k};
        q.direction = {-k, -k, -k};
        q.origin = {1 + k * back, 1 + k * back, 1 + k * back};
        q.tmax = back + 0.5f;
        q.front = 2 * back;
        q.rear = 0.5f;
        // Only starts on the diagonal send the ray exactly through the vertex.
        if (q.origin.x != q.origin.y || q.origin.y != q.origin.z) continue;
        ++through_vertex;
        for (const bool backfaces : {false, true}) {
            q.ignore_backface = backfaces ? 1 : 0;
            const RayHit hit = trace_closed(*scene->tracer, scene->mesh, q, scene->extent);
            const double start = std::sqrt(3.0) * (double(q.origin.x) - 0.936603f);
            ASSERT_TRUE(hit.prim == 1 || hit.prim == 3 || hit.prim == 5) << "start " << back << ": " << hit.prim;
            EXPECT_NEAR(hit.t, start, 1e-6) << "start " << back;
        }
    }
    EXPECT_GT(through_vertex, 300);
}

// Along the diagonal the corner's ray keeps running through the vertex; each offset rounds it
// anew. cage.fields reaches the corner inwards (nothing lies outwards); cage.check's bake rays
// reach it when the rear distance does.
TEST(CageCorner, TheLowCornerReachesTheHighVertexOnItsDiagonal) {
    for (const float along : {0.0f, -1.5f, -1.4375f, -0.9375f, -0.875f, -0.6875f, 1.0f, 2.5f}) {
        const Mesh low = moved(cube(), along, along, along);
        const auto high = scene_of({moved(corner_patch(), along, along, along)});
        for (const bool backfaces : {true, false}) {
            FieldsSettings f;
            f.max_distance = 0.5;
            f.relative_scale = false;
            f.ignore_backface = backfaces;
            const FieldsResult fields = cage_fields({&low}, *high, nullptr, 0, f, 2);
            EXPECT_EQ(fields.low_hits[14], kInf) << "offset " << along;
            EXPECT_NEAR(fields.low_hits[15], kCornerDepth, 2e-6f) << "offset " << along;
        }
        for (const auto& [rear, reached] : {std::pair{0.15, true}, std::pair{0.1, false}}) {
            CageSettings s;
            s.front = 0.03;
            s.rear = rear;
            s.relative_scale = false;
            const CageResult check = cage_check({&low}, *high, s, 2);
            EXPECT_EQ(check.low_flags[7], reached ? 0 : 1) << "offset " << along << ", rear " << rear;
        }
    }
}

}  // namespace
}  // namespace kr::service
