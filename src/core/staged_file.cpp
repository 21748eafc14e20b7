/*
 * Carries an output from its first byte to the rename that puts it in place. StagingFile fills a
 * temporary file and words its errors; stage() syncs and closes it and hands it over as a
 * StagedFile. StagedFiles gathers these, and commit_all first reaches every checked place, then
 * commits in order. A StagedFile is pending while temp_ is non-empty or stream_text_ is set;
 * commit, discard and the moves all go by those two and clear them, so a file is renamed or
 * removed by one owner only.
 */
#include "core/staged_file.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/file_write.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

// Shared by every StagingFile of the process, whichever thread makes it, hence atomic.
std::atomic<uint64_t> g_stage_counter{0};

}  // namespace

StagedFile::StagedFile(std::filesystem::path temp, platform::FileId temp_id, platform::HeldFolder folder,
                       std::filesystem::path named, std::filesystem::path target, std::string failure, int attempts)
    : temp_(std::move(temp)), temp_id_(temp_id), folder_(std::move(folder)), named_(std::move(named)),
      target_(std::move(target)), failure_(std::move(failure)), attempts_(attempts) {}

StagedFile StagedFile::into_stream(std::filesystem::path stream, std::string text, std::string failure) {
    // With temp_ left empty, discard has no file to remove; commit looks at stream_text_ first, so
    // it never takes the empty temp_ for a finished file.
    StagedFile file({}, {}, {}, {}, std::move(stream), std::move(failure), 1);
    file.stream_text_ = std::move(text);
    return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), temp_id_(other.temp_id_), folder_(std::move(other.folder_)),
      named_(std::move(other.named_)),
      target_(std::move(other.target_)), failure_(std::move(other.failure_)), attempts_(other.attempts_),
      stream_text_(std::move(other.stream_text_)),
      reached_(std::move(other.reached_)), reach_error_(other.reach_error_), held_stream_(other.held_stream_) {
    // A moved-from path has an unspecified value and a moved-from optional still counts as set.
    // Without these two lines the old object could remove the file it gave away, or write its text
    // a second time.
    other.temp_.clear();
    other.stream_text_.reset();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // What this object still held is given up first: its temporary file must be removed while
        // temp_, temp_id_ and folder_ still describe it.
        discard();
        temp_ = std::move(other.temp_);
        temp_id_ = other.temp_id_;
        folder_ = std::move(other.folder_);
        named_ = std::move(other.named_);
        target_ = std::move(other.target_);
        failure_ = std::move(other.failure_);
        attempts_ = other.attempts_;
        stream_text_ = std::move(other.stream_text_);
        reached_ = std::move(other.reached_);
        reach_error_ = other.reach_error_;
        held_stream_ = other.held_stream_;
        other.temp_.clear();
        other.stream_text_.reset();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
    stream_text_.reset();
    if (temp_.empty()) return;
    // Through the folder it was made in: its path may lead elsewhere by now (a link put on the
    // way, or taken away, while the run worked).
    platform::remove_file_in(folder_, temp_.filename().string(), temp_id_);
    temp_.clear();
}

void StagedFile::commit() {
    if (stream_text_) {
        // The text is taken out before the write, so a commit that fails halfway can't send the
        // same text again when called once more.
        const std::string text = std::move(*stream_text_);
        stream_text_.reset();
        int error = 0;
        if (held_stream_) {
            error = held_stream_->write(text.data(), text.size());
            // Closed even after a failed write. The write's error is the one reported, and close's
            // counts only when the write succeeded.
            const int close_error = held_stream_->close();
            if (error == 0) error = close_error;
        } else {
            platform::OutputTarget where;
            error = platform::resolve_output_target(target_, where);
            if (error == 0) error = platform::write_into_stream(where, text.data(), text.size());
        }
        if (error != 0) throw Error(failure_ + ": " + platform::write_error_text(error));
        return;
    }
    // Already committed, moved from or default-made: nothing to do, and no error.
    if (temp_.empty()) return;
    // An error code that reach_place got is kept until here, so it skips both renames and is
    // thrown with this file's own failure text.
    int error = reach_error_;
    const std::string name = temp_.filename().string();
    if (error == 0 && reached_.folder.held()) {
        error = replace_with_retries([&] { return platform::replace_file_in(reached_.folder, name, reached_.name); },
                                     attempts_);
    } else if (error == 0) {
        // Without a reached folder the rename stays within the folder the temporary file was made
        // in, so only the last part of target_ is used.
        const std::string to = target_.filename().string();
        error = replace_with_retries([&] { return platform::replace_file_in(folder_, name, to); }, attempts_);
    }
    // Thrown while temp_ is still set, so the destructor removes the temporary file. failure_ has
    // to end in its own ": " here, unlike a stream's, where commit adds it.
    if (error != 0) throw Error(failure_ + platform::os_error_text(error));
    temp_.clear();
}

