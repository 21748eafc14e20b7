#pragma once
// The vocabulary of a mesh-maps job: the request the `korrin meshmaps` command line or the
// service's settings list is parsed into, its outputs, and the usage text. Every option
// mistake is a kr::pipeline::UsageError (the command line exits with code 2).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/output_paths.h"
#include "core/staged_file.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr::meshmaps_job {

// The map order every writer uses.
enum MapIndex : int {
    kOpacity = 0,
    kAo = 1,
    kThickness = 2,
    kCurvature = 3,
    kHeight = 4,
    kWorldNormal = 5,
    kId = 6,
    kPosition = 7,
    kBentNormals = 8,
    kRaw = 9,  // the four float planes in one EXR file; used by its path only
};
constexpr int kMapCount = 10;

// "opacity", "ao", "thickness", "curvature", "height", "world_normal", "id", "position",
// "bent_normals", "raw".
const char* map_name(int index);

struct MapOutput {
    std::filesystem::path path;  // a file
    std::string section;         // a shared-memory section (the service)
    uint64_t section_bytes = 0;  // the section's size, set with its name
    bool wanted() const { return !path.empty() || !section.empty(); }
};

struct Outputs {
    std::array<MapOutput, kMapCount> maps;
    // Where the job's files wait for the caller's commit; null: each file replaces its target
    // as soon as it is written.
    StagedFiles* staged = nullptr;
    MapOutput& operator[](int index) { return maps[static_cast<size_t>(index)]; }
    const MapOutput& operator[](int index) const { return maps[static_cast<size_t>(index)]; }
};

struct Request {
    uint8_t help = 0;
    MeshMapsSettings settings;
    int32_t size = 0;
    int32_t height_px = 0;              // 0 or less: square
    uint8_t backend_gpu = 0;
    uint8_t no_gpu_resident = 0;
    uint8_t world_normal_up_y = 0;      // up axis of the world-space outputs: 0 z, 1 y
    uint32_t gpu_failure_policy = 0;    // 0 fallback, 1 fail-fast, 2 retry-then-fail
    uint64_t gpu_wait_limit_ms = 600000;  // 0: no limit
    double gpu_batch_ms = 0.0;          // 0: the GPU evaluators' own default
    double gpu_batch_pause_ms = 0.0;
    uint32_t dilation = 0;              // padding rings around the UV islands
    uint64_t memory_budget_mb = 0;      // 0: automatic
    uint8_t memory_budget_set = 0;      // while 0 the caller's default budget applies
    uint32_t id_source = 1;             // kr::IdSource
    uint32_t id_generator = 1;          // kr::IdGenerator
    uint64_t id_seed = 0;
    std::filesystem::path normal_map_path;
    std::filesystem::path low_path;
    std::filesystem::path high_path;
    std::filesystem::path report_path;
    std::filesystem::path cache_dir;
    std::filesystem::path noise_path;
    std::filesystem::path noise_x_path;
    uint8_t noise_flip_y = 0;
    Outputs outputs;
};

// Resets `request` and fills it from args[first...]. Command-line mode (`command_line` true)
// allows every option and needs the meshes and the size; settings-only mode (the service)
// refuses the options that name files, outputs or help and needs only the size.
Request& parse_options(Request& request, const std::vector<std::string>& args, size_t first, bool command_line);

// True for the options settings-only mode refuses: the mesh, report, cache and noise paths,
// --noise-flip-y, --help, -h, the command words --version and --gpu-info, and every argument of
// six or more characters beginning "--out-".
bool is_job_option(const std::string& arg);

// Mesh maps are EXR files: an output path whose extension names another image format
// (image_format_named_by: .png, .tga, .tif, .tiff, .jpg, .jpeg, .bmp, .hdr) is refused with
// path + ": mesh maps are written as float32 EXR files, not " + the format ("PNG", "TGA",
// "TIFF", "JPEG", "BMP", "HDR"); other extensions and none are written as EXR. Then
// "meshmaps needs at least one output" unless one of the nine maps is wanted or the raw entry
// has a path. The runner checks again, so the service's jobs are held to the same rule.
void check_outputs(const Outputs& outputs);

// Throws pipeline::UsageError when one of `outputs` (named by the option or field that gave it)
// would replace one of the request's input files (the meshes, --normal-map, the noise files),
// one of the caller's `inputs` or another output, or names a pipe, device or folder
// (kr::check_output_paths); then kr::Error for an output file that cannot be made there or
// that would replace a file marked read-only, all before the work. Returns the outputs' places,
// for the run's staged files (kr::StagedFiles).
OutputPlaces check_files(const Request& request, std::vector<NamedPath> inputs, const std::vector<NamedPath>& outputs);

// Whether the job's GPU work needs a Vulkan context with 64-bit float and integer shader
// arithmetic (judged on a copy of the settings with the GPU-primary switches applied).
bool needs_float64_context(const Request& request, const Outputs& outputs);

// The text `korrin meshmaps --help` prints; it ends with a line feed.
const std::string& usage_text();

}  // namespace kr::meshmaps_job
