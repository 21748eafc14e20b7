#pragma once
// The records a transfer run is built from and returns. The CPU run functions and, later, the
// GPU ones share them: the source UVs per triangle, one output with the textures bound to it,
// the binding key of every source triangle, the per-output result and the run's counters.
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "bake/tracer.h"
#include "image/image.h"
#include "mesh/mesh.h"

namespace kr::transfer {

// The source UVs, one entry per source triangle: the target's own triangles with the source
// layout's UVs (UV to UV), or the source mesh's triangles (mesh to mesh). Coordinates are
// rounded to float once, when the set is built, and kept as doubles.
struct TriangleUvSet {
    std::vector<std::array<Vec2d, 3>> uvs;
    std::vector<uint8_t> valid;  // 1 when all three corners had a UV; missing corners hold (0, 0)
};

// One texture of an output and the part of the source it covers.
struct Binding {
    int32_t texture = -1;                              // index into the run's textures
    std::vector<uint32_t> objects;                     // source objects; empty: every object
    std::vector<uint32_t> materials;                   // source materials; empty: every material
    std::vector<std::pair<int32_t, int32_t>> source_tiles;  // (UDIM tile, texture) read instead
};

struct OutputSpec {
    std::vector<Binding> bindings;  // the first one fixes the output's channels and type
    bool mask = false;              // make an 8-bit mask of the written texels
    bool srgb = false;              // pad in linear light
    std::array<double, 4> padding_color{0, 0, 0, 0};
    bool has_padding_color = false;  // padding_color replaces the settings' colour
};

// The binding key of every source triangle: object x material_count + material.
struct SourceKeys {
    std::vector<uint32_t> keys;
    uint64_t material_count = 1;
};

// For each output: the texture index each binding key reads, or -1.
using BindTables = std::vector<std::vector<int32_t>>;
// For each texture index: its (tile, texture) pairs sorted by tile; empty when it has none.
using TileTables = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

struct OutputResult {
    tex::ImageData image{1, 1, 1, tex::ComponentType::u8};
    std::vector<uint8_t> valid;  // one per texel: 1 where the transfer wrote it (before padding)
    bool srgb = false;
    std::array<double, 4> padding_color{0, 0, 0, 0};
    bool has_padding_color = false;
    bool has_mask = false;
    tex::ImageData mask{1, 1, 1, tex::ComponentType::u8};  // 255 where written; only with has_mask
    uint64_t valid_count = 0;
    uint64_t padded_count = 0;
};

struct Result {
    std::vector<OutputResult> outputs;
    uint64_t samples = 0;         // sub-samples visited
    uint64_t covered = 0;         // sub-samples on a rasterised target triangle
    uint64_t rays = 0;            // mesh to mesh: rays built
    uint64_t hits = 0;            // mesh to mesh: rays that hit the source
    uint64_t backface_misses = 0; // mesh to mesh: rays whose nearest candidate faced away, none hit
    uint64_t invalid_uv = 0;      // sub-samples without a usable source UV
    uint64_t window_rejects = 0;  // texture reads refused by the window address
    uint64_t texels_valid = 0;    // sum of the outputs' valid_count
    uint64_t texels_gutter = 0;   // texels without a sub-sample on a rasterised triangle
    double seconds_setup = 0;
    double seconds_transfer = 0;
    double seconds_padding = 0;
    // Mesh to mesh with keep_hits: one hit per sub-sample, (y x width + x) x aa x aa + s.
    std::vector<RayHit> sample_hits;
};

namespace detail {

struct Counters {
    uint64_t samples = 0;
    uint64_t covered = 0;
    uint64_t rays = 0;
    uint64_t hits = 0;
    uint64_t invalid_uv = 0;
    uint64_t window_rejects = 0;
    uint64_t texels_gutter = 0;
    uint64_t backface_misses = 0;  // rays without a hit whose nearest candidate faced away
};

// A run's counters, to which each row adds its own once.
struct SharedCounters {
    std::atomic<uint64_t> samples{0}, covered{0}, rays{0}, hits{0}, invalid_uv{0}, window_rejects{0},
        texels_gutter{0}, backface_misses{0};

    void add(const Counters& c) {
        samples.fetch_add(c.samples, std::memory_order_relaxed);
        covered.fetch_add(c.covered, std::memory_order_relaxed);
        rays.fetch_add(c.rays, std::memory_order_relaxed);
        hits.fetch_add(c.hits, std::memory_order_relaxed);
        invalid_uv.fetch_add(c.invalid_uv, std::memory_order_relaxed);
        window_rejects.fetch_add(c.window_rejects, std::memory_order_relaxed);
        texels_gutter.fetch_add(c.texels_gutter, std::memory_order_relaxed);
        backface_misses.fetch_add(c.backface_misses, std::memory_order_relaxed);
    }
    Counters load() const {
        return Counters{samples.load(), covered.load(), rays.load(), hits.load(),
                        invalid_uv.load(), window_rejects.load(), texels_gutter.load(), backface_misses.load()};
    }
};

}  // namespace detail

// One sub-sample of a target texel as the texel step sees it.
struct SubSample {
    bool covered = false;  // on a rasterised target triangle
    int32_t triangle = -1;  // source triangle, -1 none
    double b1 = 0;          // weights of corners 1 and 2; corner 0 has (1 - b1) - b2
    double b2 = 0;
    uint32_t key = 0;       // binding key of the triangle
};

// One row's scratch: four sums and a count per output.
struct TexelAccumulator {
    std::vector<std::array<double, 4>> sums;
    std::vector<uint32_t> counts;

    explicit TexelAccumulator(size_t outputs) : sums(outputs), counts(outputs, 0) {}
};

}  // namespace kr::transfer
