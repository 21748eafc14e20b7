// PNG decoding on arbitrary bytes: a refusal is a kr::Error; a decoded image is an 8- or
// 16-bit image of its exact size that encodes and decodes back to the same texels. What the
// header promises (png::decode_need) is the decoded shape and never less than a read really
// held: the heap png::read_file took at its peak (the chunks it read included), and decode's
// beside the caller's bytes, counted through the sanitizer's allocation hooks. The same bytes
// as a file give the same need or the same refusal through png::read_decode_need, which walks
// the file's chunks instead of memory, and png::read_file refuses what decode refuses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "fuzz_heap.h"
#include "image/png.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The message of a refusal, or nothing.
template <typename Call>
std::optional<std::string> refusal(Call call) {
    try {
        call();
    } catch (const kr::Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

bool same_need(const kr::tex::DecodeNeed& a, const kr::tex::DecodeNeed& b) {
    return a.shape.width == b.shape.width && a.shape.height == b.shape.height && a.shape.channels == b.shape.channels &&
           a.shape.type == b.shape.type && a.held_bytes == b.held_bytes && a.peak_bytes == b.peak_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<kr::tex::DecodeNeed> need;
    const std::optional<std::string> need_refused =
        refusal([&] { need = kr::png::decode_need(data, size, size); });
    const auto path = kr::fuzz::write_scratch("t.png", std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<kr::tex::DecodeNeed> file_need;
    const std::optional<std::string> file_need_refused =
        refusal([&] { file_need = kr::png::read_decode_need(path); });
    const std::string prefix = path.string() + ": ";
    if (need_refused.has_value() != file_need_refused.has_value() ||
        (need_refused && *file_need_refused != prefix + *need_refused))
        fail("png::read_decode_need and png::decode_need disagree on a refusal");
    if (need && !same_need(*need, *file_need)) fail("png::read_decode_need's need is not png::decode_need's");
    kr::tex::ImageData image(1, 1, 1, kr::tex::ComponentType::u8);
    kr::fuzz::start_heap_count();
    std::optional<std::string> decode_refused;
    try {
        image = kr::png::decode(data, size);
    } catch (const kr::Error& e) {
        decode_refused = e.what();
    }
    const int64_t decode_peak = kr::fuzz::stop_heap_count();
    kr::fuzz::start_heap_count();
    const std::optional<std::string> read_refused = refusal([&] { kr::png::read_file(path); });
    const int64_t read_peak = kr::fuzz::stop_heap_count();
    if (decode_refused.has_value() != read_refused.has_value() ||
        (decode_refused && *read_refused != prefix + *decode_refused))
        fail("png::read_file and png::decode disagree on a refusal");
    if (decode_refused) return 0;
    const bool shape_ok = kr::tex::is_integer_type(image.type) &&
                          image.bytes.size() ==
                              kr::tex::check_shape(image.width, image.height, image.channels, image.type);
    if (!shape_ok) fail("png::decode returned a malformed image");
    if (!need) fail("png::decode_need refused a PNG that decodes");
    if (need->shape.width != image.width || need->shape.height != image.height ||
        need->shape.channels != image.channels || need->shape.type != image.type ||
        need->held_bytes != image.bytes.size())
        fail("png::decode_need's shape is not the decoded image's");
    if (kr::fuzz::heap_hooks_installed &&
        need->peak_bytes < static_cast<uint64_t>(std::max(decode_peak, read_peak)))
        fail("png::decode_need is below what a read held");
    const std::vector<uint8_t> encoded = kr::png::encode(image.view());
    const kr::tex::ImageData again = kr::png::decode(encoded.data(), encoded.size());
    if (again.width != image.width || again.height != image.height || again.channels != image.channels ||
        again.type != image.type || again.bytes != image.bytes) {
        fail("a decoded PNG did not survive encode and decode");
    }
    return 0;
}
