#pragma once
// Files korrin writes are never written in place: the bytes go to a temporary file beside the
// target (target + "." + pid + "-" + counter + ".tmp") that is then renamed over the target,
// so a reader sees the old file or the complete new one and a failed write leaves the target
// untouched. Temporary files are created only when no file or link of their name exists, so a
// link planted at a predictable name never redirects a write. Failures are kr::Error with the
// texts below.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

// The unique temporary name for `target`, taking the next value of `counter`. When the target's
// file name and the suffix together pass the file system's name limit, the file name is cut
// (at a UTF-8 character boundary) so that the temporary name fits.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t counter);

// Creates a fresh temporary file for `target` with names taken from `counter`, skipping names
// that exist (leftovers of a dead process with our id, planted links) for up to 64 names.
// Returns a descriptor open for writing, and the name in `temp`; -1 with errno set on failure
// (`temp` then holds the last name tried).
int create_temporary_file(const std::filesystem::path& target, std::atomic<uint64_t>& counter,
                          std::filesystem::path& temp);

// Streaming writer. Errors read target + ": " + reason.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const void* bytes, size_t count);
    // Syncs and closes the file and renames it over the target (up to 20 attempts, 10 ms apart).
    void commit();

    const std::filesystem::path& temporary_path() const { return temp_; }

private:
    [[noreturn]] void fail(const std::string& reason) const;
    bool flush_buffer();
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;
    bool write_failed_ = false;
    bool committed_ = false;
};

// Writes `text` through a temporary file of its own counter and moves it over the target.
// Errors: "cannot write the cache file " + temp, "cannot replace the cache file " + target + ...
void write_file_atomic(const std::filesystem::path& target, std::string_view text);

// The shared retry of the commit step: up to `attempts` renames 10 ms apart. Returns 0 or the
// last errno.
int replace_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target, int attempts = 20);

}  // namespace kr
