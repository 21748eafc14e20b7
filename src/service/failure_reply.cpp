/*
 * Sorts a caught exception into a budget refusal, a non-memory failure or another memory failure,
 * and wraps the last in a new BudgetRefused so that every memory reply builds its fields the same
 * way.
 */
#include "service/failure_reply.h"

#include <new>

#include "core/memory_budget.h"
#include "platform/allocation_guard.h"
#include "service/memory_figures.h"
#include "service/reply.h"

namespace kr::service {

std::string failure_reply(int64_t id, const std::string& prefix, const std::exception& failure,
                          const std::string& work) {
    // Tested first: a refusal already carries its own figures, so nothing is measured again.
    if (const auto* refused = dynamic_cast<const BudgetRefused*>(&failure))
        return make_error_reply(id, true, prefix + refused->what(), to_line(out_of_memory_fields(*refused)));
    const MemoryFailure memory = memory_failure_of(failure);
    if (!memory.memory) return make_error_reply(id, true, prefix + failure.what());
    release_heap_memory();
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        // A std::bad_alloc carries no size, so both figures come from the guard's last refusal.
        const platform::GuardRefusal guard = platform::last_guard_refusal();
        const BudgetRefused refused(prefix + allocation_failure_text(work), guard.bytes, 0, guard.room);
        return make_error_reply(id, true, refused.what(), to_line(out_of_memory_fields(refused)));
    }
    const uint64_t room = memory_room_bytes();
    // Without a limit the room is passed as 0, so kNoLimit never reaches the fields as a byte
    // count.
    const BudgetRefused refused(prefix + failure.what(), memory.needed, 0, room == kNoLimit ? 0 : room);
    return make_error_reply(id, true, refused.what(), to_line(out_of_memory_fields(refused)));
}

}  // namespace kr::service
