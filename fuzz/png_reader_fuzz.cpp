// PNG decoding on arbitrary bytes: a refusal is a kr::Error; a decoded image is an 8- or
// 16-bit image of its exact size that encodes and decodes back to the same texels. What the
// header promises (png::decode_need) is the decoded shape and never less than the decode
// really held: the heap it took at its peak, counted through the sanitizer's allocation hooks,
// beside the file's own bytes.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/error.h"
#include "image/png.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};

void on_malloc(const volatile void*, size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const int64_t now = held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void on_free(const volatile void* p) {
    if (!counting.load(std::memory_order_relaxed)) return;
    held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}

const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<kr::tex::DecodeNeed> need;
    try {
        need = kr::png::decode_need(data, size, size);
    } catch (const kr::Error&) {
    }
    kr::tex::ImageData image(1, 1, 1, kr::tex::ComponentType::u8);
    held = 0;
    peak = 0;
    counting = hooks_installed;
    try {
        image = kr::png::decode(data, size);
    } catch (const kr::Error&) {
        counting = false;
        return 0;
    }
    counting = false;
    const bool shape_ok = kr::tex::is_integer_type(image.type) &&
                          image.bytes.size() ==
                              kr::tex::check_shape(image.width, image.height, image.channels, image.type);
    if (!shape_ok) fail("png::decode returned a malformed image");
    if (!need) fail("png::decode_need refused a PNG that decodes");
    if (need->shape.width != image.width || need->shape.height != image.height ||
        need->shape.channels != image.channels || need->shape.type != image.type ||
        need->held_bytes != image.bytes.size())
        fail("png::decode_need's shape is not the decoded image's");
    if (hooks_installed && need->peak_bytes < size + static_cast<uint64_t>(peak.load()))
        fail("png::decode_need is below what the decode held");
    const std::vector<uint8_t> encoded = kr::png::encode(image.view());
    const kr::tex::ImageData again = kr::png::decode(encoded.data(), encoded.size());
    if (again.width != image.width || again.height != image.height || again.channels != image.channels ||
        again.type != image.type || again.bytes != image.bytes) {
        fail("a decoded PNG did not survive encode and decode");
    }
    return 0;
}
