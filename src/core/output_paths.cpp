#include "core/output_paths.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/output_creation.h"
#include "platform/file_identity.h"
#include "platform/folder_walk.h"
#include "platform/os.h"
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
    bool named_pipe = false;  // a stream that is a pipe named by its path (OutputTarget::named_pipe)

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

// What place_of found: the place, or the reason a walk to it failed; and for a file that is
// written (not a stream), the walk its writer's file goes at the end of, with its folders held.
struct Found {
    std::optional<Place> place;
    int error = 0;
    std::filesystem::path refused_link;  // the link `error` (EACCES) refused
    platform::PathToBe landing;
    bool lands = false;
};

// `folders`, when given, gets the places of the new folders the path's writer makes on its way
// ("x/../n.exr" makes "x"), those of a path that does not exist as it is written. The walks go
// name by name from folders held open, so no absolute name is formed: a path whose folder's
// absolute name passes the system's limit is placed as any other.
Found place_of(const std::filesystem::path& path, std::vector<Place>* folders = nullptr) {
    Found found;
    std::filesystem::path named = path;
    for (int round = 0; round < kPlaceRounds; ++round) {
        platform::OutputTarget where;
        if (const int error = platform::resolve_output_target(named, where); error != 0) {
            found.error = error;
            found.refused_link = where.refused_link;
            return found;
        }
        if (const auto id = platform::file_identity(where.path)) {
            found.place = Place{id->device, id->inode, {}, true, id->regular, where.stream, where.descriptor,
                                where.process, round == 0};
            found.place->named_pipe = where.named_pipe;
            if (where.stream) return found;
            // Its name in its folder, where the kernel's lookup just found it: missing now, or a
            // link, only when another process changed it in between.
            found.error = platform::path_to_be(where.path, found.landing);
            if (found.error == 0 && (!found.landing.exists || found.landing.link)) found.error = ENOENT;
            found.lands = found.error == 0;
            return found;
        }
        platform::PathToBe to_be;
        if (const int error = platform::path_to_be(where.path, to_be); error != 0) {
            found.error = error;
            return found;
        }
        // The folders are made along the path as it is written, not along a link's text.
        if (folders && round == 0 && where.path == path) {
            for (const platform::PathToBe::Below& folder : to_be.folders)
                folders->push_back(Place{folder.existing.device, folder.existing.inode, folder.names});
        }
        // Every name exists once the new folders are made ("new/../l.obj" is "l.obj"): that
        // file is looked at as itself, a stream or a link at its end included.
        if (to_be.exists && to_be.left_out && !to_be.spelled.empty()) {
            named = to_be.spelled;
            continue;
        }
        if (!to_be.exists) {
            // "new/..": a folder that exists once its new folders are made and left again.
            if (to_be.rest.empty()) {
                found.place = Place{to_be.existing.device, to_be.existing.inode, {}, true, false};
                found.place->now = false;
                return found;
            }
            found.place = Place{to_be.existing.device, to_be.existing.inode, to_be.rest, false, false,
                                where.stream, where.descriptor, where.process};
            // Inside an existing file ("x.png/n.png"): told as passing through another output's
            // file, else refused as the write would fail.
            if (to_be.past_file) {
                found.error = ENOTDIR;
                return found;
            }
        } else if (!to_be.link) {
            // A file the kernel's lookup of the path as written does not reach, the walk did.
            found.place = Place{to_be.file.device, to_be.file.inode, {}, true, to_be.regular};
        } else {
            // A link at the end that only the walk reached: no writer reaches it either.
            found.error = ENOENT;
            return found;
        }
        found.lands = !where.stream;
        if (found.lands) found.landing = std::move(to_be);
        return found;
    }
    found.error = ELOOP;
    return found;
}

// What a refused output names, said as what it is: a file that a stream writes to is a regular
// file, and calling it anything else sends the user looking in the wrong place.
std::string refused_because(const Place& place, bool may_be_stream) {
    if (may_be_stream && place.named_pipe)
        return ", a named pipe: a report goes into a pipe only through a descriptor (/dev/stdout, /dev/fd/N)";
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
        found = place_of(path.path, &folders);
        place = found.place;
    }
    const NamedPath* named;
    bool output = false;
    std::vector<Place> folders;  // the new folders its writer makes on the way
    Found found;
    std::optional<Place> place;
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

OutputPlaces check_output_paths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    std::vector<Checked> seen;
    for (const NamedPath& input : inputs) {
        if (!input.path.empty()) seen.emplace_back(input, false);
    }
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) continue;
        Checked checked(output, true);
        // An own stream counts as one even when it holds a regular file (standard output sent
        // to a file): a map written there would replace that file behind the stream's back. A
        // pipe named by its path has a reader only while some process holds it open: one that
        // opens it after this check, or never, would find the maps in place and the report
        // lost, so a report goes into a pipe only as a descriptor the caller opened.
        const bool refused =
            checked.place && (checked.place->stream ? !output.may_be_stream || checked.place->named_pipe
                                                    : checked.place->exists && !checked.place->regular);
        const auto refuse = [&] {
            throw pipeline::UsageError(output.option + " names " + output.path.string() +
                                       refused_because(*checked.place, output.may_be_stream));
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
        seen.push_back(std::move(checked));
    }
    // Only once every name is known to be right: a refused name makes nothing.
    std::vector<platform::OpenStream> streams = check_outputs_creatable(outputs);
    OutputPlaces places;
    for (Checked& checked : seen) {
        if (!checked.output) continue;
        // A walk that failed otherwise than on a missing name: the place is not known, and
        // the write would fail there too.
        if (checked.found.error != 0) refuse_output(*checked.named, checked.found.error, checked.found.refused_link);
        places.add(checked.named->option, checked.named->path, std::move(checked.found.landing),
                   checked.found.lands, std::move(streams[size_t(checked.named - outputs.data())]));
    }
    platform::stop_if_asked("KORRIN_STOP_AFTER_OUTPUT_CHECK");
    return places;
}

}  // namespace kr
