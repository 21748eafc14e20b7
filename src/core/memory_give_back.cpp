/*
 * Links a thread's live MemoryGiveBack scopes into a stack through outer_. A request walks it with
 * the raw room measured on both sides, and credits the gain to the promise floor before the
 * narrowed room is read.
 */
#include "core/memory_give_back.h"

#include <utility>

#include "core/memory_reservations.h"

namespace kr {
namespace {

thread_local MemoryGiveBack* t_give_back = nullptr;
thread_local bool t_giving_back = false;

// The room before any promise narrows it: what letting go gave back shows here.
uint64_t measured_room() { return room_and_source(available_commit_bytes(), query_job_limits()).bytes; }

}  // namespace

MemoryGiveBack::MemoryGiveBack(std::function<bool()> let_go) : let_go_(std::move(let_go)), outer_(t_give_back) {
    t_give_back = this;
}

MemoryGiveBack::~MemoryGiveBack() { t_give_back = outer_; }

std::optional<MemoryRoom> room_after_giving_back() {
    if (t_give_back == nullptr || t_giving_back) return std::nullopt;
    const uint64_t before = measured_room();
    t_giving_back = true;
    bool held = false;
    try {
        // let_go_ stands first in the ||, so a scope that held something doesn't cut the walk
        // short.
        for (MemoryGiveBack* give_back = t_give_back; give_back != nullptr; give_back = give_back->outer_)
            held = give_back->let_go_() || held;
    } catch (...) {
        t_giving_back = false;
        throw;
    }
    t_giving_back = false;
    if (!held) return std::nullopt;
    const uint64_t after = measured_room();
    // A rise from 300 to 500 MiB is passed as -200 MiB, which held_beside subtracts, lifting the
    // floor.
    if (before != kNoLimit && after != kNoLimit && after > before)
        note_held_beside_promises(-static_cast<int64_t>(after - before));
    return memory_room();
}

}  // namespace kr
