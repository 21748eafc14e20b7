/*
 * Brings a process from an opened Vulkan loader to a chosen and described physical device. Control
 * runs from open_loader to create_instance, which fills the function table that the later steps
 * call through, then to pick_physical_device, which reads a candidate per device and leaves the
 * ranking to choose_device. describe_device reports on one device through the same table. The
 * state shared across calls is the record of libraries that appeared while an instance was
 * created; it is written once and then read without a lock. Failures to find a loader, an instance
 * function or a usable device end in an Error.
 */
#include "gpu/vk_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "gpu/vk_context.h"

namespace kr::vk {

namespace {

// The libraries the process's first instance brought in: the drivers and what they need. Noted
// by one instance and never changed after, so a look never waits for an instance being made.
struct DriverLibraries {
    // Held by the instance that takes the note, from before its first library snapshot until
    // create_instance returns or throws. Readers don't take it.
    std::mutex noting;
    // Guards the two vectors for readers: it turns true after both are complete, so whoever loads
    // true may read them without the mutex.
    std::atomic<bool> noted{false};
    std::vector<std::string> paths;  // sorted
    // Parallel to paths: bytes[i] belongs to paths[i], so neither may be reordered or extended
    // alone. A file whose size could not be read counts as 0.
    std::vector<uint64_t> bytes;     // each one's file size
};
DriverLibraries& driver_libraries() {
    static DriverLibraries libraries;
    return libraries;
}

}  // namespace

platform::DynamicLibrary open_loader() {
    platform::DynamicLibrary loader("libvulkan.so.1");
    if (!loader.is_open()) throw Error("Vulkan: no Vulkan loader on this system");
    return loader;
}

// Compares the noted paths with what is loaded at the time of the call, as exact strings. With
// a.so of 100 bytes and b.so of 40 noted and a.so alone still loaded, the result is 40. Zero means
// that all noted libraries are still there, or that the missing ones had no readable size; nullopt
// means that nothing has been noted.
std::optional<uint64_t> driver_bytes_unloaded() {
    const DriverLibraries& drivers = driver_libraries();
    if (!drivers.noted.load()) return std::nullopt;
    std::vector<std::string> now = platform::DynamicLibrary::loaded_paths();
    // binary_search below needs this order; the noted paths are merely walked by index.
    std::sort(now.begin(), now.end());
    uint64_t unloaded = 0;
    for (size_t i = 0; i < drivers.paths.size(); ++i)
        if (!std::binary_search(now.begin(), now.end(), drivers.paths[i])) unloaded += drivers.bytes[i];
    return unloaded;
}

std::optional<std::vector<std::string>> first_instance_libraries() {
    const DriverLibraries& drivers = driver_libraries();
    if (!drivers.noted.load()) return std::nullopt;
    return drivers.paths;
}

VkInstance create_instance(const platform::DynamicLibrary& loader, Functions& fns) {
    // The one symbol taken from the library itself; the other entry points are asked of it. They
    // lead into the loader, so the library has to stay loaded for as long as `fns` is used.
    fns.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader.symbol("vkGetInstanceProcAddr"));
    if (!fns.vkGetInstanceProcAddr) throw Error("Vulkan: the loader has no vkGetInstanceProcAddr");
    fns.vkCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(fns.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    // A Vulkan 1.0 loader lacks this function and returns null. The version then stays at 1.0, as
    // it does when the call fails, and the check below refuses it.
    fns.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        fns.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    uint32_t version = VK_API_VERSION_1_0;
    if (fns.vkEnumerateInstanceVersion && fns.vkEnumerateInstanceVersion(&version) != VK_SUCCESS)
        version = VK_API_VERSION_1_0;
    if (!fns.vkCreateInstance || version < VK_API_VERSION_1_2)
        throw Error("Vulkan: the loader does not support Vulkan 1.2");

    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "korrin";
    app.pEngineName = "korrin";
    app.apiVersion = VK_API_VERSION_1_2;
    auto ci = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ci.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    DriverLibraries& drivers = driver_libraries();
    // Trying instead of waiting lets a second thread create its instance at once, without taking a
    // note, while the first is still at it.
    const std::unique_lock<std::mutex> noting(drivers.noting, std::try_to_lock);
    const bool note = noting.owns_lock() && !drivers.noted.load();
    // Has to be taken before vkCreateInstance, since that call is what loads the drivers;
    // afterwards they could not be told from libraries already present.
    std::vector<std::string> before = note ? platform::DynamicLibrary::loaded_paths() : std::vector<std::string>();
    // `noted` is still false here, so if a failure is thrown from this line the unfinished note is
    // dropped, and a later instance can take it.
    check(fns.vkCreateInstance(&ci, nullptr, &instance), "vkCreateInstance");
    if (note) {
        std::vector<std::string> after = platform::DynamicLibrary::loaded_paths();
        // set_difference needs both lists sorted, and its output is then sorted too, which is the
        // order paths promises. For example, before {a, c} and after {a, b, c, d} leave {b, d}.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(drivers.paths));
        for (const std::string& path : drivers.paths) {
            // The error_code form keeps a path without a readable file from throwing after the
            // instance exists. Such a path still gets an entry of 0, so that the indices of bytes
            // and paths stay in step.
            std::error_code ec;
            const uintmax_t bytes = std::filesystem::file_size(path, ec);
            drivers.bytes.push_back(ec ? 0 : static_cast<uint64_t>(bytes));
        }
        // Must come last: from here on other threads read paths and bytes without the lock.
        drivers.noted.store(true);
    }

// Fills the entries that are still null, so the functions fetched above without an instance are
// kept. #name turns the member's name into the string that is looked up.
#define KR_VK_LOAD(name) \
    if (!fns.name) fns.name = reinterpret_cast<PFN_##name>(fns.vkGetInstanceProcAddr(instance, #name));
    KR_VK_INSTANCE_FUNCTIONS(KR_VK_LOAD)
#undef KR_VK_LOAD
    // Creation calls these unconditionally; a loader of 1.2 or later always has them, so only a
    // broken one ends here instead of in a null call.
    if (!fns.vkGetPhysicalDeviceFeatures2 || !fns.vkCreateDevice || !fns.vkEnumeratePhysicalDevices ||
        !fns.vkGetPhysicalDeviceProperties2 || !fns.vkGetPhysicalDeviceQueueFamilyProperties ||
        !fns.vkGetPhysicalDeviceMemoryProperties || !fns.vkGetDeviceProcAddr) {
        // The caller never receives the handle when this throws, so the instance has to be
        // destroyed here, provided that the function for it was found.
        if (fns.vkDestroyInstance) fns.vkDestroyInstance(instance, nullptr);
        throw Error("Vulkan: instance functions are missing");
    }
    return instance;
}

// Answers false both when the extension is absent and when the list can't be read. A caller that
// must tell the two apart has to check the listing itself, as read_candidate does.
bool has_device_extension(const Functions& fns, VkPhysicalDevice device, const char* name) {
    if (!fns.vkEnumerateDeviceExtensionProperties) return false;
    uint32_t count = 0;
    if (fns.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> list(count);
    // The list may shrink between the two calls; an incomplete answer still holds valid names.
    const VkResult r = fns.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) return false;
    // `count` was rewritten by the second call, so the loop is bounded by the vector as well and
    // can't run past what was allocated.
    for (uint32_t i = 0; i < count && i < list.size(); ++i)
        if (std::strcmp(list[i].extensionName, name) == 0) return true;
    return false;
}

namespace {

VkPhysicalDeviceProperties core_properties(const Functions& fns, VkPhysicalDevice device) {
    auto p = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    fns.vkGetPhysicalDeviceProperties2(device, &p);
    return p.properties;
}

// The features korrin asks a device for, read through one chain. The ray-tracing structures
// are chained only when `ray_features`: a driver without the extensions may not know them.
struct Features {
    bool ray_query = false;
    bool acceleration_structure = false;
    bool buffer_device_address = false;
    bool float64 = false;
    bool int64 = false;
};

// The chain is f, v12, as, rq. Without `ray_features` the driver doesn't see the last two, and
// their flags are copied out as vk_struct left them.
Features query_features(const Functions& fns, VkPhysicalDevice device, bool ray_features) {
    auto rq = vk_struct<VkPhysicalDeviceRayQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR);
    auto as = vk_struct<VkPhysicalDeviceAccelerationStructureFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR);
    auto v12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto f = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    f.pNext = &v12;
    if (ray_features) {
        v12.pNext = &as;
        as.pNext = &rq;
    }
    fns.vkGetPhysicalDeviceFeatures2(device, &f);
    Features out;
    out.ray_query = rq.rayQuery;
    out.acceleration_structure = as.accelerationStructure;
    out.buffer_device_address = v12.bufferDeviceAddress;
    out.float64 = f.features.shaderFloat64;
    out.int64 = f.features.shaderInt64;
    return out;
}

}  // namespace

