/*
 * Weighs byte counts against a budget or the free memory and turns the outcome into sentences and
 * JSON reply fields. The two refusal checks return a BudgetRefused instead of throwing it, and its
 * figures then feed out_of_memory_fields and refused_job_fields. A failure met while a job runs is
 * sorted by memory_failure_of and worded by out_of_memory_reply, which shares
 * memory_shortfall_text with the free-memory check. A figure of 0 mostly means unknown or not
 * applicable, and drops its part of the sentence.
 */
#include "service/memory_figures.h"

#include <algorithm>
#include <new>

#include "core/memory_budget.h"

namespace kr::service {

namespace {

// What sets the room, in the commands' words; the free memory where nothing else is named.
std::string room_note(const std::string& limited_by) {
    const std::string note = memory_limit_note(limited_by);
    return note.empty() ? memory_limit_note("system") : note;
}

}  // namespace

std::string memory_shortfall_text(uint64_t needed, uint64_t limit, uint64_t available, const std::string& limited_by) {
    // The service's own budget is a limit of its own. Without one, the room is what is left
    // under whatever limits the process (a cgroup's limit may be far above it), said as the
    // commands say it.
    if (limit != 0) {
        // A need of 10 MiB plus one byte under a limit of 100 MiB reads "about 11 MB" and "the
        // limit is 100 MB".
        std::string text;
        if (needed != 0) text = "it needs about " + std::to_string(mb_ceil(needed)) + " MB besides the meshes; ";
        text += "the limit is " + std::to_string(mb_floor(limit)) + " MB (the memory budget)";
        if (available != 0) text += ", about " + std::to_string(mb_floor(available)) + " MB of it free";
        return text;
    }
    // Stays empty when both figures are 0; out_of_memory_reply tests for that before it adds its
    // colon.
    std::string text;
    if (needed != 0) text = "it needs about " + mib_string(needed) + " MiB besides the meshes";
    if (available != 0) {
        if (!text.empty()) text += ", and ";
        text += "this process could use about " + mib_string(available) + " MiB more" + room_note(limited_by);
    }
    return text;
}

std::optional<BudgetRefused> mesh_budget_refusal(uint64_t budget_mb, uint64_t others, uint64_t needed,
                                                 const std::string& what) {
    if (budget_mb == 0) return std::nullopt;
    // Both are figures: what the mesh needs and what the store counts the other meshes at.
    needed = host_figure(needed);
    others = host_figure(others);
    const uint64_t limit = budget_mb * 1048576;
    // Compared by subtraction because needed + others could wrap; the first test keeps limit -
    // needed from going below zero. An exact fit passes: with a limit of 100 MiB and a need of 60,
    // others may hold 40 but not 41.
    if (needed <= limit && others <= limit - needed) return std::nullopt;
    std::string message = "Not enough memory for " + what + ": it needs about " + std::to_string(mb_ceil(needed)) +
                          " MB; the limit is " + std::to_string(budget_mb) + " MB (the memory budget";
    if (others > 0) message += ", " + std::to_string(mb_ceil(others)) + " MB of it held by other meshes";
    message += ")";
    // The available figure is left at 0, so out_of_memory_fields writes no available_mb for a
    // budget refusal.
    return BudgetRefused(message, needed, limit, 0);
}

std::optional<BudgetRefused> free_memory_refusal(uint64_t room, uint64_t needed, const std::string& what,
                                                 const std::string& limited_by) {
    needed = host_figure(needed);
    if (room == ~uint64_t{0} || needed <= room) return std::nullopt;
    // The limit of 0 selects the free-memory wording, and in the refusal it makes limit_mb 0.
    return BudgetRefused("Not enough memory for " + what + ": " + memory_shortfall_text(needed, 0, room, limited_by),
                         needed, 0, room);
}

nlohmann::ordered_json out_of_memory_fields(const BudgetRefused& refusal) {
    nlohmann::ordered_json fields;
    fields["code"] = "out_of_memory";
    fields["out_of_memory"] = "host";
    fields["need_mb"] = mb_ceil(refusal.needed);
    fields["limit_mb"] = mb_floor(refusal.limit);
    if (refusal.available != 0) fields["available_mb"] = mb_floor(refusal.available);
    return fields;
}

nlohmann::ordered_json refused_job_fields(const BudgetRefused& refusal) {
    nlohmann::ordered_json fields = {{"message", refusal.what()}};
    // Held in a local because items() refers to the object it is called on, which must outlive the
    // loop. The ordered JSON keeps the message first.
    const nlohmann::ordered_json memory = out_of_memory_fields(refusal);
    for (const auto& [key, value] : memory.items()) fields[key] = value;
    return fields;
}

MemoryFailure memory_failure_of(const std::exception& failure) {
    MemoryFailure m;
    // Only this type gives the needed bytes; the other branches leave them at 0, which the
    // shortfall text reads as unknown.
    if (const auto* oom = dynamic_cast<const OutOfMemory*>(&failure)) {
        m.memory = true;
        m.on_gpu = oom->where == 1;
        m.needed = oom->needed_bytes;
    } else if (const auto* error = dynamic_cast<const Error*>(&failure)) {
        m.memory = error->kind == kErrorHostOutOfMemory || error->kind == kErrorGpuOutOfMemory;
        m.on_gpu = error->kind == kErrorGpuOutOfMemory;
    } else {
        m.memory = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr;
    }
    return m;
}

JobEstimate estimate_job_bytes(uint64_t triangles, uint64_t pixels, const std::vector<std::string>& maps,
                               uint32_t antialias, bool gpu, const std::optional<TransferFigures>& transfer) {
    JobEstimate e;
    const bool normal = std::find(maps.begin(), maps.end(), "normal") != maps.end();
    const bool id = std::find(maps.begin(), maps.end(), "id") != maps.end();
    // Every name other than "normal" counts, "id" included, and a name listed twice counts twice.
    const uint64_t others = static_cast<uint64_t>(std::count_if(maps.begin(), maps.end(),
                                                                [](const std::string& m) { return m != "normal"; }));
    // For 1,000 triangles and 1,000,000 pixels this gives 4,224,000 bytes on the GPU and
    // 24,150,000 on the CPU.
    if (normal) e.normal = gpu ? (triangles * 56 + pixels) * 4 : triangles * 150 + pixels * 24;
    // An antialias of 0 is taken as 1, since the subtraction would otherwise wrap. Two such maps
    // at antialias 4 take 3 * 2 + 3 + 17 = 26 bytes a pixel.
    if (others > 0)
        e.meshmaps = (id ? 280 : 230) * triangles + (3 * others + std::max<uint64_t>(antialias, 1) - 1 + 17) * pixels;
    if (transfer) {
        e.transfer = transfer->texture_bytes + 67108864 + (gpu ? 224 : 150) * triangles;
        // Each listed texel size adds its own per-pixel share: sizes 4 and 12 give 14 + 22 = 36
        // bytes a pixel.
        for (const uint64_t b : transfer->texel_bytes) e.transfer += (b + 10) * pixels;
    }
    e.needed = std::max({e.normal, e.meshmaps, e.transfer});
    return e;
}

}  // namespace kr::service

