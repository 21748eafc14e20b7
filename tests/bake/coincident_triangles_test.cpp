#include "bake/coincident_triangles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace kr {
namespace {

constexpr uint32_t kNone = CoincidentTriangles::kNone;

// The search as it ran before it went parallel, on one thread over the whole mesh: for every
// triangle the lowest triangle whose corners hold the same positions bit for bit.
std::vector<uint32_t> lowest_copies_one_thread(const Mesh& mesh) {
    struct Key {
        uint32_t v[9];
        bool operator==(const Key& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
    };
    const auto key_of = [&mesh](uint32_t t) {
        Key key;
        for (int k = 0; k < 3; ++k) std::memcpy(&key.v[3 * k], &mesh.positions[mesh.triangles[t].corners[k].position], 12);
        return key;
    };
    const auto hash_of = [](const Key& key) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (const uint32_t word : key.v) {
            h ^= word;
            h *= 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return h;
    };
    const size_t n = mesh.triangles.size();
    const size_t table_size = std::bit_ceil(n + n / 2 + 1);
    std::vector<uint32_t> table(table_size, kNone);
    std::vector<uint32_t> lowest(n);
    for (uint32_t t = 0; t < n; ++t) {
        const Key key = key_of(t);
        for (size_t at = static_cast<size_t>(hash_of(key)) & (table_size - 1);; at = (at + 1) & (table_size - 1)) {
            if (table[at] == kNone) {
                table[at] = t;
                lowest[t] = t;
                break;
            }
            if (key_of(table[at]) == key) {
                lowest[t] = table[at];
                break;
            }
        }
    }
    return lowest;
}

// Every triangle gets corners of its own, so that copies are found by their positions'
// bits and not by shared vertex indices; every third one reuses the vertices of its
// predecessor when they hold the same corners.
void add_triangle(Mesh& m, const Vec3f& a, const Vec3f& b, const Vec3f& c) {
    Triangle t;
    const size_t n = m.triangles.size();
    if (n % 3 == 2 && std::memcmp(&m.positions[m.triangles[n - 1].corners[0].position], &a, 12) == 0 &&
        std::memcmp(&m.positions[m.triangles[n - 1].corners[1].position], &b, 12) == 0 &&
        std::memcmp(&m.positions[m.triangles[n - 1].corners[2].position], &c, 12) == 0) {
        t = m.triangles[n - 1];
    } else {
        for (int k = 0; k < 3; ++k) t.corners[k].position = static_cast<uint32_t>(m.positions.size() + k);
        m.positions.insert(m.positions.end(), {a, b, c});
    }
    m.triangles.push_back(t);
}

float bits(uint32_t b) { return std::bit_cast<float>(b); }

// Corners drawn from a small pool, so most triangles have copies scattered over the whole
// mesh, across the search's chunks and partitions; the pool holds values that compare equal
// but differ in their bits (0 and -0) and not-a-numbers with different payloads.
Mesh pooled(uint32_t triangles, uint32_t pool_size) {
    std::vector<Vec3f> pool;
    const float special[] = {0.0f, -0.0f, bits(0x7FC00000u), bits(0x7FC00001u), bits(0x00000001u), 1.0f, -1.0f, 0.5f};
    for (uint32_t i = 0; i < pool_size; ++i)
        pool.push_back({special[i % 8], float(i / 8), i % 3 == 0 ? special[(i + 3) % 8] : 2.0f});
    Mesh m;
    uint32_t state = 12345;
    const auto next = [&state, pool_size] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % pool_size;
    };
    for (uint32_t t = 0; t < triangles; ++t) {
        const uint32_t a = next(), b = next(), c = next();
        add_triangle(m, pool[a], pool[b], pool[c]);
    }
    return m;
}

// One triangle ten thousand times, between distinct ones; a copy of it last of all.
Mesh many_copies() {
    Mesh m;
    for (uint32_t i = 0; i < 10000; ++i) {
        add_triangle(m, {float(i), 0, 0}, {float(i), 1, 0}, {float(i), 0, 1});
        add_triangle(m, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    }
    add_triangle(m, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    return m;
}

// The same corners in another order, a mirrored copy and a sign-flipped zero: no copies.
Mesh no_copies() {
    Mesh m;
    const Vec3f a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, z{-0.0f, 0, 0};
    for (const auto& [p, q, r] : {std::tuple{a, b, c}, {b, c, a}, {c, a, b}, {a, c, b}, {z, b, c}})
        add_triangle(m, p, q, r);
    for (int i = 0; i < 1000; ++i) add_triangle(m, {float(i), 0, 0}, {float(i), 1, 0}, {float(i), 0, 1});
    return m;
}

// Holds the search's slots and its choice within each slot to the one-thread search's sets.
void expect_same_sets(const Mesh& mesh, const std::vector<int32_t>& groups, int threads) {
    const std::vector<uint32_t> lowest = lowest_copies_one_thread(mesh);
    std::vector<uint32_t> slot_of(lowest.size());
    std::vector<std::vector<uint32_t>> sets;  // each set's triangles in ascending order
    for (uint32_t t = 0; t < lowest.size(); ++t) {
        if (lowest[t] == t) {
            slot_of[t] = static_cast<uint32_t>(sets.size());
            sets.emplace_back();
        }
        sets[slot_of[lowest[t]]].push_back(t);
    }
    const CoincidentTriangles found(mesh, groups, threads);
    const bool any_copy = sets.size() < lowest.size();
    ASSERT_EQ(found.empty(), !any_copy);
    if (!any_copy) return;
    ASSERT_EQ(found.slot_count(), sets.size());
    int32_t group_count = 0;
    for (const int32_t g : groups) group_count = std::max(group_count, g + 1);
    for (uint32_t s = 0; s < sets.size(); ++s) {
        const std::vector<uint32_t>& set = sets[s];
        ASSERT_EQ(found.first(s), set[0]) << "slot " << s;
        for (int32_t group = -1; group <= group_count; ++group) {
            // Excluding nothing, the lowest copy, and the lowest copy of the group asked for.
            std::vector<uint32_t> excludes = {kNone, set[0]};
            for (const uint32_t t : set)
                if (group >= 0 && !groups.empty() && groups[t] == group) {
                    excludes.push_back(t);
                    break;
                }
            for (const uint32_t exclude : excludes) {
                uint32_t want = kNone;
                for (const uint32_t t : set) {
                    const bool in_group = group < 0 || (!groups.empty() && groups[t] == group);
                    if (in_group && t != exclude) {
                        want = t;
                        break;
                    }
                }
                ASSERT_EQ(found.choose(s, group, exclude), want)
                    << "slot " << s << ", group " << group << ", excluding " << exclude;
            }
        }
    }
}

TEST(CoincidentTriangles, FindsTheSetsOfTheOneThreadSearch) {
    const struct {
        const char* name;
        Mesh mesh;
    } cases[] = {
        {"200,000 triangles over 12 corners", pooled(200000, 12)},
        {"200,000 triangles over 40 corners", pooled(200000, 40)},
        {"one triangle 10,001 times", many_copies()},
        {"two triangles, one copy", pooled(2, 1)},
        {"no copies", no_copies()},
        {"one triangle", pooled(1, 1)},
        {"no triangles", Mesh{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> groups(c.mesh.triangles.size());
        for (size_t t = 0; t < groups.size(); ++t) groups[t] = static_cast<int32_t>((t * 7) % 3);
        for (const int threads : {0, 1, 3}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expect_same_sets(c.mesh, {}, threads);
            expect_same_sets(c.mesh, groups, threads);
        }
    }
}

}  // namespace
}  // namespace kr
