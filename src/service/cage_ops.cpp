// cage.check and cage.fields: every output size is known once the meshes are looked up, so
// all are checked first; then the work runs; then the sections are written.
#include <chrono>
#include <optional>

#include "service/cage_check.h"
#include "service/cage_fields.h"
#include "service/failure_reply.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/query_admission.h"
#include "service/query_ops.h"
#include "service/query_sections.h"
#include "service/reply.h"

namespace kr::service {
namespace {

// Sums the sizes without merging, so the output sections can be checked before the merged low mesh
// is built.
uint64_t position_count(const std::vector<const Mesh*>& meshes) {
    uint64_t count = 0;
    for (const Mesh* mesh : meshes) count += mesh->positions.size();
    return count;
}

// The high scene, with what the query builds from its lows (and `working` bytes of its own)
// admitted together with it.
std::shared_ptr<const HighScene> admitted_scene(Service& service, const std::vector<std::string>& high,
                                                const std::vector<const Mesh*>& lows, uint64_t working = 0) {
    // The bytes for the lows are worked out up front and added to the scene's own figure inside
    // the callback, so both are admitted in one request rather than one after the other.
    const uint64_t low_bytes = cage_low_bytes(lows);
    return service.queries.high.scene_for(service.meshes, high, [&](uint64_t scene_bytes) {
        admit_query(service, scene_bytes + low_bytes, working);
    });
}

// Uses the steady clock, so a change of the system time during a query cannot distort the figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Runs in a fixed order: key lists admitted, meshes looked up, scene admitted, sections checked,
// flags computed and copied, reply written. The ok line comes after both copies, so a client that
// has read it finds the sections filled. A standard exception at any step becomes a failure line
// instead.
void cage_check_op(int64_t id, const CageCheck& request, Service& service, LineWriter& writer) {
    const auto start = std::chrono::steady_clock::now();
    try {
        admit_key_lists(service, {&request.low, &request.high}, kQueryBytesPerListing, 1);
        // lows holds plain pointers, so these shared references must live until the work is done;
        // otherwise a mesh dropped from the store meanwhile could leave them dangling.
        std::vector<std::shared_ptr<const StoredMesh>> holds;
        const std::vector<const Mesh*> lows = lookup_meshes(service.meshes, request.low, holds);
        const auto high = admitted_scene(service, request.high, lows);
        // Flags are one byte each, so the section size equals the number of positions, and below
        // the number of high triangles.
        check_section_size(request.low_miss, position_count(lows), "low_miss");
        check_section_size(request.high_outside, high->mesh.triangles.size(), "high_outside");
        take_output_pages(request.low_miss, request.low_miss.size);
        take_output_pages(request.high_outside, request.high_outside.size);
        const CageResult result = cage_check(lows, *high, request.settings, service.threads);
        copy_to_section(request.low_miss, result.low_flags);
        copy_to_section(request.high_outside, result.high_flags);
        nlohmann::ordered_json fields;
        fields["low_vertices"] = static_cast<uint64_t>(result.low_flags.size());
        fields["low_missed"] = result.low_missed;
        fields["high_triangles"] = static_cast<uint64_t>(result.high_flags.size());
        fields["high_outside"] = result.high_outside;
        fields["scale"] = result.scale;
        fields["seconds"] = seconds_since(start);
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "cage.check: ", e, "the cage check"));
    }
}

// Follows the same order as cage_check_op, but splits the work: cage_fields computes the high and
// low fields, then the samples are read and measured in parts. All results stay in memory until
// every pass has finished, and only then are the sections written.
void cage_fields_op(int64_t id, const CageFields& request, Service& service, LineWriter& writer) {
    const auto start = std::chrono::steady_clock::now();
    try {
        admit_key_lists(service, {&request.low, &request.high}, kQueryBytesPerListing, 1);
        std::vector<std::shared_ptr<const StoredMesh>> holds;
        const std::vector<const Mesh*> lows = lookup_meshes(service.meshes, request.low, holds);
        // A request without samples counts as 0, which adds no working bytes below and leaves
        // sample_hits unchecked and unwritten.
        const uint64_t count = request.samples ? request.samples->count : 0;
        // The samples' distances are kept whole, to be written once all are found, and writing
        // them may take the section's pages (charged to the writer where the client has not
        // touched them); the samples are read a part at a time.
        const uint64_t working = count == 0 ? 0 : 16 * count + record_part_bytes(count);
        // For 1000 samples, working is 16,000 bytes plus the part buffer: 8,000 for two floats a
        // sample held in memory, and as much again for the section's pages.
        const auto high = admitted_scene(service, request.high, lows, working);
        // Sizes are in bytes: one float for each high position, and two floats, outward and
        // inward, for each low position and each sample.
        check_section_size(request.high_offset, 4 * static_cast<uint64_t>(high->mesh.positions.size()), "high_offset");
        check_section_size(request.low_hits, 8 * position_count(lows), "low_hits");
        if (request.samples) check_section_size(request.sample_hits, 8 * count, "sample_hits");
        take_output_pages(request.high_offset, request.high_offset.size);
        take_output_pages(request.low_hits, request.low_hits.size);
        if (request.samples) take_output_pages(request.sample_hits, request.sample_hits.size);
        // A search distance that overflows is refused before the samples are read.
        const float r = scaled_search_distance(request.settings.relative_scale ? high->largest_side : 1.0,
                                               request.settings.max_distance);
        std::optional<Section> samples;
        // The section is opened ahead of the two long passes, so a failure to open it ends the
        // request before that work is spent.
        if (request.samples) samples.emplace(open_section(request.samples->section, request.samples->size));
        // Null samples with a count of 0 make cage_fields skip its own samples' pass, which would
        // need all the records in memory at once.
        FieldsResult result = cage_fields(lows, *high, nullptr, 0, request.settings, service.threads);
        if (samples) {
            // Sized for all samples before the first part, as each part writes straight to its own
            // place: one starting at record 1000 writes from float 2000 on.
            result.sample_hits.resize(2 * count);
            for_each_record_part(*samples, count, [&](uint64_t first, const float* records, uint64_t n) {
                // Uses the r computed above from the same scale and max_distance as in
                // cage_fields, so samples and vertices are searched to the same distance.
                sample_distances(*high, records, n, r, request.settings.ignore_backface,
                                 result.sample_hits.data() + 2 * first, service.threads);
            });
        }
        // The copies start only after the last part is measured, so an exception in any pass
        // leaves before a result is copied out.
        copy_to_section(request.high_offset, result.high_offset);
        copy_to_section(request.low_hits, result.low_hits);
        if (request.samples) copy_to_section(request.sample_hits, result.sample_hits);
        nlohmann::ordered_json fields;
        fields["high_positions"] = static_cast<uint64_t>(result.high_offset.size());
        fields["high_far"] = result.high_far;
        // low_hits holds two floats a position, hence the half.
        fields["low_positions"] = static_cast<uint64_t>(result.low_hits.size() / 2);
        fields["low_missed"] = result.low_missed;
        fields["samples"] = count;
        fields["scale"] = result.scale;
        fields["max_distance"] = result.max_distance;
        fields["seconds"] = seconds_since(start);
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const std::exception& e) {
        // Also reached when the scene is refused or a section has the wrong size, so the client
        // gets a reply line for these too.
        writer.write_line(failure_reply(id, "cage.fields: ", e, "the cage fields"));
    }
}

}  // namespace kr::service
