#pragma once
// The files of one command, checked before anything is read. Outputs replace their targets by
// renaming a finished temporary file over them, so an output that names an input would
// replace the user's input, and two outputs naming one file would keep only the later one;
// an existing target that is not a regular file (a folder, pipe or device) would be replaced
// by a regular file. All of these are refused. Only an output that may be a stream (the
// report) goes into one of the process's own streams, a pipe or a terminal.
#include <filesystem>
#include <string>
#include <vector>

namespace kr {

struct NamedPath {
    std::string option;  // the option that gave the path, for messages ("--out-normal")
    std::filesystem::path path;  // empty: not given, skipped
    bool may_be_stream = false;  // written into a stream (names_stream) rather than refused
};

// Throws kr::pipeline::UsageError when an output names an input or another output (the same
// path, or the same file through a link or another path), or names an existing file that is
// not a regular file or a stream it may go into (links are followed). Messages: option +
// " and " + other option + " name the same file: " + path; option + " names " + path +
// ", which is not a regular file", or, for a regular file held by a stream, option + " names " +
// path + ", the file that " + stream + " is written to" (stream: "standard output",
// "standard error", "standard input", "descriptor N", each + " of process P" for another
// process's).
void check_output_paths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace kr
