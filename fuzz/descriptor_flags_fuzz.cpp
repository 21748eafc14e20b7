// The reader of another process's descriptor flags on arbitrary fdinfo contents, as the text
// and as the file beside a descriptor folder. A flags value is only ever the octal number
// written after "flags:" at the start of a line, within an int; the file's reading sees no
// more than its first 4096 bytes and agrees with the text's.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "platform/descriptor_flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<int> flags = kr::platform::parse_fdinfo_flags(text);
    if (flags) {
        if (*flags < 0) std::abort();
        // Written back in octal, the value follows "flags:" and blanks on some line.
        std::string octal;
        for (unsigned v = static_cast<unsigned>(*flags);; v /= 8) {
            octal.insert(octal.begin(), static_cast<char>('0' + v % 8));
            if (v < 8) break;
        }
        bool found = false;
        for (size_t at = text.find("flags:"); at != std::string_view::npos && !found;
             at = text.find("flags:", at + 1)) {
            if (at != 0 && text[at - 1] != '\n') continue;
            size_t digits = at + 6;
            while (digits < text.size() && (text[digits] == ' ' || text[digits] == '\t')) ++digits;
            while (digits < text.size() && text[digits] == '0') ++digits;
            const std::string_view value = text.substr(digits, text.find('\n', digits) - digits);
            found = value == (*flags == 0 ? std::string_view() : std::string_view(octal));
        }
        if (!found) std::abort();
    }
    namespace fs = std::filesystem;
    static const fs::path folder = [] {
        fs::create_directories(kr::fuzz::scratch_folder() / "fdinfo");
        return kr::fuzz::scratch_folder() / "fd";
    }();
    kr::fuzz::write_scratch("fdinfo/3", text);
    if (kr::platform::descriptor_flags(folder, 3) != kr::platform::parse_fdinfo_flags(text.substr(0, 4096)))
        std::abort();
    return 0;
}
