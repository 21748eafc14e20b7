// .krt parsing on arbitrary bytes: a refusal is a kr::Error; an accepted buffer yields a view
// inside it that writes back to exactly the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "image/krt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so ASan sees any read past the buffer.
    std::vector<uint8_t> buffer(data, data + size);
    kr::tex::ImageView view;
    try {
        view = kr::parse_krt(buffer.data(), buffer.size());
    } catch (const kr::Error&) {
        return 0;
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
