#pragma once
// The files of Mesa's shader cache as they stand, and the sign read from two looks at them that
// the driver used the cache in between and it lost nothing. A cache that changed is no such sign:
// on a full file system Mesa's database writes its parts' headers and its index, fails to append
// an entry and then empties the part (it "zaps" a part it could not write), so the cache changed
// and holds less than before. And the files a note of what the driver kept relies on, with their
// sizes, and whether any of them is smaller since: a part cut short keeps its header, so Mesa
// takes it as it stands and reads back none of the entries the cut took.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kr::vk {

// Mesa's database keeps its entries in parts, a folder each with a mesa_cache.db and a
// mesa_cache.idx, which begin with a header of this size: its magic, version and an identifier
// that Mesa writes anew whenever it trims the part to its size or empties it. A part with no
// entry holds its header alone; a file of the other layouts that holds an entry is larger.
inline constexpr uint64_t kPartHeaderBytes = 20;

// True for a file of a database part.
bool is_database_part_file(const std::filesystem::path& path);

struct ShaderCacheFile {
    std::string path;
    uint64_t bytes = 0;
    int64_t written = 0;  // the last write, in the file system's clock
    bool operator==(const ShaderCacheFile&) const = default;
};

// Every file of the cache, ordered by path.
using ShaderCacheFiles = std::vector<ShaderCacheFile>;

// True where the driver wrote to the cache between `before` and `after` and the cache lost
// nothing: no file of `before` is gone or smaller, none is empty that was not there empty before
// (a part Mesa emptied, or made and could not write its header into), and a file was made, grew
// or was written (Mesa's database appends what it compiles, and writes the time of each read
// back into its index in place). A cache trimmed, emptied or left as it was is not.
bool cache_used_without_loss(const ShaderCacheFiles& before, const ShaderCacheFiles& after);

// A file of the cache as a note keeps it: a key of its path, and its size when the note was
// written.
struct NotedCacheFile {
    uint64_t file = 0;
    uint64_t bytes = 0;
    bool operator==(const NotedCacheFile&) const = default;
};

// The files of `now` that hold entries (larger than a database part's header) which what the
// driver ran between `made` and `now` may be in, as a note keeps them: both files of each
// database part written to between the two looks (Mesa appends an entry compiled to the part it
// fills, and writes the time of each entry read back into its part's index), and every file of
// the other layouts, whose reads back write nothing. A database part nothing was written to
// holds none of it.
std::vector<NotedCacheFile> files_relied_on(const ShaderCacheFiles& made, const ShaderCacheFiles& now);

// True where no file of `noted` is gone from `now` or smaller there. Files grown or made since
// lost nothing.
bool noted_files_lost_nothing(std::span<const NotedCacheFile> noted, const ShaderCacheFiles& now);

}  // namespace kr::vk
