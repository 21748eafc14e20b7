/*
 * Turns the store's mesh files and a job's outputs into named paths, and refuses outputs into
 * sections that clash or are too small. An output counts as a file when its path is not empty and
 * as a section when its section name is not empty, so each function passes over the outputs it
 * does not concern. Both checks throw at the first fault they meet.
 */
#include "service/job_output_checks.h"

#include "core/error.h"
#include "core/paths.h"
#include "image/map_section.h"

namespace kr::service {

std::vector<NamedPath> kept_mesh_files(const MeshStore& store) {
    std::vector<NamedPath> files;
    for (auto& [key, file] : store.files()) files.push_back({"mesh \"" + key + "\"", std::move(file)});
    return files;
}

std::vector<NamedPath> output_files(const std::vector<NamedOutput>& outputs) {
    std::vector<NamedPath> files;
    for (const NamedOutput& output : outputs)
        if (!output.location.path.empty()) files.push_back({output.name, path_from_utf8(output.location.path)});
    return files;
}

void check_output_sections(const std::vector<NamedOutput>& outputs) {
    for (size_t o = 0; o < outputs.size(); ++o) {
        const std::string& section = outputs[o].location.section;
        if (section.empty()) continue;
        // Only earlier outputs are compared, so the later one is named first: for outputs 0 and 2
        // sharing a section, o = 2 meets e = 0.
        for (size_t e = 0; e < o; ++e)
            if (outputs[e].location.section == section)
                throw pipeline::UsageError(outputs[o].name + " and " + outputs[e].name +
                                           " name the same section: " + section);
    }
}

void check_map_section_sizes(const std::vector<NamedOutput>& maps, int32_t width, int32_t height) {
    const uint64_t need = pipeline::section_bytes(width, height);
    for (const NamedOutput& map : maps) {
        const OutputLocation& location = map.location;
        if (location.section.empty() || location.size >= need) continue;
        throw pipeline::UsageError("the section " + location.section + " has " + std::to_string(location.size) +
                                   " bytes; the maps need " + std::to_string(need));
    }
}

}  // namespace kr::service
