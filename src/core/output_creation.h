#pragma once
// Whether a run's output files can be made, asked before the run's work: a folder the caller
// may not write, a name too long for its folder, a parent that is a file or a planted link
// would otherwise be found only when the finished maps are written, after minutes of baking.
// Each file is made as its writer will make it (its missing folders, then its temporary file
// beside the target, through the same link rules) and removed again at once, so the check
// leaves nothing behind, whatever ends the run later, and never touches an existing target.
#include <vector>

#include "core/output_paths.h"

namespace kr {

// Throws kr::Error for the first output (in order) whose file could not be made; outputs that
// are streams are written into, not made, and pass. Messages, by how the file is made
// (NamedPath::file): the folders' "cannot create the folder " + folder + " for " + target +
// ": " + reason (create_parent_folders), then "cannot create " + target + ": " + reason; with a
// NamedPath::failure, that text alone, + ": " + reason only where the path's links refused it
// (a planted link, a loop).
void check_outputs_creatable(const std::vector<NamedPath>& outputs);

}  // namespace kr
