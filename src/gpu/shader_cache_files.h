#pragma once
// The files of Mesa's shader cache as they stand, and the sign read from two looks at them that
// the driver used the cache in between and it lost nothing. A cache that changed is no such sign:
// on a full file system Mesa's database writes its parts' headers and its index, fails to append
// an entry and then empties the part (it "zaps" a part it could not write), so the cache changed
// and holds less than before.
#include <cstdint>
#include <string>
#include <vector>

namespace kr::vk {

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

}  // namespace kr::vk
