#pragma once
// Memory admission of a mesh-maps job: before anything big is built, the job decides whether
// the CPU tracer's BVH of the high mesh, the GPU scene and the bake's own per-texel planes fit
// the memory that is free, and may make the BVH compact, build the GPU scene alone first in
// low-memory mode, or leave the GPU out. Also the switches around that decision (budget
// policy, Embree build), the BVH build with its one compact retry, the error kind of a stored
// exception, and the identity of a source file that keys the cached OBJ attributes.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/memory_budget.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr::meshmaps_job {

// The most bytes a bake holds for every texel of the map at any one time: the masks, the four
// accumulation planes and the vector maps' float planes (or only their 16-bit maps when held
// compact) from its start to its last write; while the bands run, the per-texel weights and
// under low-as-high the surface fields the curvature (`curvature_from_normal_map`) and the AO
// (`normal_map`: the job reads one) are computed from; after them, once the weights are gone,
// the 16-bit maps of the enabled maps beside the float planes they are made from; and the
// curvature image (curvature_image) from before the bands to the end. `id_map`: the job bakes
// an ID map (its colours are not in the settings yet when admission runs).
uint64_t texel_bytes(const MeshMapsSettings& settings, bool compact_vector_maps, bool id_map, bool normal_map);

// What the bake holds for every texel while its files are written: texel_bytes but the weights
// and the low-as-high fields, which go when the bands end, with the scalar maps' 16-bit codes;
// and where the settings release the float planes (compact vector maps, no raw output) but
// those too, which go once their maps are made.
uint64_t write_texel_bytes(const MeshMapsSettings& settings, bool compact_vector_maps, bool id_map, bool normal_map);

// Under low-as-high with a normal map (`normal_map`), curvature by rays reads the map resampled
// to the bake's raster, four floats per texel: true when the settings make that image.
bool curvature_image(const MeshMapsSettings& settings, bool normal_map);

// What the GPU evaluators' inputs hold of a low-as-high bake's normal map of `map_texels` texels
// besides the decoded map, in bytes: its four floats per texel and the curvature image's copy,
// and of those two joined, the buffer joined for the upload, the device buffer (counted as host
// memory: a device without memory of its own takes it there) and the upload cache's copy. 0
// without low-as-high or a map. The copies are the host's (host_figure); the device buffer is
// the driver's, counted in every build.
uint64_t gpu_normal_map_bytes(const MeshMapsSettings& settings, uint64_t map_texels);

// What the bake adds on top of those, in bytes: its band's sub-samples while the rays run, then
// the larger of the padding's working set (`dilation` rings) and the raw EXR's interleaved
// buffer (`raw`). The band is gone by then, but the allocator keeps most of its memory, so the
// two are added.
uint64_t transient_bytes(const MeshMapsSettings& settings, bool raw, uint32_t dilation);

// What admission is asked to fit.
struct AdmissionShape {
    uint64_t bvh_triangles = 0;  // 0 when the cached CPU tracer is reused
    uint64_t gpu_triangles = 0;  // 0 without the GPU or when the cached scene is reused
    uint64_t texels = 0;         // width x height
    uint64_t texel_bytes = 0;      // the bake's bytes per texel (texel_bytes)
    uint64_t transient_bytes = 0;  // what it adds on top at any one time (transient_bytes)
    uint64_t write_texel_bytes = 0;  // its bytes per texel while its files are written (write_texel_bytes)
    // What its files hold of the memory once written, beside those: their bytes where their
    // file system keeps files in memory, a tmpfs (memory_held_by_file).
    uint64_t written_bytes = 0;
    // The same with bands of one row, the least the bands are fitted down to (0: none).
    uint64_t smallest_transient_bytes = 0;
};

// What a bake holds besides its planes, bands, BVH and low mesh's preparation (counted apart,
// by its triangles): the worker threads' stacks and the tracer's state per thread, the
// ray-direction and noise tables, the per-row stores and the set-up's passing buffers; 14 MiB
// and a byte per texel, from the resident peaks of AO bakes at their smallest form, their low
// mesh's frames among them (12 MiB at 1024 x 1024, 20 MiB at 4096 x 4096, 2 and 4 threads).
uint64_t working_bytes(uint64_t texels);

