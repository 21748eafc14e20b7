#include "bake/stacked_triangles.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bake/low_prep.h"
#include "core/error.h"
#include "normal_bake_fixture.h"

// This program's heap in use and its most since the last HeapPeak began, counted by the blocks
// operator new hands out, on every thread.
namespace {
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_heap_peak{0};

void count_heap(int64_t bytes) {
    const int64_t now = g_heap.fetch_add(bytes) + bytes;
    int64_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    count_heap(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    count_heap(-static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kr {
namespace {

// The most the heap held beyond what it held when it was made, while it lives.
class HeapPeak {
public:
    HeapPeak() : start_(g_heap.load()) { g_heap_peak.store(start_); }
    uint64_t peak_beyond_start() const {
        return static_cast<uint64_t>(std::max<int64_t>(0, g_heap_peak.load() - start_));
    }

private:
    int64_t start_;
};

using Ids = std::vector<int32_t>;

// The probes' map: 8 x 6 texels, so that no quad diagonal below passes through a texel centre
// (a centre on an edge shared by two triangles lies in both).
NormalBakeSettings probe_settings() { return test::bake_settings(8, 6); }

// Quad A (triangles 0, 1) and quad B (triangles 2, 3) at the given x positions and UV column
// ranges. x 0 lies over the high plane of the tests; x 10 and beyond lies beside it.
Mesh two_quads(float a_x, Vec2d a_u, float b_x, Vec2d b_u) {
    Mesh m;
    m.normals.push_back({0, 0, 1});
    for (const auto& [x, u] : {std::pair{a_x, a_u}, std::pair{b_x, b_u}}) {
        const Vec3f p[4] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
        const Vec2d uv[4] = {{u.u, 0}, {u.v, 0}, {u.v, 1}, {u.u, 1}};
        test::add_quad(m, p, uv, 0);
    }
    return m;
}

TEST(StackedTriangles, TrianglesSharingATexelCentre) {
    struct Case {
        const char* name;
        Vec2d a_u, b_u;
        Ids want;
    };
    const Case cases[] = {
        {"identical UVs", {0, 1}, {0, 1}, {0, 1, 2, 3}},
        {"side by side", {0, 0.5}, {0.5, 1}, {}},
        {"overlap only between centres", {0, 0.3}, {0.26, 1}, {}},
        {"partly over one another", {0, 0.6}, {0.4, 1}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh low = two_quads(0, c.a_u, 3, c.b_u);
        const LowPrep prep(low, {}, probe_settings());
        EXPECT_EQ(stacked_triangles(prep, 3), c.want);
    }
}

// One quad given 20,000 times over the whole map, every other copy `odd_x` along x (beside the
// high plane from x 10 on) and `odd_u` along u, two triangles a copy.
Mesh quad_copies(float odd_x, double odd_u) {
    Mesh low;
    low.normals.push_back({0, 0, 1});
    for (int copy = 0; copy < 20000; ++copy) {
        const float x = copy % 2 == 0 ? 0.0f : odd_x;
        const double u = copy % 2 == 0 ? 0.0 : odd_u;
        const Vec3f p[4] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
        const Vec2d uv[4] = {{u, 0}, {u + 0.6, 0}, {u + 0.6, 1}, {u, 1}};
        test::add_quad(low, p, uv, 0);
    }
    return low;
}

Ids triangles_of_copies(int first_copy) {
    Ids out;
    for (int copy = first_copy; copy < 20000; copy += first_copy == 0 ? 1 : 2) {
        out.push_back(2 * copy);
        out.push_back(2 * copy + 1);
    }
    return out;
}

// A stack lies under every texel it covers: the search and the probe hold what they state for
// the admission (a byte or two a low triangle, the rays, each thread's lists of one texel's
// triangles), where lists of each row's triangles held several times that (2 to 4.4 MB here,
// against 0.84 MB stated). The heap is counted by this test's operator new.
TEST(StackedTriangles, AQuadGivenThousandsOfTimesIsFoundWithinWhatTheSearchAndProbeHold) {
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    struct Case {
        const char* name;
        float odd_x;
        double odd_u;
        Ids probed;
    };
    const Case cases[] = {
        {"every copy over the high mesh, two layouts partly over each other", 0, 0.4, {}},
        {"every other copy beside it, one layout", 10, 0, triangles_of_copies(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh low = quad_copies(c.odd_x, c.odd_u);
        const NormalBakeSettings settings = probe_settings();
        const LowPrep prep(low, {}, settings);

        HeapPeak search;
        const Ids stacked = stacked_triangles(prep, settings.threads);
        EXPECT_LE(search.peak_beyond_start(), stacked_search_bytes(prep, settings.threads));
        EXPECT_EQ(stacked, triangles_of_copies(0));

        const test::BatchTracer tracer(high);
        HeapPeak probe;
        EXPECT_EQ(stacked_miss_triangles(prep, stacked, high, tracer, settings), c.probed);
        EXPECT_LE(probe.peak_beyond_start(), stacked_probe_bytes(prep, stacked.size(), settings.threads));
    }
}

// A set cancel flag ends both steps and the raster's build.
TEST(StackedTriangles, CancelStopsTheSearchTheProbeAndTheRaster) {
    const Mesh low = quad_copies(0, 0.4);
    NormalBakeSettings settings = probe_settings();
    const LowPrep prep(low, {}, settings);
    const std::atomic<bool> stop{true};
    EXPECT_THROW(stacked_triangles(prep, 2, &stop), Cancelled);
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const test::BatchTracer tracer(high);
    settings.cancel = &stop;
    EXPECT_THROW(stacked_miss_triangles(prep, triangles_of_copies(0), high, tracer, settings), Cancelled);
    EXPECT_THROW(LowPrep(low, {}, settings), Cancelled) << "the raster's build watches the flag too";
}

TEST(StackedTriangles, ProbeReturnsStackedTrianglesThatSeeNothingAboveOnesThatDo) {
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    struct Case {
        const char* name;
        float a_x, b_x;
        Ids want;
    };
    const Case cases[] = {
        {"top misses, bottom hits", 0, 10, {2, 3}},
        {"bottom misses, top hits", 10, 0, {0, 1}},
        {"both miss", 10, 20, {}},
        {"both hit", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh low = two_quads(c.a_x, {0, 1}, c.b_x, {0, 1});
        const LowPrep prep(low, {}, probe_settings());
        const Ids stacked = stacked_triangles(prep, 2);
        ASSERT_EQ(stacked, (Ids{0, 1, 2, 3}));
        const test::BatchTracer tracer(high);
        EXPECT_EQ(stacked_miss_triangles(prep, stacked, high, tracer, probe_settings()), c.want);
        EXPECT_EQ(tracer.calls(), 1);
    }
}

TEST(StackedTriangles, TriangleWithoutUsableNormalsCountsAsAMiss) {
    // Quad B's corners are collinear and have no stored normals: none of its rays can be made.
    Mesh low = two_quads(0, {0, 1}, 0, {0, 1});
    for (size_t t = 2; t < 4; ++t)
        for (Corner& c : low.triangles[t].corners) c.normal = -1;
    // Within reach of the high plane, but away from A's corners, which would otherwise lend B
    // their averaged normals.
    low.positions[4] = {0, 0.5f, 0.1f};
    low.positions[5] = {0.3f, 0.5f, 0.1f};
    low.positions[6] = {0.6f, 0.5f, 0.1f};
    low.positions[7] = {0.9f, 0.5f, 0.1f};
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const LowPrep prep(low, {}, probe_settings());
    const test::BatchTracer tracer(high);
    EXPECT_EQ(stacked_miss_triangles(prep, {0, 1, 2, 3}, high, tracer, probe_settings()), (Ids{2, 3}));
}

TEST(StackedTriangles, ProbeOfNothingTracesNothingAndBadIndicesAreRefused) {
    const Mesh low = two_quads(0, {0, 1}, 10, {0, 1});
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const LowPrep prep(low, {}, probe_settings());
    const test::BatchTracer tracer(high);
    EXPECT_TRUE(stacked_miss_triangles(prep, {}, high, tracer, probe_settings()).empty());
    EXPECT_EQ(tracer.calls(), 0);
    EXPECT_THROW(stacked_miss_triangles(prep, {1, 4}, high, tracer, probe_settings()), Error);
    EXPECT_THROW(stacked_miss_triangles(prep, {-1}, high, tracer, probe_settings()), Error);
}

}  // namespace
}  // namespace kr
