#pragma once
// The image format an output path's name promises. korrin picks each output's format from its
// path (a Normal map is a PNG for a .png path and an EXR otherwise, mesh maps are EXR files, a
// transfer output is a PNG or else a .krt texel file), so a name promising another format
// would give a file that no reader of that format opens; the commands refuse such names
// before any work.
#include <filesystem>
#include <string_view>

namespace kr {

// The format the path's extension names, the extension compared without regard to ASCII case:
// "PNG" (.png), "EXR" (.exr), "TGA" (.tga), "TIFF" (.tif, .tiff), "JPEG" (.jpg, .jpeg), "BMP"
// (.bmp) or "HDR" (.hdr); empty for any other extension or none. The extension is taken as
// png::is_png_path takes it.
std::string_view image_format_named_by(const std::filesystem::path& path);

}  // namespace kr
