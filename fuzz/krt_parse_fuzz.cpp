// .krt parsing on arbitrary bytes: a refusal is a kr::Error; an accepted buffer yields a view
// inside it that writes back to exactly the same bytes, and the header check alone accepts
// exactly what the parse accepts, with the same shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/error.h"
#include "image/krt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so ASan sees any read past the buffer.
    std::vector<uint8_t> buffer(data, data + size);
    std::optional<kr::tex::ImageView> shape;
    try {
        shape = kr::check_krt_header(buffer.data(), buffer.size());
    } catch (const kr::Error&) {
    }
    kr::tex::ImageView view;
    try {
        view = kr::parse_krt(buffer.data(), buffer.size());
    } catch (const kr::Error&) {
        if (shape) {
            std::fprintf(stderr, "check_krt_header accepted a buffer parse_krt refuses\n");
            std::abort();
        }
        return 0;
    }
    if (!shape || shape->width != view.width || shape->height != view.height || shape->channels != view.channels ||
        shape->type != view.type) {
        std::fprintf(stderr, "check_krt_header's shape is not the parsed one\n");
        std::abort();
    }
    if (view.data != buffer.data() + 32) {
        std::fprintf(stderr, "parse_krt returned a view that does not start after the header\n");
        std::abort();
    }
    std::vector<uint8_t> again(size);
    kr::write_krt_into(again.data(), again.size(), view);
    if (std::memcmp(again.data(), buffer.data(), size) != 0) {
        std::fprintf(stderr, "an accepted .krt buffer did not write back unchanged\n");
        std::abort();
    }
    return 0;
}
