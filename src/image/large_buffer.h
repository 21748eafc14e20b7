#pragma once
// Full-map scratch arrays (a byte or a word per texel of an 8192^2 map) are hundreds of MB.
// Asking for huge pages before the first touch makes that touch several times cheaper, and
// the system zeroes far fewer, larger pages.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "platform/bulk_read.h"

namespace kr::tex {

// Gives `v` room for `count` elements, backed by huge pages where the system allows, without
// touching it; the caller then sizes it (resize, assign).
template <typename T, typename A>
void reserve_large(std::vector<T, A>& v, size_t count) {
    v.reserve(count);
    if (count * sizeof(T) >= 2 * platform::kHugePageBytes) platform::advise_huge_pages(v.data(), count * sizeof(T));
}

// Sizes `v` to `count` value-initialised elements. Large arrays have their pages backed (huge
// where the system offers them) by all threads first: zeroing fresh memory is otherwise a
// serial step, and the value-initialisation then only writes into resident pages.
template <typename T, typename A>
void size_large(std::vector<T, A>& v, size_t count, int threads) {
    reserve_large(v, count);
    const size_t bytes = count * sizeof(T);
    if (bytes >= 2 * platform::kHugePageBytes) {
        constexpr size_t kPiece = 8 * platform::kHugePageBytes;
        char* base = reinterpret_cast<char*>(v.data());
        parallel_for(static_cast<int>((bytes + kPiece - 1) / kPiece), threads, [&](int i) {
            const size_t offset = static_cast<size_t>(i) * kPiece;
            platform::prefault_pages(base + offset, std::min(kPiece, bytes - offset));
        });
    }
    v.resize(count);
}

// An allocator whose construction without a value default-initialises, so that resize() of a
// vector of bytes or integers writes nothing. Fresh memory is slow to touch the first time;
// a buffer that a parallel loop fills whole should be touched by that loop, not by a serial
// zero-fill before it.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose resize() leaves new elements of trivial types unwritten.
template <typename T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace kr::tex
