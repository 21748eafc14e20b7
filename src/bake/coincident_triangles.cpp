#include "bake/coincident_triangles.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/parallel.h"

namespace kr {
namespace {

struct CornerBits {
    uint32_t v[9];
    bool operator==(const CornerBits& other) const { return std::memcmp(v, other.v, sizeof v) == 0; }
};

CornerBits corner_bits(const Mesh& mesh, uint32_t t) {
    CornerBits key;
    for (int k = 0; k < 3; ++k) {
        const Vec3f& p = mesh.positions[mesh.triangles[t].corners[k].position];
        std::memcpy(&key.v[3 * k], &p, 12);
    }
    return key;
}

uint32_t hash_of(const CornerBits& key) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (const uint32_t word : key.v) {
        h ^= word;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return static_cast<uint32_t>(h);
}

// The search runs on the worker pool in three passes: hash every triangle (the reads of its
// corners dominate the cost), sort the triangles into partitions by their hash's top bits, and
// look for copies within each partition. Copies share a hash and so a partition; a partition
// lists its triangles in ascending order, so its table gives each copy the lowest index of its
// set, as one table over the whole mesh would. A partition's table is small enough to stay in
// the cache, where one table of a million triangles would miss it on almost every probe.
constexpr uint32_t kChunk = 1u << 16;  // triangles per item of the hash and sort passes
constexpr int kPartitionBits = 8;
constexpr uint32_t kPartitions = 1u << kPartitionBits;

uint32_t partition_of(uint32_t hash) { return hash >> (32 - kPartitionBits); }

struct TableEntry {
    uint32_t triangle = CoincidentTriangles::kNone;
    uint32_t hash = 0;
};

// Sets lowest[t] to the lowest triangle whose corners are t's bit for bit, for the triangles
// members[0, count) in ascending order. Returns whether any of them has a lower copy.
bool find_lowest_copies(const Mesh& mesh, const std::vector<uint32_t>& hashes, const uint32_t* members,
                        uint32_t count, std::vector<uint32_t>& lowest) {
    // The low hash bits pick the slot: the top ones are the same for the whole partition.
    const size_t table_size = std::bit_ceil(static_cast<size_t>(count) + count / 2 + 1);
    std::vector<TableEntry> table(table_size);
    bool any_copy = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t t = members[i];
        const uint32_t hash = hashes[t];
        bool have_key = false;
        CornerBits key;
        size_t at = hash & (table_size - 1);
        for (;;) {
            TableEntry& entry = table[at];
            if (entry.triangle == CoincidentTriangles::kNone) {
                entry = {t, hash};
                lowest[t] = t;
                break;
            }
            if (entry.hash == hash) {
                if (!have_key) key = corner_bits(mesh, t);
                have_key = true;
                if (corner_bits(mesh, entry.triangle) == key) {
                    lowest[t] = entry.triangle;
                    any_copy = true;
                    break;
                }
            }
            at = (at + 1) & (table_size - 1);
        }
    }
    return any_copy;
}

}  // namespace

