#pragma once
// What the service's low-memory watch looks at once a second.
#include <cstdint>

namespace kr::platform {

struct LowMemoryProbe {
    // The system itself reports memory as low. Linux has no system-wide low-memory
    // notification to query, so the live probe leaves this false; the figure below decides.
    bool system_low = false;
    // What the process could still get: the system's available commit (MemAvailable +
    // SwapFree), lowered to the room left under the cgroup's limit when there is one. 0 when
    // nothing could be read.
    uint64_t available_bytes = 0;
};

LowMemoryProbe probe_low_memory();

// The probe from its two readings (available commit, 0 when unknown; the cgroup's limit).
struct CgroupMemory;
LowMemoryProbe low_memory_probe_from(uint64_t available_commit, const CgroupMemory& cgroup);

}  // namespace kr::platform
