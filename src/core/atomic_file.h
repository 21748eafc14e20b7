#pragma once
// Files korrin writes are never written in place: the bytes go to a temporary file beside the
// target (target + "." + pid + "-" + counter + ".tmp") that is then renamed over the target,
// so a reader sees the old file or the complete new one and a failed write leaves the target
// untouched. Failures are kr::Error with the texts below.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kr {

// The unique temporary name for `target`, taking the next value of `counter`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t counter);

// Streaming writer. Errors read target + ": " + reason.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const void* bytes, size_t count);
    // Closes the file and renames it over the target (up to 20 attempts, 10 ms apart).
    void commit();

    const std::filesystem::path& temporary_path() const { return temp_; }

private:
    [[noreturn]] void fail(const std::string& reason) const;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    bool write_failed_ = false;
    bool committed_ = false;
};

// Writes `text` through a temporary file of its own counter and moves it over the target.
// Errors: "cannot write the cache file " + temp, "cannot replace the cache file " + target + ...
void write_file_atomic(const std::filesystem::path& target, std::string_view text);

// The shared retry of the commit step: up to 20 renames 10 ms apart. Returns 0 or the last errno.
int replace_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace kr
