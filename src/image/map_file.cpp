#include "image/map_file.h"

#include "image/exr_writer.h"
#include "image/png.h"

namespace kr {

StagedFile stage_map_file(const std::filesystem::path& path, const MapU16& map, const std::atomic<bool>* cancel) {
    if (png::is_png_path(path)) return png::stage_map16(path, map);
    return stage_exr(path, map, kExrFloat, cancel);
}

}  // namespace kr
