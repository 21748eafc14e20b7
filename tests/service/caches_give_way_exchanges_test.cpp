// `korrin serve` in a group its caches fill, on the CPU: a job or load whose peak fits once they
// are gone (a bake's scene and low preparation, a mesh-maps job's tracer and merged mesh, a
// query's high scene, another mesh's tracer in the mesh-maps job's own cache) is admitted once
// they are gone, where beside them it was refused or ended the service; one that does not fit
// even then is refused for memory; the kept meshes stay. Skipped where the machine does not let
// the test make a cgroup.
#include "caches_give_way.h"

namespace kr::service::test {
namespace {

TEST_F(CachesGiveWay, JobsAndLoadsOnTheCpuAreAdmittedOnceTheCachesAreGone) {
    const json bake_big = bake(10, "big", "64", "cpu");
    const json maps_big = meshmaps(10, "big", {"--size", "64"});
    const json maps = meshmaps(20, "", {"--size", "512"});
    expect_rows({
        {"mesh maps beside a query's scene", {rays_hit(10, "big")}, maps, Answer::done},
        {"mesh maps beside another mesh's tracer", {maps_big}, maps, Answer::done},
        {"transfer beside a bake's scene", {bake_big}, transfer(20, "", "2048", "cpu"), Answer::done},
        {"bake beside a mesh-maps tracer", {maps_big}, bake(20, "low", "768", "cpu"), Answer::done},
        {"load from the mesh cache beside a bake's scene", {bake_big}, load(20, large), Answer::done},
        {"load from its file beside a bake's scene", {bake_big}, load(20, large), Answer::done, 8, false, true},
        {"transfer beyond the room", {rays_hit(10, "big")}, transfer(20, "", "8192", "cpu"), Answer::refused},
    });
}

}  // namespace
}  // namespace kr::service::test
