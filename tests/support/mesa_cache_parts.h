#pragma once
// The parts of Mesa's shader cache database, as tests that fill, trim or empty a cache see them.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kr::test {

// A part's mesa_cache.db and mesa_cache.idx begin with a 20-byte header (magic, version and the
// part's identifier, its last 8 bytes) and then hold what the part keeps.
constexpr uintmax_t kMesaPartHeaderBytes = 20;

// The files of the database under `folder` that hold entries.
inline std::vector<std::filesystem::path> filled_part_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> parts;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::filesystem::path name = e.path().filename();
        if ((name == "mesa_cache.db" || name == "mesa_cache.idx") && e.is_regular_file() &&
            e.file_size() > kMesaPartHeaderBytes)
            parts.push_back(e.path());
    }
    return parts;
}

// Mesa's trim as it leaves a part, here of every entry of `parts`: each file cut back to its
// header, whose identifier is new.
inline void trim_as_mesa_does(const std::vector<std::filesystem::path>& parts) {
    for (const std::filesystem::path& part : parts) {
        std::filesystem::resize_file(part, kMesaPartHeaderBytes);
        std::fstream file(part, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(kMesaPartHeaderBytes - 8);
        file.write("trimmed!", 8);
    }
}

}  // namespace kr::test
