// Image-output benchmark: a synthetic 16-bit RGB Normal map with a realistic island layout is
// padded (mean dilation, the bake's default, and the nearest-texel "infinite" mode), encoded
// as PNG and written as EXR. Each step prints one JSON line.
// Usage: image_out_bench <side> <threads> <exr path> [reference]
//   side x side texels; threads for the "all threads" runs; with "reference", also LodePNG's
//   own single-threaded encoder for the size comparison (slow).
#include <lodepng.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "image/exr_writer.h"
#include "image/map_u16.h"
#include "image/mean_dilation.h"
#include "image/padding.h"
#include "image/png.h"
#include "image/png_encode.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Islands: one inset rectangle per 256-texel cell with a ragged, hash-driven margin, so that
// about 30% of the texels are gutter. Inside, gently varying tangent-space normals with
// texel-level noise, quantised like the bake.
void make_map(int side, kr::MapU16& map, std::vector<uint8_t>& valid) {
    map = kr::MapU16(side, side, 3);
    valid.assign(static_cast<size_t>(side) * side, 0);
    const int cell = 256;
    kr::parallel_for(side, 0, [&](int y) {
        for (int x = 0; x < side; ++x) {
            const int cx = x / cell, cy = y / cell;
            const uint32_t h = hash32(static_cast<uint32_t>(cy * 4096 + cx));
            const int margin_x = 8 + static_cast<int>(h % 32), margin_y = 8 + static_cast<int>((h >> 8) % 32);
            const int lx = x % cell, ly = y % cell;
            const int wobble = static_cast<int>(hash32(static_cast<uint32_t>(y) * 7919u + cx) % 3);
            if (lx < margin_x + wobble || lx >= cell - margin_x || ly < margin_y || ly >= cell - margin_y) continue;
            const size_t t = static_cast<size_t>(y) * side + x;
            valid[t] = 1;
            const double noise = (static_cast<double>(hash32(static_cast<uint32_t>(t)) % 1000) - 500.0) * 2e-5;
            double nx = 0.25 * std::sin(0.021 * x + (h % 7)) + noise;
            double ny = 0.25 * std::cos(0.017 * y + (h % 5)) - noise;
            double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
            map.codes[t * 3 + 0] = static_cast<uint16_t>(kr::to_unorm16(nx * 0.5 + 0.5));
            map.codes[t * 3 + 1] = static_cast<uint16_t>(kr::to_unorm16(ny * 0.5 + 0.5));
            map.codes[t * 3 + 2] = static_cast<uint16_t>(kr::to_unorm16(nz * 0.5 + 0.5));
        }
    });
}

