// The EXR normal-map reader on arbitrary bytes: a refusal is a kr::Error, and an image it
// returns has the promised shape (f32, 3 or 4 channels, exactly its bytes). What the header
// promises (read_normal_map_exr_decode_need) is the image's shape and bytes and never less than
// the heap the read held at its peak, counted through the sanitizer's allocation hooks; a file
// it refuses, the reader refuses with the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "fuzz_heap.h"
#include "image/exr_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = kr::fuzz::write_scratch("n.exr", std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<kr::tex::DecodeNeed> need;
    std::optional<std::string> need_refused;
    try {
        need = kr::read_normal_map_exr_decode_need(path);
    } catch (const kr::Error& e) {
        need_refused = e.what();
    }
    kr::fuzz::start_heap_count();
    try {
        const kr::tex::ImageData image = kr::read_normal_map_exr(path);
        const int64_t read_peak = kr::fuzz::stop_heap_count();
        const bool shape_ok = image.type == kr::tex::ComponentType::f32 &&
                              (image.channels == 3 || image.channels == 4) &&
                              image.bytes.size() == kr::tex::check_shape(image.width, image.height, image.channels,
                                                                         image.type);
        if (!shape_ok) fail("read_normal_map_exr returned a malformed image");
        if (!need) fail("read_normal_map_exr_decode_need refused a file that reads");
        if (need->shape.width != image.width || need->shape.height != image.height ||
            need->shape.channels != image.channels || need->shape.type != image.type ||
            need->held_bytes != image.bytes.size())
            fail("read_normal_map_exr_decode_need's shape is not the image's");
        if (kr::fuzz::heap_hooks_installed && need->peak_bytes < static_cast<uint64_t>(read_peak))
            fail("read_normal_map_exr_decode_need is below what the read held");
    } catch (const kr::Error& e) {
        kr::fuzz::stop_heap_count();
        if (need_refused && *need_refused != e.what())
            fail("read_normal_map_exr_decode_need and read_normal_map_exr refuse differently");
    }
    return 0;
}
