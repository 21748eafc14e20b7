#include "platform/low_memory.h"

#include <algorithm>

#include "platform/memory.h"

namespace kr::platform {

LowMemoryProbe low_memory_probe_from(uint64_t available_commit, const CgroupMemory& cgroup) {
    LowMemoryProbe probe;
    probe.available_bytes = available_commit;
    if (cgroup.limited) {
        // A full cgroup is as low as a full machine; room 0 must not read as "unknown".
        const uint64_t room = cgroup.limit > cgroup.usage ? cgroup.limit - cgroup.usage : 1;
        probe.available_bytes = probe.available_bytes == 0 ? room : std::min(probe.available_bytes, room);
    }
    return probe;
}

LowMemoryProbe probe_low_memory() { return low_memory_probe_from(available_commit_bytes(), read_cgroup_memory()); }

}  // namespace kr::platform
