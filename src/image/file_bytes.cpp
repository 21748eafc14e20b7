#include "image/file_bytes.h"

#include <atomic>
#include <cerrno>
#include <fstream>

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/file_write.h"
#include "platform/os.h"

namespace kr {
namespace tex {
namespace {

// Names only collide with leftovers of a dead process that had our pid; a few tries skip them.
constexpr int kNameAttempts = 64;

std::atomic<uint64_t> g_temporary_counter{0};

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error("cannot open " + utf8_from_wide(path));
    const std::streamoff size = in.tellg();
    if (size < 0) throw Error("cannot read " + utf8_from_wide(path));
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw Error("cannot read " + utf8_from_wide(path));
    }
    return bytes;
}

void write_file_bytes_atomic(const std::filesystem::path& target, const uint8_t* bytes, size_t size) {
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temp = temporary_path_for(target, g_temporary_counter.fetch_add(1));
        fd = platform::create_new_file(temp);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw Error("cannot create " + utf8_from_wide(temp));

    std::error_code ignored;
    // fsync before the rename: after a crash the target must never turn out empty or torn.
    bool ok = platform::write_all(fd, bytes, size) == 0 && platform::sync_to_disk(fd) == 0;
    ok = platform::close_file(fd) == 0 && ok;
    if (!ok) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot write " + utf8_from_wide(temp));
    }
    const int error = platform::replace_file(temp, target);
    if (error != 0) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot rename " + utf8_from_wide(temp) + " to " + utf8_from_wide(target) + ": " +
                    platform::os_error_text(error));
    }
}

}  // namespace tex

std::string utf8_from_wide(const std::filesystem::path& path) { return path.string(); }

}  // namespace kr
