#pragma once
// Folders made for output files, and removed again only by the one who made them. What a path
// "misses" cannot be read from its text: "t/../keep" names the existing "keep" once "t" is
// made, a link leads elsewhere, and another process may make or remove a folder at any moment.
// So a folder counts as made here only when this process's own mkdir of it succeeded, and it is
// removed only while it is still that folder (its device and inode as they were just after the
// mkdir) and empty.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kr::platform {

// A folder this process's mkdir created.
struct MadeFolder {
    std::filesystem::path path;  // as it was made: the leading part of the path it was made for
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Makes `folder` and every missing folder on its way, name by name as the path is written
// (each leading part is made in turn, so ".." and links resolve as the kernel resolves them).
// Each folder whose mkdir succeeded is appended to `made`, when given, outermost first. A
// folder on the way that vanishes during the walk (another run removed the empty folder it had
// made) has the walk start again, as often as that happens (up to a thousand walks). Returns 0 or the errno of the first part that is
// not a folder and could not be made: ENOTDIR for an existing part that is not a folder, EEXIST
// for a link that leads nowhere, ENOENT when folders on the way vanished on every walk.
int make_folders(const std::filesystem::path& folder, std::vector<MadeFolder>* made = nullptr);

// Removes the folder when it is still the one that was made and is empty; leaves it otherwise
// (another process wrote into it, or removed it and put something else there). Returns whether
// it was removed.
bool remove_made_folder(const MadeFolder& folder);

}  // namespace kr::platform
