/*
 * Answers a request for simplified versions of a kept mesh with one reply line, success or
 * failure. The mesh is looked up by key and the wanted triangle counts are brought to one sorted
 * form. The levels then come from the service's single cached set or are computed and put in its
 * place. Byte offsets are laid out from the levels, and their indices are copied into the client's
 * section if the request names one.
 */
#include <algorithm>
#include <chrono>
#include <functional>

#include "service/failure_reply.h"
#include "service/query_ops.h"
#include "service/query_sections.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/reply.h"
#include "service/section_pages.h"

namespace kr::service {
namespace {

// A quarter of the mesh and a million triangles, where they make a lighter level.
std::vector<uint64_t> default_lod_targets(uint64_t triangles) {
    // For 8000000 triangles this gives 2000000 and 1000000; for 4000000 both candidates are equal
    // and one is kept; for 3 the quarter is 0 and the million is not lighter, so the list is
    // empty.
    std::vector<uint64_t> out;
    for (const uint64_t candidate : {triangles / 4, uint64_t{1000000}})
        if (candidate != 0 && candidate < triangles && std::find(out.begin(), out.end(), candidate) == out.end())
            out.push_back(candidate);
    return out;
}

}  // namespace

void mesh_lod_op(int64_t id, const MeshLod& request, Service& service, LineWriter& writer) {
    const auto start = std::chrono::steady_clock::now();
    try {
        const std::optional<StoredInfo> info = service.meshes.find_info(request.key);
        if (!info) throw Error("unknown mesh key \"" + request.key + "\"");
        // The reference stays valid because `info` shares ownership of the mesh, even if the key
        // is released or replaced during the work.
        const Mesh& mesh = info->mesh->mesh;
        const uint64_t triangles = mesh.triangles.size();
        std::vector<uint64_t> targets;
        for (const uint64_t t : request.target_tris.empty() ? default_lod_targets(triangles) : request.target_tris)
            if (t < triangles) targets.push_back(t);
        // std::unique drops only neighbouring duplicates, so the sort must come first. It also
        // makes the cache comparison independent of the request's order: 100, 500, 100 and 500,
        // 100 both become 500, 100.
        std::sort(targets.begin(), targets.end(), std::greater<uint64_t>());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

        LodCache& cache = service.queries.lod;
        // The entry id catches a key that was loaded again: the new mesh has another id, so levels
        // of the old one are not reused.
        const bool cached = !cache.key.empty() && cache.key == request.key && cache.entry_id == info->id &&
                            cache.targets == targets && cache.max_error == request.max_error;
        if (!cached) {
            // The old levels go first, so that they are not held while the new ones are admitted
            // and built.
            service.queries.clear_lod();
            // Each step is admitted before it allocates, against what the levels made so far and the
            // steps before it already hold.
            const AdmitBytes admit = [&service](uint64_t bytes) {
                ensure_available_memory(service, bytes, "the levels of detail",
                                        "close other programs or ask for fewer triangles");
            };
            std::vector<LodLevel> levels = simplify_lod(mesh, targets, request.max_error, service.threads, admit);
            // The cache is labelled only after simplify_lod has returned, so a throw cannot put
            // this request's key on levels that were not made.
            cache.levels = std::move(levels);
            cache.key = request.key;
            cache.entry_id = info->id;
            cache.targets = targets;
            cache.max_error = request.max_error;
            service.queries.lod_held.store(true);
        }

        nlohmann::ordered_json levels = nlohmann::ordered_json::array();
        uint64_t total = 0;
        for (const LodLevel& level : cache.levels) {
            nlohmann::ordered_json entry;
            entry["target"] = level.target;
            entry["triangles"] = static_cast<uint64_t>(level.indices.size() / 3);
            entry["error"] = level.error;
            // Offsets are in bytes, four per index: levels of 500 and 100 triangles start at 0 and
            // 6000, and the total is 7200.
            entry["offset"] = total;
            levels.push_back(std::move(entry));
            total += 4 * static_cast<uint64_t>(level.indices.size());
        }
        if (request.output.present) {
            // The levels are already cached here, so a client can ask without a section, read
            // `bytes`, and repeat the request with one of that size.
            if (request.output.size != total)
                throw Error("the section must hold exactly " + std::to_string(total) + " bytes, not " +
                            std::to_string(request.output.size));
            take_section_pages(service, {{request.output.section, total}});
            Section section = open_section(request.output.section, total);
            // Walks the levels in the same order and with the same sizes as the loop above, so
            // each lands at its reported offset.
            uint64_t at = 0;
            for (const LodLevel& level : cache.levels) {
                const uint64_t bytes = 4 * static_cast<uint64_t>(level.indices.size());
                if (bytes > 0) section.write(at, level.indices.data(), bytes);
                at += bytes;
            }
        }
        nlohmann::ordered_json fields;
        fields["key"] = request.key;
        fields["triangles"] = triangles;
        fields["levels"] = std::move(levels);
        fields["bytes"] = total;
        fields["written"] = request.output.present;
        fields["cached"] = cached;
        fields["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "mesh.lod: ", e, "the levels of detail"));
    }
}

}  // namespace kr::service
