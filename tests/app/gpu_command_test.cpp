#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/vk_probe.h"
#include "support/run_korrin.h"

// Run by ctest with lavapipe as the only Vulkan device and without KORRIN_VK_ALLOW_CPU_DEVICE;
// the cases that let korrin use the CPU device set the switch for the one run.
namespace fs = std::filesystem;
using kr::test::Outcome;
using nlohmann::ordered_json;

namespace {

const char* kAllowCpu = "KORRIN_VK_ALLOW_CPU_DEVICE=1";

ordered_json last_json_line(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    return ordered_json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

TEST(GpuCommands, GpuInfoRefusesTheCpuDeviceByDefault) {
    ASSERT_EQ(std::getenv("KORRIN_VK_ALLOW_CPU_DEVICE"), nullptr);
    const Outcome r = kr::test::run_korrin("--gpu-info");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    const ordered_json gpu = last_json_line(r.out)["gpu"];
    EXPECT_EQ(gpu["available"], false);
    EXPECT_EQ(gpu["device"], "");
    EXPECT_EQ(gpu["api_version"], "0.0.0");
}

TEST(GpuCommands, GpuInfoDescribesTheDeviceWithTheSwitch) {
    const Outcome r = kr::test::run_korrin("--gpu-info", kAllowCpu);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const ordered_json outer = last_json_line(r.out);
    ASSERT_EQ(outer.size(), 1u);
    const ordered_json gpu = outer["gpu"];
    std::vector<std::string> keys;
    for (const auto& item : gpu.items()) keys.push_back(item.key());
    const std::vector<std::string> expected_keys = {
        "available", "device", "driver", "api_version", "ray_query", "acceleration_structure",
        "buffer_device_address", "float64", "int64", "denorm_preserve_32", "denorm_preserve_64", "rte_32", "rte_64",
        "signed_zero_inf_nan_32", "signed_zero_inf_nan_64", "subgroup_size", "timestamp_period_ns", "vram_budget",
        "vram_usage"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(gpu["available"], true);
    EXPECT_EQ(gpu["device"].get<std::string>().rfind("llvmpipe", 0), 0u) << gpu["device"];
    EXPECT_TRUE(std::regex_match(gpu["driver"].get<std::string>(), std::regex(R"(\S+ .+ \(\d+\.\d+\.\d+\))")))
        << gpu["driver"];
    std::smatch api;
    const std::string api_text = gpu["api_version"];
    ASSERT_TRUE(std::regex_match(api_text, api, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << api_text;
    EXPECT_GE(std::stoi(api[1]) * 1000 + std::stoi(api[2]), 1002) << api_text;
    for (const char* key : {"ray_query", "acceleration_structure", "buffer_device_address"}) EXPECT_EQ(gpu[key], true);
    const uint32_t subgroup = gpu["subgroup_size"];
    EXPECT_TRUE(subgroup > 0 && (subgroup & (subgroup - 1)) == 0) << subgroup;
    EXPECT_GT(gpu["timestamp_period_ns"].get<double>(), 0.0);

    // The line reports what the device says, as this process's own probe reads it.
    ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", "1", 1);
    const kr::vk::DeviceInfo info = kr::vk::probe();
    ::unsetenv("KORRIN_VK_ALLOW_CPU_DEVICE");
    EXPECT_EQ(gpu["device"], info.device);
    EXPECT_EQ(gpu["driver"], info.driver);
    EXPECT_EQ(gpu["float64"], info.float64);
    EXPECT_EQ(gpu["int64"], info.int64);
    EXPECT_EQ(gpu["denorm_preserve_32"], info.denorm_preserve_32);
    EXPECT_EQ(gpu["rte_64"], info.rte_64);
    EXPECT_EQ(gpu["signed_zero_inf_nan_64"], info.signed_zero_inf_nan_64);
    EXPECT_EQ(gpu["subgroup_size"], info.subgroup_size);
    EXPECT_EQ(gpu["vram_budget"].get<uint64_t>() > 0, info.vram_budget > 0);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GpuCommands, AutoBackendBakesOnEmbreeWithOrWithoutTheCpuDevice) {
    const fs::path dir = fs::path(::testing::TempDir()) / "korrin_gpu_command_auto";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string samples = std::string(KORRIN_SOURCE_DIR) + "/samples/";
    const auto bake = [&](const std::string& backend, const std::string& out, const std::string& env) {
        return kr::test::run_korrin("--low '" + samples + "sphere_low.obj' --high '" + samples +
                                        "sphere_high.obj' --size 16 --out-normal '" + (dir / out).string() +
                                        "' --backend " + backend,
                                    env);
    };
    const Outcome cpu = bake("cpu", "cpu.exr", "");
    ASSERT_EQ(cpu.code, 0) << cpu.err;
    const std::string embree = last_json_line(cpu.out)["backend"];

    const struct {
        const char* env;
        const char* fallback_pattern;
    } cases[] = {
        {"", R"(Vulkan: no GPU with ray queries \(llvmpipe [^;]*: CPU device\))"},
        {kAllowCpu, R"(Vulkan: the GPU scene is not built yet)"},
    };
    for (const auto& c : cases) {
        const Outcome r = bake("auto", "auto.exr", c.env);
        ASSERT_EQ(r.code, 0) << r.err;
        const ordered_json summary = last_json_line(r.out);
        EXPECT_EQ(summary["backend"], embree) << c.env;
        EXPECT_EQ(summary["gpu_pipeline"], "");
        EXPECT_EQ(summary["gpu_unavailable"], "Vulkan: the batched GPU tracer is not built yet");
        const std::string fallback = summary["gpu_pipeline_fallback"];
        EXPECT_TRUE(std::regex_match(fallback, std::regex(c.fallback_pattern))) << fallback;
        EXPECT_EQ(read_file(dir / "auto.exr"), read_file(dir / "cpu.exr")) << c.env;
    }
    fs::remove_all(dir);
}

}  // namespace
