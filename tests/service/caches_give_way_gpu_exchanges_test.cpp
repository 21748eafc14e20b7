// `korrin serve` in a group its caches fill, on lavapipe: the reported sequence (a GPU bake, then
// low-as-high mesh maps on resident bands that may not fall back, then a GPU UV-to-UV transfer),
// made small. Each job whose peak fits once the caches are gone (the scene cache's device and
// scene, the mesh-maps and transfer caches' devices and scenes, what a job's own cache holds for
// other meshes or a device the job does not use) is admitted once they are gone, where beside them
// it was refused; one that does not fit even then is refused for memory; the kept meshes stay.
// Skipped where the machine does not let the test make a cgroup.
#include "caches_give_way.h"

namespace kr::service::test {
namespace {

TEST_F(CachesGiveWay, GpuJobsAreAdmittedOnceTheCachesAreGone) {
    const auto resident_maps = [&](int64_t id, const char* size) {
        return meshmaps(id, "", {"--size", size, "--backend", "gpu", "--gpu-resident", "--gpu-failure-policy",
                                 "fail-fast", "--gpu-wait-limit-ms", "0"});
    };
    const json bake_big = bake(10, "big", "64", "gpu");
    const json m2m_big = transfer(10, "big", "256", "gpu");
    expect_rows({
        // As reported: kernels compiled from nothing, and room for what the job's first checks
        // ask beside the caches, not for its own (134 MiB).
        {"mesh maps beside a GPU bake's scene", {bake_big}, resident_maps(20, "512"), Answer::done, 112, true},
        {"transfer beside the bake and the mesh maps", {bake_big, resident_maps(20, "512")},
         transfer(30, "", "1024", "gpu"), Answer::done},
        {"bake beside a transfer's scene", {m2m_big}, bake(20, "high", "512", "gpu"), Answer::done},
        {"CPU transfer beside the transfer's device", {m2m_big}, transfer(20, "", "2048", "cpu"), Answer::done},
        {"mesh maps beside another mesh's scene", {meshmaps(10, "big", {"--size", "64", "--backend", "gpu"})},
         resident_maps(20, "512"), Answer::done},
        {"mesh maps beyond the room", {bake_big}, resident_maps(20, "4096"), Answer::refused},
    });
}

}  // namespace
}  // namespace kr::service::test
