#pragma once
// Whole-file reads shared by the PNG, EXR and texel-file readers, which use the same procedure
// and the same messages (their writers stage through core/staged_file). Paths in messages are
// utf8_from_wide text (core/paths.h), unquoted. Failures are kr::FileError (kind 0), the
// system's reason apart.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>


namespace kr {

namespace tex {

// The whole file. kr::FileError "cannot open " + path + ": " + the system's text when it
// cannot be opened ("cannot open " + path + " (not a regular file)" for a folder, pipe, device
// or socket, which is never opened), "cannot read " + path + ": " + the system's text when its
// size cannot be taken or the read comes up short (platform::read_error_text).
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);

// The file's first bytes, at most max_bytes of them, with the file's whole size in `file_size`,
// for a reader that sizes a read from the file's header before it reads the rest. The same
// checks and messages as read_file_bytes.
std::vector<uint8_t> read_file_head(const std::filesystem::path& path, size_t max_bytes, uint64_t& file_size);

}  // namespace tex
}  // namespace kr
