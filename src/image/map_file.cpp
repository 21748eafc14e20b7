/*
 * Chooses a baked map's file format from its path; staging and memory counting share one PNG test
 * and must change together, and staging does not itself run the name check.
 */
#include "image/map_file.h"

#include <string>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/paths.h"
#include "image/exr_writer.h"
#include "image/image_format_names.h"
#include "image/png.h"

namespace kr {

StagedFile stage_map_file(const std::filesystem::path& path, const MapU16& map, const std::atomic<bool>* cancel,
                          int threads, const OutputPlaces* places) {
    // A PNG write gets no cancel flag, and an EXR write gets no thread count.
    if (png::is_png_path(path)) return png::stage_map16(path, map, threads, OutputFolders::made_by_writer, places);
    return stage_exr(path, map, kExrFloat, cancel, places);
}

uint64_t map_file_memory_bytes(const std::filesystem::path& path, unsigned width, unsigned height, int channels) {
    if (png::is_png_path(path)) return 0;
    // kExrFloat must match what stage_map_file passes, or the counted size would differ from the
    // file written.
    return memory_held_by_file(path, exr_file_bytes(static_cast<int>(width), static_cast<int>(height), channels,
                                                    kExrFloat));
}

void check_map_file_name(const std::filesystem::path& path) {
    const std::string_view format = image_format_named_by(path);
    // A path that names no format passes too; unless is_png_path accepts it, stage_map_file writes
    // it as EXR.
    if (format.empty() || format == "EXR" || format == "PNG") return;
    throw pipeline::UsageError(utf8_from_wide(path) + ": maps are written as float32 EXR or 16-bit PNG files, not " +
                               std::string(format));
}

}  // namespace kr
