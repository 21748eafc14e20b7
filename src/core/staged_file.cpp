#include "core/staged_file.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/file_write.h"
#include "platform/os.h"

namespace kr {
namespace {

std::atomic<uint64_t> g_stage_counter{0};

}  // namespace

StagedFile::StagedFile(std::filesystem::path temp, std::filesystem::path target, std::string failure, int attempts,
                       bool with_reason)
    : temp_(std::move(temp)), target_(std::move(target)), failure_(std::move(failure)), attempts_(attempts),
      with_reason_(with_reason) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)), failure_(std::move(other.failure_)),
      attempts_(other.attempts_), with_reason_(other.with_reason_) {
    other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        temp_ = std::move(other.temp_);
        target_ = std::move(other.target_);
        failure_ = std::move(other.failure_);
        attempts_ = other.attempts_;
        with_reason_ = other.with_reason_;
        other.temp_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
    if (temp_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    temp_.clear();
}

void StagedFile::commit() {
    if (temp_.empty()) return;
    const int error = replace_with_retries(temp_, target_, attempts_);
    if (error != 0) throw Error(with_reason_ ? failure_ + platform::os_error_text(error) : failure_);
    temp_.clear();
}

void StagedFiles::commit_all() {
    for (StagedFile& file : files_) file.commit();
    files_.clear();
}

StagedFile stage_bytes(const std::filesystem::path& target, const void* bytes, size_t size) {
    std::filesystem::path temp;
    const int fd = create_temporary_file(target, g_stage_counter, temp);
    if (fd < 0) throw Error("cannot create " + temp.string());
    // Synced before the rename: after a crash the target must never turn out empty or torn.
    bool ok = platform::write_all(fd, bytes, size) == 0 && platform::sync_to_disk(fd) == 0;
    ok = platform::close_file(fd) == 0 && ok;
    StagedFile staged(temp, target, "cannot rename " + temp.string() + " to " + target.string() + ": ", 1);
    if (!ok) throw Error("cannot write " + temp.string());  // `staged` removes the temporary file
    return staged;
}

}  // namespace kr
