#include "service/job_output_checks.h"

#include "core/error.h"
#include "core/paths.h"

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
        for (size_t e = 0; e < o; ++e)
            if (outputs[e].location.section == section)
                throw pipeline::UsageError(outputs[o].name + " and " + outputs[e].name +
                                           " name the same section: " + section);
    }
}

}  // namespace kr::service
