#pragma once
// How a writer's temporary file is made besides its name (TemporaryFile, atomic_file.h).
#include <cstdint>
#include <vector>

#include "platform/made_folders.h"

namespace kr {

class OutputPlaces;

// Who makes the folders of a written file. A map's or a texture's writer makes them just before
// its temporary file, and makes them again when one vanished in between: another run's output
// check removes the empty folders it made, and may do so just after this writer found them
// there. A report, a hit dump or a cache file goes into a folder that must exist.
enum class OutputFolders : uint8_t { must_exist, made_by_writer };

struct TemporaryRules {
    OutputFolders folders = OutputFolders::must_exist;
    // The temporary name is cut to fit its folder, so a target name too long for it would only
    // fail at the rename, after all the work: it is refused at once instead, as open_error()
    // ENAMETOOLONG, before any file is made.
    bool refuse_long_name = false;
    // Temporary files that dead runs left beside the target are removed first. The output check
    // before a run, which writes nothing, leaves them.
    bool sweep_dead = true;
    // A file korrin names itself (a mesh cache entry, the note of compiled shaders): a link at
    // its name is replaced with the file, never written through, whoever put it there.
    bool own_name = false;
    // The places the run's output check found (output_places.h), which must hold the target: the
    // temporary file is made in the folder the check found for it, reached again through no link,
    // and its missing folders are made there (with OutputFolders::made_by_writer), so nothing is
    // made through a link put on the way since. Null: the folders the path names now.
    const OutputPlaces* places = nullptr;
    // Where the folders made here by this process's own mkdir are noted, when given (the output
    // check, which removes them again; platform/made_folders.h). Without `places` only.
    std::vector<platform::MadeFolder>* made = nullptr;
};

}  // namespace kr
