#pragma once
// The files of one command, checked before anything is read. Outputs replace their targets by
// renaming a finished temporary file over them, so an output that names an input would
// replace the user's input, and two outputs naming one file would keep only the later one;
// an existing target that is not a regular file (a folder, pipe or device) would be replaced
// by a regular file. All of these are refused. Only an output that may be a stream (the
// report) goes into one of the process's own streams, another process's descriptor or a
// terminal; into a pipe only through a descriptor, never by the pipe's own name, which has a
// reader only while some process happens to hold it open.
// A path that ends in a folder's name can only be a folder. Then every output file is made
// where its writer will make it, and removed again, so that a run that could not write its
// outputs is refused before its work rather than after it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/output_places.h"

namespace kr {

// How an output's writer makes its file, which the check before the work repeats.
enum class OutputFile : uint8_t {
    staged,            // a temporary file beside the target renamed over it; missing folders made first
    staged_in_folder,  // the same, in a folder that must exist already
    in_place,          // written where it stands while the run goes (a live preview); its folder must exist
};

struct NamedPath {
    NamedPath(std::string option_name, std::filesystem::path file_path, bool stream_allowed = false,
              OutputFile how = OutputFile::staged, std::string refusal = {})
        : option(std::move(option_name)), path(std::move(file_path)), may_be_stream(stream_allowed), file(how),
          failure(std::move(refusal)) {}

    std::string option;  // the option that gave the path, for messages ("--out-normal")
    std::filesystem::path path;  // empty: not given, skipped
    bool may_be_stream = false;  // written into a stream (names_stream) rather than refused
    OutputFile file = OutputFile::staged;
    // The writer's own words for a file it cannot make ("cannot write the report file: " +
    // path); empty: "cannot create " + path + ": " + the reason.
    std::string failure;
};

// A report file: staged in a folder that must exist, or written into a stream; refused as
// "cannot write the report file: " + path.
NamedPath report_output(std::string option, const std::filesystem::path& path);

// Throws kr::pipeline::UsageError when an output names an input or another output (the same
// path, or the same file through a link or another path, also through folders that do not exist
// yet: "new/../l.obj" is "l.obj"), passes through another output's file ("x.png/n.png" or
// "x.png/../n.png" beside "x.png"), names an existing file that is not a regular file or a
// stream it may go into (links are followed), or ends in a folder's name ("new/", "new/sub/.",
// "new/.."). Messages: option + " and " + other option + " name the same file: " + path; option
// + " names " + path + ", which passes through the file that " + other option + " names: " +
// other path (or, through its own file, "x/../x": option + " names " + path + ", which passes
// through the file it names"); option + " names " + path + ": the output path has no file
// name"; option + " names " + path + ", which is not a regular file", or, for a regular file
// held by a stream, option + " names " + path + ", the file that " + stream + " is written to",
// or, for a pipe named by its path where a stream may go, option + " names " + path + ", a named
// pipe: a report goes into a pipe only through a descriptor (/dev/stdout, /dev/fd/N)"
// (stream: "standard output", "standard error", "standard input", "descriptor N", each + " of
// process P" for another process's). When they all pass, each output file is checked for creation
// (check_outputs_creatable, output_creation.h), which throws kr::Error; so does an output whose
// place a walk could not work out otherwise than for a missing name (refuse_output). Returns the
// outputs' places, which the run holds until its files are in place (output_places.h).
OutputPlaces check_output_paths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace kr
