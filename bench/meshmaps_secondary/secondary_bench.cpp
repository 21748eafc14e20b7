// Times the CPU secondary evaluator of the mesh maps on a generated scene and prints rays per
// second per map, on one thread and on all, with the speed-up.
//   meshmaps_secondary_bench [jobs, default 200000]
// The scene: a bumpy sphere of about 500,000 triangles resting on a floor; jobs at random
// points of it with their interpolated normals, 256 texels per row.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "bake/embree_tracer.h"
#include "meshmaps/directions.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/secondary_cpu.h"

namespace {

// Builds the sphere ring by ring from pole to pole, raised by 1 in y so its bottom pole meets the
// floor at y = 0, then appends the floor. Only positions are filled; no normals or UVs are stored.
// The two floor triangles must stay last, because main leaves them out of its random pick by
// index.
kr::Mesh scene() {
    kr::Mesh m;
    m.objects = {"scene"};
    const int rings = 360, segments = 720;
    for (int i = 0; i <= rings; ++i)
        for (int j = 0; j <= segments; ++j) {
            const double theta = std::numbers::pi * i / rings, phi = 2 * std::numbers::pi * j / segments;
            const double r = 1.0 + 0.02 * std::sin(17 * theta) * std::cos(23 * phi);
            m.positions.push_back({float(r * std::sin(theta) * std::cos(phi)), float(1.0 + r * std::cos(theta)),
                                   float(r * std::sin(theta) * std::sin(phi))});
        }
    // Each ring holds segments + 1 = 721 vertices: the one at phi = 2 pi repeats the position of
    // the one at phi = 0, so the quads need no wrap-around at the seam.
    const int row = segments + 1;
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segments; ++j) {
            const uint32_t a = i * row + j, b = a + 1, c = a + row, d = c + 1;
            kr::Triangle t1, t2;
            // Both triangles are wound so that their geometric normal points out of the sphere.
            t1.corners[0].position = a, t1.corners[1].position = d, t1.corners[2].position = c;
            t2.corners[0].position = a, t2.corners[1].position = b, t2.corners[2].position = d;
            // At a pole a whole ring falls on one point, so one triangle of each quad there has no
            // area: c and d meet in the last ring, a and b in the first. Skipping them leaves 2 *
            // 360 * 720 - 2 * 720 = 516960 sphere triangles.
            if (i != rings - 1) m.triangles.push_back(t1);
            if (i != 0) m.triangles.push_back(t2);
        }
    // Must be read before the insert, while the size is still the index of the first floor vertex.
    const auto base = static_cast<uint32_t>(m.positions.size());
    m.positions.insert(m.positions.end(), {{-5, 0, 5}, {5, 0, 5}, {5, 0, -5}, {-5, 0, -5}});
    kr::Triangle f1, f2;
    f1.corners[0].position = base, f1.corners[1].position = base + 1, f1.corners[2].position = base + 2;
    f2.corners[0].position = base, f2.corners[1].position = base + 2, f2.corners[2].position = base + 3;
    m.triangles.push_back(f1);
    m.triangles.push_back(f2);
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const kr::Mesh m = scene();
    const kr::EmbreeTracer tracer(m, {}, kr::EmbreeOptions{});
    // A fixed seed, so that repeated runs of one build time the same jobs.
    std::mt19937 random(5);
    // The bounds are inclusive: size - 3 is the last sphere triangle, which keeps jobs off the
    // floor.
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(m.triangles.size() - 3));
    // With u and v both under about 0.45, the third weight 1 - u - v stays above about 0.1, so
    // each point lies inside its triangle, clear of the edges.
    std::uniform_real_distribution<float> weight(0.05f, 0.45f);
    std::vector<kr::MeshMapsJob> jobs;
    while (jobs.size() < count) {
        const uint32_t t = pick(random);
        const float u = weight(random), v = weight(random);
        kr::Vec3f n;
        if (!kr::meshmaps::interpolate_corner_vec3(m, t, u, v, n)) continue;
        const kr::Triangle& tri = m.triangles[t];
        const kr::Vec3f& a = m.positions[tri.corners[0].position];
        const kr::Vec3f& b = m.positions[tri.corners[1].position];
        const kr::Vec3f& c = m.positions[tri.corners[2].position];
        const float w = 1 - u - v;
        // Taken from the jobs kept so far, so a rejected pick leaves no gap in the texels. Job
        // 1000 gets x = 1000 % 256 = 232 and y = 1000 / 256 = 3.
        const auto i = static_cast<uint32_t>(jobs.size());
        jobs.push_back({{w * a.x + u * b.x + v * c.x, w * a.y + u * b.y + v * c.y, w * a.z + u * b.z + v * c.z},
                        kr::pack_texel(i % 256, (i / 256) & 0xFFFF),
                        {n.x, n.y, n.z},
                        t});
    }
    kr::meshmaps::Prepared p;
    p.ao_min = p.thickness_min = 1e-4f;
    p.ao_max = p.thickness_max = 0.5f;
    p.ao_cos = kr::cos_half_angle(180);
    p.ao_linear = 1;
    p.thickness_dirs = kr::direction_set(64, kr::cos_half_angle(180), 1);
    p.curvature_radius = 0.02f;
    p.curvature_dirs = kr::direction_set(32, kr::cos_half_angle(90), 0);
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("scene: %zu triangles, %zu jobs, %d hardware threads\n", m.triangles.size(), jobs.size(), all);
    const char* names[] = {"ambient occlusion (64 rays)", "thickness (64 rays)", "curvature (32 directions)"};
    for (int map = 0; map < 3; ++map) {
        // Fresh settings with a single map enabled, so the rays and seconds of a run belong to
        // that map alone.
        kr::MeshMapsSettings s;
        s.ao_enabled = map == 0;
        s.thickness_enabled = map == 1;
        s.curvature_enabled = map == 2;
        s.ao_rays = 64;
        double rate[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int threads = k == 0 ? 1 : all;
            const auto start = std::chrono::steady_clock::now();
            const kr::MeshMapsSecondaryOutput out =
                kr::meshmaps::evaluate_secondary_cpu(tracer, m, s, p, jobs, threads, nullptr, {}, {}, nullptr);
            const double seconds = seconds_since(start);
            rate[k] = out.rays / seconds;
            // The last figure is thread time per job: wall time times threads. 200000 jobs in 2 s
            // on 8 threads give 80 us; with perfect scaling it would equal the one-thread figure.
            std::printf("%-28s threads %3d: %12llu rays in %7.3f s, %7.2f Mrays/s, %6.3f us per job\n", names[map],
                        threads, static_cast<unsigned long long>(out.rays), seconds, rate[k] / 1e6,
                        seconds / jobs.size() * 1e6 * threads);
        }
        std::printf("%-28s speed-up all / 1 thread: %.2f\n", names[map], rate[1] / rate[0]);
    }
    return 0;
}
