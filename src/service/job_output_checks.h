#pragma once
// The outputs of a service job, checked before any work as the commands check theirs: a map
// renamed over a file would replace a kept mesh's file, an input of the job or another output of
// it, and over a pipe, device or folder would put a regular file in its place; two outputs into
// one client section would keep only the later. Each is refused as the job's error, with nothing
// written.
#include <string>
#include <vector>

#include "core/output_paths.h"
#include "service/mesh_store.h"
#include "service/requests.h"

namespace kr::service {

// An output with the request member that gave it ("outputs.normal").
struct NamedOutput {
    std::string name;
    OutputLocation location;
};

// The files the kept meshes were read from, each named `mesh "key"`: inputs no job may write.
std::vector<NamedPath> kept_mesh_files(const MeshStore& store);

// The outputs' files, for kr::check_output_paths (and the jobs' own checks built on it).
// pipeline::UsageError for a path that is not valid UTF-8 or holds a NUL.
std::vector<NamedPath> output_files(const std::vector<NamedOutput>& outputs);

// pipeline::UsageError name + " and " + earlier name + " name the same section: " + section when
// two outputs share a section.
void check_output_sections(const std::vector<NamedOutput>& outputs);

}  // namespace kr::service
