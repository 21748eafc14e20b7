#pragma once
// How the directed edges of a triangle index list pair up, counted apart from the simplifier: a
// closed surface uses every directed edge once and its reverse once. Header-only so the
// level-of-detail tests and the query benchmark count alike.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace kr::service::test {

// Directed edges used more than once, and directed edges whose reverse no triangle uses (the
// open rim of a surface whose edges are each used once).
struct EdgePairs {
    uint64_t repeated = 0;
    uint64_t unpaired = 0;
};

inline EdgePairs edge_pairs(const std::vector<uint32_t>& indices) {
    std::vector<uint64_t> edges;
    edges.reserve(indices.size());
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) edges.push_back(uint64_t{indices[t + k]} << 32 | indices[t + (k + 1) % 3]);
    std::sort(edges.begin(), edges.end());
    EdgePairs pairs;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        pairs.repeated += j - i > 1 ? 1 : 0;
        pairs.unpaired += std::binary_search(edges.begin(), edges.end(), edges[i] << 32 | edges[i] >> 32) ? 0 : 1;
        i = j;
    }
    return pairs;
}

}  // namespace kr::service::test
