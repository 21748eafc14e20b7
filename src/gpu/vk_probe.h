#pragma once
// What the GPU layer tells the rest of korrin about the Vulkan device it would use.
#include <cstdint>
#include <functional>
#include <string>

namespace kr::vk {

// A GPU's Vulkan capabilities, one field per --gpu-info key and in its order. A true value
// means the device reports the feature, not that a context enables it.
struct DeviceInfo {
    bool available = false;  // the device can run the GPU path (ray queries required)
    std::string device;
    std::string driver;      // driver name, driver information and "(version)"
    uint32_t api_version = 0;
    bool ray_query = false;
    bool acceleration_structure = false;
    bool buffer_device_address = false;
    bool float64 = false;
    bool int64 = false;
    bool denorm_preserve_32 = false;
    bool denorm_preserve_64 = false;
    bool rte_32 = false;
    bool rte_64 = false;
    bool signed_zero_inf_nan_32 = false;
    bool signed_zero_inf_nan_64 = false;
    uint32_t subgroup_size = 0;
    double timestamp_period_ns = 0;
    uint64_t vram_budget = 0;  // device-local heaps, bytes; 0 without VK_EXT_memory_budget
    uint64_t vram_usage = 0;
    std::string reason;  // why the GPU path cannot run (the message it would fail with); empty when available
};

// What a probe takes of the process's memory once it has found the Vulkan loader. Its instance
// has the loader open every driver the system lists, and they stay in the process: on Mesa's
// lavapipe 12.5 MiB of anonymous memory (LLVM's relocated data, the drivers' heap), 1.7 MiB more
// while it runs, and 38 MiB of library pages it maps and keeps mapped, which the memory room
// counts as used: 52 MiB of the cgroup's charge across the first probe of a process whose
// libraries were out of the page cache (every driver of Debian's Mesa listed or lavapipe alone, a
// CPU device allowed or not, alike to 0.5 MiB). Where another group holds those pages in its
// cache the charge is the 14 MiB alone, but that group may let them go while they are mapped
// here, and they are then charged here: in a group without room for them the probe ran for a
// minute while the kernel took them back and read them again, and was ended at 17 MiB of room.
inline constexpr uint64_t kProbeHostBytes = uint64_t{56} << 20;
// The library pages of that figure, counted as far as the pages earlier queries of the device were
// seen to touch can still be charged to the process (driver_pages.h).
inline constexpr uint64_t kProbeLibraryBytes = uint64_t{38} << 20;

// What the process's first probe takes: kProbeHostBytes with its library pages counted so.
uint64_t first_probe_host_bytes();
// The same where the drivers an earlier instance of the process opened are still loaded: an
// instance and its description, 3.0 to 3.3 MiB of anonymous memory on lavapipe (and 1.6 MiB of
// page cache a moment where the loader is opened again). The files of those that were let go
// since are counted beside it, up to kProbeHostBytes.
inline constexpr uint64_t kProbeAgainHostBytes = uint64_t{4} << 20;

// Asked by probe() with what it takes (kProbeHostBytes, kProbeAgainHostBytes) once it has found the loader,
// before it makes an instance; it refuses by throwing, and the exception reaches probe()'s caller
// with nothing made.
using ProbeAdmission = std::function<void(uint64_t bytes)>;

// Describes the device a ray-query context would choose, creating no device; throws nothing but
// what `admit` throws. Without a loader, a suitable device or on any failure the description is
// empty with available false, but for the reason.
DeviceInfo probe(const ProbeAdmission& admit = {});

}  // namespace kr::vk
