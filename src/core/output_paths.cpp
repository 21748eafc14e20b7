#include "core/output_paths.h"

#include <optional>

#include "core/error.h"
#include "platform/file_identity.h"

namespace kr {
namespace {

// What a path will name once written: the file it names now (links followed), or, for a file
// that does not exist yet, the name inside its folder's identity, so that two spellings of one
// folder (a link, "..", an absolute and a relative form) still meet.
struct Place {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string name;  // empty when the file exists
    bool exists = false;
    bool regular = false;

    bool operator==(const Place& o) const { return device == o.device && inode == o.inode && name == o.name; }
};

std::optional<Place> place_of(const std::filesystem::path& path) {
    if (const auto id = platform::file_identity(path)) return Place{id->device, id->inode, {}, true, id->regular};
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const auto parent = platform::file_identity(folder);
    if (!parent || path.filename().empty()) return std::nullopt;  // the write fails with its own message
    return Place{parent->device, parent->inode, path.filename().string(), false, false};
}

struct Checked {
    const NamedPath* named;
    std::optional<Place> place;
};

bool same_file(const Checked& a, const Checked& b) {
    if (a.named->path == b.named->path) return true;
    return a.place && b.place && *a.place == *b.place;
}

}  // namespace

void check_output_paths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    std::vector<Checked> seen;
    for (const NamedPath& input : inputs) {
        if (!input.path.empty()) seen.push_back({&input, place_of(input.path)});
    }
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) continue;
        const Checked checked{&output, place_of(output.path)};
        if (checked.place && checked.place->exists && !checked.place->regular)
            throw pipeline::UsageError(output.option + " names " + output.path.string() + ", which is not a regular file");
        for (const Checked& other : seen) {
            if (same_file(checked, other))
                throw pipeline::UsageError(output.option + " and " + other.named->option +
                                           " name the same file: " + output.path.string());
        }
        seen.push_back(checked);
    }
}

}  // namespace kr
