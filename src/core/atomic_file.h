#pragma once
// Files korrin writes are never written in place: the bytes go to a temporary file beside the
// target (target + "." + pid + "-" + counter + ".tmp") that is then renamed over the target,
// so a reader sees the old file or the complete new one and a failed write leaves the target
// untouched. Temporary files are created only when no file or link of their name exists, so a
// link planted at a predictable name never redirects a write, and they are renamed and removed
// in the folder they were made in, held open, never by a path that may lead elsewhere by then.
// A target that is a link is written through: the temporary file goes beside the name the link
// leads to and replaces that, and the link stays (platform::resolve_output_target); a file
// korrin names itself replaces a link at its name instead (TemporaryRules::own_name). Failures
// are kr::Error with the texts below.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/staged_file.h"
#include "core/temporary_rules.h"

namespace kr {

// The unique temporary name for `target`, taking the next value of `counter`. When the target's
// file name and the suffix together pass the file system's name limit, the file name is cut
// (at a UTF-8 character boundary) so that the temporary name fits.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t counter);

// The one streaming temporary file under korrin's writers: created fresh beside its target
// (beside the name a link at the target leads to), in a folder held open, written front to back,
// synced, closed and staged, and removed on every way out unless staged, through the folder it was
// made in, wherever that folder's path leads by then.
// Its steps throw nothing but PlaceMoved (output_places.h) and return 0 or an errno, so each
// writer words its failures its own way (AtomicFile below, the EXR writer).
class TemporaryFile {
public:
    // Names come from `counter` (target + "." + pid + "-" + counter + ".tmp"), skipping names that
    // exist (leftovers of a dead process with our id, planted links) for up to 64 names; with
    // `rules.sweep_dead`, temporary files of the target whose process no longer exists (a run that
    // was killed) are removed first. open_error() is the errno when no file could be created, or
    // the link at the target could not be followed (path() is then the last name tried; EEXIST
    // when no name was free). `rules` (temporary_rules.h): with OutputFolders::made_by_writer the
    // target's missing folders are made first, and made again when one vanishes before the file
    // is made in it (another run's check removed it), as often as that happens; folder_failed()
    // tells a folder that could not be made. With `rules.places`, the file is made in the folder
    // the output check found, and a path that leads elsewhere by then throws PlaceMoved.
    TemporaryFile(const std::filesystem::path& target, std::atomic<uint64_t>& counter, TemporaryRules rules = {});
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int open_error() const { return open_error_; }
    // open_error() is that of a folder on the way, which could not be made.
    bool folder_failed() const { return folder_failed_; }
    // The file could not be made (ENOENT) because the folder it was to go into was removed
    // meanwhile (another run's output check removing the empty folder it made).
    bool folder_vanished() const { return folder_vanished_; }
    // The link another user planted that made the open fail with EACCES, else empty.
    const std::filesystem::path& refused_link() const { return refused_link_; }
    const std::filesystem::path& path() const { return temp_; }
    const platform::FileId& identity() const { return temp_id_; }
    const std::filesystem::path& target() const { return target_; }
    // Where the target's links lead: the file the staged file replaces.
    const std::filesystem::path& destination() const { return destination_; }
    // The file the staged file would replace is there and marked read-only
    // (platform::marked_read_only_in), looked at in the folder this file was made in.
    bool replaces_read_only_file() const;

    // 0, the errno of the failed write, or platform::kWroteNothing.
    int write(const void* bytes, size_t count);
    // Writes again over bytes already written at `offset`; returns as write.
    int write_at(uint64_t offset, const void* bytes, size_t count);
    int sync();   // to disk, before the rename: after a crash the target is never empty or torn
    int close();  // the descriptor is gone whatever the result
    // The closed file handed over: it replaces its target when the StagedFile commits (see
    // StagedFile for `failure`) and is no longer removed here.
    StagedFile stage(std::string failure, int attempts);

private:
    int make_by_path(const TemporaryRules& rules, std::atomic<uint64_t>& counter);
    int make_in_checked_place(const TemporaryRules& rules, std::atomic<uint64_t>& counter);
    int make_in_folder(const std::string& name, std::atomic<uint64_t>& counter);
    void remove() noexcept;

    std::filesystem::path target_;       // as the caller named it, for messages
    std::filesystem::path destination_;  // what the staged file replaces
    std::filesystem::path temp_;
    platform::HeldFolder folder_;  // the folder the temporary file was made in
    std::string name_;             // the target's name in that folder, which the staged file replaces
    platform::FileId temp_id_;     // the temporary file's own, to find it again by
    std::filesystem::path refused_link_;
    int fd_ = -1;
    int open_error_ = 0;
    bool folder_failed_ = false;
    bool folder_vanished_ = false;
    bool staged_ = false;
};

// Streaming writer. Errors are kr::FileError target + ": " + what failed + ": " + the system's
// text, its reason the system's text.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target, TemporaryRules rules = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const void* bytes, size_t count);
    // Syncs and closes the file and renames it over the target (up to 20 attempts, 10 ms apart).
    void commit();
    // Syncs and closes the file and hands it over unrenamed, so that it can replace its target
    // together with the other outputs of a run. A failed commit of the StagedFile reads
    // `failure`, followed by the system's text.
    StagedFile stage(std::string failure);

    const std::filesystem::path& temporary_path() const { return file_.path(); }

private:
    [[noreturn]] void fail(const std::string& what, int error) const;
    int flush_buffer();  // 0 or the errno
    std::filesystem::path target_;
    TemporaryFile file_;
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;
    int write_error_ = 0;  // that of a write that failed: the file is not whole
};

// For tests alone (null in korrin): the two moments of a TemporaryFile made by path (without
// TemporaryRules::places) at which another run's step changes what it meets, so that a test
// puts that step there every time rather than when threads happen to fall so. `opening`: its
// folders are made, or found there, and its folder is about to be opened (another run's check
// may remove the empty folder it made just then); `found_missing`: that open found no folder
// (another run's writer may make it again just then, before this one looks again).
enum class FolderStep : uint8_t { opening, found_missing };
using FolderStepHook = void (*)(FolderStep step, const std::filesystem::path& target);
void set_folder_step_hook(FolderStepHook hook);

// Writes `text` through a temporary file of its own counter and moves it over the target, a file
// korrin names itself (TemporaryRules::own_name): a link at its name is replaced, never written
// through. Errors: "cannot write the cache file " + temp + ": " + the system's text (a
// kr::FileError), "cannot replace the cache file " + target + ": " + the system's text.
void write_file_atomic(const std::filesystem::path& target, std::string_view text);

// The shared retry of the commit step: up to `attempts` renames (`replace` returns 0 or the
// errno) 10 ms apart. Returns 0 or the last errno.
int replace_with_retries(const std::function<int()>& replace, int attempts);

}  // namespace kr
