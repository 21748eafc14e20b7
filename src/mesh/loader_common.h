#pragma once
// Machinery shared by the readers that hand their parsing to a format parser and then
// convert a scene into one kr::Mesh (glTF, FBX): a counting allocator that bounds the
// parser by the read's memory limit, the count record with its size and memory checks,
// name indexes, a throttled progress poll and the object rows of the listing mode.
// Everything here lives for one read on the calling thread; nothing is global.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "mesh/mesh.h"
#include "mesh/read_options.h"

namespace kr::loader {

inline constexpr uint64_t kNoLimit = ~uint64_t{0};

// One per read. `used` counts what the parser holds; `refused_peak` the largest total
// (used + request) that was refused, 0 until a refusal. Both are atomic because some
// parsers allocate from helper threads, even though korrin's conversion runs on one.
struct CountingAllocator {
    // memory_limit_bytes 0 means no limit (the all-ones limit).
    explicit CountingAllocator(uint64_t memory_limit_bytes);
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    uint64_t limit_bytes;
    std::atomic<uint64_t> used{0};
    std::atomic<uint64_t> refused_peak{0};
    // The system allocator behind the reservation; replaceable so that a failing system
    // allocation can be exercised.
    void* (*system_alloc)(size_t) = nullptr;

    // Takes n bytes from the limit or refuses (false, refused_peak raised). Never blocks.
    bool reserve(uint64_t n);
    // Gives n reserved bytes back.
    void release(uint64_t n);

    // FBX front-end: reserves the heap block of n bytes (heap_block_bytes; at least 1 is
    // allocated). nullptr on a refusal or a failing system allocation; `used` is then unchanged.
    void* allocate_exact(size_t n);
    // Frees a block of allocate_exact; old_size is the size it was asked for.
    void free_exact(void* block, size_t old_size);
    // Moves a block to new_size bytes; nullptr (old block kept) on a refusal.
    void* reallocate_exact(void* block, size_t old_size, size_t new_size);

    // glTF front-end: reserves n + 16 bytes and keeps n in a 16-byte header in front of the
    // block, so a free needs no size. nullptr on a refusal or a failing system allocation.
    void* allocate_sized(size_t n);
    void free_sized(void* block);
};

// The error of a refused parse: host kr::OutOfMemory "the mesh file <name> needs about N MB;
// the limit is M MB", needed = max(used, refused_peak).
kr::OutOfMemory allocator_out_of_memory(const CountingAllocator& allocator, const std::string& name);

// The refusal of a mesh whose estimate exceeds the read's limit, as every reader words it:
// host kr::OutOfMemory "the mesh file <name> gives T triangles and needs about N MB; the limit
// is M MB" (N rounded up, M down).
kr::OutOfMemory mesh_over_limit(const std::string& name, uint64_t triangles, uint64_t needed, uint64_t limit_bytes);

// Whole mebibytes as the readers' messages print them.
inline uint64_t mib_rounded_up(uint64_t bytes) {
    return bytes / (1u << 20) + (bytes % (1u << 20) != 0 ? 1 : 0);
}
inline uint64_t mib_rounded_down(uint64_t bytes) { return bytes / (1u << 20); }

// Filled by a reader's first pass; zero-initialised.
struct MeshCounts {
    uint64_t positions = 0;
    uint64_t uvs = 0;
    uint64_t normals = 0;  // an upper bound: degenerate normals are dropped later
    uint64_t triangles = 0;
    bool corner_colors = false;
    bool materials = false;
};

// The heap block glibc gives a std::string of `length` bytes: none up to the 15 bytes it keeps
// inline, else the bytes, a terminator and the block's 8-byte header, in steps of 16. The string
// object itself takes 32 bytes more wherever it lives, so a name of a few bytes in a file takes
// many times that in memory.
inline uint64_t name_heap_bytes(uint64_t length) { return length > 15 ? (length + 1 + 8 + 15) / 16 * 16 : 0; }

// The heap block glibc gives a request of n bytes: the bytes and the block's 8-byte header in
// steps of 16, 32 at the least, so that a file of a hundred thousand one-value arrays is counted
// as what it holds. A block of many pages takes whole pages, within a page of that.
inline uint64_t heap_block_bytes(uint64_t n) {
    if (n > kNoLimit - 23) return kNoLimit;
    return std::max<uint64_t>(32, (n + 8 + 15) / 16 * 16);
}

// What one entry of an unordered map from a name to an index holds besides the name's heap
// block: its node (the next link, the 32-byte key and the value, the cached hash) as glibc
// sizes it, and the buckets' share as the table grows (the old and new bucket arrays at once).
inline constexpr uint64_t kNameEntryBytes = 64 + 3 * 8;

// a + b, or all ones where that would wrap.
uint64_t saturating_add(uint64_t a, uint64_t b);
// a * b, or all ones where that would wrap.
uint64_t saturating_mul(uint64_t a, uint64_t b);

// 12 bytes per position, 16 per UV, 12 per normal, 40 per triangle (76 with corner colours),
// 4 more per triangle with materials. Saturates instead of wrapping.
uint64_t estimate_mesh_bytes(const MeshCounts& counts);

// total += n; throws kr::Error "the mesh file <name> has too many <what>" on 64-bit overflow.
void add_count(uint64_t& total, uint64_t n, const char* what, const std::string& name);

// The checks before any mesh array exists, in order: no triangles; too large (positions
// above 2^32 - 1, UVs, normals or triangles above 2^31 - 1); and, when limit_bytes is not 0,
// the estimate plus extra_bytes (what the parser already holds) against the limit
// (host kr::OutOfMemory).
void check_mesh_counts(const MeshCounts& counts, const std::string& name, uint64_t extra_bytes,
                       uint64_t limit_bytes);

// Reserves the mesh's arrays from the counts. A failing system allocation becomes host
// kr::OutOfMemory "the mesh file <name> needs more memory than is free" with needed =
// held_bytes + the estimate and limit 0.
void reserve_mesh(const MeshCounts& counts, Mesh& mesh, const std::string& name, uint64_t held_bytes);

// Name -> index over one list of names; the first occurrence of a name keeps its index.
class NameIndex {
public:
    explicit NameIndex(std::vector<std::string>& names);
    // The name's index, appending it to the list when it is new.
    uint32_t intern(std::string_view name);
    // The name's index, or nothing when the list does not hold it.
    std::optional<uint32_t> find(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string>& names_;
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
};

// Polls the caller's progress hook during a conversion: at most every 4096 steps and
// 250 ms, with (total, total). A refusal throws kr::Cancelled.
struct LoaderProgress {
    LoaderProgress(const ObjReadOptions& options, uint64_t total);

    const ObjReadOptions& options;
    uint64_t total;
    uint64_t counter = 0;
    std::chrono::steady_clock::time_point last;

    void tick();
    // The one call after a successful conversion; a refusal throws kr::Cancelled.
    void finish() const;
};

// The rows of the listing mode: one per object name in the order of first appearance.
// Kept apart from kr::MeshObjectInfo so that this header stands on its own; a reader turns
// the three arrays into its rows.
struct ListingRows {
    std::vector<std::string> names;
    std::vector<uint64_t> triangles;
    std::vector<uint64_t> uv_triangles;

    void add(std::string_view name, uint64_t instance_triangles, uint64_t instance_uv_triangles);

private:
    std::unordered_map<std::string, uint32_t> index_;
};

// The model file's name without folders, in UTF-8: the name every reader message uses.
std::string display_name(const std::filesystem::path& path);

// A path as UTF-8 text, for the messages that carry the full path.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace kr::loader
