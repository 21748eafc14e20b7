#pragma once
// Whose a file is. Data korrin keeps between runs (the mesh cache) is taken only from files and
// folders of the user korrin runs as, or of root: anyone else could have written into them
// whatever they wanted the next run to read.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kr::platform {

// The caller's effective user or root.
bool is_trusted_owner(uint32_t user);

// The nearest of `path` and the folders its lookup passes through that exists (links
// followed, as platform::path_to_be walks them), with its owner; nothing when none can be read.
// `found` is `path` itself, as given, when that exists, else the path as written up to that
// folder. A folder about to be made is controlled by whoever owns the folder it is made in.
std::optional<uint32_t> owner_of_nearest_existing(const std::filesystem::path& path, std::filesystem::path& found);

}  // namespace kr::platform
