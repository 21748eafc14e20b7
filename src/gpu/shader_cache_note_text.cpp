/*
 * Turns the note into lines of fixed width and back. The hex fields have no separators, so reading
 * tells the two kinds of line apart by where the line end falls. Writing trims a note to its
 * limits by whole places, so no module line is written without its place's file lines, whereas
 * reading refuses a text over those limits.
 */
#include "gpu/shader_cache_note_text.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

namespace kr::vk {
namespace {

constexpr char kHeader[] = "korrin compiled shaders 2\n";
// A module line is the place's key and the module's, 16 hex digits each; a file line the place's
// key, the file's and its size.
constexpr size_t kModuleLineChars = 33;
constexpr size_t kFileLineChars = 49;
// The header's length stands as a plain 26 in kMostNoteBytes, so a header of another length stops
// the build here.
static_assert(kMostNoteBytes ==
              sizeof(kHeader) - 1 + kMostNoteLines * kModuleLineChars + kMostNoteFiles * kFileLineChars);

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads 16 characters without looking for an end; the caller must have checked that they are
// there.
std::optional<uint64_t> parse_hex16(const char* text) {
    uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

void append_hex16(std::string& text, uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    text.append(digits, 16);
}

// The places whose lines the text keeps: of those the newest module lines name, the newest by
// their files (the file lines of the place noted last stand at the end) while their files fit.
std::unordered_set<uint64_t> kept_places(const std::vector<NoteLine>& lines, const std::vector<NoteFileLine>& files) {
    const std::unordered_set<uint64_t> named = [&] {
        std::unordered_set<uint64_t> places;
        for (const NoteLine& line : lines) places.insert(line.first);
        return places;
    }();
    std::unordered_set<uint64_t> seen, kept;
    size_t file_lines = 0;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // A place is weighed once, at its newest file line, whether or not it was then kept.
        if (!named.contains(it->place) || !seen.insert(it->place).second) continue;
        const size_t count = static_cast<size_t>(
            std::count_if(files.begin(), files.end(), [&](const NoteFileLine& f) { return f.place == it->place; }));
        // Passes over this place but goes on: with 1000 lines taken, a place of 30 files is left
        // out, yet an older one of 20 still fits.
        if (file_lines + count > kMostNoteFiles) continue;
        file_lines += count;
        kept.insert(it->place);
    }
    return kept;
}

}  // namespace

CompiledShadersNote parse_compiled_shaders_note(std::string_view text) {
    CompiledShadersNote note;
    if (text.size() > kMostNoteBytes || text.substr(0, sizeof(kHeader) - 1) != kHeader) return note;
    for (size_t at = sizeof(kHeader) - 1; at < text.size();) {
        const char* line = text.data() + at;
        // A file line cannot pass for a module line, since its character at index 32 is the first
        // digit of the size.
        if (at + kModuleLineChars <= text.size() && line[kModuleLineChars - 1] == '\n') {
            const std::optional<uint64_t> place = parse_hex16(line), module = parse_hex16(line + 16);
            if (place && module) note.lines.emplace_back(*place, *module);
            at += kModuleLineChars;
        } else if (at + kFileLineChars <= text.size() && line[kFileLineChars - 1] == '\n') {
            const std::optional<uint64_t> place = parse_hex16(line), file = parse_hex16(line + 16),
                                          bytes = parse_hex16(line + 32);
            if (place && file && bytes) note.files.push_back({*place, {*file, *bytes}});
            at += kFileLineChars;
        } else {
            break;
        }
    }
    // The byte limit does not ensure this: a text of module lines alone could hold about 2000 of
    // them.
    if (note.lines.size() > kMostNoteLines || note.files.size() > kMostNoteFiles) return {};
    return note;
}

std::string compiled_shaders_note_text(const CompiledShadersNote& note) {
    // Lines stand oldest first, so of 600 the first 88 are dropped.
    const size_t first = note.lines.size() > kMostNoteLines ? note.lines.size() - kMostNoteLines : 0;
    const std::vector<NoteLine> newest(note.lines.begin() + static_cast<std::ptrdiff_t>(first), note.lines.end());
    const std::unordered_set<uint64_t> kept = kept_places(newest, note.files);
    std::string text = kHeader;
    // The files keep their order, because kept_places takes the last ones as the newest when the
    // note is next written.
    for (const NoteFileLine& f : note.files) {
        if (!kept.contains(f.place)) continue;
        append_hex16(text, f.place);
        append_hex16(text, f.file.file);
        append_hex16(text, f.file.bytes);
        text += '\n';
    }
    for (const NoteLine& line : newest) {
        if (!kept.contains(line.first)) continue;
        append_hex16(text, line.first);
        append_hex16(text, line.second);
        text += '\n';
    }
    return text;
}

}  // namespace kr::vk
