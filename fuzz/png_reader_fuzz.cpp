// PNG decoding on arbitrary bytes: a refusal is a kr::Error; a decoded image is an 8- or
// 16-bit image of its exact size that encodes and decodes back to the same texels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "image/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kr::tex::ImageData image(1, 1, 1, kr::tex::ComponentType::u8);
    try {
        image = kr::png::decode(data, size);
    } catch (const kr::Error&) {
        return 0;
    }
    const bool shape_ok = kr::tex::is_integer_type(image.type) &&
                          image.bytes.size() ==
                              kr::tex::check_shape(image.width, image.height, image.channels, image.type);
    if (!shape_ok) {
        std::fprintf(stderr, "png::decode returned a malformed image\n");
        std::abort();
    }
    const std::vector<uint8_t> encoded = kr::png::encode(image.view());
    const kr::tex::ImageData again = kr::png::decode(encoded.data(), encoded.size());
    if (again.width != image.width || again.height != image.height || again.channels != image.channels ||
        again.type != image.type || again.bytes != image.bytes) {
        std::fprintf(stderr, "a decoded PNG did not survive encode and decode\n");
        std::abort();
    }
    return 0;
}
