// Times one low-as-high mesh-maps bake on the CPU and then resident on the GPU (lavapipe when
// there is no GPU), and reports the resident run's host share:
//   meshmaps_resident_bench [size 2048] [aa 1] [rings 160]
// The low mesh: a bumpy sphere of rings x 2 rings quads (160: about 102,000 triangles) with UVs
// by longitude and latitude, baked onto itself with a 1024 x 1024 normal map; position, world
// normal, height, ambient occlusion (16 rays, darkened by the normal map's AO field) and bent
// normals (8 rays). Prints the wall times, the host check-and-unpack time (the bake's primary
// seconds), the rest of the host work between the bands' set-up and the tone mapping (the band
// set-up and what of the AO field the next band does not hide), their share of the resident
// run, and the band heights.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "bake/embree_tracer.h"
#include "gpu/vulkan_scene.h"
#include "image/image.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/gpu/mesh_maps_vulkan.h"

namespace {

kr::Mesh bumpy_sphere(int rings) {
    const int segments = 2 * rings;
    kr::Mesh m;
    m.objects = {"sphere"};
    for (int i = 0; i <= rings; ++i) {
        for (int j = 0; j <= segments; ++j) {
            const double theta = std::numbers::pi * i / rings, phi = 2 * std::numbers::pi * j / segments;
            const double r = 1.0 + 0.02 * std::sin(13 * theta) * std::cos(11 * phi);
            const double n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            m.positions.push_back({float(r * n[0]), float(r * n[1]), float(r * n[2])});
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
            add(a, d, c);
            add(a, b, d);
        }
    }
    return m;
}

// A tangent-space normal map of gentle ripples, 8 bits per channel.
kr::tex::ImageData ripples(int side) {
    kr::tex::ImageData image(side, side, 3, kr::tex::ComponentType::u8);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double a = 0.2 * std::sin(0.05 * x), b = 0.2 * std::cos(0.07 * y);
            const double len = std::sqrt(a * a + b * b + 1.0);
            const double n[3] = {a / len, b / len, 1.0 / len};
            for (int c = 0; c < 3; ++c)
                image.bytes[3 * (static_cast<size_t>(y) * side + x) + c] =
                    static_cast<uint8_t>(std::lround((n[c] * 0.5 + 0.5) * 255.0));
        }
    }
    return image;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 2048;
    const int aa = argc > 2 ? std::atoi(argv[2]) : 1;
    const int rings = argc > 3 ? std::atoi(argv[3]) : 160;
    const kr::Mesh low = bumpy_sphere(rings);
    const kr::tex::ImageData normal_map = ripples(1024);
    const kr::EmbreeTracer tracer(low, {}, kr::EmbreeOptions{});

    kr::MeshMapsSettings s;
    s.width = s.height = size;
    s.aa = aa;
    s.low_as_high = 1;
    s.links.normal_map = &normal_map;
    s.position_enabled = s.world_normal_enabled = s.height_enabled = s.bent_enabled = 1;
    s.bent_rays = 8;
    s.ao_enabled = 1;
    s.ao_rays = 16;
    std::printf("low mesh: %zu triangles; maps %d x %d, aa %d; normal map 1024 x 1024\n", low.triangles.size(), size,
                size, aa);

    auto t0 = std::chrono::steady_clock::now();
    const kr::MeshMapsResult cpu = kr::bake_mesh_maps(low, low, tracer, s, {}, {});
    const double cpu_s = seconds_since(t0);
    std::printf("cpu: %.2f s (primary %.2f s)\n", cpu_s, cpu.seconds_primary);

    kr::vk::ContextOptions o;
    o.shader_float64 = o.shader_int64 = 1;
    std::unique_ptr<kr::vk::Context> context;
    try {
        context = kr::vk::Context::create(o);
    } catch (const std::exception& e) {
        std::printf("resident: no Vulkan context (%s)\n", e.what());
        return 0;
    }
    const std::string refusal = kr::mesh_maps_resident_refusal(*context);
    if (!refusal.empty()) {
        std::printf("resident: refused (%s)\n", refusal.c_str());
        return 0;
    }
    std::printf("device: %s\n", context->properties.deviceName);
    t0 = std::chrono::steady_clock::now();
    const std::unique_ptr<kr::VulkanScene> scene = kr::VulkanScene::build(*context, low, {}, false);
    const double scene_s = seconds_since(t0);
    kr::MeshMapsGpuTimes times;
    const kr::MeshMapsSecondaryEvaluator secondary = kr::make_mesh_maps_vulkan_evaluator(*context, *scene, {}, &times);
    const kr::MeshMapsResidentEvaluator inner = kr::make_mesh_maps_resident_evaluator(*context, *scene, {}, &times);
    std::vector<int> heights;
    const kr::MeshMapsResidentEvaluator resident = [&](const kr::MeshMapsResidentBand& band,
                                                       kr::MeshMapsResidentOutput& out) {
        inner(band, out);
        heights.push_back(band.rows);
    };
    s.gpu_compact = s.gpu_resident = 1;
    t0 = std::chrono::steady_clock::now();
    const kr::MeshMapsResult r = kr::bake_mesh_maps(low, low, tracer, s, secondary, resident);
    const double wall = seconds_since(t0);
    if (!r.resident_low) {
        std::printf("resident: not taken (%s)\n", r.resident_fallback.c_str());
        return 0;
    }
    std::printf("resident: %.2f s (scene build %.2f s before it); GPU calls %.2f s, GPU busy %.2f s\n", wall, scene_s,
                r.seconds_secondary, times.seconds_busy);
    std::printf("  passes on the GPU: cover %.2f s, main %.2f s, bent %.2f s, reduce %.2f s; readback %.1f MB\n",
                times.seconds_resident_cover_gpu, times.seconds_resident_main_gpu, times.seconds_resident_bent_gpu, times.seconds_resident_reduce_gpu,
                times.resident_readback_bytes / 1e6);
    const double rest = r.seconds_trace - r.seconds_secondary - r.seconds_primary;
    std::printf("  host check and unpack: %.3f s; rest of the traced stage on the host (band set-up, the AO "
                "field's tail): %.3f s\n",
                r.seconds_primary, rest);
    std::printf("  host share of the resident run: %.1f %% (target <= 10 %%)\n",
                100.0 * (r.seconds_primary + rest) / wall);
    std::printf("  tone mapping %.3f s\n", r.seconds_tonemap);
    std::printf("  bands: %zu, heights:", heights.size());
    for (const int h : heights) std::printf(" %d", h);
    std::printf("\n");
    size_t differ = 0;
    for (size_t i = 0; i < cpu.position_map.codes.size(); ++i) differ += cpu.position_map.codes[i] != r.position_map.codes[i];
    int ao_worst = 0;
    for (size_t i = 0; i < cpu.ao_map.codes.size(); ++i)
        ao_worst = std::max(ao_worst, std::abs(int(cpu.ao_map.codes[i]) - int(r.ao_map.codes[i])));
    std::printf("  position codes differing from the CPU bake: %zu; largest AO code difference: %d\n", differ,
                ao_worst);
    return 0;
}
