#pragma once
// The outputs of a service job, checked before any work as the commands check theirs: a map
// renamed over a file would replace a kept mesh's file, an input of the job or another output of
// it, and over a pipe, device or folder would put a regular file in its place; two outputs into
// one client section would keep only the later. Each is refused as the job's error, with nothing
// written.
#include <cstdint>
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

// pipeline::UsageError "the section " + section + " has " + size + " bytes; the maps need " +
// need for the first map output into a section declared smaller than a width x height map takes
// there (pipeline::section_bytes): refused with the outputs, before the job builds anything,
// rather than when its map is written.
void check_map_section_sizes(const std::vector<NamedOutput>& maps, int32_t width, int32_t height);

}  // namespace kr::service
