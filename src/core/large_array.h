#pragma once
// Arrays of hundreds of MB: a mesh's positions and triangles, a file read whole, a byte or a
// word per texel of an 8192^2 map. The first touch of a fresh page is the system zeroing it
// (and, in a virtual machine, often the host backing it); paid page by page on one thread it
// takes longer than the parallel work that fills the array. So large arrays ask for huge
// pages before that touch (the system then zeroes far fewer, larger pages), and either let
// all threads share the touch or leave it to the parallel loop that writes every element.
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bulk_read.h"

namespace kr {

// From this size on the hints pay: an allocation that is not aligned to the huge-page granule
// is only sure to hold one whole huge page from two granules on.
constexpr size_t kLargeArrayBytes = 2 * platform::kHugePageBytes;

// Makes the pages of [data, data + bytes) resident, in 16 MiB pieces shared by up to `threads`
// threads (threads <= 0: all), so that a later serial write only writes into resident pages.
void prefault_in_parallel(void* data, size_t bytes, int threads);

// Gives `v` room for `count` elements, backed by huge pages where the system allows, without
// touching it; the caller then sizes it (resize, assign) or fills it by push_back.
template <typename T, typename A>
void reserve_large(std::vector<T, A>& v, size_t count) {
    v.reserve(count);
    if (count * sizeof(T) >= kLargeArrayBytes) platform::advise_huge_pages(v.data(), count * sizeof(T));
}

// Sizes `v` to `count` elements, the new ones value-initialised (zero for numbers and plain
// records). The pages of a large array are made resident by up to `threads` threads first, so
// that the zero-fill of resize runs at memory speed.
template <typename T, typename A>
void size_large(std::vector<T, A>& v, size_t count, int threads) {
    reserve_large(v, count);
    const size_t bytes = count * sizeof(T);
    if (bytes >= kLargeArrayBytes) prefault_in_parallel(v.data(), bytes, threads);
    v.resize(count);
}

// size_large for several arrays at once, for a reader that sizes them all before filling them:
// the pages of all of them are made resident in one parallel loop, and then their zero-fills
// (each a serial memset of its own) run side by side. The arrays must outlive run().
class LargeArraySizer {
public:
    template <typename T, typename A>
    void add(std::vector<T, A>& v, size_t count) {
        reserve_large(v, count);
        const size_t bytes = count * sizeof(T);
        if (bytes >= kLargeArrayBytes) add_pages(v.data(), bytes);
        resizes_.push_back([&v, count] { v.resize(count); });
    }

    // Sizes every added array on up to `threads` threads (threads <= 0: all).
    void run(int threads);

private:
    void add_pages(void* data, size_t bytes);

    std::vector<std::pair<char*, size_t>> pieces_;
    std::vector<std::function<void()>> resizes_;
};

// Allocator members that make construction without a value default-initialise, so that
// resize() of a vector of numbers or plain records writes nothing. For arrays that are written
// whole right after sizing (by a parallel loop, or from a file), where a zero-fill first would
// be a second, serial pass over memory the system has just zeroed.
struct DefaultInitConstruct {
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// std::allocator with DefaultInitConstruct's construction.
template <typename T>
struct DefaultInitAllocator : std::allocator<T>, DefaultInitConstruct {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    using DefaultInitConstruct::construct;
};

// A vector whose resize() leaves new elements of trivial types unwritten.
template <typename T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// A run-time sized array of a trivial type that is neither zero-filled nor growable: the first
// touch of its pages happens in whatever fills it. Arrays of a huge page or more are aligned
// to the huge-page granule and advised, so that they are backed by huge pages whole. reset()
// keeps the allocation when it is large enough; the elements are then left as they were.
template <typename T>
class UninitArray {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    UninitArray() = default;
    explicit UninitArray(size_t count) { reset(count); }
    UninitArray(UninitArray&& other) noexcept { *this = std::move(other); }
    UninitArray& operator=(UninitArray&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Sizes the array to `count` elements; their values are unspecified. Throws std::bad_alloc.
    void reset(size_t count) {
        if (count > capacity_) {
            const size_t bytes = count * sizeof(T);
            if (bytes >= platform::kHugePageBytes) {
                data_ = Storage(static_cast<T*>(::operator new[](bytes, std::align_val_t(platform::kHugePageBytes))),
                                Free{true});
                platform::advise_huge_pages(data_.get(), bytes);
            } else {
                data_ = Storage(new T[count], Free{false});
            }
            capacity_ = count;
        }
        size_ = count;
    }

    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Free {
        bool aligned = false;
        void operator()(T* p) const {
            if (aligned) ::operator delete[](p, std::align_val_t(platform::kHugePageBytes));
            else delete[] p;
        }
    };
    using Storage = std::unique_ptr<T[], Free>;

    Storage data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace kr
