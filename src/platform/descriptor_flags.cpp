#include "platform/descriptor_flags.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kr::platform {
namespace {

// An fdinfo file is a few short lines; the fields after "flags:" (locks, inotify and epoll
// entries) can be long, but are never needed.
constexpr size_t kFdinfoBytes = 4096;

}  // namespace

std::optional<int> parse_fdinfo_flags(std::string_view fdinfo) {
    constexpr std::string_view kField = "flags:";
    for (size_t start = 0; start < fdinfo.size();) {
        size_t end = fdinfo.find('\n', start);
        if (end == std::string_view::npos) end = fdinfo.size();
        std::string_view line = fdinfo.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, kField.size()) != kField) continue;
        line.remove_prefix(kField.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) return std::nullopt;
        unsigned value = 0;
        for (const char c : line) {
            if (c < '0' || c > '7') return std::nullopt;
            // The kernel's flags fit 31 bits; more digits are no flags of a descriptor.
            if (value > (0x7fffffffu >> 3)) return std::nullopt;
            value = value * 8 + static_cast<unsigned>(c - '0');
        }
        return static_cast<int>(value);
    }
    return std::nullopt;
}

std::optional<int> descriptor_flags(const std::filesystem::path& fd_folder, int fd) {
    const std::filesystem::path info = fd_folder.parent_path() / "fdinfo" / std::to_string(fd);
    int file;
    do {
        file = ::open(info.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (file < 0 && errno == EINTR);
    if (file < 0) return std::nullopt;
    std::string text(kFdinfoBytes, '\0');
    size_t held = 0;
    while (held < text.size()) {
        const ssize_t n = ::read(file, text.data() + held, text.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<size_t>(n);
    }
    ::close(file);
    text.resize(held);
    return parse_fdinfo_flags(text);
}

}  // namespace kr::platform
