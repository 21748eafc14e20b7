/*
 * Builds, tracks and tears down the state of one Vulkan device. Creation goes from loader to
 * instance, physical device, device properties, logical device and submission objects, each step
 * using handles or fields the earlier ones filled in. While the context lives, separate mutexes
 * guard its bound modules, its buffer byte counts and the fences of abandoned work. Destruction
 * asks about those fences first, then takes the steps back in reverse, or leaves the device
 * standing if work may still run on it.
 */
#include "gpu/vk_context.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/shader_cache_note.h"
#include "gpu/vk_device.h"
#include "gpu/vk_host_memory.h"

namespace kr::vk {
namespace {

// One counter for the whole process: no two contexts of a process share an epoch, so a lane
// or a cache can tell a replaced context from the one it was made on.
std::atomic<uint64_t> g_epoch{0};

// The steady clock does not jump when the system time is set, so a deadline built on it stays
// valid.
int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fills the fields create_device depends on, such as the queue family and the 64-bit shader flags,
// so it has to run first.
void read_device(Context& c, const ContextOptions& options) {
    const Functions& f = c.fns;
    auto as = vk_struct<VkPhysicalDeviceAccelerationStructurePropertiesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR);
    auto p = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // Only a device chosen for ray queries is sure to know the acceleration-structure record.
    if (options.ray_queries) p.pNext = &as;
    f.vkGetPhysicalDeviceProperties2(c.physical_device, &p);
    c.properties = p.properties;
    if (options.ray_queries) {
        // The record outlives this call inside the context, so it is stored without a chain
        // pointer.
        as.pNext = nullptr;
        c.acceleration_structure_properties = as;
    }
    const bool available = device_suitability(read_candidate(f, c.physical_device, true), true).empty();
    c.info = describe_device(f, c.physical_device, available);

    // A feature that was asked for but is not offered stays off instead of failing: requesting an
    // unsupported one would make vkCreateDevice refuse the device.
    c.float64_enabled = options.shader_float64 && c.info.float64;
    c.int64_enabled = options.shader_int64 && c.info.int64;

    const std::vector<VkQueueFamilyProperties> families = queue_families(f, c.physical_device);
    // The first family with compute is taken, and its timestamp bits with it, because the width of
    // a timestamp belongs to the queue family that writes it.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (!(families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
        c.queue_family = i;
        c.timestamp_bits = families[i].timestampValidBits;
        break;
    }
    c.timestamp_period_ns = c.properties.limits.timestampPeriod;
}

