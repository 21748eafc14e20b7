#pragma once
// Finished temporary files waiting to replace their targets. A writer that stages a file does
// everything but the rename, so the outputs of one run can replace their targets together at
// its very end: a failure or a cancellation before that point leaves every old output as it
// was, and the temporary file of a staged file that is never committed is removed.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kr {

class StagedFile {
public:
    StagedFile() = default;
    // Takes over the finished, closed temporary file `temp`. A failed commit throws kr::Error
    // `failure` + the system's text for the error (`failure` alone when not `with_reason`).
    StagedFile(std::filesystem::path temp, std::filesystem::path target, std::string failure, int attempts,
               bool with_reason = true);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();  // removes the temporary file unless it was committed

    // Renames the temporary file over the target: `attempts` tries, 10 ms apart.
    void commit();

    const std::filesystem::path& temporary_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

private:
    void discard() noexcept;
    std::filesystem::path temp_;
    std::filesystem::path target_;
    std::string failure_;
    int attempts_ = 1;
    bool with_reason_ = true;
};

// The staged files of one run, committed in the order they were added. Destroying the set
// removes the temporary files of those not committed.
class StagedFiles {
public:
    void add(StagedFile file) { files_.push_back(std::move(file)); }
    // Commits every file; the first failure throws and leaves the rest uncommitted.
    void commit_all();
    bool empty() const { return files_.empty(); }

private:
    std::vector<StagedFile> files_;
};

// Writes the bytes to a fresh temporary file beside the target (created exclusively, synced to
// disk) and stages it; the commit is one rename. Messages: "cannot create " + temp, "cannot
// write " + temp, and on commit "cannot rename " + temp + " to " + target + ": " + system text.
StagedFile stage_bytes(const std::filesystem::path& target, const void* bytes, size_t size);

}  // namespace kr
