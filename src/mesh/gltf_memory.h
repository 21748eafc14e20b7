#pragma once
// Memory of one glTF read: every container, string and block the parser and the buffer
// loader create is taken from the read's counting allocator, so the read's memory limit
// also bounds the parse. A refusal surfaces as std::bad_alloc and is turned into the
// reader's out-of-memory error by the code that started the read.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/loader_common.h"

namespace kr::gltf {

// The allocator of the read in progress on this thread. Containers that nlohmann-json creates
// internally are default-constructed, so they find the allocator here; every container
// remembers the allocator it was created with and frees through it.
inline thread_local loader::CountingAllocator* t_read_allocator = nullptr;

class ReadAllocatorScope {
public:
    explicit ReadAllocatorScope(loader::CountingAllocator& allocator) : saved_(t_read_allocator) {
        t_read_allocator = &allocator;
    }
    ~ReadAllocatorScope() { t_read_allocator = saved_; }
    ReadAllocatorScope(const ReadAllocatorScope&) = delete;
    ReadAllocatorScope& operator=(const ReadAllocatorScope&) = delete;

private:
    loader::CountingAllocator* saved_;
};

template <class T>
class ReadAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    ReadAllocator() noexcept : counter_(t_read_allocator) {}
    explicit ReadAllocator(loader::CountingAllocator* counter) noexcept : counter_(counter) {}
    template <class U>
    ReadAllocator(const ReadAllocator<U>& other) noexcept : counter_(other.counter()) {}

    T* allocate(size_t n) {
        if (counter_ == nullptr || n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* block = counter_->allocate_sized(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) noexcept { counter_->free_sized(block); }

    loader::CountingAllocator* counter() const noexcept { return counter_; }
    template <class U>
    bool operator==(const ReadAllocator<U>& other) const noexcept {
        return counter_ == other.counter();
    }

private:
    loader::CountingAllocator* counter_;
};

template <class T>
using Vector = std::vector<T, ReadAllocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, ReadAllocator<char>>;

// One block of raw bytes from the counting allocator: the model file, a buffer file or a
// decoded data URI. Move-only; freed on destruction.
class Block {
public:
    Block() = default;
    // Throws std::bad_alloc on a refusal.
    Block(loader::CountingAllocator& allocator, size_t size) : allocator_(&allocator), size_(size) {
        data_ = static_cast<uint8_t*>(allocator.allocate_sized(size));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    Block(Block&& other) noexcept
        : allocator_(std::exchange(other.allocator_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        if (this != &other) {
            reset();
            allocator_ = std::exchange(other.allocator_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~Block() { reset(); }

    void reset() noexcept {
        if (data_ != nullptr) allocator_->free_sized(data_);
        data_ = nullptr;
        size_ = 0;
    }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    loader::CountingAllocator* allocator_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kr::gltf
