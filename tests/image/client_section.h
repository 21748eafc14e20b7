#pragma once
// A shared-memory object made the way a client process makes one, for tests of the code that
// opens it. Unlinked and unmapped on destruction.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korrin_test {

inline std::string unique_section_name(const char* tag) {
    static std::atomic<int> counter{0};
    return std::string("korrin-test-") + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class ClientSection {
public:
    ClientSection(const char* tag, uint64_t size) : name_(unique_section_name(tag)), size_(size) {
        fd_ = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("shm setup failed");
        remap();
    }
    ~ClientSection() {
        if (view_) ::munmap(view_, size_);
        ::close(fd_);
        ::shm_unlink(("/" + name_).c_str());
    }
    ClientSection(const ClientSection&) = delete;
    ClientSection& operator=(const ClientSection&) = delete;

    const std::string& name() const { return name_; }
    uint8_t* bytes() { return static_cast<uint8_t*>(view_); }
    int fd() const { return fd_; }

    // What a misbehaving client does: cut the object down while korrin holds it open.
    void shrink(uint64_t size) {
        if (view_) ::munmap(view_, size_);
        view_ = nullptr;
        size_ = size;
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("shrink failed");
        remap();
    }

private:
    void remap() {
        if (size_ == 0) return;
        void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (view == MAP_FAILED) throw std::runtime_error("shm map failed");
        view_ = view;
    }

    std::string name_;
    uint64_t size_;
    int fd_ = -1;
    void* view_ = nullptr;
};

}  // namespace korrin_test
