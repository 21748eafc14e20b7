#include "image/png_chunks.h"

#include <lodepng.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "platform/os.h"

namespace kr::png {
namespace {

// The most data a PNG chunk may state; the decoder refuses more (its error 63).
constexpr uint64_t kMaxChunkBytes = 2147483647;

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

// "the tEXt chunk", or "a chunk" when the type is not the four ASCII letters every chunk type
// is: the bytes of a damaged frame are no text to put in a message.
std::string chunk_name(const uint8_t* frame) {
    for (int i = 4; i < 8; ++i) {
        const uint8_t c = frame[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "a chunk";
    }
    return "the " + std::string(reinterpret_cast<const char*>(frame + 4), 4) + " chunk";
}

// What the decoder refuses of a chunk's frame, in its order, with a message of its own where
// the decoder's would name something else ("the length of the END symbol 256 in the Huffman
// tree is 0" for a chunk that runs past the end of the file).
void check_frame(const uint8_t* frame, uint64_t length, uint64_t room) {
    check_colour_length(frame, length);
    if (length > kMaxChunkBytes) throw Error(std::string("PNG: ") + lodepng_error_text(63));
    if (length > room) {
        throw Error("PNG: " + chunk_name(frame) + " is " + std::to_string(length) +
                    " bytes long, past the end of the file");
    }
}

// The use the decoder has for a chunk of this type; false for one it steps over. A critical
// chunk (its type's first letter upper case) that it does not know is refused, as the decoder
// refuses it, by its type alone.
bool use_of(const uint8_t* frame, ChunkUse& use) {
    if (lodepng_chunk_type_equals(frame, "IDAT")) {
        use = ChunkUse::image_data;
    } else if (lodepng_chunk_type_equals(frame, "IEND")) {
        use = ChunkUse::end;
    } else if (lodepng_chunk_type_equals(frame, "PLTE") || lodepng_chunk_type_equals(frame, "tRNS")) {
        use = ChunkUse::colour;
    } else {
        if (!lodepng_chunk_ancillary(frame)) throw Error(std::string("PNG: ") + lodepng_error_text(69));
        return false;
    }
    return true;
}

}  // namespace

ChunkWalk walk_chunks(uint64_t size, const ChunkFrame& frame, const UsedChunk& used) {
    ChunkWalk walk;
    // A copy of the signature where a chunk should start reads as a chunk of more than 2^31 - 1
    // bytes, which the decoder refuses before it would step over it, and so does the walk.
    for (uint64_t at = kFirstChunkAt; size >= at && size - at >= 12;) {
        uint8_t head[8];
        if (!frame(at, head)) return walk;
        const uint64_t length = lodepng_chunk_length(head);
        check_frame(head, length, size - at - 12);
        ChunkUse use;
        if (!use_of(head, use)) {
            walk.stepped_over = true;
        } else {
            if (!used(at, length, use)) return walk;
            walk.used_bytes += 12 + length;
            if (use == ChunkUse::end) {
                walk.reached_end = true;
                break;
            }
        }
        at += 12 + length;
    }
    walk.walked_all = true;
    return walk;
}

bool used_runs(uint64_t size, const ChunkFrame& frame, const std::function<void(uint64_t at, uint64_t bytes)>& run) {
    uint64_t begin = 0, end = kFirstChunkAt;
    const ChunkWalk walk = walk_chunks(size, frame, [&](uint64_t at, uint64_t length, ChunkUse) {
        if (at != end) {
            run(begin, end - begin);
            begin = at;
        }
        end = at + 12 + length;
        return true;
    });
    run(begin, end - begin);
    return walk.walked_all;
}

ChunkWindow::ChunkWindow(const std::filesystem::path& path) : file_(path) {}

const uint8_t* ChunkWindow::bytes(uint64_t at, size_t count) {
    if (count > kWindowBytes) return nullptr;
    if (at < start_ || at - start_ > held_ || held_ - (at - start_) < count) {
        if (!file_.is_open()) return nullptr;
        window_.resize(kWindowBytes);
        start_ = at;
        int error = 0;
        held_ = static_cast<size_t>(file_.read_at(at, window_.data(), kWindowBytes, &error));
        if (held_ < count) {
            note_short(error);
            return nullptr;
        }
    }
    return window_.data() + (at - start_);
}

bool ChunkWindow::read(uint64_t at, uint8_t* to, uint64_t count) const {
    if (!file_.is_open()) return false;
    int error = 0;
    if (file_.read_at(at, to, count, &error) == count) return true;
    note_short(error);
    return false;
}

void ChunkWindow::note_short(int error) const {
    if (short_) return;
    short_ = true;
    error_ = error;
}

std::string ChunkWindow::failure() const {
    if (!file_.is_open()) return platform::os_error_text(file_.open_error());
    if (short_) return platform::read_error_text(error_);
    return "the file changed while it was read";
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