namespace kr::service {

nlohmann::ordered_json out_of_memory_reply(const std::string& what, bool gpu, uint64_t needed, uint64_t available,
                                           const std::string& cause, uint64_t limit, const std::string& limited_by) {
    // On the GPU both zeros leave at most the sentence on the need, while the fields below still
    // carry the host's figures as passed in.
    const std::string explanation = memory_shortfall_text(needed, gpu ? 0 : limit, gpu ? 0 : available, limited_by);
    std::string message = gpu ? "Not enough GPU memory for " : "Not enough memory for ";
    message += what;
    if (!explanation.empty()) message += ": " + explanation;
    message += gpu ? "; close other GPU programs, bake a smaller size or use the CPU"
                   : "; close other programs, raise the memory limit or bake a smaller size or antialiasing";
    nlohmann::ordered_json fields;
    fields["message"] = message;
    fields["code"] = "out_of_memory";
    fields["out_of_memory"] = gpu ? "device" : "host";
    fields["need_mb"] = mb_ceil(needed);
    fields["available_mb"] = mb_floor(available);
    fields["limit_mb"] = mb_floor(limit);
    fields["cause"] = cause.substr(0, 512);
    return fields;
}

std::string release_reason(bool failed, bool release_after, uint64_t commit, uint64_t caches) {
    if (failed) return "failed";
    if (release_after) return "requested";
    // Halving commit avoids the overflow that doubling caches could bring. With 6 GiB of commit,
    // caches of 4 GiB give "low_memory" and caches of 3 GiB give "no".
    if (commit != 0 && (commit < 2147483648ull || commit / 2 < caches)) return "low_memory";
    return "no";
}

}  // namespace kr::service
