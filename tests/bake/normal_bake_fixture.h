#pragma once
// Small scenes for the Normal bake tests: flat quads whose maps are known by hand, a gently
// curved low surface under a bumpy high surface whose maps are not, and a tracer that wraps
// the Embree tracer but answers is_gpu so that bakes take the banded path; and the comparison
// of two bakes that must agree.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bake/embree_tracer.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "mesh/mesh.h"

namespace kr::test {

// A quad's corners 0 1 2 3 as its two triangles. Named, so that the loops below read storage
// that outlives them (a compound literal in a range-for's list ends with the full expression).
constexpr int kQuadTriangles[2][3] = {{0, 1, 2}, {0, 2, 3}};

// Appends the quad p0 p1 p2 p3 (counter-clockwise seen from its front) as triangles
// (0, 1, 2) and (0, 2, 3). normal is an index into mesh.normals or -1 (face normals).
inline void add_quad(Mesh& m, const Vec3f (&p)[4], const Vec2d (&uv)[4], int32_t normal,
                     uint32_t object = 0) {
    const uint32_t base_p = static_cast<uint32_t>(m.positions.size());
    const int32_t base_uv = static_cast<int32_t>(m.uvs.size());
    for (int k = 0; k < 4; ++k) {
        m.positions.push_back(p[k]);
        m.uvs.push_back(uv[k]);
    }
    for (const auto& tri : kQuadTriangles) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t.corners[k].position = base_p + static_cast<uint32_t>(tri[k]);
            t.corners[k].uv = base_uv + tri[k];
            t.corners[k].normal = normal;
        }
        t.object = object;
        m.triangles.push_back(t);
    }
    while (m.objects.size() <= object) m.objects.push_back("object" + std::to_string(m.objects.size()));
}

// The unit square x, y in [x0, x0 + 1] x [0, 1] at height z, facing +z, with UVs (x - x0, y)
// or, mirrored, (1 - (x - x0), y) (which flips the tangent and the bitangent sign).
inline void add_unit_square(Mesh& m, float x0, float z, bool mirrored, uint32_t object = 0) {
    if (m.normals.empty()) m.normals.push_back({0, 0, 1});
    const Vec3f p[4] = {{x0, 0, z}, {x0 + 1, 0, z}, {x0 + 1, 1, z}, {x0, 1, z}};
    const Vec2d plain[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const Vec2d flipped[4] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
    if (mirrored) add_quad(m, p, flipped, 0, object);
    else add_quad(m, p, plain, 0, object);
}

// A large plane through (0.5, 0.5, z) with the stored (not necessarily unit) normal n at every
// corner and the matching tilt; wound to face n. Spans x, y in [-2, 3].
inline Mesh tilted_plane(float z, Vec3f n) {
    Mesh m;
    m.normals.push_back(n);
    auto at = [&](float x, float y) {
        // n . (p - c) = 0 solved for p.z.
        return Vec3f{x, y, z - (n.x * (x - 0.5f) + n.y * (y - 0.5f)) / n.z};
    };
    const Vec3f p[4] = {at(-2, -2), at(3, -2), at(3, 3), at(-2, 3)};
    const Vec2d uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    add_quad(m, p, uv, 0);
    return m;
}

// Settings with absolute distances so that hand-made scenes need no mesh extent.
inline NormalBakeSettings bake_settings(int32_t width, int32_t height, int32_t aa = 1) {
    NormalBakeSettings s;
    s.width = width;
    s.height = height;
    s.aa = aa;
    s.relative_scale = 0;
    s.front = 0.5f;
    s.rear = 0.5f;
    s.threads = 2;
    return s;
}

// A grid of n x n quads over [0, 1]^2 with height(x, y), face normals only, UVs (x, y).
inline Mesh height_grid(int n, const std::function<float(float, float)>& height) {
    Mesh m;
    m.objects = {"grid"};
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const float x = float(i) / float(n), y = float(j) / float(n);
            m.positions.push_back({x, y, height(x, y)});
            m.uvs.push_back({x, y});
        }
    auto id = [&](int i, int j) { return uint32_t(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t q[4] = {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)};
            for (const auto& tri : kQuadTriangles) {
                Triangle t;
                for (int k = 0; k < 3; ++k) {
                    t.corners[k].position = q[tri[k]];
                    t.corners[k].uv = static_cast<int32_t>(q[tri[k]]);
                }
                m.triangles.push_back(t);
            }
        }
    return m;
}

