#include "core/large_array.h"

#include <algorithm>

#include "core/parallel.h"

namespace kr {
namespace {

// Large enough that a worker's share is mostly faulting, small enough that all threads get some.
constexpr size_t kTouchPieceBytes = size_t{16} << 20;

}  // namespace

void prefault_in_parallel(void* data, size_t bytes, int threads) {
    char* base = static_cast<char*>(data);
    parallel_for(static_cast<int>((bytes + kTouchPieceBytes - 1) / kTouchPieceBytes), threads, [&](int i) {
        const size_t offset = static_cast<size_t>(i) * kTouchPieceBytes;
        platform::prefault_pages(base + offset, std::min(kTouchPieceBytes, bytes - offset));
    });
}

void LargeArraySizer::add_pages(void* data, size_t bytes) {
    char* base = static_cast<char*>(data);
    for (size_t offset = 0; offset < bytes; offset += kTouchPieceBytes) {
        pieces_.push_back({base + offset, std::min(kTouchPieceBytes, bytes - offset)});
    }
}

void LargeArraySizer::run(int threads) {
    parallel_for(static_cast<int>(pieces_.size()), threads,
                 [&](int i) { platform::prefault_pages(pieces_[i].first, pieces_[i].second); });
    // Each array's zero-fill is a serial memset of its own; several run side by side.
    parallel_for(static_cast<int>(resizes_.size()), threads, [&](int i) { resizes_[i](); });
}

}  // namespace kr
