// The Normal bake's GPU pipelines beside Embree on the same pair and settings: the resident bake
// (exact, fp32-resolve and fp32: the whole bake on the device in bands, the host unpacking
// finished bands and reporting regions), the batched bake (the device traces, the host samples and
// resolves) and the Embree bake. For the resident bake it splits the time into GPU time per
// band and the host's own work: the unpack tasks and the region callbacks (here a copy of each
// region's codes, as a preview writer would make).
//
// Usage: gpu_bake <low> <high> <size> <aa> [band ms, default 8] [threads, default 0: all]
// Needs a Vulkan device with ray queries, 64-bit floats and integers (KORRIN_VK_ALLOW_CPU_DEVICE=1
// lets lavapipe count). Prints one JSON line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bake/cpu_bake.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "core/stopwatch.h"
#include "gpu/resident_bake.h"
#include "gpu/vulkan_scene.h"
#include "gpu/vulkan_tracer.h"
#include "mesh/mesh_load.h"
#include "pipeline/tracer_setup.h"

namespace {

std::string resident_json(const char* name, const kr::NormalBakeResult& r, const kr::VulkanBakeTimes& t,
                          double callback_seconds, uint64_t regions) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "\"%s\":{\"rays\":%llu,\"hits\":%llu,\"texels_valid\":%llu,\"bands\":%u,\"total_seconds\":%.4f,\"setup_seconds\":%.4f,"
                  "\"upload_seconds\":%.4f,\"gpu_seconds\":%.4f,\"gpu_ms_per_band\":%.3f,\"unpack_seconds\":%.4f,"
                  "\"callback_seconds\":%.4f,\"regions\":%llu}",
                  name, (unsigned long long)r.rays, (unsigned long long)r.hits, (unsigned long long)r.texels_valid,
                  t.bands, t.total_seconds, r.setup_seconds, t.upload_seconds, t.gpu_seconds,
                  t.bands ? 1000.0 * t.gpu_seconds / t.bands : 0.0, t.unpack_seconds, callback_seconds,
                  (unsigned long long)regions);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: gpu_bake <low> <high> <size> <aa> [band ms] [threads]\n");
        return 2;
    }
    try {
        const kr::Mesh low = kr::load_mesh(argv[1], {});
        const kr::Mesh high = kr::load_mesh(argv[2], {});
        kr::NormalBakeSettings s;
        s.width = s.height = std::atoi(argv[3]);
        s.aa = std::atoi(argv[4]);
        s.threads = argc > 6 ? std::atoi(argv[6]) : 0;
        const double band_ms = argc > 5 ? std::atof(argv[5]) : 8.0;
        const kr::LowPrep prep(low, {}, s);
        std::string out = "{";

        // Resident: one context and scene for the three precisions; each bake builds the tables.
        const kr::Stopwatch scene_clock;
        std::shared_ptr<kr::vk::Context> context = kr::probe_gpu_context();
        const std::unique_ptr<kr::VulkanScene> scene = kr::VulkanScene::build(*context, high, {}, false);
        char head[256];
        std::snprintf(head, sizeof head, "\"device\":\"%s\",\"resident_scene_seconds\":%.4f,", context->info.device.c_str(),
                      scene_clock.seconds());
        out += head;
        for (const auto& [name, precision] : {std::pair{"resident_exact", 0u}, std::pair{"resident_fp32_resolve", 1u},
                                                 std::pair{"resident_fp32", 2u}}) {
            kr::VulkanBakeOptions o;
            o.precision = precision;
            o.band_ms = band_ms;
            kr::VulkanBakeTimes times;
            double callback_seconds = 0;
            uint64_t regions = 0;
            std::vector<uint16_t> preview;
            const kr::NormalRegionCallback copy = [&](const kr::BakeRegion& g, const kr::NormalBakeResult& r) {
                const kr::Stopwatch clock;
                preview.resize(size_t(g.width) * size_t(g.height) * 3);
                for (int32_t y = 0; y < g.height; ++y)
                    std::copy_n(&r.normal.codes[3 * (size_t(g.y + y) * size_t(r.normal.width) + size_t(g.x))],
                                3 * size_t(g.width), &preview[3 * size_t(y) * size_t(g.width)]);
                ++regions;
                callback_seconds += clock.seconds();
            };
            const kr::NormalBakeResult r = kr::bake_normal_vulkan(*context, prep, *scene, high, s, o, copy, &times);
            out += resident_json(name, r, times, callback_seconds, regions) + ",";
        }

        // Batched: the tracer's own context and structures; the host samples and resolves.
        kr::Stopwatch clock;
        const std::unique_ptr<kr::Tracer> gpu = kr::make_vulkan_tracer(high, {});
        const double gpu_build = clock.seconds();
        clock = kr::Stopwatch{};
        const kr::NormalBakeResult batched = kr::bake_normal_prepared(prep, high, *gpu, s, {});
        const double batched_seconds = clock.seconds();
        const kr::TracerStats st = gpu->stats();
        char line[1024];
        std::snprintf(line, sizeof line,
                      "\"batched\":{\"rays\":%llu,\"build_seconds\":%.4f,\"bake_seconds\":%.4f,\"fill_seconds\":%.4f,"
                      "\"submit_seconds\":%.4f,\"busy_seconds\":%.4f,\"copy_seconds\":%.4f,\"dispatches\":%llu},",
                      (unsigned long long)batched.rays, gpu_build, batched_seconds, st.fill_seconds, st.submit_seconds,
                      st.busy_seconds, st.copy_seconds, (unsigned long long)st.dispatches);
        out += line;

        clock = kr::Stopwatch{};
        const std::unique_ptr<kr::Tracer> embree = kr::make_embree_tracer(high, {}, nullptr);
        const double embree_build = clock.seconds();
        clock = kr::Stopwatch{};
        const kr::NormalBakeResult cpu = kr::bake_normal_prepared(prep, high, *embree, s, {});
        std::snprintf(line, sizeof line, "\"embree\":{\"rays\":%llu,\"build_seconds\":%.4f,\"bake_seconds\":%.4f}}",
                      (unsigned long long)cpu.rays, embree_build, clock.seconds());
        out += line;
        std::printf("%s\n", out.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gpu_bake: %s\n", e.what());
        return 1;
    }
    return 0;
}