// The need in bytes: 54 per triangle for a compact BVH, else the larger of 87 per triangle
// plus the bake's bytes and 119 per triangle alone (a default build's peak comes before the
// bake holds anything); 32 per GPU triangle. The bake's bytes are the larger of texels x
// texel bytes and of texels x write texel bytes with the written bytes, plus the transient
// bytes.
uint64_t estimate_bytes(const AdmissionShape& shape, bool compact);

// What building the BVH of `triangles` triangles with `options` holds at its most: 54 bytes a
// triangle for a compact BVH, else 119, as estimate_bytes counts them.
uint64_t bvh_build_bytes(uint64_t triangles, const EmbreeOptions& options);

// True when room is unknown (all ones) or at least 1.1 x need.
bool fits_budget(uint64_t room, uint64_t need);

// KR_MESHMAPS_BUDGET_POLICY: unset or empty 2; exactly "1" or "2" that number; anything else
// kr::Error "KR_MESHMAPS_BUDGET_POLICY must be 1 or 2".
int32_t budget_policy();
int32_t parse_budget_policy(const char* value);  // null: unset

// KR_EMBREE_BUILD: unset or empty gives the defaults and explicit false; else explicit true,
// compact when the text starts with "compact", low quality when "low" occurs anywhere, and the
// thread count as the signed decimal number right after the first "+threads" (0 without).
EmbreeOptions embree_build_env(bool& explicit_build);
EmbreeOptions parse_embree_build(const char* value, bool& explicit_build);  // null: unset

EmbreeOptions compact_embree_options();
bool is_custom_build(const EmbreeOptions& options);
// "compact_low", "compact", "low" or "default", then "+threads" and the count when it is 1 or more.
std::string bvh_build_label(const EmbreeOptions& options);

// What admission settled.
struct Admission {
    uint64_t need = 0;
    uint64_t room = kNoLimit;  // all ones: unknown
    EmbreeOptions options;
    bool explicit_build = false;
    bool skip_gpu = false;     // the GPU scene does not fit
    bool serial_gpu = false;   // build the GPU scene first, alone and in low-memory mode
    uint64_t caches_released = 0;
    bool caches_release_called = false;
};

// The admission decision. `release_caches` (may be empty) is asked to free the caller's GPU
// caches when the budget's room is below the need; `room_now` measures the free memory after
// that (kr::memory_room_bytes in a job), and again once the thread let go of what it keeps
// beside the job (kr::MemoryGiveBack) where that room falls short. Records the "bvh"/"memory"
// notice on the budget when it makes the BVH compact. The GPU scene is left out only where it
// does not fit beside a compact BVH and the bake with its bands at their smallest
// (smallest_transient_bytes): the bands are fitted into what the room leaves.
Admission admit(const AdmissionShape& shape, MemoryBudget& budget, const std::function<uint64_t()>& release_caches,
                const std::function<uint64_t()>& room_now);

// Builds the Embree tracer of the high mesh. A host shortage with the default options is
// retried once with compact options (notice "bvh"/"bad_alloc" on the budget, `options`
// becoming compact); every other failure passes on. `build` makes the tracer (the mesh-maps
// factory in a job; tests give their own).
using TracerFactory = std::function<std::unique_ptr<Tracer>(const EmbreeOptions&, EmbreeBuildStats*)>;
std::unique_ptr<Tracer> build_bvh_with_retry(const TracerFactory& build, MemoryBudget& budget, EmbreeOptions& options,
                                             EmbreeBuildStats& stats);
std::unique_ptr<Tracer> build_bvh_with_retry(const Mesh& high, const std::vector<int32_t>& groups,
                                             MemoryBudget& budget, EmbreeOptions& options, EmbreeBuildStats& stats);

// The kr::ErrorKind of a stored exception: a kr::Error's kind, 2 for std::bad_alloc, else 0.
int32_t error_code_of(std::exception_ptr error);

// Folds the bytes read from `position` (at most buffer.size()) into the FNV-1a 64 hash.
void hash_stream(std::istream& in, uint64_t position, std::vector<char>& buffer, uint64_t& hash);

// "size|write time|hash|change time" of a regular file: the hash covers its first and its last
// 64 KiB; the change time moves with every write, so an edit in the middle that keeps size and
// write time is still seen. "missing" when the file cannot be measured, is not a regular file
// or cannot be opened.
std::string file_identity(const std::filesystem::path& path);

}  // namespace kr::meshmaps_job
