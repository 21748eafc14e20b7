// The mesh-maps and transfer jobs of `korrin serve` on the GPU (lavapipe in the tests): the GPU
// scenes kept between jobs, and what the service does when the GPU fails a job and when the
// inputs fail it on the way.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maps_fixture.h"
#include "serve_client.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using test::kMapSettings;
using test::last_of;
using test::member;
using test::ServiceWithErrors;
using test::TransferJob;

std::vector<std::string> with(std::vector<std::string> settings, const std::vector<std::string>& more) {
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}

TEST_F(TransferJob, GpuScenesAreKeptForTheSameEntries) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    load(client, 3, "target", target);
    load(client, 4, "source", source);
    const std::vector<std::string> gpu{"--backend", "gpu"};
    const std::vector<json> first = run_job(client, meshmaps(5, {"high"}, with(kMapSettings, gpu), "gpu1"));
    ASSERT_EQ(member(last_of(first), "event"), "done") << last_of(first).dump();
    EXPECT_EQ(member(first.back(), "backend_effective"), "gpu");
    const std::vector<json> second = run_job(client, meshmaps(6, {"high"}, with(kMapSettings, gpu), "gpu2"));
    ASSERT_EQ(member(last_of(second), "event"), "done") << last_of(second).dump();
    EXPECT_FALSE(has_phase(second, "bvh"));
    expect_same_maps("gpu2", "gpu1");

    // The transfer's scene of the source: built, kept, and built again for a reloaded source.
    int64_t id = 7;
    const auto transfer = [&](const std::string& out) {
        const std::vector<json> events =
            run_job(client, {{"id", id++}, {"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}},
                             {"settings", settings(out, {}, "gpu")}});
        const json last = last_of(events);
        EXPECT_EQ(member(last, "event"), "done") << last.dump();
        EXPECT_EQ(member(last, "engine"), "gpu");
        return member(last, "gpu_scene");
    };
    EXPECT_EQ(transfer("t1.png"), "built");
    EXPECT_EQ(transfer("t2.png"), "hit");
    load(client, id++, "source", source);
    EXPECT_EQ(transfer("t3.png"), "built");
    EXPECT_EQ(test::file_bytes(dir / "t3.png"), test::file_bytes(dir / "t1.png"));
}

