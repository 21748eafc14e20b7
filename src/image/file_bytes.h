#pragma once
// Whole-file reads and atomic whole-file writes shared by the PNG and texel-file code, which
// use the same procedure and the same messages. Paths in messages are utf8_from_wide text,
// unquoted. Failures are kr::Error (kind 0).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kr {

// The path as UTF-8 text (paths are held as UTF-8 bytes on this platform); empty gives empty.
std::string utf8_from_wide(const std::filesystem::path& path);

namespace tex {

// The whole file. "cannot open " + path when it cannot be opened (+ " (not a regular file)"
// for a folder, pipe, device or socket, which is never opened), "cannot read " + path when
// its size cannot be taken or the read comes up short.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes to a temporary file beside the target, unique to this process and call
// (target + "." + pid + "-" + counter + ".tmp", created only if absent), flushes it to disk and
// renames it over the target in one step. Two writers of one target never share a temporary
// file; whichever renames last wins, and a reader sees the old or the new file, never a mix.
// Messages: "cannot create " + temp, "cannot write " + temp, "cannot rename " + temp + " to " +
// target + ": " + system text. On failure the temporary file is removed and the target is
// untouched.
void write_file_bytes_atomic(const std::filesystem::path& target, const uint8_t* bytes, size_t size);

}  // namespace tex
}  // namespace kr
