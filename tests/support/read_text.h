#pragma once
// A file's whole content, byte for byte: the tests compare written files and read sources and
// samples as text. A file that cannot be opened throws, so a missing output never reads as an
// empty one that another missing output would equal.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kr::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kr::test
