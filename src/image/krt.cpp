#include "image/krt.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/os.h"

namespace kr {
namespace {

constexpr uint64_t kHeaderBytes = 32;
constexpr uint8_t kMagic[8] = {'K', 'R', 'T', 'E', 'X', '1', 0, 0};
constexpr int kTemporaryCandidates = 64;

std::atomic<uint64_t> g_krt_temporary_counter{0};

uint32_t load_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void store_u32(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

struct Header {
    tex::ComponentType type;
    int width;
    int height;
    int channels;
    uint64_t texel_bytes;
};

// Header checks 1 to 5, then the shape check and the length check. The shape check allocates
// nothing, so a short file claiming a huge image is refused before any texel memory is taken.
Header check_header(const uint8_t* bytes, uint64_t size) {
    if (size < kHeaderBytes || std::memcmp(bytes, kMagic, 8) != 0) throw Error(".krt: not a korrin texel file");
    if (load_u32(bytes + 8) != 1) throw Error(".krt: unsupported version");
    const uint32_t type = load_u32(bytes + 12);
    if (type == 0 || type > 4) throw Error(".krt: unknown component type");
    if (load_u32(bytes + 28) != 0) throw Error(".krt: reserved header field is not 0");
    const uint32_t width = load_u32(bytes + 16), height = load_u32(bytes + 20), channels = load_u32(bytes + 24);
    if (width > 16384 || height > 16384 || channels > 4) throw Error(".krt: size or channel count out of range");
    Header header{static_cast<tex::ComponentType>(type), static_cast<int>(width), static_cast<int>(height),
                  static_cast<int>(channels), 0};
    header.texel_bytes = tex::check_shape(header.width, header.height, header.channels, header.type);
    if (size - kHeaderBytes != header.texel_bytes) throw Error(".krt: data size does not match the header");
    return header;
}

uint64_t checked_view_bytes(const tex::ImageView& view) {
    const uint64_t bytes = tex::check_shape(view.width, view.height, view.channels, view.type);
    if (!view.data) throw Error(".krt: no texel data");
    return bytes;
}

void fill_file(uint8_t* out, const tex::ImageView& view, uint64_t texel_bytes) {
    std::memcpy(out, kMagic, 8);
    store_u32(out + 8, 1);
    store_u32(out + 12, static_cast<uint32_t>(view.type));
    store_u32(out + 16, static_cast<uint32_t>(view.width));
    store_u32(out + 20, static_cast<uint32_t>(view.height));
    store_u32(out + 24, static_cast<uint32_t>(view.channels));
    store_u32(out + 28, 0);
    std::memcpy(out + kHeaderBytes, view.data, static_cast<size_t>(texel_bytes));
}

bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count > (1u << 30) ? (1u << 30) : count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

// A fresh temporary name per write: two writers of one target (or a stale file a crashed
// writer left) never share a temporary, and O_EXCL creation never follows a planted link.
int create_temporary(const std::filesystem::path& path, std::filesystem::path& temp) {
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryCandidates && fd < 0; ++attempt) {
        temp = temporary_path_for(path, g_krt_temporary_counter.fetch_add(1));
        fd = platform::create_new_file(temp);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

}  // namespace

tex::ImageView parse_krt(const uint8_t* buffer, uint64_t size) {
    if (!buffer) size = 0;
    const Header header = check_header(buffer, size);
    return tex::ImageView{header.width, header.height, header.channels, header.type, buffer + kHeaderBytes};
}

void write_krt_into(uint8_t* buffer, uint64_t size, const tex::ImageView& view) {
    const uint64_t texel_bytes = checked_view_bytes(view);
    if (size != kHeaderBytes + texel_bytes) {
        throw Error(".krt: the destination must hold exactly " + std::to_string(kHeaderBytes + texel_bytes) +
                    " bytes, not " + std::to_string(size));
    }
    fill_file(buffer, view, texel_bytes);
}

tex::ImageData read_krt(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw Error("cannot open " + name);
    const std::streamoff end = file.tellg();
    if (end < 0) throw Error("cannot read " + name);
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    file.seekg(0);
    if (!file || !file.read(reinterpret_cast<char*>(bytes.data()), end)) throw Error("cannot read " + name);
    try {
        const Header header = check_header(bytes.data(), bytes.size());
        tex::ImageData image(header.width, header.height, header.channels, header.type);
        std::memcpy(image.bytes.data(), bytes.data() + kHeaderBytes, static_cast<size_t>(header.texel_bytes));
        return image;
    } catch (const Error& error) {
        throw Error(name + ": " + error.what());
    }
}

void write_krt(const std::filesystem::path& path, const tex::ImageView& view) {
    const uint64_t texel_bytes = checked_view_bytes(view);
    std::vector<uint8_t> file(static_cast<size_t>(kHeaderBytes + texel_bytes));
    fill_file(file.data(), view, texel_bytes);

    std::filesystem::path temp;
    const int fd = create_temporary(path, temp);
    if (fd < 0) throw Error("cannot create " + temp.string());
    // fsync before the rename: after a crash the target must be the old file or the new one,
    // never an empty file the rename made visible before its data reached the disk.
    bool ok = write_all(fd, file.data(), file.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    std::error_code ignored;
    if (!ok) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot write " + temp.string());
    }
    const int error = replace_with_retries(temp, path);
    if (error != 0) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot rename " + temp.string() + " to " + path.string() + ": " + platform::os_error_text(error));
    }
}

}  // namespace kr
