#pragma once
// Whole-file reads shared by the PNG, EXR and texel-file readers, which use the same procedure
// and the same messages (their writers stage through core/staged_file). Paths in messages are
// utf8_from_wide text (core/paths.h), unquoted. Failures are kr::Error (kind 0).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>


namespace kr {

namespace tex {

// The whole file. "cannot open " + path when it cannot be opened (+ " (not a regular file)"
// for a folder, pipe, device or socket, which is never opened), "cannot read " + path when
// its size cannot be taken or the read comes up short.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);

}  // namespace tex
}  // namespace kr
