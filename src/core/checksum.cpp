#include "core/checksum.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/parallel.h"
#include "platform/bulk_read.h"

namespace kr {
namespace {

static_assert(std::endian::native == std::endian::little, "the checksum reads little-endian words");

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
constexpr uint64_t kBlocksPerTask = 16;

uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t read32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t round(uint64_t acc, uint64_t input) { return std::rotl(acc + input * kP2, 31) * kP1; }

uint64_t merge_round(uint64_t acc, uint64_t value) { return (acc ^ round(0, value)) * kP1 + kP4; }

}  // namespace

uint64_t checksum64(const void* data, size_t size, uint64_t seed) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    uint64_t h;
    if (size >= 32) {
        uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        for (const unsigned char* limit = end - 32; p <= limit; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = merge_round(h, v1);
        h = merge_round(h, v2);
        h = merge_round(h, v3);
        h = merge_round(h, v4);
    } else {
        h = seed + kP5;
    }
    h += static_cast<uint64_t>(size);
    for (; end - p >= 8; p += 8) h = std::rotl(h ^ round(0, read64(p)), 27) * kP1 + kP4;
    if (end - p >= 4) {
        h = std::rotl(h ^ (static_cast<uint64_t>(read32(p)) * kP1), 23) * kP2 + kP3;
        p += 4;
    }
    for (; p < end; ++p) h = std::rotl(h ^ (*p * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

std::optional<uint64_t> file_checksum(const std::filesystem::path& path, int threads) {
    const platform::ReadOnlyFile file(path);
    if (!file.is_open()) return std::nullopt;
    const int64_t size = file.size();
    if (size < 0) return std::nullopt;
    const uint64_t bytes = static_cast<uint64_t>(size);
    const uint64_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
    std::vector<uint64_t> sums(static_cast<size_t>(blocks));
    std::atomic<bool> short_read{false};
    const uint64_t tasks = (blocks + kBlocksPerTask - 1) / kBlocksPerTask;
    parallel_for(static_cast<int>(tasks), threads, [&](int task) {
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockBytes]);
        const uint64_t first = static_cast<uint64_t>(task) * kBlocksPerTask;
        for (uint64_t b = first; b < std::min(blocks, first + kBlocksPerTask); ++b) {
            if (short_read.load(std::memory_order_relaxed)) return;
            const uint64_t offset = b * kBlockBytes;
            const uint64_t n = std::min(kBlockBytes, bytes - offset);
            if (file.read_at(offset, buffer.get(), n) != n) {
                short_read.store(true);
                return;
            }
            sums[static_cast<size_t>(b)] = checksum64(buffer.get(), static_cast<size_t>(n), 0);
        }
    });
    if (short_read.load()) return std::nullopt;
    return checksum64(sums.data(), sums.size() * sizeof(uint64_t), bytes);
}

}  // namespace kr
