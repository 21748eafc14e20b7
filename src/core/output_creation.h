#pragma once
// Whether a run's output files can be made, asked before the run's work: a folder the caller
// may not write, a name too long for its folder, a parent that is a file or a planted link
// would otherwise be found only when the finished maps are written, after minutes of baking.
// The folders that the outputs' writers will make are made first, so a folder one output makes
// counts as there for the others (a report beside a map in a new folder); then each file is made
// as its writer will make it (its temporary file beside the target, through the same link
// rules) and removed again at once. At the end the check removes the folders its own mkdir made
// (platform/made_folders.h), and no other: it leaves nothing behind, whatever ends the run
// later, never touches an existing target, and sweeps no other run's temporary files.
#include <filesystem>
#include <vector>

#include "core/output_paths.h"
#include "platform/output_target.h"

namespace kr {

// Throws kr::Error for the first output whose file could not be made: the live preview
// (OutputFile::in_place) first, against the folders as they are, since it is opened as the bake
// starts; then the folders of the staged outputs in order; then the other outputs in order.
// Outputs that are streams are written into, not made: each that is opened by its path (a
// pipe, a device, another process's descriptor) is opened now as its writer opens it, and
// returned open at its output's index, to be written at the end of the run. One that does not
// open is refused with head + ": " + the reason (platform::stream_error_text: a pipe that no
// process reads), and another process's descriptor on a file it writes at a position of its own
// (platform::OutputTarget::position_apart) with head + ": descriptor N of process P writes a file
// at a position of its own, where its next write would land on what korrin writes; ...", head
// being the NamedPath::failure or "cannot create " + path. Messages, by how the file is
// made (NamedPath::file): the folders' "cannot create the folder " + folder + " for " + target +
// ": " + reason (create_parent_folders), then "cannot create " + target + ": " + reason, or
// with a NamedPath::failure, that text + ": " + reason. An existing file its owner marked
// read-only (platform::marked_read_only_in) is refused with the reason "the existing file is
// read-only", for root too, whom the mode does not stop. A folder that vanishes during the check (another run's check removed
// the one it made) is made again, as often as that happens: a map's or a texture's probe makes its
// folders as its writer does (TemporaryRules::made), and a report's is made again while its
// folder was seen to go, is made again or stands there again.
std::vector<platform::OpenStream> check_outputs_creatable(const std::vector<NamedPath>& outputs);

// Throws the kr::Error an output that cannot be made is refused with, for the reason `error`
// (and the link that `error` refused, when there is one): "cannot create " + path + ": " +
// reason, or NamedPath::failure + ": " + reason.
[[noreturn]] void refuse_output(const NamedPath& output, int error, const std::filesystem::path& refused_link);

}  // namespace kr
