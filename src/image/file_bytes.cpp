#include "image/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/error.h"
#include "core/paths.h"
#include "platform/bulk_read.h"
#include "platform/file_identity.h"
#include "platform/os.h"

namespace kr {
namespace tex {

namespace {

[[noreturn]] void fail(const std::string& head, const std::string& reason) {
    throw FileError(head + ": " + reason, reason);
}

// The file opened for reading, with its size. Opening a pipe waits for a writer, a device may
// never end and a folder has no size: anything that exists and is not a regular file is refused
// before it is opened.
int64_t open_sized(const std::filesystem::path& path, std::optional<platform::ReadOnlyFile>& file) {
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (id && !id->regular)
        throw FileError("cannot open " + utf8_from_wide(path) + " (not a regular file)", "not a regular file");
    file.emplace(path);
    if (!file->is_open()) fail("cannot open " + utf8_from_wide(path), platform::os_error_text(file->open_error()));
    const int64_t size = file->size();
    const int error = errno;  // before the message's strings are built
    if (size < 0) fail("cannot read " + utf8_from_wide(path), platform::os_error_text(error));
    return size;
}

std::vector<uint8_t> read_from_start(const platform::ReadOnlyFile& file, uint64_t count,
                                     const std::filesystem::path& path) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    int error = 0;
    if (file.read_at(0, bytes.data(), count, &error) != count)
        fail("cannot read " + utf8_from_wide(path), platform::read_error_text(error));
    return bytes;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::optional<platform::ReadOnlyFile> file;
    const int64_t size = open_sized(path, file);
    return read_from_start(*file, static_cast<uint64_t>(size), path);
}

std::vector<uint8_t> read_file_head(const std::filesystem::path& path, size_t max_bytes, uint64_t& file_size) {
    std::optional<platform::ReadOnlyFile> file;
    file_size = static_cast<uint64_t>(open_sized(path, file));
    return read_from_start(*file, std::min<uint64_t>(file_size, max_bytes), path);
}

}  // namespace tex
}  // namespace kr
