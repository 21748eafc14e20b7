#pragma once
// Work started on a thread of its own (a band traced or unpacked while the next one is set up,
// a device opened while the meshes load): std::async with std::launch::async, on a thread that
// takes part in the allocation guard like every other thread of korrin's own work, so that an
// allocation past the memory room fails there as it does on the caller's thread.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include "platform/allocation_guard.h"

namespace kr {

template <class F>
std::future<std::invoke_result_t<std::decay_t<F>&>> start_task(F&& f) {
    return std::async(std::launch::async, [f = std::forward<F>(f)]() mutable {
        const platform::GuardedThread guarded;
        return std::invoke(f);
    });
}

}  // namespace kr
