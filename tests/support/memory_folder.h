#pragma once
// A folder on a file system that keeps its files in memory (a tmpfs), for tests of outputs
// written there. As root it is a tmpfs of the test's own mounted at `folder`, in a mount
// namespace of the test process's own, which the runs it starts share and which ends with the
// process: nothing stays mounted whatever ends the test. Elsewhere, where /dev/shm is a tmpfs
// (as it usually is), a folder made in it and removed with the object; otherwise none, and
// `reason` says why (the test skips). Header-only.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace kr::test {

// Whether the existing folder `folder` lies on a tmpfs, as statfs tells.
inline bool on_tmpfs(const std::filesystem::path& folder) {
    struct statfs status {};
    constexpr long kTmpfsMagic = 0x01021994;
    return ::statfs(folder.c_str(), &status) == 0 && status.f_type == kTmpfsMagic;
}

class MemoryFolder {
public:
    // `folder` is made when missing; `size_mib` bounds the mounted tmpfs.
    MemoryFolder(const std::filesystem::path& folder, uint64_t size_mib) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(folder, ec);
        static const bool own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string size = "size=" + std::to_string(size_mib) + "m";
        if (own_namespace && ::mount("korrin-test", folder.c_str(), "tmpfs", 0, size.c_str()) == 0) {
            path_ = folder;
            mounted_ = folder;
            return;
        }
        if (!on_tmpfs("/dev/shm")) {
            reason_ = "cannot mount a tmpfs (not root) and /dev/shm is no tmpfs";
            return;
        }
        const fs::path in_shm = fs::path("/dev/shm") / ("korrin_test_" + std::to_string(::getpid()) + "_" +
                                                        folder.filename().string());
        if (!fs::create_directories(in_shm, ec) || ec) {
            reason_ = "cannot make a folder in /dev/shm";
            return;
        }
        path_ = in_shm;
        made_in_shm_ = true;
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;
    ~MemoryFolder() {
        std::error_code ec;
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
        if (made_in_shm_) std::filesystem::remove_all(path_, ec);
    }

    bool made() const { return !path_.empty(); }
    const std::string& reason() const { return reason_; }
    // The folder whose files the tmpfs keeps.
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::filesystem::path mounted_;
    bool made_in_shm_ = false;
    std::string reason_;
};

}  // namespace kr::test
