#include "bake/coincident_triangles.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

uint64_t hash_of(const CornerBits& key) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (const uint32_t word : key.v) {
        h ^= word;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

}  // namespace

CoincidentTriangles::CoincidentTriangles(const Mesh& mesh, const std::vector<int32_t>& groups) {
    const size_t n = mesh.triangles.size();
    if (n < 2 || n >= kNone) return;
    // Open addressing over triangle indices, at most two thirds full; triangles arrive in
    // ascending order, so the entry a copy meets is the lowest index of its set.
    const size_t table_size = std::bit_ceil(n + n / 2 + 1);
    std::vector<uint32_t> table(table_size, kNone);
    std::vector<uint32_t> set_of(n);
    bool any_copy = false;
    for (uint32_t t = 0; t < n; ++t) {
        const CornerBits key = corner_bits(mesh, t);
        size_t at = static_cast<size_t>(hash_of(key)) & (table_size - 1);
        for (;;) {
            const uint32_t entry = table[at];
            if (entry == kNone) {
                table[at] = t;
                set_of[t] = t;
                break;
            }
            if (corner_bits(mesh, entry) == key) {
                set_of[t] = entry;
                any_copy = true;
                break;
            }
            at = (at + 1) & (table_size - 1);
        }
    }
    std::vector<uint32_t>().swap(table);
    if (!any_copy) return;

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