std::vector<VkQueueFamilyProperties> queue_families(const Functions& fns, VkPhysicalDevice device) {
    uint32_t count = 0;
    fns.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    fns.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // The second call writes back how many entries it filled; cutting to that leaves no unfilled
    // families at the end. An entry's position is its queue family index.
    families.resize(count);
    return families;
}

DeviceCandidate read_candidate(const Functions& fns, VkPhysicalDevice device, bool ray_queries) {
    const VkPhysicalDeviceProperties props = core_properties(fns, device);
    DeviceCandidate d;
    d.name = props.deviceName;
    d.type = props.deviceType;
    d.api_version = props.apiVersion;
    // A device below 1.2 is refused for that alone; its 1.2 structures are not asked for.
    if (d.api_version < VK_API_VERSION_1_2) return d;
    if (ray_queries) {
        uint32_t count = 0;
        // Kept apart from the three flags below, which are also false when listing fails, so that
        // the refusal can say "no extension list" instead of naming an extension as missing.
        d.extensions_listed = fns.vkEnumerateDeviceExtensionProperties &&
                              fns.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) == VK_SUCCESS;
        d.acceleration_structure_extension =
            has_device_extension(fns, device, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
        d.ray_query_extension = has_device_extension(fns, device, VK_KHR_RAY_QUERY_EXTENSION_NAME);
        d.deferred_host_operations_extension =
            has_device_extension(fns, device, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
    }
    const Features features = query_features(fns, device, ray_queries);
    d.ray_query = features.ray_query;
    d.acceleration_structure = features.acceleration_structure;
    d.buffer_device_address = features.buffer_device_address;
    // One family with the compute bit is enough; which one it is isn't recorded.
    for (const VkQueueFamilyProperties& q : queue_families(fns, device))
        if (q.queueFlags & VK_QUEUE_COMPUTE_BIT) d.compute_queue = true;
    return d;
}

VkPhysicalDevice pick_physical_device(const Functions& fns, VkInstance instance, bool ray_queries) {
    uint32_t count = 0;
    check(fns.vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    // With no devices the second call is skipped; the empty list then goes through choose_device
    // and ends in the error below.
    if (count) check(fns.vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    devices.resize(count);
    // Throws if the environment variable holds something other than 0 or 1, even when a GPU would
    // have been chosen.
    const bool allow_cpu = cpu_device_allowed();
    std::vector<DeviceCandidate> candidates;
    candidates.reserve(devices.size());
    // Candidates are pushed in the order of `devices`, one for each, so the index that
    // choose_device returns is valid for both lists.
    for (VkPhysicalDevice d : devices) candidates.push_back(read_candidate(fns, d, ray_queries));
    const DeviceChoice choice = choose_device(candidates, ray_queries, allow_cpu);
    if (choice.index < 0) throw Error(no_device_message(ray_queries, choice));
    return devices[static_cast<size_t>(choice.index)];
}

// The same number reads differently by vendor: 96473092 is (23 << 22) | (1 << 12) | 4, which gives
// "23.1.4" in the general packing but "23.0" in NVIDIA's. The NVIDIA form leaves out the low 14
// bits, the general one the top three.
std::string format_driver_version(uint32_t vendor_id, uint32_t v) {
    if (vendor_id == 0x10DE) return std::to_string(v >> 22) + "." + std::to_string((v >> 14) & 0xFFu);
    return std::to_string((v >> 22) & 0x7Fu) + "." + std::to_string((v >> 12) & 0x3FFu) + "." +
           std::to_string(v & 0xFFFu);
}

DeviceLocalMemory device_local_memory(const Functions& fns, VkPhysicalDevice device) {
    auto budget =
        vk_struct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
    auto m = vk_struct<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
    m.pNext = &budget;
    fns.vkGetPhysicalDeviceMemoryProperties2(device, &m);
    DeviceLocalMemory sum;
    for (uint32_t h = 0; h < m.memoryProperties.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h) {
        // Heaps in system memory are skipped, so on a device with an 8 GiB local heap and a 16 GiB
        // host heap only the budget and usage of the first are counted.
        if (!(m.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        sum.budget += budget.heapBudget[h];
        sum.usage += budget.heapUsage[h];
    }
    return sum;
}

DeviceInfo describe_device(const Functions& fns, VkPhysicalDevice device, bool available) {
    auto driver = vk_struct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    auto fc =
        vk_struct<VkPhysicalDeviceFloatControlsProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES);
    auto sg = vk_struct<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto p = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // One properties call fills all four structures through the chain p, sg, fc, driver, so the
    // links must be set before it.
    p.pNext = &sg;
    sg.pNext = &fc;
    fc.pNext = &driver;
    fns.vkGetPhysicalDeviceProperties2(device, &p);

    const Features features = query_features(fns, device, true);

    DeviceInfo info;
    info.available = available;
    info.device = p.properties.deviceName;
    // Gives the form "name info (version)", where the version is unpacked by the device's own
    // vendor ID.
    info.driver = std::string(driver.driverName) + " " + driver.driverInfo + " (" +
                  format_driver_version(p.properties.vendorID, p.properties.driverVersion) + ")";
    info.api_version = p.properties.apiVersion;
    info.ray_query = features.ray_query;
    info.acceleration_structure = features.acceleration_structure;
    info.buffer_device_address = features.buffer_device_address;
    info.float64 = features.float64;
    info.int64 = features.int64;
    info.denorm_preserve_32 = fc.shaderDenormPreserveFloat32;
    info.denorm_preserve_64 = fc.shaderDenormPreserveFloat64;
    info.rte_32 = fc.shaderRoundingModeRTEFloat32;
    info.rte_64 = fc.shaderRoundingModeRTEFloat64;
    info.signed_zero_inf_nan_32 = fc.shaderSignedZeroInfNanPreserveFloat32;
    info.signed_zero_inf_nan_64 = fc.shaderSignedZeroInfNanPreserveFloat64;
    info.subgroup_size = sg.subgroupSize;
    info.timestamp_period_ns = p.properties.limits.timestampPeriod;

    // The budget structure has a meaning only with the extension, and device_local_memory calls
    // the function unchecked, so both are tested here. Otherwise the two vram fields keep the
    // defaults of DeviceInfo.
    if (fns.vkGetPhysicalDeviceMemoryProperties2 &&
        has_device_extension(fns, device, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
        const DeviceLocalMemory m = device_local_memory(fns, device);
        info.vram_budget = m.budget;
        info.vram_usage = m.usage;
    }
    return info;
}

}  // namespace kr::vk