void StagedFile::reach_place(const OutputPlaces& places) {
    if (stream_text_) {
        // When this gives null, commit resolves target_ and opens the stream itself.
        held_stream_ = places.stream(target_);
        return;
    }
    if (temp_.empty()) return;
    reach_error_ = places.reach(named_, temp_, temp_id_, reached_);
}

void StagedFiles::commit_all() {
    // Every place is reached before any file is renamed: a place that moved leaves every old
    // output as it was.
    if (places_)
        for (StagedFile& file : files_) file.reach_place(*places_);
    // If one throws, the files before it are in place and have an empty temp_, while that one and
    // the later ones stay in files_ and are removed with the set.
    for (StagedFile& file : files_) file.commit();
    files_.clear();
}

namespace {

TemporaryRules staging_rules(OutputFolders folders, const OutputPlaces* places) {
    TemporaryRules rules;
    rules.folders = folders;
    rules.refuse_long_name = true;
    rules.places = places;
    return rules;
}

}  // namespace

StagingFile::StagingFile(const std::filesystem::path& target, OutputFolders folders, const OutputPlaces* places,
                         std::string failure)
    : target_(target), failure_(std::move(failure)),
      file_(std::make_unique<TemporaryFile>(target, g_stage_counter, staging_rules(folders, places))) {
    // TemporaryFile keeps its opening error rather than throwing it, so it must be asked for here,
    // before anything is written.
    const int error = file_->open_error();
    if (error == 0) return;
    const std::string reason = platform::output_error_text(error, file_->refused_link());
    if (file_->folder_failed())
        fail("cannot create the folder " + target.parent_path().string() + " for " + target.string(), reason);
    fail("cannot create " + target.string(), reason);
}

// Defined here because TemporaryFile is only forward-declared in the header, and unique_ptr needs
// the complete type to delete it.
StagingFile::~StagingFile() = default;

void StagingFile::fail(const std::string& head, const std::string& reason) const {
    // The reason goes in twice: within the full message, and alone for a caller with its own
    // wording. With no failure_, a full disk reads "cannot write a.bin: " and the system's text;
    // with one, failure_ takes the place of the head.
    throw FileError((failure_.empty() ? head : failure_) + ": " + reason, reason);
}

void StagingFile::check(int error) const {
    if (error == 0) return;
    fail("cannot write " + target_.string(), platform::write_error_text(error));
}

void StagingFile::write(const void* bytes, size_t size) { check(file_->write(bytes, size)); }

void StagingFile::write_at(uint64_t offset, const void* bytes, size_t size) {
    check(file_->write_at(offset, bytes, size));
}

StagedFile StagingFile::stage() {
    int error = file_->sync();
    // The file is closed whether or not the sync worked, and the sync's error wins. Nothing is
    // staged unless both succeed, so a commit can't put a file in place whose data failed to reach
    // the disk.
    const int close_error = file_->close();
    if (error == 0) error = close_error;
    check(error);
    return file_->stage(
        (failure_.empty() ? "cannot rename " + file_->path().string() + " to " + target_.string() : failure_) + ": ", 1);
}

StagedFile stage_bytes(const std::filesystem::path& target, const void* bytes, size_t size, OutputFolders folders,
                       const OutputPlaces* places, const std::string& failure) {
    StagingFile file(target, folders, places, failure);
    file.write(bytes, size);
    return file.stage();
}

bool names_stream(const std::filesystem::path& path) {
    platform::OutputTarget where;
    return platform::resolve_output_target(path, where) == 0 && where.stream;
}

}  // namespace kr
