// Recognising files that are no mesh by their signature or extension. The signatures are the
// formats' own magic numbers; the extensions are those of images (the usual mistake: a texture
// given as --low) and of 3D and scene formats korrin does not read. An extension outside both
// lists says nothing, since OBJ text is read under any name.
#include "mesh/non_mesh_file.h"

#include <array>
#include <cstring>

#include "core/ascii.h"
#include "core/utf8.h"

namespace kr {
namespace {

struct Signature {
    std::string_view bytes;
    size_t at;  // offset of the bytes in the file
    const char* kind;
};

using namespace std::string_view_literals;

// Magic numbers of at least four bytes, or shorter ones only with more of their header checked
// (BMP below), so that no OBJ text can begin with one.
constexpr std::array<Signature, 21> kSignatures = {{
    {"\x89PNG\r\n\x1a\n"sv, 0, "a PNG image"},
    {"\xff\xd8\xff"sv, 0, "a JPEG image"},
    {"GIF87a"sv, 0, "a GIF image"},
    {"GIF89a"sv, 0, "a GIF image"},
    {"II*\0"sv, 0, "a TIFF image"},
    {"MM\0*"sv, 0, "a TIFF image"},
    {"\x76\x2f\x31\x01"sv, 0, "an OpenEXR image"},
    {"WEBP"sv, 8, "a WebP image"},
    {"8BPS"sv, 0, "a Photoshop image"},
    {"DDS "sv, 0, "a DDS texture"},
    {"\xabKTX "sv, 0, "a KTX texture"},
    {"#?RADIANCE\n"sv, 0, "a Radiance HDR image"},
    {"#?RGBE\n"sv, 0, "a Radiance HDR image"},
    {"KRTEX1\0\0"sv, 0, "a korrin texel file"},
    {"PK\x03\x04"sv, 0, "a ZIP archive"},
    {"\x1f\x8b\x08"sv, 0, "a gzip archive"},
    {"7z\xbc\xaf\x27\x1c"sv, 0, "a 7-Zip archive"},
    {"%PDF-"sv, 0, "a PDF document"},
    {"\x7f" "ELF"sv, 0, "an ELF program"},
    {"BLENDER"sv, 0, "a Blender file"},
    {"#usda "sv, 0, "a USD file"},
}};

constexpr std::array<std::string_view, 20> kImageExtensions = {
    ".png", ".jpg", ".jpeg", ".tga", ".tif", ".tiff", ".bmp", ".exr", ".hdr", ".psd",
    ".webp", ".gif", ".dds", ".ktx", ".ktx2", ".krt", ".jp2", ".heic", ".avif", ".pnm"};

constexpr std::array<std::string_view, 16> kOtherExtensions = {
    ".mtl", ".stl", ".ply", ".dae", ".3ds", ".abc", ".usd", ".usda", ".usdc", ".usdz", ".blend", ".ma", ".mb",
    ".max", ".x3d", ".wrl"};

// Whether `tail` is the start of a UTF-8 sequence that the end of the bytes looked at cut off:
// a lead byte and only continuation bytes, fewer than the lead asks for.
bool cut_sequence(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const size_t wanted = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (tail.size() >= wanted) return false;
    for (size_t k = 1; k < tail.size(); ++k)
        if ((static_cast<unsigned char>(tail[k]) & 0xC0) != 0x80) return false;
    return true;
}

// Bytes OBJ text can hold: printable ASCII, blanks and line ends, and well-formed UTF-8 (names
// and comments). A sequence the end of `bytes` may have cut off counts as text.
bool is_text(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7F) return false;
            ++i;
            continue;
        }
        const size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) return cut_sequence(bytes.substr(i));
        i += length;
    }
    return true;
}

// A BMP file header: "BM", the file size, then two reserved 16-bit words that are zero.
bool is_bmp(std::string_view bytes) {
    return bytes.size() >= 10 && bytes.compare(0, 2, "BM") == 0 && bytes.compare(6, 4, "\0\0\0\0"sv) == 0;
}

}  // namespace

std::string non_mesh_signature(std::string_view first_bytes) {
    for (const Signature& s : kSignatures) {
        if (first_bytes.size() >= s.at + s.bytes.size() && first_bytes.compare(s.at, s.bytes.size(), s.bytes) == 0) {
            // "WEBP" sits in a RIFF container.
            if (s.at == 8 && first_bytes.compare(0, 4, "RIFF") != 0) continue;
            // Some signatures are printable text that can also begin an OBJ file: "#?RADIANCE" is
            // an OBJ comment, "GIF89a" a statement the reader skips. Such a file is the format
            // only when binary data follows within the bytes looked at; text reads as OBJ.
            const size_t end = s.at + s.bytes.size();
            if (is_text(first_bytes.substr(0, end)) && is_text(first_bytes.substr(end))) continue;
            return s.kind;
        }
    }
    if (is_bmp(first_bytes)) return "a BMP image";
    return {};
}

std::string non_mesh_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    for (std::string_view known : kImageExtensions)
        if (equals_ascii_nocase(extension, known)) return "a " + std::string(known) + " file";
    for (std::string_view known : kOtherExtensions)
        if (equals_ascii_nocase(extension, known)) return "a " + std::string(known) + " file";
    return {};
}

std::string non_mesh_message(const std::filesystem::path& path, const std::string& kind) {
    return path.string() + ": not a mesh korrin reads (" + kind + "); korrin reads OBJ, glTF, GLB, FBX and .krm meshes";
}

}  // namespace kr
