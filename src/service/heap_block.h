#pragma once
// The heap block glibc's malloc takes for a request, for the figures the request reader states
// before it builds anything. Internal to the request reader.
#include <algorithm>
#include <cstdint>

namespace kr::service::detail {

// Requests of this size and up are given a mapping of their own (until glibc raises the
// threshold, which only moves them back into the heap's cheaper blocks).
inline constexpr uint64_t kMmapThreshold = uint64_t{128} << 10;

// n and the block's 8-byte header rounded up to 16, at least 32; a mapped block is n and its
// 16-byte header in whole 4 KiB pages.
constexpr uint64_t heap_block(uint64_t n) {
    const uint64_t block = std::max<uint64_t>(32, (n + 8 + 15) / 16 * 16);
    return block < kMmapThreshold ? block : (n + 16 + 4095) / 4096 * 4096;
}

}  // namespace kr::service::detail
