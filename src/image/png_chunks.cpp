#include "image/png_chunks.h"

#include <lodepng.h>

#include <cstring>
#include <string>

#include "core/error.h"

namespace kr::png {
namespace {

// A colour chunk is refused by the length it states, before its data is read: a file may
// state a length of hundreds of megabytes, far more than any palette or alpha table, and
// reading (or copying) that much only to find its size wrong would cost the memory the
// reader is bounded to spare.
void check_colour_length(const uint8_t* frame, uint64_t length) {
    if (lodepng_chunk_type_equals(frame, "PLTE") && length > kMaxPlteBytes) {
        throw Error("PNG: the PLTE chunk is " + std::to_string(length) +
                    " bytes long; a palette of 256 colours takes at most 768");
    }
    if (lodepng_chunk_type_equals(frame, "tRNS") && length > kMaxTrnsBytes) {
        throw Error("PNG: the tRNS chunk is " + std::to_string(length) + " bytes long; it takes at most 256");
    }
}

}  // namespace

bool walk_colour_chunks(uint64_t size, const ChunkFrame& frame, const ColourChunk& colour) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (uint64_t at = kFirstChunkAt; size >= at && size - at >= 12;) {
        uint8_t head[8];
        if (!frame(at, head)) return false;
        const uint64_t length = lodepng_chunk_length(head);
        check_colour_length(head, length);
        if (length > size - at - 12) return false;
        if (lodepng_chunk_type_equals(head, "IEND")) return true;
        if (lodepng_chunk_type_equals(head, "PLTE") || lodepng_chunk_type_equals(head, "tRNS")) colour(at, length);
        // The decoder steps over a copy of the signature as over the one that opens the file.
        at += std::memcmp(head, kSignature, 8) == 0 ? 8 : 12 + length;
    }
    return false;
}

ChunkWindow::ChunkWindow(const std::filesystem::path& path) : file_(path) {}

const uint8_t* ChunkWindow::bytes(uint64_t at, size_t count) {
    if (count > kWindowBytes) return nullptr;
    if (at < start_ || at - start_ > held_ || held_ - (at - start_) < count) {
        if (!file_.is_open()) return nullptr;
        window_.resize(kWindowBytes);
        start_ = at;
        held_ = static_cast<size_t>(file_.read_at(at, window_.data(), kWindowBytes));
        if (held_ < count) return nullptr;
    }
    return window_.data() + (at - start_);
}

ChunkFrame ChunkWindow::frames() {
    return [this](uint64_t at, uint8_t* frame) {
        const uint8_t* b = bytes(at, 8);
        if (b == nullptr) return false;
        std::memcpy(frame, b, 8);
        return true;
    };
}

}  // namespace kr::png