std::vector<uint8_t> big_endian_samples(const kr::MapU16& map) {
    std::vector<uint8_t> samples(map.codes.size() * 2);
    for (size_t i = 0; i < map.codes.size(); ++i) {
        samples[2 * i] = static_cast<uint8_t>(map.codes[i] >> 8);
        samples[2 * i + 1] = static_cast<uint8_t>(map.codes[i]);
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: image_out_bench <side> <threads> <exr path> [reference]\n");
        return 2;
    }
    const int side = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const std::filesystem::path exr_path = argv[3];
    const bool reference = argc > 4 && std::string(argv[4]) == "reference";

    kr::MapU16 source;
    std::vector<uint8_t> valid;
    make_map(side, source, valid);
    size_t empty = 0;
    for (uint8_t v : valid) empty += v == 0;
    const double map_mb = static_cast<double>(source.codes.size() * 2) / 1e6;
    std::printf("{\"step\":\"map\",\"side\":%d,\"empty_fraction\":%.3f,\"mb\":%.1f}\n", side,
                static_cast<double>(empty) / valid.size(), map_mb);

    // Padding: the bake's default ring mode (32 rings) on the 16-bit map. The first run is
    // "cold" (its memory is touched for the first time); the 1-thread and all-thread runs that
    // follow are compared with each other.
    kr::MapU16 padded;
    int pad_run = 0;
    for (int t : {threads, 1, threads}) {
        kr::MapU16 map = source;
        const double start = now();
        kr::dilate_mean(map, valid, 32, t);
        const double seconds = now() - start;
        std::printf("{\"step\":\"pad_ring32\",\"run\":\"%s\",\"threads\":%d,\"seconds\":%.3f}\n",
                    pad_run++ == 0 ? "cold" : "warm", t, seconds);
        padded = std::move(map);
    }
    // The nearest-texel mode on the same data as an image record.
    {
        kr::tex::ImageData image(side, side, 3, kr::tex::ComponentType::u16);
        for (size_t i = 0; i < source.codes.size(); ++i) {
            image.bytes[2 * i] = static_cast<uint8_t>(source.codes[i]);
            image.bytes[2 * i + 1] = static_cast<uint8_t>(source.codes[i] >> 8);
        }
        kr::PaddingSettings settings;
        settings.mode = kr::PaddingMode::infinite;
        settings.threads = threads;
        const double start = now();
        kr::pad_image(image, valid, settings);
        std::printf("{\"step\":\"pad_infinite\",\"threads\":%d,\"seconds\":%.3f}\n", threads, now() - start);
    }

    // PNG: korrin's encoder with one thread and with all, then LodePNG's own for the size.
    const std::vector<uint8_t> samples = big_endian_samples(padded);
    size_t png_size = 0;
    double one_thread_seconds = 0;
    int png_run = 0;
    for (int t : {threads, 1, threads}) {
        const double start = now();
        const kr::png::FileBytes file =
            kr::png::encode_raw(samples.data(), static_cast<unsigned>(side), static_cast<unsigned>(side), 3, 16, t);
        const double seconds = now() - start;
        const bool cold = png_run++ == 0;
        if (t == 1) one_thread_seconds = seconds;
        if (png_size != 0 && png_size != file.size()) std::printf("{\"error\":\"PNG size depends on threads\"}\n");
        png_size = file.size();
        std::printf("{\"step\":\"png_encode\",\"run\":\"%s\",\"threads\":%d,\"seconds\":%.3f,\"mb_per_s\":%.1f,"
                    "\"bytes\":%zu,\"speedup\":%.2f}\n",
                    cold ? "cold" : "warm", t, seconds, map_mb / seconds, file.size(),
                    one_thread_seconds > 0 ? one_thread_seconds / seconds : 0.0);
    }
    if (reference) {
        lodepng::State state;
        state.info_raw.colortype = state.info_png.color.colortype = LCT_RGB;
        state.info_raw.bitdepth = state.info_png.color.bitdepth = 16;
        state.encoder.auto_convert = 0;
        std::vector<unsigned char> file;
        const double start = now();
        const unsigned error = lodepng::encode(file, samples.data(), side, side, state);
        const double seconds = now() - start;
        std::printf("{\"step\":\"png_lodepng_own\",\"error\":%u,\"seconds\":%.3f,\"bytes\":%zu,\"korrin_size_ratio\":%.4f}\n",
                    error, seconds, file.size(), static_cast<double>(png_size) / file.size());
    }

    // The PNG file as the bake writes it (samples, encoding and the file on tmpfs), encoded on
    // the threads the line reports.
    {
        std::filesystem::path png_path = exr_path;
        png_path.replace_extension(".png");
        const double start = now();
        kr::png::stage_map16(png_path, padded, threads).commit();
        const double seconds = now() - start;
        std::printf("{\"step\":\"png_write\",\"threads\":%d,\"seconds\":%.3f,\"mb_per_s\":%.1f}\n", threads,
                    seconds, map_mb / seconds);
        std::filesystem::remove(png_path);
    }

    // EXR: float samples, as the bake writes them.
    {
        const double start = now();
        kr::write_exr(exr_path, padded, kr::kExrFloat);
        const double seconds = now() - start;
        const double bytes = static_cast<double>(std::filesystem::file_size(exr_path));
        std::printf("{\"step\":\"exr_write\",\"seconds\":%.3f,\"mb_per_s\":%.1f,\"bytes\":%.0f}\n", seconds,
                    bytes / 1e6 / seconds, bytes);
        std::filesystem::remove(exr_path);
    }
    return 0;
}