// A gently domed low grid and a bumpy high grid over it: every texel gets its own normal,
// with misses near the border where the bumps leave the ray window.
struct BumpyScene {
    Mesh low = height_grid(4, [](float x, float y) { return 0.1f * (1 - (x - 0.5f) * (x - 0.5f) - (y - 0.5f) * (y - 0.5f)); });
    Mesh high = height_grid(24, [](float x, float y) {
        return 0.1f * (1 - (x - 0.5f) * (x - 0.5f) - (y - 0.5f) * (y - 0.5f)) +
               0.03f * std::sin(17.0f * x) * std::cos(11.0f * y) + 0.06f * x * y;
    });
};

// Two bakes gave the same maps, flags, counters and distances.
inline void expect_same_bake(const NormalBakeResult& a, const NormalBakeResult& b) {
    EXPECT_TRUE(a.normal.codes == b.normal.codes);
    EXPECT_TRUE(a.mask.codes == b.mask.codes);
    EXPECT_TRUE(a.hit == b.hit);
    EXPECT_TRUE(a.empty == b.empty);
    EXPECT_EQ(a.texels_covered, b.texels_covered);
    EXPECT_EQ(a.texels_valid, b.texels_valid);
    EXPECT_EQ(a.texels_opaque, b.texels_opaque);
    EXPECT_EQ(a.texels_gutter, b.texels_gutter);
    EXPECT_EQ(a.samples_covered, b.samples_covered);
    EXPECT_EQ(a.rays, b.rays);
    EXPECT_EQ(a.hits, b.hits);
    EXPECT_EQ(a.invalid_ray_normals, b.invalid_ray_normals);
    EXPECT_EQ(a.invalid_hit_normals, b.invalid_hit_normals);
    EXPECT_EQ(a.degenerate_frames, b.degenerate_frames);
    EXPECT_EQ(a.front, b.front);
    EXPECT_EQ(a.rear, b.rear);
    EXPECT_EQ(a.scale, b.scale);
}

// The Embree tracer dressed as a batch (GPU) tracer. Records how many batches ran at once and
// can be told to throw from chosen batch calls.
class BatchTracer final : public Tracer {
public:
    explicit BatchTracer(const Mesh& high) : inner_(high, {}, EmbreeOptions{}) {}

    std::string describe() const override { return "batch test tracer"; }
    RayHit trace(const RayQuery& q) const override { return inner_.trace(q); }
    bool is_gpu() const override { return true; }
    bool verify_hit(const RayQuery& q, RayHit& h) const override { return inner_.verify_hit(q, h); }
    bool has_name_groups() const override { return false; }
    TracerStats stats() const override { return {}; }

    void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads) const override {
        const int running = ++running_;
        int call = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            max_running_ = std::max(max_running_, running);
            call = ++calls_;
        }
        struct Leave {
            std::atomic<int>& r;
            ~Leave() { --r; }
        } leave{running_};
        if (fail) fail(call);
        Tracer::trace_batch(queries, hits, count, threads);
    }

    // Called with the 1-based number of each batch call; may throw.
    std::function<void(int)> fail;
    int calls() const { std::lock_guard<std::mutex> lock(mutex_); return calls_; }
    int max_running() const { std::lock_guard<std::mutex> lock(mutex_); return max_running_; }

private:
    EmbreeTracer inner_;
    mutable std::atomic<int> running_{0};
    mutable std::mutex mutex_;
    mutable int calls_ = 0;
    mutable int max_running_ = 0;
};

}  // namespace kr::test
