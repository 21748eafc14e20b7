#pragma once
// Where the output check found each output file will be written, held for the run. The check
// walks every path from folders it holds open (platform/folder_walk.h), and keeps them: the
// writers make their folders and temporary files through the paths as written, and when a
// file is moved into place, or a file written in place is opened, its folder is reached again
// from the held ones, through no link. A link made on the way while the run worked (a folder
// the run was to make, made a link to where an input lies) then leads no file anywhere: the
// run fails with a message, and no output and no input is replaced.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/folder_walk.h"
#include "platform/output_target.h"

namespace kr {

// The failure of an output whose place moved after the outputs were checked (see
// OutputPlaces::reach). A writer that words its own failures passes this one on as it is.
class PlaceMoved : public Error {
public:
    explicit PlaceMoved(const std::string& message) : Error(message) {}
};

class OutputPlaces {
public:
    // The folder an output's file goes into, reached again, and the file's name there.
    struct Reached {
        platform::HeldFolder folder;
        std::string name;
    };

    // `lands`: `place` holds where the file goes; else the check found a stream there, which
    // is written into and never replaced, and `stream` holds it open when it is opened by its
    // path (platform::open_stream).
    void add(std::string option, std::filesystem::path path, platform::PathToBe place, bool lands,
             platform::OpenStream stream = {});
    // The stream the check opened for the output named `path`, held until the places are
    // destroyed; null when the check opened none there (a file, or a stream of our own).
    platform::OpenStream* stream(const std::filesystem::path& path) const;
    // Whether the check saw the output named `path` (as it was given).
    bool holds(const std::filesystem::path& path) const;

    // The folder of the output named `path` reached again, for the finished temporary file
    // `temporary` (its identity `temporary_id`) to be moved into it. Returns 0, or the errno a
    // move would meet where a folder on the way or the temporary file is gone. Throws PlaceMoved
    // when the place moved (a folder on the way is a link or a file now, the temporary file
    // went into another folder, or a stream the check found is a file now): option + " names "
    // + path + ", whose place moved after the outputs were checked: a folder or a link on its
    // way was changed; nothing was written"; and for a path the check never saw, kr::Error
    // "internal error: " + path + " was not checked".
    int reach(const std::filesystem::path& path, const std::filesystem::path& temporary,
              const platform::FileId& temporary_id, Reached& reached) const;

    // Opens the file of the output named `path`, written in place, in the folder reached
    // again (platform::open_empty_in). Returns the stream, or null with errno set; throws as
    // reach when the place moved.
    std::FILE* open_in_place(const std::filesystem::path& path) const;

    // The folder of the output named `path` reached again for its writer's temporary file, and
    // with `make_folders` the missing folders on its way made there (platform::reach_again), none
    // through a link. Returns 0, or the errno where a folder is missing (without
    // `make_folders`) or cannot be made; throws as reach when the place moved.
    int reach_for_writing(const std::filesystem::path& path, bool make_folders, Reached& reached) const;

    // Throws the PlaceMoved error of the output named `path`: its writer's path no longer leads
    // where the check found its place.
    [[noreturn]] void refuse_moved(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string option;
        std::filesystem::path path;
        platform::PathToBe place;
        bool lands = false;
        // Shared so that a writer lent it through the const places can write and close it.
        std::shared_ptr<platform::OpenStream> stream;
    };
    const Entry& entry(const std::filesystem::path& path) const;
    [[noreturn]] static void moved(const Entry& entry);
    std::vector<Entry> entries_;
};

}  // namespace kr
