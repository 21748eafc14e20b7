/*
 * Reads three environment variables that make the GPU bake report on itself, each looked up on
 * every call. The dump goes to a file and the hashes to standard error; the dump mutex is the only
 * shared state.
 */
#include "meshmaps/gpu/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os.h"

namespace kr {

// Text that does not start with a number gives 0, the same as unset; only the low 32 bits are
// kept.
uint32_t mesh_maps_debug_job() {
    const char* text = platform::env("KR_MESHMAPS_DEBUG_JOB");
    if (text == nullptr) return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace kr

namespace kr::meshmaps_gpu {
namespace {

std::mutex& dump_mutex() {
    static std::mutex m;
    return m;
}

uint64_t fnv1a(std::span<const std::byte> bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const std::byte b : bytes) {
        h ^= static_cast<uint64_t>(b);
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

void append_dump(std::span<const std::byte> bytes) {
    const char* path = platform::env("KR_MESHMAPS_DUMP");
    if (path == nullptr || *path == '\0' || bytes.empty()) return;
    // The lock spans open, write and close, so dumps from several threads follow one another
    // whole. Mode "ab" also adds to a file left by an earlier run.
    const std::lock_guard<std::mutex> lock(dump_mutex());
    std::FILE* f = std::fopen(path, "ab");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void image_hash_line(const char* path, std::span<const float> floats, size_t prefix_floats) {
    if (platform::env("KR_MESHMAPS_IMAGE_HASH") == nullptr) return;
    // prefix_floats must not exceed floats.size(), a precondition of first and subspan.
    const std::span<const float> prefix = floats.first(prefix_floats);
    const std::span<const float> field = floats.subspan(prefix_floats);
    std::fprintf(stderr, "kr_image_hash path=%s floats=%zu prefix_floats=%zu field_floats=%zu prefix=%016llx field=%016llx\n",
                 path, floats.size(), prefix.size(), field.size(),
                 static_cast<unsigned long long>(fnv1a(std::as_bytes(prefix))),
                 static_cast<unsigned long long>(fnv1a(std::as_bytes(field))));
}

}  // namespace kr::meshmaps_gpu
