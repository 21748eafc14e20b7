/*
 * Gives the buffers of a parsed glTF document their bytes: from a base64 data URI, from a file
 * beside the model, or from the binary chunk of a GLB. load_buffers picks the source; a file URI
 * first goes through resolve_buffer_uri, which confines it to the model's folder, and then to
 * read_file_block. Bytes loaded here live in blocks of the read's counting allocator that the
 * buffer owns, whereas the GLB chunk is only pointed at. When listing, URIs and sizes are checked
 * but nothing is decoded or read.
 */
#include "mesh/gltf_buffers.h"

#include <algorithm>
#include <system_error>

#include "core/error.h"
#include "core/utf8.h"
#include "mesh/gltf_accessor.h"
#include "platform/bulk_read.h"
#include "platform/os.h"

namespace kr::gltf {
namespace {

constexpr uint64_t kPiece = 64ull << 20;
constexpr uint64_t kMaxDataUriBytes = 256ull << 20;
// Applies to the percent-decoded text, so "%41" counts as one byte.
constexpr size_t kMaxUriBytes = 4096;

[[noreturn]] void outside(const std::string& name) {
    throw Error("the glTF file " + name + " names a buffer outside its folder");
}

// Builds the error from the peak the allocator recorded when it refused. The need is rounded up
// and the limit down, so that even a small excess shows as two different numbers.
kr::OutOfMemory refused(const std::string& prefix, const loader::CountingAllocator& allocator) {
    const uint64_t needed = allocator.refused_peak.load();
    return kr::OutOfMemory(0,
                           prefix + " needs about " + std::to_string(loader::mib_rounded_up(needed)) +
                               " MB; the limit is " + std::to_string(loader::mib_rounded_down(allocator.limit_bytes)) +
                               " MB",
                           needed, allocator.limit_bytes);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Names that Windows opens as devices whatever folder or extension they carry. Refused on
// every platform so that a model behaves the same wherever it is read.
bool is_device_name(std::string_view component) {
    // Cuts at the first dot, not the last, and then drops trailing spaces: "nul .tar.gz" is
    // compared as "NUL".
    std::string stem(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
        return true;
    }
    // Exactly four characters, so "COM1" is a device name and "COM10" is not.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

void load_data_uri(Buffer& buffer, const ReadContext& ctx, bool listing) {
    const std::string_view uri = buffer.uri;
    const size_t comma = uri.find(',');
    // "data:" has 5 characters and ";base64" has 7, so a comma before position 12 leaves no room
    // for both. The test also keeps comma - 7 from wrapping.
    if (comma == std::string_view::npos || comma < 12 || uri.substr(comma - 7, 7) != ";base64") {
        throw Error("the glTF file " + ctx.name + " has a data URI that is not base64");
    }
    const uint64_t s = buffer.byte_length;
    if (s > kMaxDataUriBytes) throw Error("the glTF file " + ctx.name + " has a data URI of more than 256 MB");
    const std::string_view payload = uri.substr(comma + 1);
    const uint64_t n = payload.size();
    // A cheap length test before memory is taken, with some slack for missing or extra padding.
    // For s = 10 it lets 12 to 20 characters through; 12 are still too few, which decode_base64
    // then reports. The size limit above keeps s + 2 from overflowing.
    if ((n / 4) * 3 + 3 < s || n > ((s + 2) / 3) * 4 + 4) {
        throw Error("the glTF file " + ctx.name + " has a data URI of the wrong length");
    }
    if (listing) return;
    // Held locally until decoding succeeds, so a broken URI leaves the buffer without data.
    Block block;
    try {
        block = Block(ctx.allocator, static_cast<size_t>(s));
    } catch (const std::bad_alloc&) {
        throw refused("the glTF file " + ctx.name, ctx.allocator);
    }
    if (!decode_base64(payload, s, block.data())) {
        throw Error("the glTF file " + ctx.name + " has a broken data URI");
    }
    // The pointer is taken before the block moves into the buffer, so moving a Block must keep its
    // storage in place.
    buffer.data = block.data();
    buffer.owned = std::move(block);
}

void load_buffer_file(Buffer& buffer, const ReadContext& ctx, bool listing) {
    std::filesystem::path folder = ctx.path.parent_path();
    // A bare "model.gltf" has an empty parent path, which canonical() could not resolve; "."
    // stands for the current folder.
    if (folder.empty()) folder = ".";
    const std::filesystem::path target = resolve_buffer_uri(buffer.uri, folder, ctx.name);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(target, ec);
    // A longer file is accepted, and only its first byte_length bytes are read.
    if (ec || size < buffer.byte_length) {
        throw Error("the buffer file of " + ctx.name + " is shorter than it says");
    }
    if (listing) return;
    Block block = read_file_block(target, buffer.byte_length, ctx);
    buffer.data = block.data();
    buffer.owned = std::move(block);
}

}  // namespace

Block read_file_block(const std::filesystem::path& file, uint64_t bytes, const ReadContext& ctx) {
    const platform::ReadOnlyFile in(file);
    if (!in.is_open())
        throw Error("cannot open the buffer file of " + ctx.name + ": " + platform::os_error_text(in.open_error()));
    Block block;
    try {
        block = Block(ctx.allocator, static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        throw refused("the mesh file " + ctx.name, ctx.allocator);
    }
    uint64_t done = 0;
    while (done < bytes) {
        // The hook sees the bytes done before each piece: 0 and 64 MiB for a file of 100 MiB, but
        // not the total. With zero bytes to read it is not called.
        if (ctx.options.progress && !ctx.options.progress(done, bytes)) throw Cancelled();
        const uint64_t piece = std::min(kPiece, bytes - done);
        int error = 0;
        // A short read is an error too, which catches a file that shrank after its size was taken.
        if (in.read_at(done, block.data() + done, piece, &error) != piece)
            throw Error("cannot read the buffer file of " + ctx.name + ": " + platform::read_error_text(error));
        done += piece;
    }
    return block;
}

std::filesystem::path resolve_buffer_uri(std::string_view uri, const std::filesystem::path& folder,
                                         const std::string& name) {
    // Decoded before any check, so that "%2e%2e/x.bin" is judged as "../x.bin".
    const String decoded = decode_uri(uri);
    const std::string_view text = decoded;
    // Refusing every colon rules out URI schemes and Windows drive letters alike.
    if (text.empty() || text.size() > kMaxUriBytes || text.find(':') != std::string_view::npos ||
        text.front() == '/' || text.front() == '\\') {
        outside(name);
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 32) outside(name);  // also NUL
    }
    // Must come before the conversion to u8string, from which std::filesystem::path expects valid
    // UTF-8.
    if (!is_valid_utf8(text)) outside(name);
    // Windows exporters write backslashes; on Windows they separate folders, and they must
    // here as well, or "..\x.bin" would slip past the component checks below.
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::u8string utf8(slashed.begin(), slashed.end());
    // "a/../b.bin" folds to "b.bin" and is accepted; "../b.bin" keeps its ".." and is refused
    // below.
    const std::filesystem::path relative = std::filesystem::path(utf8).lexically_normal();
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) outside(name);
    for (const std::filesystem::path& part : relative) {
        const std::string component = loader::path_utf8(part);
        if (component == "." || component == ".." || is_device_name(component)) outside(name);
    }

    std::error_code ec;
    // The folder is resolved as well, since the model's folder may itself be reached through a
    // link and the comparison below needs both paths in the same form.
    const std::filesystem::path base = std::filesystem::canonical(folder, ec);
    if (ec) throw Error("cannot resolve the folder of " + name + ": " + platform::os_error_text(ec.value()));
    const std::filesystem::path target = std::filesystem::canonical(base / relative, ec);
    if (ec) throw Error("cannot open the buffer file of " + name + ": " + platform::os_error_text(ec.value()));
    // Links are resolved by now, so a link inside the folder that leads out of it shows here.
    const std::filesystem::path inside = target.lexically_relative(base);
    // The relative path is empty when the two share no root, and starts with ".." when the target
    // lies outside the folder.
    if (inside.empty() || inside.has_root_name() || inside.has_root_directory() ||
        loader::path_utf8(*inside.begin()) == "..") {
        outside(name);
    }
    // canonical() has found it, so anything but a plain file (a folder, a FIFO, a device) is
    // there but cannot be read as a buffer.
    if (!std::filesystem::is_regular_file(target, ec))
        throw Error("the buffer file of " + name + " is not a regular file");
    return target;
}

void load_buffers(Document& doc, const ReadContext& ctx, bool listing) {
    for (size_t i = 0; i < doc.buffers.size(); ++i) {
        Buffer& buffer = doc.buffers[i];
        if (buffer.data != nullptr) continue;
        if (buffer.has_uri && buffer.uri.compare(0, 5, "data:") == 0) {
            load_data_uri(buffer, ctx, listing);
        } else if (buffer.has_uri) {
            load_buffer_file(buffer, ctx, listing);
        } else if (i == 0 && doc.bin != nullptr && !listing) {
            // Only the first buffer, and only without a URI, stands for the GLB's chunk. The chunk
            // may be longer than byteLength, as it is padded to four bytes.
            if (doc.bin_size < buffer.byte_length) {
                throw Error("the GLB file " + ctx.name + " has a short binary chunk");
            }
            // Not owned: the model file's bytes must outlive every read through this buffer.
            buffer.data = doc.bin;
        }
    }
}

}  // namespace kr::gltf
