// The EXR normal-map reader on arbitrary bytes: a refusal is a kr::Error, and an image it
// returns has the promised shape (f32, 3 or 4 channels, exactly its bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "image/exr_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = kr::fuzz::write_scratch("n.exr", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const kr::tex::ImageData image = kr::read_normal_map_exr(path);
        const bool shape_ok = image.type == kr::tex::ComponentType::f32 &&
                              (image.channels == 3 || image.channels == 4) &&
                              image.bytes.size() == kr::tex::check_shape(image.width, image.height, image.channels,
                                                                         image.type);
        if (!shape_ok) {
            std::fprintf(stderr, "read_normal_map_exr returned a malformed image\n");
            std::abort();
        }
    } catch (const kr::Error&) {
    }
    return 0;
}