// Vulkan refuses a device when an extension it lacks is requested. The optional ones are therefore
// looked up before they are added, while the ray-query ones rely on the physical device having
// been picked for them.
void create_device(Context& c, const ContextOptions& options) {
    Functions& f = c.fns;
    std::vector<const char*> extensions;
    if (options.ray_queries) {
        extensions.push_back(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
        extensions.push_back(VK_KHR_RAY_QUERY_EXTENSION_NAME);
        extensions.push_back(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
    }
    if (options.low_priority) {
        // One of the two names is enough, and the KHR one is tried first. With neither, the flag
        // stays 0 and the queue is created without a priority request.
        for (const char* name : {VK_KHR_GLOBAL_PRIORITY_EXTENSION_NAME, VK_EXT_GLOBAL_PRIORITY_EXTENSION_NAME}) {
            if (!has_device_extension(f, c.physical_device, name)) continue;
            extensions.push_back(name);
            c.global_priority_enabled = 1;
            break;
        }
    }
    // Both the instance-level query and the device extension are needed; vram_budget and
    // vram_usage answer 0 unless this flag is set.
    if (f.vkGetPhysicalDeviceMemoryProperties2 &&
        has_device_extension(f, c.physical_device, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
        c.memory_budget_enabled = 1;
    }

    const float priority = 1.0f;
    // The KHR and EXT extensions share this structure's type value.
    auto global =
        vk_struct<VkDeviceQueueGlobalPriorityCreateInfoKHR>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO_KHR);
    global.globalPriority = VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR;
    auto queue = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.pNext = c.global_priority_enabled ? &global : nullptr;
    queue.queueFamilyIndex = c.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    // The feature records form one chain: features, v12, as, rq. The last two are linked in only
    // for ray queries, since their extensions are enabled only then. All are locals and must stay
    // alive until vkCreateDevice returns.
    auto rq = vk_struct<VkPhysicalDeviceRayQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR);
    rq.rayQuery = VK_TRUE;
    auto as = vk_struct<VkPhysicalDeviceAccelerationStructureFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR);
    as.accelerationStructure = VK_TRUE;
    as.pNext = &rq;
    auto v12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    v12.bufferDeviceAddress = VK_TRUE;
    if (options.ray_queries) v12.pNext = &as;
    auto features = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = &v12;
    features.features.shaderFloat64 = c.float64_enabled ? VK_TRUE : VK_FALSE;
    features.features.shaderInt64 = c.int64_enabled ? VK_TRUE : VK_FALSE;

    auto ci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    ci.pNext = &features;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &queue;
    ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ci.ppEnabledExtensionNames = extensions.data();
    c.wait_limit_ms.store(options.wait_limit_ms);
    check(f.vkCreateDevice(c.physical_device, &ci, nullptr, &c.device), "vkCreateDevice");

#define KR_VK_LOAD(name)                                                                             \
    f.name = reinterpret_cast<PFN_##name>(f.vkGetDeviceProcAddr(c.device, #name));                 \
    if (!f.name) throw Error("Vulkan: missing device function " #name);
    KR_VK_DEVICE_FUNCTIONS(KR_VK_LOAD)
    if (options.ray_queries) {
        KR_VK_RAY_QUERY_FUNCTIONS(KR_VK_LOAD)
    }
#undef KR_VK_LOAD
}

void create_own_submission_objects(Context& c) {
    const Functions& f = c.fns;
    f.vkGetDeviceQueue(c.device, c.queue_family, 0, &c.queue);
    f.vkGetPhysicalDeviceMemoryProperties(c.physical_device, &c.memory_properties);
    // Needs the memory properties read just above, and must be settled before the first buffer is
    // made: note_buffer_bytes ignores everything while this is 0.
    c.host_memory = memory_is_host(c.properties, c.memory_properties) ? 1 : 0;
    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets the single command buffer be reset and recorded again for each submission without
    // resetting the whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = c.queue_family;
    check(f.vkCreateCommandPool(c.device, &pool, nullptr, &c.command_pool), "vkCreateCommandPool");
    auto alloc = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = c.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    check(f.vkAllocateCommandBuffers(c.device, &alloc, &c.command_buffer), "vkAllocateCommandBuffers");
    auto fence = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    check(f.vkCreateFence(c.device, &fence, nullptr, &c.fence), "vkCreateFence");
}

}  // namespace

std::unique_ptr<Context> Context::create(const ContextOptions& options) {
    std::unique_ptr<Context> c(new Context());
    // Incremented before use, so the first context gets 1 and the 0 of a default-constructed Lane
    // matches no context.
    c->epoch = ++g_epoch;
    // A failure below leaves the partly built context to its destructor, which undoes the
    // steps in order.
    c->loader = open_loader();
    c->instance = create_instance(c->loader, c->fns);
    c->physical_device = pick_physical_device(c->fns, c->instance, options.ray_queries != 0);
    read_device(*c, options);
    create_device(*c, options);
    create_own_submission_objects(*c);
    // The driver has made its shader cache folder by now, with the device.
    if (c->host_memory) {
        ShaderCacheState cache = vk::shader_cache_state();
        c->shader_cache_place = std::move(cache.place);
        c->shader_cache_files = std::move(cache.files);
    }
    return c;
}

Context::~Context() {
    if (device) {
        if (!pending_work_finished()) {
            // The GPU may still run work that uses this device: leave the device, the instance
            // and the driver's code in place for the rest of the process.
            loader.keep_loaded();
            // The device's peak bytes stay counted against the host as well, since the device
            // still holds them.
            return;
        }
        if (fence) fns.vkDestroyFence(device, fence, nullptr);
        // Destroying the pool also frees the command buffer allocated from it.
        if (command_pool) fns.vkDestroyCommandPool(device, command_pool, nullptr);
        // The pointer is null when loading the device functions threw before reaching it.
        if (fns.vkDestroyDevice) fns.vkDestroyDevice(device, nullptr);
        // With the device the driver gives back what it kept of the host's memory.
        note_host_device_bytes(-static_cast<int64_t>(peak_bytes()));
    }
    if (instance && fns.vkDestroyInstance) fns.vkDestroyInstance(instance, nullptr);
    // With its instance the driver has written what it kept for its shader cache.
    if (host_memory && device && !lost.load()) note_compiled_modules(*this);
    // Comes last because the entry points called above live in the loaded library.
    loader.close();
}

