#include "support/crafted_files.h"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace kr::test {
namespace {

// A PNG chunk: its length, type, data and CRC, the numbers high byte first.
void put_chunk(std::string& file, const char* type, const std::string& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(length >> shift));
    const std::string body = std::string(type, 4) + data;
    file += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(crc >> shift));
}

std::string big_endian(uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    return bytes;
}

}  // namespace

void write_names_obj(const std::filesystem::path& path, uint32_t count,
                     const std::function<std::string(uint32_t)>& line) {
    std::ofstream out(path, std::ios::binary);
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (uint32_t i = 0; i < count; ++i) {
        text += line(i);
        if (text.size() >= (1u << 20)) out << text, text.clear();
    }
    out << text << "f 1 2 3\n";
}

void write_names_krm(const std::filesystem::path& path, uint32_t objects, uint32_t materials) {
    std::ofstream out(path, std::ios::binary);
    const auto put = [&out](const auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
    out.write("KRMESH1", 8);
    put(uint32_t{1});
    put(uint32_t{materials != 0 ? 4u : 0u});  // the material table's flag
    for (const uint64_t count : {uint64_t{3}, uint64_t{0}, uint64_t{0}, uint64_t{1}, uint64_t{objects}}) put(count);
    for (const float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(v);
    for (const int32_t word : {0, -1, -1, 1, -1, -1, 2, -1, -1, 0}) put(word);  // three corners, the object
    std::string names;
    for (uint32_t i = 0; i < objects; ++i) {
        const uint32_t length = 4;
        names.append(reinterpret_cast<const char*>(&length), 4).append(reinterpret_cast<const char*>(&i), 4);
        if (names.size() >= (1u << 20)) out << names, names.clear();
    }
    out << names;
    if (materials == 0) return;
    put(uint64_t{materials});
    const std::string empty(4, '\0');
    for (uint32_t i = 0; i < materials; ++i) out << empty;
    put(uint32_t{0});  // the triangle's material
}

void write_inflating_png(const std::filesystem::path& path, uint32_t width, uint32_t height, uint64_t inflated) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string idat;
    std::vector<uint8_t> zeros(1 << 20, 0), buffer(1 << 16);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const uint64_t take = std::min<uint64_t>(inflated, zeros.size());
        inflated -= take;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(take);
        const int flush = inflated == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    std::string file = "\x89PNG\r\n\x1a\n";
    put_chunk(file, "IHDR", big_endian(width) + big_endian(height) + std::string("\x08\x02\0\0\0", 5));
    put_chunk(file, "IDAT", idat);
    put_chunk(file, "IEND", "");
    std::ofstream(path, std::ios::binary) << file;
}

}  // namespace kr::test
