#include "image/file_bytes.h"

#include <fstream>
#include <optional>

#include "core/error.h"
#include "core/paths.h"
#include "platform/file_identity.h"

namespace kr {
namespace tex {

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    // Opening a pipe waits for a writer, a device may never end and a folder has no size:
    // anything that exists and is not a regular file is refused before it is opened.
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (id && !id->regular) throw Error("cannot open " + utf8_from_wide(path) + " (not a regular file)");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error("cannot open " + utf8_from_wide(path));
    const std::streamoff size = in.tellg();
    if (size < 0) throw Error("cannot read " + utf8_from_wide(path));
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw Error("cannot read " + utf8_from_wide(path));
    }
    return bytes;
}

}  // namespace tex
}  // namespace kr
