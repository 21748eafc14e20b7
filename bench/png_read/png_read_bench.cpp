// PNG read benchmark: png::read_file on large files of three kinds, each read in a process of
// its own so that its peak memory is its own.
// Usage: png_read_bench make <folder> <side>   writes the files:
//          korrin.png     side x side 16-bit RGB, smooth with noise, as korrin writes it
//                         (IDAT chunks of megabytes);
//          8k-idat.png    the same image data in IDAT chunks of 8 KiB, as libpng writes them;
//          text-300mb.png a 64 x 64 8-bit RGB image with a 300 MB tEXt chunk before its image
//                         data (a sparse file where the folder's file system allows).
//        png_read_bench read <file> <runs>    reads the file `runs` times and prints one JSON
//          line: the median seconds and the process's peak resident memory.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image/file_bytes.h"
#include "image/png.h"

namespace {

// Smooth gradients with a little noise, as baked maps are: the file is about 60 % of the
// samples.
kr::tex::ImageData make_image(int side) {
    kr::tex::ImageData image(side, side, 3, kr::tex::ComponentType::u16);
    uint16_t* texels = reinterpret_cast<uint16_t*>(image.bytes.data());
    std::minstd_rand noise(5);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = 32768.0 + 20000.0 * std::sin(0.003 * x * (c + 1) + 0.002 * y) + noise() % 64;
                texels[(static_cast<size_t>(y) * side + x) * 3 + c] = static_cast<uint16_t>(v);
            }
    return image;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, uint32_t size) {
    put32(out, size);
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32(out, static_cast<uint32_t>(crc32(0, out.data() + at, size + 4)));
}

// The file again with its image data in IDAT chunks of `chunk` bytes.
std::vector<uint8_t> rechunked(const std::vector<uint8_t>& file, size_t chunk) {
    std::vector<uint8_t> stream;
    for (size_t at = 33; at + 12 <= file.size();) {
        const uint32_t length = (uint32_t(file[at]) << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &file[at + 8], &file[at + 8 + length]);
        at += 12 + length;
    }
    std::vector<uint8_t> out(file.begin(), file.begin() + 33);
    for (size_t at = 0; at < stream.size(); at += chunk)
        put_chunk(out, "IDAT", stream.data() + at, static_cast<uint32_t>(std::min(chunk, stream.size() - at)));
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int make(const std::filesystem::path& folder, int side) {
    std::filesystem::create_directories(folder);
    kr::png::write_file(folder / "korrin.png", make_image(side).view());
    write(folder / "8k-idat.png", rechunked(kr::tex::read_file_bytes(folder / "korrin.png"), 8192));
    const std::vector<uint8_t> small = kr::png::encode(make_image(64).view());
    const uint32_t length = 300'000'000;
    // The chunk's length, its type and a one-letter keyword with its null (built in place: GCC 12
    // warns falsely of an overflow when they are appended to a vector).
    const uint8_t frame[] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                             't', 'E', 'X', 't', 'k', 0};
    std::ofstream out(folder / "text-300mb.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(small.data()), 33);
    out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    out.seekp(std::streamoff(33 + 8 + uint64_t{length}));
    // The text after its keyword is a hole, read as zeros; the CRC is right, for a reader that
    // checks it.
    uLong crc = crc32(0, frame + 4, 6);
    const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    for (uint64_t left = length - 2; left > 0;) {
        const uInt step = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        crc = crc32(crc, zeros.data(), step);
        left -= step;
    }
    std::vector<uint8_t> tail;
    put32(tail, static_cast<uint32_t>(crc));
    out.write(reinterpret_cast<const char*>(tail.data()), 4);
    out.write(reinterpret_cast<const char*>(small.data() + 33), std::streamsize(small.size() - 33));
    return 0;
}

int read(const std::filesystem::path& path, int runs) {
    std::vector<double> seconds;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        try {
            bytes = kr::png::read_file(path).bytes.size();
        } catch (const std::exception& e) {
            std::printf("{\"file\":\"%s\",\"error\":\"%s\"}\n", path.filename().c_str(), e.what());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"file\":\"%s\",\"file_mb\":%.1f,\"image_mb\":%.3f,\"runs\":%d,\"seconds_median\":%.3f,"
                "\"seconds_min\":%.3f,\"max_rss_mb\":%.1f}\n",
                path.filename().c_str(), std::filesystem::file_size(path) / 1048576.0, bytes / 1048576.0, runs,
                seconds[seconds.size() / 2], seconds.front(), usage.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0) return make(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read(argv[2], std::max(1, std::atoi(argv[3])));
    std::fprintf(stderr, "usage: png_read_bench make <folder> <side> | read <file> <runs>\n");
    return 2;
}
