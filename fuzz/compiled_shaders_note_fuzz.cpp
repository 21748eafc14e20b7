// korrin's note of compiled shaders, which it reads from a file in the user's cache folder: any
// text reads to no more lines than it could hold, every line read is a line of the text, the note
// written from them keeps each place it keeps with every file that place relied on, and the text
// written reads back to a note that writes the same text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gpu/shader_cache_note_text.h"

namespace {

std::string hex16(uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

std::vector<kr::vk::NotedCacheFile> files_of(const kr::vk::CompiledShadersNote& note, uint64_t place) {
    std::vector<kr::vk::NotedCacheFile> files;
    for (const kr::vk::NoteFileLine& f : note.files)
        if (f.place == place) files.push_back(f.file);
    return files;
}

const char* check(std::string_view text) {
    const kr::vk::CompiledShadersNote note = kr::vk::parse_compiled_shaders_note(text);
    if (note.lines.size() > text.size() / 33 || note.lines.size() > kr::vk::kMostNoteLines ||
        note.files.size() > text.size() / 49 || note.files.size() > kr::vk::kMostNoteFiles)
        return "more lines than the text holds";
    for (const kr::vk::NoteLine& line : note.lines)
        if (text.find(hex16(line.first) + hex16(line.second) + "\n") == std::string_view::npos)
            return "a module line read that the text does not hold";
    for (const kr::vk::NoteFileLine& f : note.files)
        if (text.find(hex16(f.place) + hex16(f.file.file) + hex16(f.file.bytes) + "\n") == std::string_view::npos)
            return "a file line read that the text does not hold";
    const std::string written = kr::vk::compiled_shaders_note_text(note);
    const kr::vk::CompiledShadersNote kept = kr::vk::parse_compiled_shaders_note(written);
    for (const kr::vk::NoteLine& line : kept.lines) {
        if (std::find(note.lines.begin(), note.lines.end(), line) == note.lines.end())
            return "a module line written that the note does not hold";
        if (files_of(kept, line.first) != files_of(note, line.first)) return "a place written without its files";
        if (files_of(kept, line.first).empty()) return "a place written with no file";
    }
    if (kr::vk::compiled_shaders_note_text(kept) != written) return "the note written reads back otherwise";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kr::fuzz::stop_on(check(std::string_view(reinterpret_cast<const char*>(data), size)));
}