CoincidentTriangles::CoincidentTriangles(const Mesh& mesh, const std::vector<int32_t>& groups, int threads) {
    const size_t n = mesh.triangles.size();
    if (n < 2 || n >= kNone) return;
    const uint32_t count = static_cast<uint32_t>(n);
    const int chunks = static_cast<int>((n + kChunk - 1) / kChunk);

    // Pass 1: hashes, and how many triangles of each chunk fall into each partition.
    std::vector<uint32_t> hashes(n);
    std::vector<uint32_t> starts(static_cast<size_t>(chunks) * kPartitions, 0);
    parallel_for(chunks, threads, [&](int c) {
        uint32_t* in_partition = starts.data() + static_cast<size_t>(c) * kPartitions;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t(c + 1) * kChunk));
        for (uint32_t t = c * kChunk; t < end; ++t) {
            hashes[t] = hash_of(corner_bits(mesh, t));
            ++in_partition[partition_of(hashes[t])];
        }
    });
    // Partition by partition, chunk by chunk: where each chunk's triangles of a partition go.
    std::vector<uint32_t> partition_begin(kPartitions + 1, 0);
    uint32_t at = 0;
    for (uint32_t p = 0; p < kPartitions; ++p) {
        partition_begin[p] = at;
        for (int c = 0; c < chunks; ++c) {
            uint32_t& start = starts[static_cast<size_t>(c) * kPartitions + p];
            const uint32_t size = start;
            start = at;
            at += size;
        }
    }
    partition_begin[kPartitions] = at;

    // Pass 2: the triangles by partition, each partition's in ascending order.
    std::vector<uint32_t> by_partition(n);
    parallel_for(chunks, threads, [&](int c) {
        uint32_t* next = starts.data() + static_cast<size_t>(c) * kPartitions;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t(c + 1) * kChunk));
        for (uint32_t t = c * kChunk; t < end; ++t) by_partition[next[partition_of(hashes[t])]++] = t;
    });
    std::vector<uint32_t>().swap(starts);

    // Pass 3: the copies within each partition.
    std::vector<uint32_t> set_of(n);
    std::vector<uint8_t> copies_in(kPartitions, 0);
    parallel_for(static_cast<int>(kPartitions), threads, [&](int p) {
        const uint32_t begin = partition_begin[p];
        copies_in[p] = find_lowest_copies(mesh, hashes, by_partition.data() + begin, partition_begin[p + 1] - begin,
                                          set_of) ? 1 : 0;
    });
    std::vector<uint32_t>().swap(hashes);
    std::vector<uint32_t>().swap(by_partition);
    if (std::find(copies_in.begin(), copies_in.end(), 1) == copies_in.end()) return;

    // set_of[t] becomes the slot of t: slots are numbered by their lowest triangle.
    uint32_t slots = 0;
    for (uint32_t t = 0; t < n; ++t) {
        if (set_of[t] == t) {
            first_.push_back(t);
            set_of[t] = slots++;
        } else {
            set_of[t] = set_of[set_of[t]];
        }
    }
    begin_.assign(static_cast<size_t>(slots) + 1, 0);
    for (uint32_t t = 0; t < n; ++t) ++begin_[set_of[t] + 1];
    for (uint32_t s = 0; s < slots; ++s) begin_[s + 1] += begin_[s];
    members_.resize(n);
    std::vector<uint32_t> fill(begin_.begin(), begin_.end() - 1);
    for (uint32_t t = 0; t < n; ++t) members_[fill[set_of[t]]++] = t;  // ascending within a slot
    second_.assign(slots, kNone);
    for (uint32_t s = 0; s < slots; ++s)
        if (begin_[s + 1] - begin_[s] > 1) second_[s] = members_[begin_[s] + 1];
    if (!groups.empty()) {
        groups_ = groups.data();
        for (uint32_t s = 0; s < slots; ++s) {
            std::stable_sort(members_.begin() + begin_[s], members_.begin() + begin_[s + 1],
                             [this](uint32_t a, uint32_t b) { return groups_[a] < groups_[b]; });
        }
    }
}

uint32_t CoincidentTriangles::choose(uint32_t slot, int32_t group, uint32_t exclude) const {
    if (group < 0) return first_[slot] != exclude ? first_[slot] : second_[slot];
    if (groups_ == nullptr) return kNone;
    const auto from = members_.begin() + begin_[slot];
    const auto to = members_.begin() + begin_[slot + 1];
    auto it = std::lower_bound(from, to, group, [this](uint32_t t, int32_t g) { return groups_[t] < g; });
    // Two steps at most: only one triangle is excluded.
    for (; it != to && groups_[*it] == group; ++it)
        if (*it != exclude) return *it;
    return kNone;
}

}  // namespace kr
