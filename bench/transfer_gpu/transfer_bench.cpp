// The texture transfer on the GPU beside the CPU, both modes, on the Normal bake benchmark's
// low cube-sphere: UV to UV onto itself, and mesh to mesh from itself (the high sphere has no
// UVs to read through). Four RGBA u8 outputs from four random 2048 x 2048 textures. For each GPU
// run it splits the wall time into set-up, upload, GPU busy, the band tasks' unpacking, the
// padding and writing the four outputs as texel files; the host side (unpack, padding, write)
// is the share the target is set on.
//
// Usage: transfer_bench <low.obj> <size> <out folder> [aa, default 1]
// Needs a Vulkan device with 64-bit floats and integers (KORRIN_VK_ALLOW_CPU_DEVICE=1 lets
// lavapipe count). Prints one JSON line per mode.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/stopwatch.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "image/krt.h"
#include "mesh/mesh_load.h"
#include "transfer/cpu_transfer.h"
#include "transfer/gpu_transfer.h"
#include "transfer/preparation.h"

namespace {

kr::tex::ImageData noise(int side, uint32_t seed) {
    kr::tex::ImageData image(side, side, 4, kr::tex::ComponentType::u8);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint8_t& b : image.bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<uint8_t>(state >> 56);
    }
    return image;
}

double write_all(const kr::transfer::Result& r, const std::filesystem::path& dir, const std::string& tag) {
    const kr::Stopwatch clock;
    for (size_t o = 0; o < r.outputs.size(); ++o)
        kr::write_krt(dir / (tag + std::to_string(o) + ".krt"), r.outputs[o].image.view());
    return clock.seconds();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: transfer_bench <low.obj> <size> <out folder> [aa]\n");
        return 2;
    }
    try {
        const kr::Mesh low = kr::load_mesh(argv[1], {});
        const uint32_t size = static_cast<uint32_t>(std::atoi(argv[2]));
        const std::filesystem::path out = argv[3];
        const uint32_t aa = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 1;
        std::vector<kr::tex::ImageData> images;
        std::vector<kr::tex::ImageView> views;
        std::vector<kr::transfer::OutputSpec> outputs;
        for (int i = 0; i < 4; ++i) images.push_back(noise(2048, static_cast<uint32_t>(i + 1)));
        for (int i = 0; i < 4; ++i) {
            views.push_back(images[static_cast<size_t>(i)].view());
            kr::transfer::OutputSpec spec;
            kr::transfer::Binding b;
            b.texture = i;
            spec.bindings.push_back(b);
            outputs.push_back(spec);
        }
        kr::transfer::Settings s;
        s.width = s.height = size;
        s.aa = aa;
        const kr::transfer::TriangleUvSet uvs = kr::transfer::triangle_uv_set_of(low);

        kr::vk::ContextOptions options;
        options.shader_float64 = 1;
        options.shader_int64 = 1;
        const auto context = kr::vk::Context::create(options);
        const auto scene = kr::VulkanScene::build(*context, low, {}, false);
        const auto tracer = kr::make_embree_tracer_for_transfer(low, {});

        for (const std::string mode : {"uv2uv", "m2m"}) {
            kr::Stopwatch clock;
            const kr::transfer::Result cpu =
                mode == "uv2uv" ? kr::transfer::run_uv_to_uv(low, uvs, views, outputs, s)
                                : kr::transfer::run_mesh_to_mesh(low, low, *tracer, uvs, views, outputs, s);
            const double cpu_write = write_all(cpu, out, mode + "_cpu");
            const double cpu_wall = clock.seconds();

            clock = kr::Stopwatch();
            kr::transfer::VulkanTransferTimes t;
            const kr::transfer::Result gpu =
                mode == "uv2uv"
                    ? kr::transfer::run_uv_to_uv_vulkan(*context, low, uvs, views, outputs, s, &t)
                    : kr::transfer::run_mesh_to_mesh_vulkan(*context, low, low, *scene, uvs, views, outputs, s, &t);
            const double gpu_write = write_all(gpu, out, mode + "_gpu");
            const double gpu_wall = clock.seconds();
            bool same = true;
            for (size_t o = 0; o < cpu.outputs.size(); ++o) same = same && cpu.outputs[o].image.bytes == gpu.outputs[o].image.bytes;
            std::printf(
                "{\"mode\":\"%s\",\"size\":%u,\"aa\":%u,\"device\":\"%s\",\"cpu_wall\":%.3f,\"cpu_transfer\":%.3f,"
                "\"cpu_padding\":%.3f,\"cpu_write\":%.3f,\"gpu_wall\":%.3f,\"gpu_setup\":%.3f,\"gpu_upload\":%.3f,"
                "\"gpu_busy\":%.3f,\"gpu_transfer\":%.3f,\"unpack\":%.3f,\"padding\":%.3f,\"write\":%.3f,"
                "\"bands\":%u,\"same_bytes\":%s}\n",
                mode.c_str(), size, aa, context->properties.deviceName, cpu_wall, cpu.seconds_transfer,
                cpu.seconds_padding, cpu_write, gpu_wall, gpu.seconds_setup, t.seconds_upload, t.seconds_busy,
                gpu.seconds_transfer, t.seconds_finish, gpu.seconds_padding, gpu_write, t.bands, same ? "true" : "false");
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
