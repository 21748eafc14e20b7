#pragma once
// Memory promised to admitted work. Work is admitted when its need fits the room the process
// can still take, but it takes that memory only as it runs: a second piece of work measured
// meanwhile (a request line read beside a running bake) would see the same room and be
// admitted into it too, and the two together end the process. So an admission keeps its need
// promised until its work ends, and the room any other work is admitted against is the room
// left after those promises.
//
// The promises are kept as one floor: the room that stays free once every admitted piece of
// work holds all it was admitted for. An admission sets it to the room it saw less its need;
// memory taken or given back beside the promised work (the buffers of a reading thread) moves
// it; the end of a piece of work gives its need back. What work already holds is in the
// measured room, and what it has yet to take is the gap between that room and the floor, so
// nothing it holds is counted twice, and no piece of work is ever measured alone. A room
// measured beyond the floor is the floor's; one below it (the work took more than it said, or
// another process took memory) is the measured one's.
//
// An admission is weighed against the floor as it stands when the need is promised, in one step:
// two threads that measured the same room before either was admitted are not both admitted into it.
#include <cstdint>
#include <map>
#include <mutex>

namespace kr {

// The arithmetic on given figures (the process keeps one instance; tests make their own).
// Rooms are in bytes, all ones for "not known"; an unknown room is never narrowed.
class MemoryPromises {
public:
    using Scope = uint64_t;

    // A piece of work that may be admitted, with nothing promised yet.
    Scope open();
    // Its work ended: what it was promised is given back.
    void close(Scope scope);
    // The room `scope` may be admitted against, of the measured `room`: no more than the floor
    // the other scopes' promises leave (its own earlier promise is not held against it).
    uint64_t room_for(Scope scope, uint64_t room) const;
    // `scope` asks to be admitted with `need` against the measured `room` (as room_for gave it,
    // perhaps before another scope's admission): admitted when the need fits room_for's answer
    // now, and then that need stays promised, in place of any it was admitted with before,
    // until the scope closes; refused, with nothing promised, when it does not. `room` of the
    // answer is the room the need was weighed against. An unknown room admits without a promise;
    // so does a scope that is not open, which is only weighed.
    struct Admission {
        bool admitted = false;
        uint64_t room = 0;
    };
    Admission admit(Scope scope, uint64_t need, uint64_t room);
    // Memory taken (positive) or given back (negative) beside the promised work.
    void held_beside(int64_t bytes);

private:
    // Whether an open scope other than `besides` holds a promise (scopes are never 0).
    bool promising(Scope besides) const;
    // The floor with `own` (`scope`'s promise) given back, or none when no other scope holds one.
    bool floor_without(Scope scope, uint64_t own, int64_t& floor) const;
    // room_for with the lock held.
    uint64_t left_for(Scope scope, uint64_t room) const;

    mutable std::mutex mutex_;
    std::map<Scope, uint64_t> needs_;  // open scopes and what each was admitted for (0: nothing yet)
    int64_t floor_ = 0;                // meaningful while a scope promises; below 0 when overcommitted
    Scope next_ = 1;
};

// The calling thread's scope in the process's promises, from construction to destruction. Every
// admission on this thread meanwhile (kr::refusal_beyond_room when it finds the need fits, or
// admit_within_promises) keeps its need promised. A second one on the same thread is inert.
class MemoryReservation {
public:
    MemoryReservation();
    ~MemoryReservation();
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

private:
    MemoryPromises::Scope scope_ = 0;
};

// The process's room for the calling thread: `room` (measured) narrowed to what the other
// threads' promises leave.
uint64_t room_left_by_promises(uint64_t room);
// Admits `need` against `room` (measured, as memory_room gave it) in one step with the other
// threads' promises: true when it fits what they leave now, and then promised in the calling
// thread's MemoryReservation (nothing without one); false, with `room` lowered to what they
// leave, when it does not. An unknown room admits.
bool admit_within_promises(uint64_t need, uint64_t& room);
// Memory a thread takes or gives back outside any admission while work is promised.
void note_held_beside_promises(int64_t bytes);

}  // namespace kr