// Each module is kept once, however often its pipelines are bound; the list stays in order of
// first binding.
void Context::note_bound_module(uint64_t module) {
    std::lock_guard<std::mutex> lock(modules_mutex_);
    if (std::find(bound_modules_.begin(), bound_modules_.end(), module) == bound_modules_.end())
        bound_modules_.push_back(module);
}

bool Context::bound_module(uint64_t module) const {
    std::lock_guard<std::mutex> lock(modules_mutex_);
    return std::find(bound_modules_.begin(), bound_modules_.end(), module) != bound_modules_.end();
}

// Returns a copy made under the lock, so the caller can walk it while other threads bind more
// modules.
std::vector<uint64_t> Context::bound_modules() const {
    std::lock_guard<std::mutex> lock(modules_mutex_);
    return bound_modules_;
}

// Reports only growth of the peak. With 100 bytes live and at peak, freeing 40 and adding 30
// leaves 90 live and reports nothing; adding 25 more makes 115 and reports 15. The lock is
// released before the process-wide count is told.
void Context::note_buffer_bytes(int64_t bytes) {
    if (!host_memory) return;
    uint64_t grown = 0;
    {
        std::lock_guard<std::mutex> lock(buffer_bytes_mutex_);
        // A release larger than the live count stops at 0 instead of wrapping the unsigned value.
        live_bytes_ = bytes < 0 ? live_bytes_ - std::min<uint64_t>(live_bytes_, static_cast<uint64_t>(-bytes))
                                : live_bytes_ + static_cast<uint64_t>(bytes);
        if (live_bytes_ > peak_bytes_) {
            grown = live_bytes_ - peak_bytes_;
            peak_bytes_ = live_bytes_;
        }
    }
    if (grown != 0) note_host_device_bytes(static_cast<int64_t>(grown));
}

uint64_t Context::live_bytes() const {
    std::lock_guard<std::mutex> lock(buffer_bytes_mutex_);
    return live_bytes_;
}

uint64_t Context::peak_bytes() const {
    std::lock_guard<std::mutex> lock(buffer_bytes_mutex_);
    return peak_bytes_;
}

void Context::ensure_alive() const {
    if (lost.load())
        throw DeviceLost("Vulkan: this graphics device was lost or stopped responding earlier; it is not used again");
}

// The vendor goes along because drivers pack the version number in different ways.
std::string Context::driver_version() const {
    return format_driver_version(properties.vendorID, properties.driverVersion);
}

// Keeps only the handle, once per fence, so the fence itself must exist until
// pending_work_finished has waited on it.
void Context::abandon_work(VkFence work) {
    std::lock_guard<std::mutex> lock(abandoned_mutex_);
    for (VkFence f : abandoned_)
        if (f == work) return;
    abandoned_.push_back(work);
}

// The first call that finds abandoned work fixes one deadline that all later calls share. With the
// default 10000 ms, a call 4 s after the first waits at most 6 s, and one after 12 s only polls
// with a timeout of 0, so destroying many objects does not add up their waits. The deadline is not
// renewed for work abandoned later. The mutex is held during the wait, so other callers queue
// behind it.
bool Context::pending_work_finished() {
    std::lock_guard<std::mutex> lock(abandoned_mutex_);
    if (abandoned_.empty()) return true;
    const int64_t now = steady_now_ns();
    if (!abandoned_deadline_set_) {
        abandoned_deadline_ns_ = now + static_cast<int64_t>(pending_work_wait_ms.load()) * 1000000;
        abandoned_deadline_set_ = true;
    }
    const uint64_t timeout = abandoned_deadline_ns_ > now ? static_cast<uint64_t>(abandoned_deadline_ns_ - now) : 0;
    const VkResult r = fns.vkWaitForFences(device, static_cast<uint32_t>(abandoned_.size()), abandoned_.data(),
                                           VK_TRUE, timeout);
    // A lost device runs nothing any more; any other answer may mean work still runs.
    if (r != VK_SUCCESS && r != VK_ERROR_DEVICE_LOST) return false;
    // With the list empty, later calls return at once until more work is abandoned.
    abandoned_.clear();
    return true;
}

}  // namespace kr::vk
