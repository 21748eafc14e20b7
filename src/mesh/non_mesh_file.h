#pragma once
// Files that reach the mesh loader but are plainly no mesh korrin reads: images, archives,
// programs and the like, which the OBJ reader (the loader's default for unknown names) would
// otherwise report as a mesh with no faces or a vertex with an invalid component.
#include <filesystem>
#include <string>
#include <string_view>

namespace kr {

// How many leading bytes non_mesh_signature wants: enough to reach the binary data behind a
// text header such as a Radiance HDR image's.
inline constexpr size_t kNonMeshLookahead = 512;

// What the file's first bytes (up to kNonMeshLookahead) say it is, as "a PNG image", "a ZIP
// archive", ...; empty when they begin with no signature in the table, or with a signature of
// printable text followed by nothing but text (OBJ text can begin so).
std::string non_mesh_signature(std::string_view first_bytes);

// What the path's extension says the file is when it names a format that is no mesh korrin
// reads, as "a .png file" (ASCII case ignored); empty for the mesh formats' extensions, for
// extensions that name no known format (OBJ text is read under any such name) and for none.
std::string non_mesh_extension(const std::filesystem::path& path);

// The error text for such a file: path + ": not a mesh korrin reads (" + kind + "); korrin
// reads OBJ, glTF, GLB, FBX and .krm meshes".
std::string non_mesh_message(const std::filesystem::path& path, const std::string& kind);

}  // namespace kr
