// The loader's manifest folders from the environment (HOME and the XDG variables, any text): every
// folder named is a non-empty piece of one of the values or a default, and /etc is always there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gpu/manifest_bases.h"

namespace {

const char* check(std::string_view data) {
    // Five values separated by NUL; a missing one is unset.
    std::vector<std::string> values;
    size_t start = 0;
    while (values.size() < 5 && start <= data.size()) {
        const size_t end = std::min(data.find('\0', start), data.size());
        values.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    const auto value = [&](size_t i) { return i < values.size() ? values[i].c_str() : nullptr; };
    const auto bases = kr::vk::manifest_bases(value(0), value(1), value(2), value(3), value(4));
    const std::string known = std::string(data) + "/.config/.local/share/etc/xdg/usr/local/share:/usr/share";
    bool etc = false;
    for (const auto& folder : bases) {
        const std::string text = folder.string();
        if (text.empty()) return "an empty folder";
        if (text.find('\0') != std::string::npos) return "a folder with a NUL";
        if (known.find(text) == std::string::npos && text.find("/.config") == std::string::npos &&
            text.find("/.local/share") == std::string::npos)
            return "a folder from nowhere";
        etc |= text == "/etc";
    }
    if (!etc) return "no /etc";
    if (bases.size() > data.size() + 6) return "more folders than the values hold";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kr::fuzz::stop_on(check(std::string_view(reinterpret_cast<const char*>(data), size)));
}
