#pragma once
// The commands the dispatcher hands the argument list to. Each returns the exit code and
// throws pipeline::UsageError (exit 2) or any other exception (exit 1).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/staged_file.h"
#include "mesh/mesh_cache.h"

namespace kr::app {

using Args = std::vector<std::string>;

int run(const Args& args);  // the dispatcher
int print_version(const Args& args);
int print_gpu_info();
int run_serve(const Args& args);
int run_transfer(const Args& args);
int run_meshmaps(const Args& args);
int run_normal_bake(const Args& args);

// Writes UTF-8 text to standard output and flushes it.
void write_console_utf8(const std::string& text);

// Runs a bake's checks of its settings on the values the command line gave, before any file is
// read. A value out of range there is a mistake in the options like any other: its kr::Error
// comes out as the pipeline::UsageError it is (exit code 2 and the help line), same text.
void check_option_values(const std::function<void()>& check);

// Stages the summary line and a line feed beside the maps' staged files, so that all of a run's
// outputs replace their targets together or none does; kr::Error "cannot write the report
// file: " + path when the file cannot be written, followed by ": " + the reason
// (platform::output_error_text) when its links cannot be followed. A report path that names a stream (standard
// output, a pipe, a terminal) is written into it when the run commits, after the maps are in
// place, and what the stream already holds stays.
void stage_report_file(StagedFiles& staged, const std::filesystem::path& path, const std::string& line);

// The command line's mesh cache holds at most 8 GiB of meshes.
inline constexpr uint64_t kCommandLineCacheCap = uint64_t(8) << 30;

// Reads a mesh through the command's cache (when open) and warns on standard error about the
// faces a fresh read could not triangulate exactly; a cache hit says nothing.
CachedRead load_mesh_cached(const MeshCache* cache, const ObjReadOptions& options, const std::filesystem::path& path,
                            ObjReadReport& report);

// Stores a freshly read mesh under its remembered key; a failure is a warning on standard error
// only, since the run is done and reported by then.
void store_mesh_cached(const MeshCache* cache, const std::optional<std::string>& key, const Mesh& mesh,
                       const ObjReadReport& report);

}  // namespace kr::app
