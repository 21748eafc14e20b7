#include "core/output_creation.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

// The probes' own names: a probe removed at once never meets the writers' counters.
std::atomic<uint64_t> g_probe_counter{0};

[[noreturn]] void refuse(const NamedPath& output, int error, const fs::path& refused_link, bool from_links) {
    const std::string reason = platform::output_error_text(error, refused_link);
    if (output.failure.empty()) throw Error("cannot create " + output.path.string() + ": " + reason);
    throw Error(from_links ? output.failure + ": " + reason : output.failure);
}

// The folders the probe makes for a target, removed again when it is done: those above the
// target that do not exist yet, deepest first. A folder that is no longer empty (another
// process wrote into it meanwhile) stays.
class FoldersMade {
public:
    explicit FoldersMade(const fs::path& target) {
        std::error_code error;
        for (fs::path folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            const fs::file_status status = fs::symlink_status(folder, error);
            if (status.type() != fs::file_type::not_found) break;
            missing_.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
    }
    ~FoldersMade() {
        std::error_code ignored;
        for (const fs::path& folder : missing_) fs::remove(folder, ignored);
    }
    FoldersMade(const FoldersMade&) = delete;
    FoldersMade& operator=(const FoldersMade&) = delete;

private:
    std::vector<fs::path> missing_;
};

void check_creatable(const NamedPath& output) {
    // The folders first, as the writer makes them: a link along them is named for that step.
    // Only a staged file's writer makes its folders; the others' must exist already.
    std::optional<FoldersMade> made;
    if (output.file == OutputFile::staged) {
        made.emplace(output.path);
        create_parent_folders(output.path);
    }
    platform::OutputTarget where;
    if (const int error = platform::resolve_output_target(output.path, where); error != 0)
        refuse(output, error, where.refused_link, true);
    if (where.stream) return;
    // Written in place: an existing file must open for writing; a new one is made in its folder.
    if (output.file == OutputFile::in_place) {
        std::error_code error;
        if (fs::exists(where.path, error)) {
            if (const int refused = platform::check_open_for_writing(where.path); refused != 0)
                refuse(output, refused, {}, false);
            return;
        }
    }
    // Made and removed as the writer's own temporary file would be, with the target's name
    // held to its folder's limit (the rename would fail on it after the work).
    const TemporaryFile probe(output.path, g_probe_counter, true);
    if (const int error = probe.open_error(); error != 0)
        refuse(output, error, probe.refused_link(), !probe.refused_link().empty());
}

}  // namespace

void check_outputs_creatable(const std::vector<NamedPath>& outputs) {
    for (const NamedPath& output : outputs)
        if (!output.path.empty()) check_creatable(output);
}

}  // namespace kr
