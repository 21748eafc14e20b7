/*
 * Decides whether work fits in memory, gives memory back, and writes the memory figures of
 * replies. Admission takes up to two passes: measure, and if the need does not fit, drop the
 * caches, trim the heaps, ask for the need again and measure once more before throwing
 * BudgetRefused. The end of a job and an explicit trim follow one order, reading the figures,
 * releasing caches and then trimming, so the before and after values show what was gained.
 */
#include "service/memory_ops.h"

#include "core/memory_budget.h"
#include "core/memory_reservations.h"
#include "service/job_meshes.h"
#include "service/reply.h"

namespace kr::service {

void check_mesh_budget(Service& service, const std::string& key, uint64_t needed, const std::string& what) {
    if (service.memory_budget_mb == 0) return;
    uint64_t others = service.meshes.resident_bytes();
    // Clamped because the subtraction is unsigned: 100 resident bytes less 120 held would
    // otherwise wrap to a huge figure and refuse every mesh.
    others -= std::min(others, service.meshes.held_bytes(key));
    if (auto refusal = mesh_budget_refusal(service.memory_budget_mb, others, needed, what)) throw *refusal;
}

uint64_t process_available_memory(uint64_t budget_mb) { return process_room(budget_mb).bytes; }

MemoryRoom process_room(uint64_t budget_mb) {
    const MemoryBudget budget = MemoryBudget::create(budget_mb, 1);
    if (budget.limit_bytes != kNoLimit) return {budget.room_bytes(), budget_mb > 0 ? "budget" : budget.limited_by};
    MemoryRoom room = memory_room();
    // All ones means the free memory is unknown. It becomes 0 here, so an estimate reports no room
    // instead of an endless one; ensure_available_memory reads memory_room itself and does not see
    // this 0.
    if (room.bytes == ~uint64_t{0}) room.bytes = 0;
    return room;
}

void ensure_available_memory(Service& service, uint64_t needed, const std::string& what, const std::string& advice) {
    ensure_available_memory(service, [needed] { return needed; }, what, advice);
}

void ensure_available_memory(Service& service, const std::function<uint64_t()>& need, const std::string& what,
                             const std::string& advice) {
    // An admitted need stays promised while the job runs: a line read meanwhile, or the job's
    // own later admission in its place, is measured against what the job has yet to take.
    uint64_t needed = host_figure(need());
    uint64_t room = memory_room_bytes();
    if (admit_within_promises(needed, room)) return;
    // Caches go before the trim, so that the blocks they free can be returned by it.
    service.release_caches();
    release_heap_memory();
    needed = host_figure(need());
    // The measurement is kept apart from room, which admit_within_promises may lower: 500 measured
    // with 200 promised elsewhere leaves 300, and the shortfall is then put down to "promised".
    const MemoryRoom measured = memory_room();
    room = measured.bytes;
    if (admit_within_promises(needed, room)) return;
    // Less than measured: work admitted on another thread since holds part of the room.
    const std::string shortfall =
        memory_shortfall_text(needed, 0, room, room < measured.bytes ? "promised" : measured.limited_by);
    throw BudgetRefused("Not enough memory for " + what + ": " + shortfall + "; " + advice, needed, 0, room);
}

void admit_key_lists(Service& service, const std::vector<const std::vector<std::string>*>& lists,
                     uint64_t per_listing, int copies) {
    constexpr uint64_t kUnmeasuredBytes = uint64_t{1} << 20;
    uint64_t bytes = 0;
    for (const std::vector<std::string>* keys : lists) bytes += key_list_bytes(*keys, per_listing, copies);
    if (bytes < kUnmeasuredBytes) return;
    // Looked up before admission, so a request with an unknown key fails on that key without
    // costing the service its caches.
    for (const std::vector<std::string>* keys : lists)
        for (const std::string& key : *keys)
            if (!service.meshes.find(key)) throw Error("unknown mesh key \"" + key + "\"");
    ensure_available_memory(service, bytes, "the mesh keys of the request",
                            "close other programs or name each mesh once");
}

std::string finish_job(Service& service, int64_t job, const std::string& event, nlohmann::ordered_json fields,
                       uint64_t private_start, bool failed, bool release_after) {
    // These three figures must be read before anything is released: release_reason decides on
    // them, and they are reported as the state the job left.
    const uint64_t held = private_bytes();
    const uint64_t caches = cache_estimate(service);
    const uint64_t commit = available_commit_bytes();
    const std::string reason = release_reason(failed, release_after, commit, caches);
    if (reason != "no") service.release_caches();
    // The heaps are trimmed even when the caches stay.
    const uint64_t after = release_heap_memory().second;
    memtrace("serve.job.trimmed");
    // Returning only here means a cancelled job still gives its memory back; its fields are
    // dropped.
    if (event == "cancelled") return make_event(event, job, {});
    nlohmann::ordered_json memory;
    memory["private_mb_start"] = mb_floor(private_start);
    memory["private_mb_end"] = mb_floor(held);
    memory["private_mb_after"] = mb_floor(after);
    memory["caches_mb"] = mb_floor(caches);
    memory["available_commit_mb"] = mb_floor(commit);
    memory["caches_released"] = reason;
    // A string key on a JSON array or plain value would throw, so anything but an object is
    // replaced by an empty one.
    if (!fields.is_object()) fields = nlohmann::ordered_json::object();
    fields["process_memory"] = std::move(memory);
    return make_event(event, job, to_line(fields));
}

uint64_t cache_estimate(Service& service) {
    const uint64_t held = private_bytes();
    const uint64_t meshes = service.meshes.resident_bytes();
    // The two readings are taken at different moments, so the meshes can come out larger: 900 held
    // with 700 in meshes gives 200, while 600 held gives 0.
    return held > meshes ? held - meshes : 0;
}

std::string memory_estimate_reply(Service& service, const MemoryEstimate& request) {
    uint64_t triangles = request.high_triangles;
    // A key listed twice counts twice: 1000 given triangles plus a 500 triangle mesh named two
    // times makes 2000.
    for (const std::string& key : request.high) {
        const auto stored = service.meshes.find(key);
        if (!stored) throw Error("memory.estimate: unknown mesh key \"" + key + "\"");
        triangles += stored->mesh.triangles.size();
    }
    std::optional<TransferFigures> transfer;
    if (request.transfer) transfer = TransferFigures{request.transfer->texel_bytes, request.transfer->texture_bytes};
    // Widened before multiplying, since 65536 by 65536 is 2^32 and would be 0 in 32 bits.
    const uint64_t pixels = uint64_t{request.size} * request.height;
    const JobEstimate e = estimate_job_bytes(triangles, pixels, request.maps, request.antialias, request.gpu, transfer);
    const uint64_t available = process_available_memory(service.memory_budget_mb);
    const uint64_t caches = cache_estimate(service);
    nlohmann::ordered_json fields;
    fields["need_mb"] = mb_ceil(e.needed);
    fields["normal_mb"] = mb_ceil(e.normal);
    fields["meshmaps_mb"] = mb_ceil(e.meshmaps);
    if (transfer) fields["transfer_mb"] = mb_ceil(e.transfer);
    fields["high_triangles"] = triangles;
    fields["available_mb"] = mb_floor(available);
    fields["private_mb"] = mb_floor(private_bytes());
    fields["meshes_mb"] = mb_floor(service.meshes.resident_bytes());
    fields["caches_mb"] = mb_floor(caches);
    // Compared in bytes, not in the rounded figures above: a need of 100.2 shows as 101 and room
    // of 100.9 as 100, yet it fits.
    fields["fits"] = e.needed <= available;
    // Assumes the whole cache estimate comes back. The sum does not wrap on unknown free memory,
    // because process_room has already made that 0.
    fields["fits_after_release"] = e.needed <= caches + available;
    return to_line(fields);
}

std::string cache_status_members(Service& service) {
    // Written as text as the lists go, within their cut: a store of 300,000 meshes built whole as
    // JSON took some hundred megabytes for a reply that lists a few thousand of them.
    std::string members;
    bool truncated = false;
    {
        // The scope frees this list before the scenes are gathered, so the two are not held
        // together.
        ReplyList meshes;
        service.meshes.list(meshes);
        meshes.write(members, "meshes", truncated);
    }
    {
        ReplyList scenes;
        service.scenes.list(scenes);
        scenes.write(members, "scenes", truncated);
    }
    const auto vram = service.scenes.vram_state();
    add_member(members, "vram_budget", vram ? nlohmann::ordered_json(vram->budget) : nlohmann::ordered_json(nullptr));
    add_member(members, "vram_usage", vram ? nlohmann::ordered_json(vram->usage) : nlohmann::ordered_json(nullptr));
    // Stays null when the service has no mesh cache, so the member is present either way.
    nlohmann::ordered_json krc = nullptr;
    if (service.mesh_cache) {
        const CacheUsage usage = service.mesh_cache->usage();
        krc = nlohmann::ordered_json::object();
        krc["dir"] = service.mesh_cache->folder().string();
        krc["bytes"] = usage.bytes;
        krc["files"] = usage.files;
        if (!usage.refused.empty()) krc["warning"] = usage.refused;
    }
    add_member(members, "krc", krc);
    return members;
}

void memory_trim(int64_t id, bool caches, Service& service, LineWriter& writer) {
    const uint64_t before = private_bytes();
    const uint64_t released = caches ? service.release_caches() : 0;
    const uint64_t after = release_heap_memory().second;
    nlohmann::ordered_json fields;
    fields["private_mb_before"] = mb_floor(before);
    fields["private_mb_after"] = mb_floor(after);
    // Echoes the request, not the outcome; scenes_released carries the count that release_caches
    // returned.
    fields["caches_released"] = caches;
    fields["scenes_released"] = released;
    // Read after the trim, unlike the same field in finish_job, which dates from before the
    // release.
    fields["available_commit_mb"] = mb_floor(available_commit_bytes());
    writer.write_line(make_ok_reply(id, to_line(fields)));
}

}  // namespace kr::service
