// Times one CPU mesh-maps bake end to end and reports where the time went and how much memory
// the bands took. One bake per process, so that the peak memory is the bake's own:
//   meshmaps_bake_bench [size 512] [aa 2] [band sub-samples, 0 = one band; default 1048576]
//                       [threads, 0 = all]
// The scene: a smooth low sphere (64 x 128 quads, UVs by longitude and latitude) under a bumpy
// high sphere of about 313,000 triangles above a floor; every map on with 16 rays each.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "bake/embree_tracer.h"
#include "core/memory_budget.h"
#include "meshmaps/bake_mesh_maps.h"

namespace {

// A sphere of `rings` x `segments` quads around (0, 1, 0), radius r(theta, phi), radial
// normals, UVs by longitude and latitude.
template <typename Radius>
kr::Mesh sphere(int rings, int segments, Radius radius) {
    kr::Mesh m;
    m.objects = {"sphere"};
    for (int i = 0; i <= rings; ++i) {
        for (int j = 0; j <= segments; ++j) {
            const double theta = std::numbers::pi * i / rings, phi = 2 * std::numbers::pi * j / segments;
            const double r = radius(theta, phi);
            const double n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            m.positions.push_back({float(r * n[0]), float(1.0 + r * n[1]), float(r * n[2])});
            m.normals.push_back({float(n[0]), float(n[1]), float(n[2])});
            m.uvs.push_back({double(j) / segments, 1.0 - double(i) / rings});
        }
    }
    const int row = segments + 1;
    const auto add = [&](int a, int b, int c) {
        kr::Triangle t;
        const int idx[3] = {a, b, c};
        for (int k = 0; k < 3; ++k) t.corners[k] = kr::Corner{static_cast<uint32_t>(idx[k]), idx[k], idx[k]};
        m.triangles.push_back(t);
    };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const int a = i * row + j, b = a + 1, c = a + row, d = c + 1;
            if (i != rings - 1) add(a, d, c);
            if (i != 0) add(a, b, d);
        }
    }
    return m;
}

kr::Mesh high_scene() {
    kr::Mesh m = sphere(280, 560, [](double theta, double phi) {
        return 1.02 + 0.015 * std::sin(17 * theta) * std::cos(23 * phi);
    });
    const auto base = static_cast<uint32_t>(m.positions.size());
    m.positions.insert(m.positions.end(), {{-5, -0.05f, 5}, {5, -0.05f, 5}, {5, -0.05f, -5}, {-5, -0.05f, -5}});
    kr::Triangle f1, f2;
    f1.corners[0].position = base, f1.corners[1].position = base + 1, f1.corners[2].position = base + 2;
    f2.corners[0].position = base, f2.corners[1].position = base + 2, f2.corners[2].position = base + 3;
    m.triangles.push_back(f1);
    m.triangles.push_back(f2);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arg = [&](int i, unsigned long long fallback) {
        return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
    };
    const int size = static_cast<int>(arg(1, 512));
    const int aa = static_cast<int>(arg(2, 2));
    const uint64_t band = arg(3, 1048576);
    const int threads = static_cast<int>(arg(4, 0));

    const kr::Mesh low = sphere(64, 128, [](double, double) { return 1.0; });
    const kr::Mesh high = high_scene();
    const kr::EmbreeTracer tracer(high, {}, kr::EmbreeOptions{});

    kr::MeshMapsSettings s;
    s.width = s.height = size;
    s.aa = aa;
    s.threads = threads;
    s.band_subsamples = band;
    s.relative_scale = s.ao_relative = s.thickness_relative = s.curvature_relative = s.bent_relative = 0;
    s.front = s.rear = 0.05f;
    s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.bent_enabled = 1;
    s.height_enabled = s.world_normal_enabled = s.position_enabled = 1;
    s.ao_rays = s.thickness_rays = s.curvature_rays = s.bent_rays = 16;
    s.ao_max = s.bent_max = 0.5f;
    s.curvature_radius = 0.01f;

    const uint64_t before = kr::private_bytes();
    const auto start = std::chrono::steady_clock::now();
    const kr::MeshMapsResult r = kr::bake_mesh_maps(low, high, tracer, s, {}, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t peak = kr::peak_private_bytes();
    const double rays = static_cast<double>(r.primary_rays + r.secondary_rays);
    std::printf("size %d aa %d band %llu threads %d: %d rows per band, %llu jobs, %.3f s (set-up %.3f, primary %.3f, "
                "secondary %.3f, tone %.3f), %.2f Mrays/s, peak %.1f MiB above the start (%.1f MiB)\n",
                size, aa, static_cast<unsigned long long>(band), threads, r.band_rows,
                static_cast<unsigned long long>(r.secondary_jobs), seconds, r.seconds_setup, r.seconds_primary,
                r.seconds_secondary, r.seconds_tonemap, rays / seconds / 1e6,
                static_cast<double>(peak > before ? peak - before : 0) / 1048576.0,
                static_cast<double>(peak) / 1048576.0);
    return 0;
}
