#include "core/output_paths.h"

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/output_creation.h"
#include "platform/file_identity.h"
#include "platform/output_target.h"

namespace kr {
namespace {

// What a path will name once written: the file it names now (links followed), or, for a file
// that does not exist yet, the names its writer will make below the deepest folder on its way
// that exists, taken with that folder's identity, so that two spellings of one place (a link,
// "..", an absolute and a relative form, "new/.." before "new" is made) still meet. A dangling
// link will name the file its link text gives.
struct Place {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string name;  // the names below the existing folder, '/'-joined; empty when the file exists
    bool exists = false;
    bool regular = false;
    bool stream = false;  // see names_stream
    int descriptor = -1;  // the descriptor of a stream, as platform::OutputTarget names it
    int process = 0;
    bool now = true;  // the path names it as it is written, before any folder is made

    bool operator==(const Place& o) const { return device == o.device && inode == o.inode && name == o.name; }
    // Whether a file at `inner` would lie inside this place: this place would then have to be a
    // folder and a file at once.
    bool holds(const Place& inner) const {
        if (device != inner.device || inode != inner.inode || inner.name.size() <= name.size()) return false;
        return name.empty() || (inner.name.compare(0, name.size(), name) == 0 && inner.name[name.size()] == '/');
    }
};

// The kernel's own limit on the links of one lookup bounds the rounds too: each round follows a
// link at the end whose text is spelled through folders that do not exist yet.
constexpr int kPlaceRounds = 40;

// `folders`, when given, gets the places of the new folders the path's writer makes on its way
// ("x/../n.exr" makes "x"), those of a path that does not exist as it is written.
std::optional<Place> place_of(const std::filesystem::path& path, std::vector<Place>* folders = nullptr) {
    std::filesystem::path named = path;
    for (int round = 0; round < kPlaceRounds; ++round) {
        platform::OutputTarget where;
        if (platform::resolve_output_target(named, where) != 0) return std::nullopt;  // the write fails on its own
        if (const auto id = platform::file_identity(where.path))
            return Place{id->device, id->inode, {}, true, id->regular, where.stream, where.descriptor, where.process,
                         round == 0};
        platform::PathToBe to_be;
        if (platform::path_to_be(where.path, to_be) != 0) return std::nullopt;
        // The folders are made along the path as it is written, not along a link's text.
        if (folders && round == 0 && where.path == path) {
            for (const platform::PathToBe::Below& folder : to_be.folders)
                if (const auto below = platform::file_identity(folder.existing))
                    folders->push_back(Place{below->device, below->inode, folder.names});
        }
        if (!to_be.rest.empty()) {
            const auto folder = platform::file_identity(to_be.existing);
            if (!folder) return std::nullopt;
            return Place{folder->device, folder->inode, to_be.rest, false, false, where.stream, where.descriptor,
                         where.process};
        }
        // Every name exists once the new folders are made ("new/../l.obj" is "l.obj"): that
        // file is looked at as itself, a stream or a link at its end included.
        named = to_be.existing;
    }
    return std::nullopt;
}

// What a refused output names, said as what it is: a file that a stream writes to is a regular
// file, and calling it anything else sends the user looking in the wrong place.
std::string refused_because(const Place& place) {
    if (!place.stream || !place.regular || place.descriptor < 0) return ", which is not a regular file";
    static const char* const kStandard[3] = {"standard input", "standard output", "standard error"};
    std::string stream = place.process == 0 && place.descriptor < 3 ? kStandard[place.descriptor]
                                                                       : "descriptor " + std::to_string(place.descriptor);
    if (place.process != 0) stream += " of process " + std::to_string(place.process);
    return ", the file that " + stream + " is written to";
}

// A path whose last name is a folder's ("new/", "new/sub/.", "new/.."): nothing but a folder
// can be there, and a writer would find that out only when its file is renamed into place.
bool names_no_file(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    return name.empty() || name == "." || name == "..";
}

struct Checked {
    Checked(const NamedPath& path, bool is_output) : named(&path), output(is_output) {
        place = place_of(path.path, &folders);
    }
    const NamedPath* named;
    std::optional<Place> place;
    std::vector<Place> folders;  // the new folders its writer makes on the way
    bool output = false;
};

bool same_file(const Checked& a, const Checked& b) {
    if (a.named->path == b.named->path) return true;
    return a.place && b.place && *a.place == *b.place;
}

// An output whose path passes through another's file ("x.png/n.png" or "x.png/../n.png" beside
// "x.png"): that file would have to be a folder too, and one of the two outputs would be found
// unwritable, or lost, only once the work was done.
void refuse_passing_through(const Checked& inner, const Checked& outer) {
    if (!outer.place) return;
    const Place& file = *outer.place;
    bool through = inner.place && file.holds(*inner.place);
    for (const Place& folder : inner.folders) through = through || folder == file || file.holds(folder);
    if (through)
        throw pipeline::UsageError(inner.named->option + " names " + inner.named->path.string() +
                                   ", which passes through the file that " + outer.named->option +
                                   " names: " + outer.named->path.string());
}

}  // namespace

NamedPath report_output(std::string option, const std::filesystem::path& path) {
    return {std::move(option), path, true, OutputFile::staged_in_folder, "cannot write the report file: " + path.string()};
}

void check_output_paths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    std::vector<Checked> seen;
    for (const NamedPath& input : inputs) {
        if (!input.path.empty()) seen.emplace_back(input, false);
    }
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) continue;
        const Checked checked(output, true);
        // An own stream counts as one even when it holds a regular file (standard output sent
        // to a file): a map written there would replace that file behind the stream's back.
        const bool refused = checked.place && (checked.place->stream ? !output.may_be_stream
                                                                     : checked.place->exists && !checked.place->regular);
        const auto refuse = [&] {
            throw pipeline::UsageError(output.option + " names " + output.path.string() +
                                       refused_because(*checked.place));
        };
        if (refused && checked.place->now) refuse();
        if (names_no_file(output.path))
            throw pipeline::UsageError(output.option + " names " + output.path.string() +
                                       ": the output path has no file name");
        // What the path reaches only once its new folders are made ("new/../pipe").
        if (refused) refuse();
        // "x/../x": the folder made on the way is where the file was to go.
        for (const Place& folder : checked.folders)
            if (checked.place && folder == *checked.place)
                throw pipeline::UsageError(output.option + " names " + output.path.string() +
                                           ", which passes through the file it names");
        for (const Checked& other : seen) {
            if (same_file(checked, other))
                throw pipeline::UsageError(output.option + " and " + other.named->option +
                                           " name the same file: " + output.path.string());
            if (other.output) {
                refuse_passing_through(checked, other);
                refuse_passing_through(other, checked);
            }
        }
        seen.push_back(checked);
    }
    // Only once every name is known to be right: a refused name makes nothing.
    check_outputs_creatable(outputs);
}

}  // namespace kr
