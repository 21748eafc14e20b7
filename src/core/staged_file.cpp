#include "core/staged_file.h"

#include <cerrno>

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/file_write.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

std::atomic<uint64_t> g_stage_counter{0};

}  // namespace

StagedFile::StagedFile(std::filesystem::path temp, std::filesystem::path target, std::string failure, int attempts,
                       bool with_reason)
    : temp_(std::move(temp)), target_(std::move(target)), failure_(std::move(failure)), attempts_(attempts),
      with_reason_(with_reason) {}

StagedFile StagedFile::into_stream(std::filesystem::path stream, std::string text, std::string failure) {
    StagedFile file({}, std::move(stream), std::move(failure), 1);
    file.stream_text_ = std::move(text);
    return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)), failure_(std::move(other.failure_)),
      attempts_(other.attempts_), with_reason_(other.with_reason_), stream_text_(std::move(other.stream_text_)) {
    other.temp_.clear();
    other.stream_text_.reset();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        temp_ = std::move(other.temp_);
        target_ = std::move(other.target_);
        failure_ = std::move(other.failure_);
        attempts_ = other.attempts_;
        with_reason_ = other.with_reason_;
        stream_text_ = std::move(other.stream_text_);
        other.temp_.clear();
        other.stream_text_.reset();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
    stream_text_.reset();
    if (temp_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    temp_.clear();
}

void StagedFile::commit() {
    if (stream_text_) {
        const std::string text = std::move(*stream_text_);
        stream_text_.reset();
        platform::OutputTarget where;
        int error = platform::resolve_output_target(target_, where);
        if (error == 0) error = platform::write_into_stream(where, text.data(), text.size());
        if (error != 0) throw Error(failure_);
        return;
    }
    if (temp_.empty()) return;
    const int error = replace_with_retries(temp_, target_, attempts_);
    if (error != 0) throw Error(with_reason_ ? failure_ + platform::os_error_text(error) : failure_);
    temp_.clear();
}

void StagedFiles::commit_all() {
    for (StagedFile& file : files_) file.commit();
    files_.clear();
}

StagingFile::StagingFile(const std::filesystem::path& target) : target_(target) {
    platform::OutputTarget where;
    if (const int error = platform::resolve_output_target(target, where); error != 0)
        throw Error("cannot create " + target.string() + ": " + platform::output_error_text(error, where.refused_link));
    const std::filesystem::path& destination = where.path;
    // The temporary name is cut to fit, so a name too long for its folder would only fail at
    // the rename, after all the work; it is told as what it is.
    if (destination.filename().string().size() > platform::max_file_name_bytes(destination.parent_path()))
        throw Error("cannot create " + target.string() + ": " + platform::os_error_text(ENAMETOOLONG));
    std::filesystem::path temp;
    fd_ = create_temporary_file(destination, g_stage_counter, temp);
    if (fd_ < 0) throw Error("cannot create " + target.string() + ": " + platform::os_error_text(errno));
    staged_ = StagedFile(temp, destination, "cannot rename " + temp.string() + " to " + target.string() + ": ", 1);
}

StagingFile::~StagingFile() {
    if (fd_ >= 0) platform::close_file(fd_);
}

void StagingFile::check(int error) {
    if (error == 0) return;
    throw Error("cannot write " + target_.string() + ": " +
                (error == platform::kWroteNothing ? std::string("the system accepted no data")
                                                  : platform::os_error_text(error)));
}

void StagingFile::write(const void* bytes, size_t size) { check(platform::write_all(fd_, bytes, size)); }

void StagingFile::write_at(uint64_t offset, const void* bytes, size_t size) {
    check(platform::write_all_at(fd_, offset, bytes, size));
}

StagedFile StagingFile::stage() {
    // Synced before the rename: after a crash the target must never turn out empty or torn.
    int error = platform::sync_to_disk(fd_);
    const int close_error = platform::close_file(fd_);
    fd_ = -1;
    if (error == 0) error = close_error;
    check(error);
    return std::move(staged_);
}

StagedFile stage_bytes(const std::filesystem::path& target, const void* bytes, size_t size) {
    StagingFile file(target);
    file.write(bytes, size);
    return file.stage();
}

bool names_stream(const std::filesystem::path& path) {
    platform::OutputTarget where;
    return platform::resolve_output_target(path, where) == 0 && where.stream;
}

}  // namespace kr
