/*
 * Answers the version and GPU queries on standard output and flushes each answer before returning.
 * The version goes out as three plain lines through write_console_utf8. The GPU answer is one JSON
 * line built from a single vk::probe result, and its availability flag also decides the exit code.
 */
#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "core/error.h"
#include "core/json.h"
#include "core/version.h"
#include "gpu/vk_probe.h"

namespace kr::app {

// The console of Linux takes UTF-8 bytes as they are; the standard stream is the whole story.
void write_console_utf8(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

int print_version(const Args& args) {
    // Exactly two arguments are accepted, so --version combined with anything else is a usage
    // error.
    if (args.size() != 2) throw pipeline::UsageError("--version takes no other option");
    write_console_utf8(std::string("Korrin Engine (korrin) ") + kProductVersion + "\ncommit: " + kCommitId +
                       "\nplatform: linux-x64\n");
    return 0;
}

int print_gpu_info() {
    const vk::DeviceInfo info = vk::probe();
    // Vulkan packs the version as 7 bits of major from bit 22, 10 bits of minor from bit 12 and 12
    // bits of patch; the variant bits above are masked off. For example 0x403000 prints as 1.3.0.
    const uint32_t v = info.api_version;
    const std::string api = std::to_string((v >> 22) & 0x7Fu) + "." + std::to_string((v >> 12) & 0x3FFu) + "." +
                            std::to_string(v & 0xFFFu);
    std::string gpu;
    json_add_bool(gpu, "available", info.available);
    json_add_string(gpu, "device", info.device);
    json_add_string(gpu, "driver", info.driver);
    json_add_string(gpu, "api_version", api);
    json_add_bool(gpu, "ray_query", info.ray_query);
    json_add_bool(gpu, "acceleration_structure", info.acceleration_structure);
    json_add_bool(gpu, "buffer_device_address", info.buffer_device_address);
    json_add_bool(gpu, "float64", info.float64);
    json_add_bool(gpu, "int64", info.int64);
    json_add_bool(gpu, "denorm_preserve_32", info.denorm_preserve_32);
    json_add_bool(gpu, "denorm_preserve_64", info.denorm_preserve_64);
    json_add_bool(gpu, "rte_32", info.rte_32);
    json_add_bool(gpu, "rte_64", info.rte_64);
    json_add_bool(gpu, "signed_zero_inf_nan_32", info.signed_zero_inf_nan_32);
    json_add_bool(gpu, "signed_zero_inf_nan_64", info.signed_zero_inf_nan_64);
    json_add_uint(gpu, "subgroup_size", info.subgroup_size);
    json_add_double(gpu, "timestamp_period_ns", info.timestamp_period_ns);
    json_add_uint(gpu, "vram_budget", info.vram_budget);
    json_add_uint(gpu, "vram_usage", info.vram_usage);
    // Last, and only when the answer is no, so that the described device's line stays as it was.
    if (!info.available) json_add_string(gpu, "reason", info.reason);
    std::string outer;
    // Added raw because the inner object is already JSON text; as a string it would be quoted and
    // escaped.
    json_add_raw(outer, "gpu", json_object(gpu));
    std::cout << json_object(outer) << '\n';
    std::cout.flush();
    // A script can test for a usable device by the exit code alone.
    return info.available ? 0 : 1;
}

}  // namespace kr::app
