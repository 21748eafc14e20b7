#include "image/file_bytes.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "core/error.h"
#include "core/paths.h"
#include "platform/file_identity.h"

namespace kr {
namespace tex {

namespace {

// Opens the file for reading at its end, so its size is the read position.
std::ifstream open_at_end(const std::filesystem::path& path, std::streamoff& size) {
    // Opening a pipe waits for a writer, a device may never end and a folder has no size:
    // anything that exists and is not a regular file is refused before it is opened.
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (id && !id->regular) throw Error("cannot open " + utf8_from_wide(path) + " (not a regular file)");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error("cannot open " + utf8_from_wide(path));
    size = in.tellg();
    if (size < 0) throw Error("cannot read " + utf8_from_wide(path));
    in.seekg(0);
    return in;
}

std::vector<uint8_t> read_from_start(std::ifstream& in, std::streamoff count, const std::filesystem::path& path) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    if (count > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), count)) {
        throw Error("cannot read " + utf8_from_wide(path));
    }
    return bytes;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::streamoff size = 0;
    std::ifstream in = open_at_end(path, size);
    return read_from_start(in, size, path);
}

std::vector<uint8_t> read_file_head(const std::filesystem::path& path, size_t max_bytes, uint64_t& file_size) {
    std::streamoff size = 0;
    std::ifstream in = open_at_end(path, size);
    file_size = static_cast<uint64_t>(size);
    return read_from_start(in, std::min<std::streamoff>(size, static_cast<std::streamoff>(max_bytes)), path);
}

}  // namespace tex
}  // namespace kr
