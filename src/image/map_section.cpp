#include "image/map_section.h"

#include <bit>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "image/shared_section.h"

namespace kr::pipeline {
namespace {

static_assert(std::endian::native == std::endian::little, "map sections hold little-endian floats");

constexpr uint64_t kTexelBytes = 16;

float code_value(uint16_t code) { return static_cast<float>(static_cast<double>(code) / 65535.0); }

// Section row r holds map row h - 1 - r: the client's images start at the bottom of the UV layout.
void convert_row(const MapU16& map, int32_t section_row, std::vector<float>& out) {
    const int32_t w = map.width;
    const int32_t y = map.height - 1 - section_row;
    const size_t channels = static_cast<size_t>(map.channels);
    const uint16_t* codes = map.codes.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * channels;
    for (int32_t x = 0; x < w; ++x) {
        const uint16_t* texel = codes + static_cast<size_t>(x) * channels;
        float* rgba = out.data() + static_cast<size_t>(x) * 4;
        if (channels == 1) {
            rgba[0] = rgba[1] = rgba[2] = code_value(texel[0]);
        } else {
            rgba[0] = code_value(texel[0]);
            rgba[1] = code_value(texel[1]);
            rgba[2] = code_value(texel[2]);
        }
        rgba[3] = 1.0f;
    }
}

}  // namespace

uint64_t section_bytes(int32_t width, int32_t height) {
    const uint64_t w = width < 0 ? 0 : static_cast<uint64_t>(width);
    const uint64_t h = height < 0 ? 0 : static_cast<uint64_t>(height);
    return w * h * kTexelBytes;
}

void write_section(const std::string& section_name, const MapU16& map, int threads) {
    if (map.channels != 1 && map.channels != 3) throw Error("a map section takes maps of 1 or 3 channels");
    const uint64_t w = map.width < 0 ? 0 : static_cast<uint64_t>(map.width);
    const uint64_t h = map.height < 0 ? 0 : static_cast<uint64_t>(map.height);
    if (map.width < 0 || map.height < 0 || map.codes.size() != w * h * static_cast<uint64_t>(map.channels)) {
        throw Error("the map's codes do not match its size");
    }
    Section section = open_section(section_name, section_bytes(map.width, map.height));
    if (w == 0 || h == 0) return;
    const uint64_t row_bytes = w * kTexelBytes;
    // Rows go out through the descriptor rather than a mapped view: a client that shrinks its
    // section mid-write then gets an error back instead of korrin dying of SIGBUS.
    parallel_for(map.height, threads, [&](int row) {
        std::vector<float> buffer(static_cast<size_t>(w) * 4);
        convert_row(map, row, buffer);
        section.write(static_cast<uint64_t>(row) * row_bytes, buffer.data(), row_bytes);
    });
}

}  // namespace kr::pipeline
