#pragma once
// What every transfer algorithm reads: the output raster, how source textures are sampled,
// how mesh-to-mesh rays are made, how the outputs are padded, and the caller's progress and
// cancel hooks. Filled by the option parser (kr::transfer_job::parse_request) and copied by
// the job, which adds the hooks and the list of stacked target triangles to leave out.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/padding.h"
#include "image/sampling.h"

namespace kr::transfer {

struct Settings {
    uint32_t width = 0;                            // output texels per row, 1 to 16384
    uint32_t height = 0;                           // output rows, 1 to 16384
    uint32_t udim = 1001;                          // UDIM tile of the target layout the outputs cover
    uint32_t aa = 1;                               // sub-samples per texel side: 1, 2, 4 or 8
    int32_t dilation = 32;                         // padding width in texels
    PaddingMode padding = PaddingMode::ring;
    std::array<double, 4> padding_color{0, 0, 0, 0};  // stored values (codes for integer textures)
    int32_t threads = 0;                           // 0: all hardware threads
    uint32_t filter = 1;                           // 0 nearest, 1 bilinear
    uint32_t address = 0;                          // 0 repeat, 1 clamp, 2 window
    uint32_t weights = 0;                          // 0 gpu8, 1 exact
    int32_t snap = 8;                              // raster snap bits per sub-sample; -1 off
    float front = 0.01f;                           // mesh to mesh: frontal ray distance
    float rear = 0.01f;                            // mesh to mesh: rear ray distance
    bool relative_scale = true;                    // distances times the source's largest box side
    bool average_normals = true;                   // rays follow averaged corner normals
    bool ignore_backface = true;                   // hits on back faces are rejected
    bool match_names = false;                      // rays hit only same-named source objects
    bool match_objects = false;                    // ... matched by objects rather than names
    std::string low_suffix = "_low";
    std::string high_suffix = "_high";
    std::vector<std::string> raster_material;      // only target triangles of these materials
    std::vector<std::string> raster_object;        // only target triangles of these objects
    std::vector<uint32_t> skip_triangles;          // target triangles left out (filled by the job)
    bool keep_hits = false;                        // keep every sub-sample's hit for the hit dump
    std::function<void(uint64_t done, uint64_t total)> progress;  // rows done of the height
    const std::atomic<bool>* cancel = nullptr;     // polled; true ends the run with kr::Cancelled
};

// The sampler's view of filter, address and weights.
inline tex::SampleSettings sample_settings(const Settings& settings) {
    tex::SampleSettings s;
    s.filter = settings.filter;
    s.address = settings.address;
    s.weights = settings.weights;
    return s;
}

}  // namespace kr::transfer
