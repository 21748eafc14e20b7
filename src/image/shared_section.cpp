#include "image/shared_section.h"

#include <cerrno>
#include <utility>

#include "core/error.h"
#include "core/utf8.h"
#include "platform/allocation_guard.h"
#include "platform/os.h"
#include "platform/shared_memory.h"

namespace kr {

Section::Section(Section&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)), name_(std::move(other.name_)) {}

Section& Section::operator=(Section&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

Section::~Section() { release(); }

void Section::release() noexcept {
    platform::unmap_shared_memory(view_, size_);
    view_ = nullptr;
    platform::close_shared_memory(fd_);
    fd_ = -1;
}

void Section::fail_size(int error_number) const {
    std::string message = "the section " + name_ + " does not hold " + std::to_string(size_) + " bytes";
    if (error_number != 0 && error_number != ERANGE) message += ": " + platform::os_error_text(error_number);
    throw Error(message);
}

void Section::check_room(uint64_t end) const {
    platform::SharedMemoryInfo info;
    const int error = platform::shared_memory_info(fd_, info);
    if (error != 0 || info.size < end) fail_size(error);
}

void Section::read(uint64_t offset, void* out, uint64_t count) const {
    if (count == 0) return;
    if (fd_ < 0 || offset > size_ || count > size_ - offset) fail_size(0);
    const int error = platform::read_shared_memory(fd_, offset, out, count);
    if (error != 0) fail_size(error);
}

void Section::write(uint64_t offset, const void* bytes, uint64_t count) {
    if (count == 0) return;
    if (fd_ < 0 || offset > size_ || count > size_ - offset) fail_size(0);
    // pwrite past the end would silently grow a section the client has shrunk; refuse instead.
    // (A shrink racing this check at worst regrows the client's object; it cannot fault.)
    check_room(offset + count);
    const int error = platform::write_shared_memory(fd_, offset, bytes, count);
    if (error != 0) fail_size(error);
}

uint64_t Section::untouched_bytes(uint64_t offset, uint64_t count) const {
    if (count == 0) return 0;
    if (fd_ < 0 || offset > size_ || count > size_ - offset) fail_size(0);
    uint64_t bytes = 0;
    const int error = platform::shared_memory_hole_bytes(fd_, offset, count, bytes);
    if (error != 0)
        throw Error("cannot read the pages of the section " + name_ + ": " + platform::os_error_text(error));
    return bytes;
}

void Section::take_pages(uint64_t offset, uint64_t count) {
    if (count == 0) return;
    if (fd_ < 0 || offset > size_ || count > size_ - offset) fail_size(0);
    check_room(offset + count);
    // The kernel would end the process for pages past the room rather than fail the call: the
    // allocation guard weighs them first, as it weighs a block of the heap.
    if (const uint64_t untouched = untouched_bytes(offset, count); !platform::guard_take_outside(untouched))
        throw OutOfMemory(0, "cannot take the pages of the section " + name_ + ": not enough memory", untouched, 0);
    const int error = platform::allocate_shared_memory(fd_, offset, count);
    if (error == EOPNOTSUPP) return;
    const std::string message = "cannot take the pages of the section " + name_ + ": " + platform::os_error_text(error);
    if (error == ENOMEM) throw OutOfMemory(0, message, count, 0);
    if (error != 0) throw Error(message);
}

uint8_t* Section::map() {
    if (view_ || size_ == 0) return view_;
    if (fd_ < 0) fail_size(0);
    check_room(size_);
    void* view = nullptr;
    const int error = platform::map_shared_memory(fd_, size_, view);
    if (error != 0) fail_size(error);
    view_ = static_cast<uint8_t*>(view);
    return view_;
}

Section open_section(const std::string& name, uint64_t size) {
    if (!is_valid_utf8(name)) throw Error("the section name is not valid UTF-8");
    if (!platform::is_valid_shared_memory_name(name)) {
        // A NUL would cut the message short wherever it is read as a C string.
        std::string shown;
        for (const char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw Error("cannot open the section " + shown +
                    ": a section name must be 1 to 254 bytes without \"/\" or NUL, and not \".\" or \"..\"");
    }
    Section section;
    section.name_ = name;
    int fd = -1;
    const int error = platform::open_shared_memory(name, fd);
    if (error != 0) throw Error("cannot open the section " + name + ": " + platform::os_error_text(error));
    section.fd_ = fd;

    platform::SharedMemoryInfo info;
    const int info_error = platform::shared_memory_info(fd, info);
    if (info_error == 0 && (!info.regular || !info.owned)) {
        // Another user can place an object under any name; writing a bake into it would hand
        // that user our data, and reading from it would take theirs as the client's.
        throw Error("cannot open the section " + name + ": it is not a shared-memory section of this user");
    }
    section.size_ = size == 0 ? info.size : size;
    if (info_error != 0 || info.size < size) section.fail_size(info_error);
    return section;
}

std::unique_ptr<SharedSection> open_shared_section(const std::string& name, uint64_t size) {
    return std::make_unique<SharedSection>(open_section(name, size));
}

}  // namespace kr
