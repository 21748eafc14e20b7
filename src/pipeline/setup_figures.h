#pragma once
// What building a bake's tracer or GPU scene cost: the tracer set-up measures the figures and the
// run's report carries them as they are.
#include <cstdint>

namespace kr::pipeline {

struct SetupFigures {
    double bvh_seconds = 0;
    double gpu_scene_seconds = 0;
    double gpu_scene_upload_seconds = 0;
    double gpu_scene_build_seconds = 0;
    double gpu_scene_compact_seconds = 0;
    uint64_t gpu_blas_build_bytes = 0;
};

}  // namespace kr::pipeline
