// korrin's note of compiled shaders, which it reads from a file in the user's cache folder: any
// text reads to no more lines than it could hold, every line read is a line of the text, and the
// note written from them reads back to the same lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/shader_cache_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<kr::vk::NoteLine> lines = kr::vk::parse_compiled_shaders_note(text);
    const std::string written = kr::vk::compiled_shaders_note_text(lines);
    const char* failure = nullptr;
    if (lines.size() > size / 33 || lines.size() > 512) failure = "more lines than the text holds";
    for (size_t i = 0; i < lines.size() && failure == nullptr; ++i) {
        const std::string line = written.substr(written.size() - 33 * (lines.size() - i), 33);
        if (text.find(line) == std::string_view::npos) failure = "a line read that the text does not hold";
    }
    if (failure == nullptr && kr::vk::parse_compiled_shaders_note(written) != lines)
        failure = "the note written reads back otherwise";
    if (failure != nullptr) {
        std::fprintf(stderr, "%s\n", failure);
        std::abort();
    }
    return 0;
}
