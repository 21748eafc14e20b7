#pragma once
// The text of korrin's note of compiled shaders (shader_cache_note.h), as it is kept in the
// user's cache folder: after its first line, a line per module noted at a place, and a line per
// file of the cache the place's modules may be in, with its size when they were noted. The note
// is read from a file anyone may have written, so a text takes at most the lines the note keeps,
// and one that is not in the note's form gives no more than the lines before it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/shader_cache_files.h"

namespace kr::vk {

// A module noted: the key of a device and a cache place, and the module's key.
using NoteLine = std::pair<uint64_t, uint64_t>;

// A file of the cache the lines of a place rely on: the place's key and the file as noted.
struct NoteFileLine {
    uint64_t place = 0;
    NotedCacheFile file;
    bool operator==(const NoteFileLine&) const = default;
};

struct CompiledShadersNote {
    std::vector<NoteLine> lines;      // oldest first
    std::vector<NoteFileLine> files;  // the place noted last at the end
    bool operator==(const CompiledShadersNote&) const = default;
};

// The most lines of each kind the note keeps: the module lines of a few devices and places, and
// the files of a database whose every part holds entries (two files a part, 50 parts) several
// times over.
inline constexpr size_t kMostNoteLines = 512;
inline constexpr size_t kMostNoteFiles = 1024;
// The longest text those lines make, its first line with them: a longer one is not read.
inline constexpr size_t kMostNoteBytes = 26 + kMostNoteLines * 33 + kMostNoteFiles * 49;

// The note read from its text: nothing for a text that does not begin with the note's first
// line or holds more lines of either kind than the note keeps. Reading stops at a line that is
// neither 32 nor 48 characters and an end of line; a line that is not lower-case hex digits is
// left out.
CompiledShadersNote parse_compiled_shaders_note(std::string_view text);

// The note's text, which parse_compiled_shaders_note reads back: its newest kMostNoteLines
// module lines, and of the places they name the newest whose files fit in kMostNoteFiles lines,
// each place with all its files or not at all (a module line is taken only with every file its
// place relied on). A place with no file line is left out.
std::string compiled_shaders_note_text(const CompiledShadersNote& note);

}  // namespace kr::vk
