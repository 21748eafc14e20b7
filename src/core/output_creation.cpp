#include "core/output_creation.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "platform/folder_walk.h"
#include "platform/made_folders.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

// The probes' own names: a probe removed at once never meets the writers' counters.
std::atomic<uint64_t> g_probe_counter{0};

// A probe is made again only after a folder it needed was removed meanwhile by another run's
// check, or found missing and made again: checks side by side into one new folder all pass
// however they fall, and this bound is only met beside a loop that removes the folders for ever.
constexpr int kProbeRounds = 1000;

// What a refusal of the output begins with: its writer's own words, or "cannot create " + path.
std::string refusal_head(const NamedPath& output) {
    return output.failure.empty() ? "cannot create " + output.path.string() : output.failure;
}

// A file whose owner marked it read-only (as version-control workspaces mark the files not
// checked out) is never replaced, whoever runs korrin: root may write it, a user may rename
// over it in a folder of theirs, but neither is what the mark asks for.
[[noreturn]] void refuse_read_only(const NamedPath& output) {
    throw Error(refusal_head(output) + ": the existing file is read-only");
}

// Another process's descriptor on a file it writes at a position of its own: the text would
// go in after what the file holds, and that process's next write would land on it.
[[noreturn]] void refuse_position_apart(const NamedPath& output, const platform::OutputTarget& where) {
    const std::string head = refusal_head(output);
    throw Error(head + ": descriptor " + std::to_string(where.descriptor) + " of process " +
                std::to_string(where.process) +
                " writes a file at a position of its own, where its next write would land on what korrin "
                "writes; have that process open the file for appending (>>), or leave korrin's standard "
                "output on that file");
}

// The folders the staged outputs' writers will make, made for the check and removed again when
// it is done: only those this check's own mkdir created, each only while it is still that
// folder and empty, deepest first. Another run's folder, a folder the path's text only seems to
// miss ("t/../keep"), or one a writer has put a file in meanwhile stays.
class FoldersMade {
public:
    explicit FoldersMade(const std::vector<NamedPath>& outputs) : outputs_(outputs) {}
    ~FoldersMade() {
        for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) platform::remove_made_folder(*folder);
    }
    FoldersMade(const FoldersMade&) = delete;
    FoldersMade& operator=(const FoldersMade&) = delete;

    // Makes them as the writers will (a link along them is named for that step), so that a folder
    // one output makes counts as there for the others (a report beside a map in a new folder).
    // Returns whether any was made (again). Throws as create_parent_folders.
    bool make() {
        const size_t before = made_.size();
        for (const NamedPath& output : outputs_)
            if (!output.path.empty() && output.file == OutputFile::staged) create_parent_folders(output.path, &made_);
        return made_.size() > before;
    }
    // Where a probe that makes folders as its writer does notes those its own mkdir made.
    std::vector<platform::MadeFolder>* made() { return &made_; }

private:
    const std::vector<NamedPath>& outputs_;
    std::vector<platform::MadeFolder> made_;
};

// Whether the folder a file at `path` goes into is there now.
bool folder_there(const fs::path& path) {
    platform::HeldFolder folder;
    return platform::open_folder_of(path, folder) == 0;
}

// `folders`: those made for the staged outputs, made again when one vanished; none for a live
// preview, whose folder must be there when the bake starts.
void check_creatable(const NamedPath& output, FoldersMade* folders, platform::OpenStream& stream) {
    platform::OutputTarget where;
    if (const int error = platform::resolve_output_target(output.path, where); error != 0)
        refuse_output(output, error, where.refused_link);
    if (where.stream) {
        if (where.position_apart) refuse_position_apart(output, where);
        // Opened now and held for the run: a pipe that nobody reads would otherwise be found
        // only once the maps had replaced their files.
        if (const int error = platform::open_stream(where, stream); error != 0)
            throw Error(refusal_head(output) + ": " + platform::stream_error_text(error, where));
        return;
    }
    // Written in place: an existing file must open for writing; a new one is made in its folder.
    if (output.file == OutputFile::in_place) {
        std::error_code error;
        if (fs::exists(where.path, error)) {
            platform::HeldFolder folder;
            if (platform::open_folder_of(where.path, folder) == 0 &&
                platform::marked_read_only_in(folder, where.path.filename().string()))
                refuse_read_only(output);
            if (const int refused = platform::check_open_for_writing(where.path); refused != 0)
                refuse_output(output, refused, {});
            return;
        }
    }
    // Made and removed as the writer's own temporary file would be, with the target's name
    // held to its folder's limit (the rename would fail on it after the work). It sweeps
    // nothing: the run may yet be refused, and until its writers write, nothing is replaced.
    // A map's or a texture's is made as its writer makes it, its folders made again should
    // another run's check remove them meanwhile, and noted to be removed with the others.
    TemporaryRules rules;
    rules.refuse_long_name = true;
    rules.sweep_dead = false;
    if (folders && output.file == OutputFile::staged) {
        rules.folders = OutputFolders::made_by_writer;
        rules.made = folders->made();
    }
    for (int round = 1;; ++round) {
        const TemporaryFile probe(output.path, g_probe_counter, rules);
        const int error = probe.open_error();
        if (error == 0) {
            if (probe.replaces_read_only_file()) refuse_read_only(output);
            return;
        }
        if (probe.folder_failed())
            throw Error("cannot create the folder " + output.path.parent_path().string() + " for " +
                        output.path.string() + ": " + platform::output_error_text(error, probe.refused_link()));
        // A report's folder, which a map of the run makes, made by this check and removed by
        // another's just after this one found it: the probe is made again once the folder was
        // seen to go, was made again, or stands there again.
        const bool again = error == ENOENT && folders && rules.folders == OutputFolders::must_exist &&
                           round < kProbeRounds &&
                           (folders->make() || probe.folder_vanished() || folder_there(probe.destination()));
        if (!again) refuse_output(output, error, probe.refused_link());
    }
}

}  // namespace

void refuse_output(const NamedPath& output, int error, const fs::path& refused_link) {
    const std::string reason = platform::output_error_text(error, refused_link);
    if (output.failure.empty()) throw Error("cannot create " + output.path.string() + ": " + reason);
    throw Error(output.failure + ": " + reason);
}

std::vector<platform::OpenStream> check_outputs_creatable(const std::vector<NamedPath>& outputs) {
    std::vector<platform::OpenStream> streams(outputs.size());
    // A live preview is opened as the bake starts, before any map's folder is made: it is
    // checked against the folders as they are.
    for (size_t o = 0; o < outputs.size(); ++o)
        if (!outputs[o].path.empty() && outputs[o].file == OutputFile::in_place)
            check_creatable(outputs[o], nullptr, streams[o]);
    FoldersMade folders(outputs);
    folders.make();
    for (size_t o = 0; o < outputs.size(); ++o)
        if (!outputs[o].path.empty() && outputs[o].file != OutputFile::in_place)
            check_creatable(outputs[o], &folders, streams[o]);
    return streams;
}

}  // namespace kr