TEST_F(TransferJob, WithoutAGpuDeviceTheJobsFailOrFallBack) {
    // With the CPU device refused there is no GPU: every attempt fails where it begins.
    const std::string allowed = std::getenv("KORRIN_VK_ALLOW_CPU_DEVICE") ? std::getenv("KORRIN_VK_ALLOW_CPU_DEVICE") : "";
    ::unsetenv("KORRIN_VK_ALLOW_CPU_DEVICE");
    ServiceWithErrors service(dir / "stderr.txt");
    if (!allowed.empty()) ::setenv("KORRIN_VK_ALLOW_CPU_DEVICE", allowed.c_str(), 1);
    test::ServeClient& client = *service.client;
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    load(client, 3, "target", target);
    load(client, 4, "source", source);

    const std::vector<json> maps = run_job(
        client, meshmaps(5, {"high"}, with(kMapSettings, {"--backend", "gpu", "--gpu-failure-policy", "fail-fast"}), "f"));
    ASSERT_EQ(member(last_of(maps), "event"), "error") << last_of(maps).dump();
    const std::string maps_message = maps.back().at("message");
    EXPECT_EQ(maps.back().at("process_memory").at("caches_released"), "failed");
    const std::vector<json> transfer =
        run_job(client, {{"id", 6}, {"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}},
                         {"settings", settings("never.png", {}, "gpu")}});
    ASSERT_EQ(member(last_of(transfer), "event"), "error") << last_of(transfer).dump();
    const std::string transfer_message = transfer.back().at("message");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
    // Under "auto" the transfer falls back to the CPU inside its run, and says why.
    const std::vector<json> fallback =
        run_job(client, {{"id", 7}, {"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}},
                         {"settings", settings("auto.png", {}, "auto")}});
    ASSERT_EQ(member(last_of(fallback), "event"), "done") << last_of(fallback).dump();
    EXPECT_EQ(member(fallback.back(), "engine"), "cpu");
    EXPECT_TRUE(fallback.back().contains("gpu_unavailable"));
    // The service goes on baking on the CPU.
    EXPECT_EQ(member(last_of(run_job(client, meshmaps(8, {"high"}, kMapSettings, "cpu"))), "event"), "done");

    service.client.reset();  // the service has ended and written everything
    const std::string errors = service.errors();
    EXPECT_NE(errors.find("korrin serve: failure in a GPU mesh-maps job, released its context and scene: " +
                          maps_message + "\n"),
              std::string::npos)
        << errors;
    // The transfer failed making its context, before its GPU stage: it held nothing to release.
    EXPECT_NE(transfer_message.find("Vulkan"), std::string::npos) << transfer_message;
    EXPECT_EQ(errors.find("korrin serve: GPU failure in a transfer"), std::string::npos) << errors;
}

// Inputs that the GPU run finds wrong are wrong on the CPU too: under auto as under gpu the job
// ends with that error after one transfer phase, and the GPU is not blamed on standard error.
TEST_F(TransferJob, InputFailuresInTheGpuRunAreNotTheGpus) {
    const std::string flat = (dir / "flat.obj").string();
    std::ofstream(flat) << test::kFlatTarget;
    ServiceWithErrors service(dir / "stderr.txt");
    test::ServeClient& client = *service.client;
    load(client, 1, "target", target);
    load(client, 2, "flat", flat);
    load(client, 3, "high", high);
    int64_t id = 10;
    const struct {
        std::string target, source, message;
    } cases[] = {
        {"flat", "flat", "transfer: target mesh triangle 0 has no UV coordinates"},
        {"target", "high", "transfer: the source UV mesh has 8 triangles, the target 2"},
    };
    for (const char* backend : {"auto", "gpu"}) {
        for (const auto& c : cases) {
            std::vector<std::string> uv2uv = settings("never.png", {}, backend);
            uv2uv[1] = "uv2uv";
            const std::vector<json> events =
                run_job(client, {{"id", ++id}, {"op", "transfer"}, {"target", {c.target}}, {"source", {c.source}},
                                 {"settings", uv2uv}});
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(member(last_of(events), "event"), "error") << last_of(events).dump();
            EXPECT_EQ(member(events.back(), "message"), c.message) << backend;
            const std::vector<std::string> phases = values_of(events, "phase", "phase");
            EXPECT_EQ(std::count(phases.begin(), phases.end(), "transfer"), 1) << backend << " " << c.message;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));

    service.client.reset();
    const std::string errors = service.errors();
    EXPECT_EQ(errors.find("GPU"), std::string::npos) << errors;
}

TEST_F(TransferJob, GpuOutOfMemoryInATransfer) {
    // The VRAM cap counts GPU memory above the mark a mesh-maps bake sets; 1 MiB above it is too
    // little for a 512 x 512 transfer's buffers.
    ::setenv("KR_MESHMAPS_GPU_VRAM_CAP_MB", "1", 1);
    ServiceWithErrors service(dir / "stderr.txt");
    ::unsetenv("KR_MESHMAPS_GPU_VRAM_CAP_MB");
    test::ServeClient& client = *service.client;
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    load(client, 3, "target", target);
    load(client, 4, "source", source);
    const std::vector<json> maps = run_job(client, meshmaps(5, {"high"}, with(kMapSettings, {"--backend", "gpu"}), "m"));
    ASSERT_EQ(member(last_of(maps), "event"), "done") << last_of(maps).dump();
    std::vector<std::string> big = settings("never.png", {}, "gpu");
    std::replace(big.begin(), big.end(), std::string("16"), std::string("512"));
    const std::vector<json> transfer = run_job(
        client, {{"id", 6}, {"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}}, {"settings", big}});
    const json failed = last_of(transfer);
    ASSERT_EQ(failed.at("event"), "error") << failed.dump();
    EXPECT_EQ(failed.at("code"), "out_of_memory") << failed.dump();
    EXPECT_EQ(failed.at("out_of_memory"), "device");
    EXPECT_EQ(failed.at("message").get<std::string>().rfind("Not enough GPU memory for the texture transfer", 0), 0u)
        << failed.dump();
    EXPECT_EQ(failed.at("process_memory").at("caches_released"), "failed");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
    // The next transfer makes a new context and runs.
    const std::vector<json> next = run_job(client, {{"id", 7}, {"op", "transfer"}, {"target", {"target"}},
                                                    {"source", {"source"}}, {"settings", settings("small.png", {}, "gpu")}});
    EXPECT_EQ(member(last_of(next), "event"), "done") << last_of(next).dump();

    service.client.reset();
    const std::string errors = service.errors();
    EXPECT_NE(errors.find("korrin serve: GPU failure in a transfer, released its context and scene: " +
                          failed.at("cause").get<std::string>() + "\n"),
              std::string::npos)
        << errors;
}

}  // namespace
}  // namespace kr::service
