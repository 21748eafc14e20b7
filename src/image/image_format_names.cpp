/*
 * Cuts a path's file name down to its last extension and looks that up in a fixed table, without
 * opening the file.
 */
#include "image/image_format_names.h"

#include <string>

#include "core/ascii.h"
#include "core/paths.h"

namespace kr {

std::string_view image_format_named_by(const std::filesystem::path& path) {
    static constexpr struct {
        std::string_view extension;  // lower case
        std::string_view format;
    } kNamed[] = {{".png", "PNG"},   {".exr", "EXR"},   {".tga", "TGA"},  {".tif", "TIFF"}, {".tiff", "TIFF"},
                  {".jpg", "JPEG"},  {".jpeg", "JPEG"}, {".bmp", "BMP"},  {".hdr", "HDR"}};
    std::string name = utf8_from_wide(path.filename());
    // A colon starts an alternate stream name on the file systems the PNG rule comes from.
    const size_t colon = name.find(':');
    // Cutting here first makes "a.png:x" count as ".png".
    if (colon != std::string::npos) name.resize(colon);
    if (name.size() < 2 || name == "..") return {};
    const size_t dot = name.rfind('.');
    // A leading dot alone starts a name, not an extension, so ".png" names no format, while
    // "a.exr.png" is judged by its last dot and gives PNG.
    if (dot == std::string::npos || dot == 0) return {};
    const std::string_view extension = std::string_view(name).substr(dot);
    for (const auto& named : kNamed)
        if (equals_ascii_nocase(extension, named.extension)) return named.format;
    return {};
}

}  // namespace kr
