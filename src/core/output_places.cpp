#include "core/output_places.h"

#include <cerrno>
#include <utility>

#include "core/error.h"
#include "platform/file_identity.h"

namespace kr {
namespace {

// A folder on the way that is missing fails the write as it always did (the user removed the
// output folder); one that is a link or a file now means the place is elsewhere.
bool missing(int error) { return error == ENOENT; }

}  // namespace

void OutputPlaces::add(std::string option, std::filesystem::path path, platform::PathToBe place, bool lands,
                       platform::OpenStream stream) {
    entries_.push_back({std::move(option), std::move(path), std::move(place), lands,
                        stream.is_open() ? std::make_shared<platform::OpenStream>(std::move(stream)) : nullptr});
}

platform::OpenStream* OutputPlaces::stream(const std::filesystem::path& path) const {
    for (const Entry& e : entries_)
        if (e.path.native() == path.native()) return e.stream.get();
    return nullptr;
}

bool OutputPlaces::holds(const std::filesystem::path& path) const {
    for (const Entry& e : entries_)
        if (e.path.native() == path.native()) return true;
    return false;
}

const OutputPlaces::Entry& OutputPlaces::entry(const std::filesystem::path& path) const {
    for (const Entry& e : entries_)
        if (e.path.native() == path.native()) return e;
    throw Error("internal error: " + path.string() + " was not checked");
}

void OutputPlaces::moved(const Entry& entry) {
    throw PlaceMoved(entry.option + " names " + entry.path.string() +
                ", whose place moved after the outputs were checked: a folder or a link on its way was changed; "
                "nothing was written");
}

int OutputPlaces::reach(const std::filesystem::path& path, const std::filesystem::path& temporary,
                        const platform::FileId& temporary_id, Reached& reached) const {
    const Entry& e = entry(path);
    if (!e.lands) moved(e);
    if (const int error = platform::reach_again(e.place, reached.folder, reached.name); error != 0) {
        if (missing(error)) return error;
        moved(e);
    }
    platform::FileId found;
    if (platform::identity_in(reached.folder, temporary.filename().string(), found) == 0 && found == temporary_id)
        return 0;
    // Not in the checked folder: where the writer's path led it instead, or gone.
    const auto elsewhere = platform::file_identity(temporary);
    if (elsewhere && platform::FileId{elsewhere->device, elsewhere->inode} == temporary_id) moved(e);
    return ENOENT;
}

int OutputPlaces::reach_for_writing(const std::filesystem::path& path, bool make_folders, Reached& reached) const {
    const Entry& e = entry(path);
    if (!e.lands) moved(e);
    const int error = platform::reach_again(e.place, reached.folder, reached.name, make_folders);
    // A link or a file where a folder was: the place is elsewhere. A folder that cannot be made
    // fails the write as it always did.
    if (error == ENOTDIR || error == ELOOP) moved(e);
    return error;
}

void OutputPlaces::refuse_moved(const std::filesystem::path& path) const { moved(entry(path)); }

std::FILE* OutputPlaces::open_in_place(const std::filesystem::path& path) const {
    const Entry& e = entry(path);
    if (!e.lands) moved(e);
    Reached reached;
    if (const int error = platform::reach_again(e.place, reached.folder, reached.name); error != 0) {
        if (!missing(error)) moved(e);
        errno = error;
        return nullptr;
    }
    std::FILE* stream = platform::open_empty_in(reached.folder, reached.name);
    // A link or something else than a file put at the name since the check.
    if (!stream && (errno == ELOOP || errno == EINVAL)) moved(e);
    return stream;
}

}  // namespace kr
