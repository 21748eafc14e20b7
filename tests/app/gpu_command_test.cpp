/*
 * Runs the korrin command and judges, from its exit code, its two output streams and the JSON line
 * that ends its output, whether it took a Vulkan device or refused it. The refusal cases share one
 * pattern for the reason, which korrin gives as JSON under --gpu-info, as an error under --backend
 * gpu and as a note in the summary under --backend auto. The bake cases run the same meshes
 * through two engines or pipelines and use the first as the reference for the second. Their maps
 * are compared byte for byte where the arithmetic is the same, and through compare_maps, within
 * small bounds, where it is not. Tests that write files do so under a path of their own, so none
 * relies on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/vk_probe.h"
#include "image/png.h"
#include "support/last_json_line.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/read_text.h"
#include "support/temp_path.h"
#include "support/turned_away_obj.h"

// Run by ctest with lavapipe as the only Vulkan device and without KORRIN_VK_ALLOW_CPU_DEVICE;
// the cases that let korrin use the CPU device set the switch for the one run.
namespace fs = std::filesystem;
using kr::test::last_json_line;
using kr::test::Outcome;
using nlohmann::ordered_json;

namespace {

const char* kAllowCpu = "KORRIN_VK_ALLOW_CPU_DEVICE=1";

// The refusal of the CPU device names the switch that lifts it and the backend without a GPU.
const char* kNoDevice =
    R"(Vulkan: no GPU with ray queries \(llvmpipe [^;]*: CPU device\); set KORRIN_VK_ALLOW_CPU_DEVICE=1 to use )"
    R"(the CPU device, or use --backend cpu)";

TEST(GpuCommands, GpuInfoRefusesTheCpuDeviceByDefaultAndSaysWhy) {
    // Stops the test at once if the switch is already set: a value in the surrounding environment
    // could reach korrin and lift the very refusal expected here.
    ASSERT_EQ(std::getenv("KORRIN_VK_ALLOW_CPU_DEVICE"), nullptr);
    const Outcome r = kr::test::run_korrin("--gpu-info");
    // With --gpu-info a refusal is an answer rather than an error: the exit code is 1, but the
    // reason goes into the JSON on standard output and standard error stays empty.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    const ordered_json gpu = last_json_line(r.out).at("gpu");
    EXPECT_EQ(gpu.at("available"), false);
    EXPECT_EQ(gpu.at("device"), "");
    EXPECT_EQ(gpu.at("api_version"), "0.0.0");
    // The 19 keys of a usable device plus "reason". An assertion, because std::prev on the end of
    // an empty object below would not be valid.
    ASSERT_EQ(gpu.size(), 20u) << gpu;
    // ordered_json keeps the keys in the order they were written, so the first and the last key
    // can be checked by position.
    EXPECT_EQ(gpu.items().begin().key(), "available");
    EXPECT_EQ(std::prev(gpu.end()).key(), "reason");
    // regex_match takes the whole text or nothing, so words added before or after the pattern fail
    // too. Only the part between "llvmpipe " and ": CPU device" is left open.
    EXPECT_TRUE(std::regex_match(gpu.at("reason").get<std::string>(), std::regex(kNoDevice))) << gpu;
}

// Said once, as the error: the mesh maps' strict policies do not say the scene's failure first.
TEST(GpuCommands, GpuBackendRefusesTheCpuDeviceByDefaultAndNamesTheWaysOn) {
    const std::string samples = std::string(KORRIN_SOURCE_DIR) + "/samples/";
    const std::string meshes = "--low '" + samples + "sphere_low.obj' --high '" + samples + "sphere_high.obj' --size 16";
    const fs::path out = kr::test::process_temp_path("korrin_gpu_command_refused.exr");
    // The fall-back policy is not among the rows, since under it mesh maps may go on to finish on
    // the CPU.
    const std::string commands[] = {
        meshes + " --out-normal '" + out.string() + "' --backend gpu",
        "meshmaps " + meshes + " --out-ao '" + out.string() + "' --backend gpu --gpu-failure-policy fail-fast",
        "meshmaps " + meshes + " --out-ao '" + out.string() + "' --backend gpu --gpu-failure-policy retry-then-fail",
    };
    for (const std::string& command : commands) {
        const Outcome r = kr::test::run_korrin(command);
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        // The pattern covers all of standard error, newline included, so a warning ahead of the
        // error or the same reason said twice would fail.
        EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string("korrin: ") + kNoDevice + "\n"))) << r.err;
        EXPECT_FALSE(fs::exists(out)) << command;
    }
}

// The GPU bakes count the rays that only back faces turned away as the CPU tracer does, so their
// warnings name a high mesh turned away from the low the same way, word for word.
TEST(GpuCommands, GpuBakesNameHighFacesTurnedAwayAsTheCpuDoes) {
    const std::string samples = std::string(KORRIN_SOURCE_DIR) + "/samples/";
    const fs::path dir = kr::test::process_temp_path("korrin_gpu_turned_away");
    fs::create_directories(dir);
    const std::string sample_high = kr::test::read_text(samples + "sphere_high.obj");
    // The stream is a temporary that closes at the end of the statement, so the mesh is completely
    // on disk before korrin reads it.
    std::ofstream(dir / "turned.obj") << kr::test::turned_away_obj(sample_high);
    std::ofstream(dir / "three_quarters.obj") << kr::test::turned_away_obj(sample_high, 0.75);
    // Needed only because the transfer takes a --texture; nothing in this test looks at the
    // pixels.
    kr::tex::ImageData texture{4, 4, 3, kr::tex::ComponentType::u8};
    kr::png::write_file(dir / "in.png", texture.view());
    const std::string low = "'" + samples + "sphere_low.obj'";
    const struct {
        const char* what;
        std::string command;  // before " --backend ..."
        const char* engine;   // where the report names the engine that traced
        const char* gpu;      // what it holds for the GPU
    } bakes[] = {
        {"the Normal bake", "--low " + low + " --out-normal " + kr::test::quoted(dir / "n.exr"), "/backend", "vulkan"},
        {"the transfer",
         "transfer --mode m2m --target " + low + " --texture " + kr::test::quoted(dir / "in.png") + " --out " +
             kr::test::quoted(dir / "t.png"),
         "/transfer/engine", "gpu"},
    };
    for (const char* high : {"turned.obj", "three_quarters.obj"}) {
        for (const auto& bake : bakes) {
            SCOPED_TRACE(std::string(bake.what) + " of " + high);
            // Ends at "--backend " so that the two runs differ in that one word. They write to the
            // same output path, the second over the first, which is fine because only their
            // messages are compared.
            const std::string command =
                bake.command + " --high " + kr::test::quoted(dir / high) + " --size 32 --threads 2 --backend ";
            const Outcome cpu = kr::test::run_korrin(command + "cpu");
            const Outcome gpu = kr::test::run_korrin(command + "gpu", kAllowCpu);
            ASSERT_EQ(cpu.code, 0) << cpu.err;
            ASSERT_EQ(gpu.code, 0) << gpu.err;
            // Checked on the CPU run before the two texts are compared: without it, two runs that
            // both warned of nothing would count as equal.
            EXPECT_NE(cpu.err.find("the high mesh's faces point away from the low one: for all "), std::string::npos)
                << cpu.err;
            EXPECT_EQ(gpu.err, cpu.err);
            // The JSON pointer lets one loop read reports of different shapes. A search rather
            // than an equality, since a Normal bake's backend is a longer text, such as "vulkan
            // ray query, llvmpipe ..., resident", while a transfer's engine is the bare word
            // "gpu".
            EXPECT_NE(last_json_line(gpu.out)[ordered_json::json_pointer(bake.engine)].get<std::string>().find(bake.gpu), std::string::npos)
                << gpu.out;
        }
    }
    // Reached only when no assertion returned early, so a failed run leaves its files behind to
    // look at.
    fs::remove_all(dir);
}

TEST(GpuCommands, GpuInfoDescribesTheDeviceWithTheSwitch) {
    const Outcome r = kr::test::run_korrin("--gpu-info", kAllowCpu);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The first newline must also be the last character, so nothing may be printed before or after
    // the JSON line.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const ordered_json outer = last_json_line(r.out);
    ASSERT_EQ(outer.size(), 1u);
    const ordered_json gpu = outer.at("gpu");
    std::vector<std::string> keys;
    for (const auto& item : gpu.items()) keys.push_back(item.key());
    // Compared as a list, so the order counts as well as the names. "reason" is absent, as it
    // belongs to a refusal.
    const std::vector<std::string> expected_keys = {
        "available", "device", "driver", "api_version", "ray_query", "acceleration_structure",
        "buffer_device_address", "float64", "int64", "denorm_preserve_32", "denorm_preserve_64", "rte_32", "rte_64",
        "signed_zero_inf_nan_32", "signed_zero_inf_nan_64", "subgroup_size", "timestamp_period_ns", "vram_budget",
        "vram_usage"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(gpu.at("available"), true);
    // rfind from position 0 can match only at the start, so this asks whether the name begins with
    // "llvmpipe".
    EXPECT_EQ(gpu.at("device").get<std::string>().rfind("llvmpipe", 0), 0u) << gpu.at("device");
    EXPECT_TRUE(std::regex_match(gpu.at("driver").get<std::string>(), std::regex(R"(\S+ .+ \(\d+\.\d+\.\d+\))")))
        << gpu.at("driver");
    std::smatch api;
    // Kept in a named string because the match results point into it and are read after the match.
    const std::string api_text = gpu.at("api_version");
    ASSERT_TRUE(std::regex_match(api_text, api, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << api_text;
    // Folds major and minor into one number that orders as versions do: 1.1 gives 1001 and fails,
    // 1.2 gives 1002 and passes, 2.0 gives 2000 and passes. The patch number is ignored.
    EXPECT_GE(std::stoi(api[1]) * 1000 + std::stoi(api[2]), 1002) << api_text;
    for (const char* key : {"ray_query", "acceleration_structure", "buffer_device_address"})
        EXPECT_EQ(gpu.at(key), true);
    const uint32_t subgroup = gpu.at("subgroup_size");
    // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8. Zero would pass that
    // test as well, hence the separate check.
    EXPECT_TRUE(subgroup > 0 && (subgroup & (subgroup - 1)) == 0) << subgroup;
    EXPECT_GT(gpu.at("timestamp_period_ns").get<double>(), 0.0);

    // The line reports what the device says, as this process's own probe reads it.
    ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", "1", 1);
    // The probe runs inside the test process, so the switch has to be set in its own environment,
    // and is taken out straight after: left set, it would trip the assertion that opens the first
    // test, should that run later in the same process.
    const kr::vk::DeviceInfo info = kr::vk::probe();
    ::unsetenv("KORRIN_VK_ALLOW_CPU_DEVICE");
    EXPECT_EQ(gpu.at("device"), info.device);
    EXPECT_EQ(gpu.at("driver"), info.driver);
    EXPECT_EQ(gpu.at("float64"), info.float64);
    EXPECT_EQ(gpu.at("int64"), info.int64);
    EXPECT_EQ(gpu.at("denorm_preserve_32"), info.denorm_preserve_32);
    EXPECT_EQ(gpu.at("rte_64"), info.rte_64);
    EXPECT_EQ(gpu.at("signed_zero_inf_nan_64"), info.signed_zero_inf_nan_64);
    EXPECT_EQ(gpu.at("subgroup_size"), info.subgroup_size);
    // Only whether a budget is reported is compared, not its size, which two processes may read
    // differently.
    EXPECT_EQ(gpu.at("vram_budget").get<uint64_t>() > 0, info.vram_budget > 0);
}

// Without the switch no device passes and Embree bakes, with both GPU pipelines' reasons; with
// it the resident GPU bake does.
TEST(GpuCommands, AutoBackendTakesTheGpuOnlyWhenADevicePasses) {
    const fs::path dir = kr::test::process_temp_path("korrin_gpu_command_auto");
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
    // The CPU run's own text serves as the expected backend, so the test need not spell out what
    // korrin says of Embree.
    const std::string embree = last_json_line(cpu.out)["backend"];

    const Outcome refused = bake("auto", "auto.exr", "");
    ASSERT_EQ(refused.code, 0) << refused.err;
    ordered_json summary = last_json_line(refused.out);
    EXPECT_EQ(summary["backend"], embree);
    EXPECT_EQ(summary["gpu_pipeline"], "");
    const std::regex no_device(kNoDevice);
    EXPECT_TRUE(std::regex_match(summary["gpu_unavailable"].get<std::string>(), no_device)) << summary;
    EXPECT_TRUE(std::regex_match(summary["gpu_pipeline_fallback"].get<std::string>(), no_device)) << summary;
    EXPECT_EQ(summary["gpu_dispatches"], 0);
    // Falling back must cost nothing in the result: the file is the one --backend cpu writes, to
    // the byte.
    EXPECT_EQ(kr::test::read_text(dir / "auto.exr"), kr::test::read_text(dir / "cpu.exr"));

    // Writes over the previous auto.exr. Its map is not compared here;
    // ResidentGpuBakeInEveryPrecision does that for resident bakes.
    const Outcome allowed = bake("auto", "auto.exr", kAllowCpu);
    ASSERT_EQ(allowed.code, 0) << allowed.err;
    summary = last_json_line(allowed.out);
    const std::string backend = summary["backend"];
    EXPECT_TRUE(std::regex_match(backend, std::regex(R"(vulkan ray query, llvmpipe .*, driver .*, fp64, resident)")))
        << backend;
    EXPECT_EQ(summary["gpu_pipeline"], "resident");
    EXPECT_EQ(summary["gpu_unavailable"], "");
    EXPECT_EQ(summary["gpu_pipeline_fallback"], "");
    // Zero does not mean that the CPU baked: a resident bake counts its work in gpu_bands, and
    // gpu_dispatches is what a batched bake counts.
    EXPECT_EQ(summary["gpu_dispatches"], 0);
    EXPECT_GE(summary["gpu_bands"].get<int>(), 1);
    fs::remove_all(dir);
}

// How many texels differ and by how much are kept apart so that callers can bound both: many tiny
// differences and a single large one are different failures.
struct MapDifference {
    uint64_t texels = 0;     // texels with any code different
    int32_t largest = 0;     // the largest difference of one code
};

// Reads both images as 16-bit codes, so it suits only maps with 16-bit components. A mismatch in
// shape is reported by an EXPECT, since the ASSERT macros need a function returning void, and the
// comparison then goes on over the bytes both images have.
MapDifference compare_maps(const kr::tex::ImageData& a, const kr::tex::ImageData& b) {
    EXPECT_TRUE(a.width == b.width && a.height == b.height && a.channels == b.channels && a.type == b.type);
    MapDifference d;
    // Two bytes a channel: a three-channel texel takes 6.
    const size_t texel = static_cast<size_t>(a.channels) * 2;
    for (size_t at = 0; at + texel <= a.bytes.size() && at + texel <= b.bytes.size(); at += texel) {
        if (std::memcmp(&a.bytes[at], &b.bytes[at], texel) == 0) continue;
        ++d.texels;
        for (size_t k = 0; k < texel; k += 2) {
            // Copied out rather than read through a cast pointer, as the image is an array of
            // bytes with no promise of 16-bit alignment.
            uint16_t x, y;
            std::memcpy(&x, &a.bytes[at + k], 2);
            std::memcpy(&y, &b.bytes[at + k], 2);
            // Widened to signed 32 bits first, so the difference keeps its size in either
            // direction: 5 against 6 gives 1, as does 6 against 5.
            d.largest = std::max(d.largest, std::abs(int32_t(x) - int32_t(y)));
        }
    }
    return d;
}

// Both tracers find the same triangles; the GPU's barycentrics, found in float rather than
// refined in double, move a few Normal codes by one step.
TEST(GpuCommands, BatchedGpuBakeGivesTheEmbreeBakesMaps) {
    const fs::path dir = kr::test::process_temp_path("korrin_gpu_command_batched");
    // Cleared before the sphere pair is made for this folder, so no map of an earlier run can be
    // taken for one of this run's.
    fs::remove_all(dir);
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir);
    // The switch is passed to the CPU run as well, so the two runs differ only in their options
    // and in the names of their files.
    const auto bake = [&](const std::string& name, const std::string& options) {
        return kr::test::run_korrin("--low '" + pair.low.string() + "' --high '" + pair.high.string() +
                                        "' --size 256 --aa 2 --out-normal '" + (dir / (name + "_normal.png")).string() +
                                        "' --out-opacity '" + (dir / (name + "_opacity.png")).string() + "' " + options,
                                    kAllowCpu);
    };
    const Outcome cpu = bake("cpu", "--backend cpu");
    ASSERT_EQ(cpu.code, 0) << cpu.err;
    const Outcome gpu = bake("gpu", "--backend gpu --gpu-pipeline batched");
    ASSERT_EQ(gpu.code, 0) << gpu.err;
    const ordered_json summary = last_json_line(gpu.out);
    EXPECT_EQ(summary.at("gpu_pipeline"), "batched");
    // Equal ray counts show that both bakes traced the same amount of work before their maps are
    // compared.
    EXPECT_EQ(summary.at("rays"), last_json_line(cpu.out)["rays"]);
    EXPECT_GE(summary.at("gpu_dispatches").get<int>(), 1);

    for (const char* map : {"_normal.png", "_opacity.png"}) {
        const kr::tex::ImageData a = kr::png::read_file(dir / (std::string("cpu") + map));
        const kr::tex::ImageData b = kr::png::read_file(dir / (std::string("gpu") + map));
        const uint64_t texels = uint64_t(a.width) * uint64_t(a.height);
        const MapDifference d = compare_maps(a, b);
        // At most one texel in a thousand, kept in whole numbers: of the 65,536 texels of a 256 x
        // 256 map, 65 may differ and 66 may not.
        EXPECT_LE(d.texels * 1000, texels) << map << ": " << d.texels << " of " << texels << " texels differ";
        EXPECT_LE(d.largest, 1) << map;
    }
    fs::remove_all(dir);
}

// --backend gpu bakes resident by default. Its exact precision writes the batched GPU bake's
// files byte for byte (the same device's hits, the CPU's arithmetic); the single-precision ones
// stay within one code step of it.
TEST(GpuCommands, ResidentGpuBakeInEveryPrecision) {
    const fs::path dir = kr::test::process_temp_path("korrin_gpu_command_resident");
    fs::remove_all(dir);
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir);
    const auto bake = [&](const std::string& name, const std::string& options) {
        return kr::test::run_korrin("--low '" + pair.low.string() + "' --high '" + pair.high.string() +
                                        "' --size 128 --aa 2 --normal-format directx --out-normal '" +
                                        (dir / (name + "_normal.png")).string() + "' --out-opacity '" +
                                        (dir / (name + "_opacity.png")).string() + "' --backend gpu " + options,
                                    kAllowCpu);
    };
    // Baked once and used as the reference for all three precisions below.
    const Outcome batched = bake("batched", "--gpu-pipeline batched");
    ASSERT_EQ(batched.code, 0) << batched.err;
    for (const char* precision : {"exact", "fp32-resolve", "fp32"}) {
        SCOPED_TRACE(precision);
        // The precision's name is used three times: as the option's value, as the prefix of the
        // output files and as what the summary must report.
        const Outcome resident = bake(precision, std::string("--gpu-precision ") + precision + " --gpu-band-ms 2");
        ASSERT_EQ(resident.code, 0) << resident.err;
        const ordered_json summary = last_json_line(resident.out);
        EXPECT_EQ(summary.at("gpu_pipeline"), "resident");
        EXPECT_EQ(summary.at("gpu_precision"), precision);
        EXPECT_GE(summary.at("gpu_bands").get<int>(), 1);
        EXPECT_EQ(summary.at("gpu_dispatches"), 0);
        EXPECT_EQ(summary.at("rays"), last_json_line(batched.out)["rays"]);
        for (const char* map : {"_normal.png", "_opacity.png"}) {
            const std::string mine = std::string(precision) + map, theirs = std::string("batched") + map;
            // Made a std::string because comparing two char pointers would compare addresses, not
            // text.
            if (std::string(precision) == "exact") {
                EXPECT_EQ(kr::test::read_text(dir / mine), kr::test::read_text(dir / theirs)) << map;
                continue;
            }
            const MapDifference d =
                compare_maps(kr::png::read_file(dir / mine), kr::png::read_file(dir / theirs));
            // At most one texel in a hundred, ten times the share allowed between the batched and
            // the CPU bake: 163 of 16,384. The 128 repeats the --size given in the lambda above,
            // and the two must change together.
            EXPECT_LE(d.texels * 100, uint64_t{128} * 128) << map << ": " << d.texels;
            EXPECT_LE(d.largest, 1) << map;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
