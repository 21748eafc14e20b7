#pragma once
// A transfer job as its option list describes it. The same parser serves `korrin transfer`
// (every option) and the service's transfer job (meshes come by key, so the options naming
// mesh, dump and report files are refused, and so are --help, --version and --gpu-info, which
// are not settings). It checks each option's own value and the consistency of the list;
// files, names and texture shapes are the job's business. Every failure is
// kr::pipeline::UsageError (exit code 2 on the command line).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/output_paths.h"
#include "transfer/settings.h"

namespace kr::transfer_job {

// The texture read where the source UVs fall in UDIM tile `tile` (1001 to 1999).
struct SourceTile {
    uint32_t tile = 0;
    std::filesystem::path path;
};

// One source texture of an output and the part of the source it covers.
struct Texture {
    std::filesystem::path texture;           // a file, or "shm:<section>:<size>"
    std::vector<std::string> bind_object;    // source object names; empty: every object
    std::vector<std::string> bind_material;  // source material names; empty: every material
    std::vector<SourceTile> source_tile;
};

// One output image, fed by the textures given since the previous --out.
struct Output {
    std::vector<Texture> textures;
    std::filesystem::path out;
    std::filesystem::path out_mask;                          // empty: no mask
    bool out_srgb = false;
    std::optional<std::array<double, 4>> out_padding_color;  // absent: the settings' colour
};

struct Request {
    bool help = false;
    std::string mode;              // "uv2uv" or "m2m"
    std::string backend = "auto";  // "auto", "gpu" or "cpu"
    std::filesystem::path target;
    std::filesystem::path source_uvs;
    std::filesystem::path high;
    std::filesystem::path dump_hits;
    std::filesystem::path report;
    std::vector<Output> outputs;
    transfer::Settings settings;
};

// Resets `out`, parses args[first..] and returns `out`. command_line false is the service's
// settings form. Throws pipeline::UsageError with the first failure's text.
Request& parse_request(Request& out, const std::vector<std::string>& args, size_t first, bool command_line);

// Throws pipeline::UsageError when an output file (--out, --out-mask, --dump-hits, --report)
// would replace one of the request's input files (meshes, textures, source tiles), one of the
// caller's `inputs` or another output, or names a pipe, device or folder (kr::check_output_paths);
// then when an --out or --out-mask path's extension names an image format other than PNG
// (image_format_named_by), with path + ": transfer outputs are written as PNG or .krt texel
// files, not " + the format: every other path gets a texel file. Texture sections are left to
// parse_request, which refuses an output into a section in use. Then, from the first texture's
// header of each output (whose channels and type the output takes), a PNG output of half or
// float texels is refused with kr::Error path + ": PNG stores 8- or 16-bit integer texels only,
// not " + the type, an output or mask into a section that does not hold exactly its texel file
// with path + ": .krt: the destination must hold exactly " + bytes + " bytes, not " + size, and a
// section that does not open for its size with kr::open_section's error; a texture whose header
// cannot be read fails as the run's read of it would. Returns the outputs' places, for the run's
// staged files (kr::StagedFiles).
OutputPlaces check_files(const Request& request, std::vector<NamedPath> inputs = {});

// The text `korrin transfer --help` prints.
const std::string& usage_text();

}  // namespace kr::transfer_job
