/*
 * Tracks promised memory as one signed floor, shared between threads under the mutex of the
 * process's single MemoryPromises. A MemoryReservation opens a scope and keeps its id in t_scope,
 * by which the free functions tell whose earlier promise to disregard. Admission replaces that
 * promise and resets the floor, and closing the scope returns the need.
 */
#include "core/memory_reservations.h"

#include <algorithm>
#include <limits>

namespace kr {
namespace {

constexpr uint64_t kUnknown = ~uint64_t{0};
constexpr int64_t kMaxFloor = std::numeric_limits<int64_t>::max();

// A larger count would turn negative in the cast and move the floor the wrong way.
int64_t clamp_signed(uint64_t bytes) { return static_cast<int64_t>(std::min<uint64_t>(bytes, kMaxFloor)); }

MemoryPromises& process_promises() {
    static MemoryPromises promises;
    return promises;
}

thread_local MemoryPromises::Scope t_scope = 0;

}  // namespace

MemoryPromises::Scope MemoryPromises::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    const Scope scope = next_++;
    needs_.emplace(scope, 0);
    return scope;
}

void MemoryPromises::close(Scope scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = needs_.find(scope);
    if (it == needs_.end()) return;
    const uint64_t need = it->second;
    needs_.erase(it);
    if (need == 0) return;
    // The scope is already erased, so promising(0) sees only the others; once none promises, the
    // floor has no meaning and restarts at 0.
    floor_ = promising(0) ? floor_ + clamp_signed(need) : 0;
}

bool MemoryPromises::promising(Scope besides) const {
    return std::any_of(needs_.begin(), needs_.end(),
                       [besides](const auto& open) { return open.first != besides && open.second != 0; });
}

bool MemoryPromises::floor_without(Scope scope, uint64_t own, int64_t& floor) const {
    if (!promising(scope)) return false;
    floor = floor_ + clamp_signed(own);
    return true;
}

uint64_t MemoryPromises::left_for(Scope scope, uint64_t room) const {
    const auto it = needs_.find(scope);
    int64_t floor = 0;
    if (!floor_without(scope, it != needs_.end() ? it->second : 0, floor)) return room;
    // An overcommitted floor counts as 0 here, since a negative one cast to unsigned would pass
    // for a huge room.
    return std::min(room, static_cast<uint64_t>(std::max<int64_t>(floor, 0)));
}

uint64_t MemoryPromises::room_for(Scope scope, uint64_t room) const {
    if (room == kUnknown) return room;
    std::lock_guard<std::mutex> lock(mutex_);
    return left_for(scope, room);
}

MemoryPromises::Admission MemoryPromises::admit(Scope scope, uint64_t need, uint64_t room) {
    if (room == kUnknown) return {true, room};  // nothing measured, nothing to keep others from
    std::lock_guard<std::mutex> lock(mutex_);
    // Weighed again here, under the lock the promise is made in: the room was measured before,
    // and another scope may have been admitted into it since.
    const uint64_t left = left_for(scope, room);
    if (need > left) return {false, left};
    const auto it = needs_.find(scope);
    if (it == needs_.end()) return {true, left};
    // Stays at the maximum when no other scope promises, so the measured room decides. With room
    // 10, a need of 4 leaves floor 6; a second scope needing 5 leaves 1, and closing the first
    // brings it to 5.
    int64_t floor = kMaxFloor;
    floor_without(scope, it->second, floor);
    // The room seen may be older than a promise made since: the lower of the two stands.
    floor = std::min(floor, clamp_signed(room)) - clamp_signed(need);
    it->second = need;
    floor_ = promising(0) ? floor : 0;
    return {true, left};
}

void MemoryPromises::held_beside(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (promising(0)) floor_ -= bytes;
}

MemoryReservation::MemoryReservation() {
    // A nested reservation keeps scope_ at 0, so its destructor leaves the outer promise standing.
    if (t_scope != 0) return;
    scope_ = t_scope = process_promises().open();
}

MemoryReservation::~MemoryReservation() {
    if (scope_ == 0) return;
    process_promises().close(scope_);
    t_scope = 0;
}

uint64_t room_left_by_promises(uint64_t room) { return process_promises().room_for(t_scope, room); }

bool admit_within_promises(uint64_t need, uint64_t& room) {
    const MemoryPromises::Admission admission = process_promises().admit(t_scope, need, room);
    room = admission.room;
    return admission.admitted;
}

void note_held_beside_promises(int64_t bytes) { process_promises().held_beside(bytes); }

}  // namespace kr
