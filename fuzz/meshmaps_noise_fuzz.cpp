// The two user noise inputs on arbitrary bytes. Byte 0 picks the reader: even, the --noise
// PNG (decoded, then turned into the table); odd, the --noise-x codes file. A refusal is a
// usage error or a kr::Error; an accepted table holds 256 x 256 x 4 values in [0, 1] that
// install as the process noise, and accepted codes are exactly the file's 65,536 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "image/png.h"
#include "meshmaps/noise.h"
#include "meshmaps/noise_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        std::vector<float> table;
        try {
            table = kr::noise_table_from_image(kr::png::decode(body, length));
        } catch (const kr::pipeline::UsageError&) {
            return 0;
        } catch (const kr::Error&) {
            return 0;
        }
        if (table.size() != kr::kNoiseUserValues) std::abort();
        for (float v : table)
            if (!(v >= 0.0f && v <= 1.0f)) {
                std::fprintf(stderr, "noise table value outside [0, 1]\n");
                std::abort();
            }
        kr::set_mesh_maps_noise(std::move(table), (data[0] & 2) != 0);
        const float v = kr::noise_value(-3, 700, 2);
        kr::set_mesh_maps_noise({}, false);
        if (!(v >= 0.0f && v <= 1.0f)) std::abort();
        return 0;
    }
    const auto path = kr::fuzz::write_scratch("n.x", std::string_view(reinterpret_cast<const char*>(body), length));
    try {
        const std::vector<uint8_t> codes = kr::read_noise_codes(path);
        if (length != kr::kNoiseCodeBytes || codes.size() != length || std::memcmp(codes.data(), body, length) != 0) {
            std::fprintf(stderr, "read_noise_codes accepted a file that is not exactly the codes\n");
            std::abort();
        }
    } catch (const kr::pipeline::UsageError&) {
        if (length == kr::kNoiseCodeBytes) {
            std::fprintf(stderr, "read_noise_codes refused a file of exactly 65536 bytes\n");
            std::abort();
        }
    }
    return 0;
}
