#pragma once
// Finished temporary files waiting to replace their targets. A writer that stages a file does
// everything but the rename, so the outputs of one run can replace their targets together at
// its very end: a failure or a cancellation before that point leaves every old output as it
// was, and the temporary file of a staged file that is never committed is removed. Text bound
// for a stream (a report sent to standard output) waits in the same line and is written when
// its turn comes, after the files staged before it are in place.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/output_places.h"
#include "core/temporary_rules.h"
#include "platform/folder_walk.h"
#include "platform/output_target.h"

namespace kr {

class TemporaryFile;

class StagedFile {
public:
    StagedFile() = default;
    // Takes over the finished, closed temporary file `temp` (its identity `temp_id`), made in
    // `folder`, written for the output its writer was given as `named` and bound for `target`,
    // where that name's links lead. A failed commit throws kr::Error `failure` + the system's
    // text for the error.
    StagedFile(std::filesystem::path temp, platform::FileId temp_id, platform::HeldFolder folder,
               std::filesystem::path named, std::filesystem::path target, std::string failure, int attempts);
    // Text for a stream (names_stream below): a stream takes no temporary file and no rename,
    // so the text waits here and is written straight in when the file commits, after what the
    // stream already holds: through the stream the output check opened for `stream`
    // (OutputPlaces::stream), else opened now. A failed write throws kr::Error `failure` + ": " +
    // the system's text for the error.
    static StagedFile into_stream(std::filesystem::path stream, std::string text, std::string failure);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file unless it was committed, from the folder it was made in.
    ~StagedFile();

    // The folder the output check found for the file reached again (OutputPlaces::reach), to
    // be renamed in by the commit rather than through the path. Throws kr::Error when the
    // place moved. A stream's text has no folder: it takes the stream the check opened.
    void reach_place(const OutputPlaces& places);

    // Renames the temporary file over the target: `attempts` tries, 10 ms apart, in the folder
    // reach_place reached when it was called, else in the folder it was made in; or writes the
    // text into its stream.
    void commit();

    const std::filesystem::path& temporary_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

private:
    void discard() noexcept;
    std::filesystem::path temp_;
    platform::FileId temp_id_;
    platform::HeldFolder folder_;  // the one the temporary file was made in
    std::filesystem::path named_;
    std::filesystem::path target_;
    std::string failure_;
    int attempts_ = 1;
    std::optional<std::string> stream_text_;  // set while text for a stream waits
    OutputPlaces::Reached reached_;           // the checked folder, once reach_place found it
    int reach_error_ = 0;                     // what reach_place met instead, for the commit to tell
    platform::OpenStream* held_stream_ = nullptr;  // the places' stream for the text, once reach_place found it
};

// The staged files of one run, committed in the order they were added. Destroying the set
// removes the temporary files of those not committed. With the places the run's output check
// found (held by the caller for the set's life), every file is renamed in the folder the check
// found for it, reached again before any file is renamed.
class StagedFiles {
public:
    StagedFiles() = default;
    explicit StagedFiles(const OutputPlaces* places) : places_(places) {}
    void add(StagedFile file) { files_.push_back(std::move(file)); }
    // The places the run's output check found, for the writers to make their files in
    // (TemporaryRules::places); null when the set was given none.
    const OutputPlaces* places() const { return places_; }
    // Commits every file; the first failure throws and leaves the rest uncommitted.
    void commit_all();
    bool empty() const { return files_.empty(); }

private:
    const OutputPlaces* places_ = nullptr;
    std::vector<StagedFile> files_;
};

// Writes the bytes to a fresh temporary file beside the target (created exclusively, synced to
// disk) and stages it; the commit is one rename. A target that is a link is written through
// (see atomic_file.h). Messages: "cannot create " + target + ": " + system text (also for a
// file name longer than the folder allows, and for a link that cannot be followed),
// "cannot write " + target + ": " + system text, and on commit "cannot rename " + temp + " to " +
// target + ": " + system text; a folder of the target's that could not be made, "cannot create
// the folder " + folder + " for " + target + ": " + system text, as create_parent_folders words
// it. With `failure` (a writer's own words, "cannot write the report file: " + path), every
// one of them reads failure + ": " + system text. Failures before the commit are kr::FileError.
// `folders`, `places`: see TemporaryRules (temporary_rules.h).
StagedFile stage_bytes(const std::filesystem::path& target, const void* bytes, size_t size,
                       OutputFolders folders = OutputFolders::must_exist, const OutputPlaces* places = nullptr,
                       const std::string& failure = {});

// stage_bytes for bytes that come in pieces: the same temporary file, checks and messages,
// filled front to back, with a few bytes written again at earlier offsets where a format puts
// a length before data of a size known only later. Destroyed unstaged, it removes its file.
// A TemporaryFile (atomic_file.h) that words its failures as these messages.
class StagingFile {
public:
    explicit StagingFile(const std::filesystem::path& target, OutputFolders folders = OutputFolders::must_exist,
                         const OutputPlaces* places = nullptr, std::string failure = {});
    ~StagingFile();
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    void write(const void* bytes, size_t size);
    void write_at(uint64_t offset, const void* bytes, size_t size);
    // Synced to disk and closed; the rename is the StagedFile's commit.
    StagedFile stage();

private:
    void check(int error) const;
    [[noreturn]] void fail(const std::string& head, const std::string& reason) const;
    std::filesystem::path target_;
    std::string failure_;
    std::unique_ptr<TemporaryFile> file_;
};

// True when `path`, or the name its links lead to, is one of the process's own streams
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) or an existing pipe or character
// device (a terminal): somewhere to write into, which a rename must never replace.
bool names_stream(const std::filesystem::path& path);

}  // namespace kr
