#include "gpu/user_note_file.h"

#include <cstdint>
#include <fstream>

#include "core/atomic_file.h"
#include "platform/file_identity.h"
#include "platform/file_owner.h"
#include "platform/made_folders.h"
#include "platform/output_target.h"

namespace kr::vk {

namespace {

namespace fs = std::filesystem;

// The note's folder and file are taken only where they are the user's (or root's) and no link
// another user planted leads to them, as the mesh cache's are.
bool trusted(const fs::path& path) {
    if (platform::check_output_links(path) != 0) return false;
    fs::path nearest;
    const std::optional<uint32_t> owner = platform::owner_of_nearest_existing(path, nearest);
    return owner && platform::is_trusted_owner(*owner);
}

}  // namespace

std::optional<std::string> read_user_note(const fs::path& path, size_t most_bytes) {
    if (path.empty() || !trusted(path)) return std::nullopt;
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (!id || !id->regular || id->size > most_bytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(id->size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
    return text;
}

void write_user_note(const fs::path& path, std::string_view text) {
    const fs::path folder = path.parent_path();
    if (!trusted(folder) || platform::make_folders(folder) != 0 || !trusted(path)) return;
    write_file_atomic(path, text);
}

}  // namespace kr::vk
