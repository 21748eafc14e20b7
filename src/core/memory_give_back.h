#pragma once
// Memory a thread keeps beside its work that it would rather let go of than see the work refused:
// the resident service keeps scenes, devices and merged meshes between jobs for the next one,
// and a job that does not fit beside them must not be refused while they could go. The service
// names what may go for the task it runs; the admissions of that task ask for it where their need
// passes the room (kr::refusal_beyond_room) and measure again.
#include <functional>
#include <optional>

#include "core/memory_budget.h"

namespace kr {

// Lets go of what the calling thread's MemoryGiveBacks hold, the innermost first, and returns
// the room measured after (kr::memory_room); nothing where the thread has none or they held
// nothing. What they let go of was held beside any promised work, so the room promises leave
// grows with it.
std::optional<MemoryRoom> room_after_giving_back();

// What the calling thread may let go of, from construction to destruction: `let_go` drops it and
// says whether it held anything. Scopes nest (the service names the caches its task does not use,
// the job inside it what its own cache holds for other meshes) and are destroyed in the reverse
// order of their making. Only the thread that made one asks for it, and never from inside a
// call of one (a destructor run by it that is refused something is refused as it stands).
class MemoryGiveBack {
public:
    explicit MemoryGiveBack(std::function<bool()> let_go);
    ~MemoryGiveBack();
    MemoryGiveBack(const MemoryGiveBack&) = delete;
    MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

private:
    friend std::optional<MemoryRoom> room_after_giving_back();
    std::function<bool()> let_go_;
    MemoryGiveBack* outer_;
};

}  // namespace kr
