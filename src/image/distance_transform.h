#pragma once
// Exact Euclidean distance transform (a column pass, then the lower envelope of parabolas
// per row), linear in the texel count. Used by padding to find each texel's nearest
// first-ring texel without a ring-by-ring search.
#include <cstdint>
#include <functional>
#include <vector>

namespace kr {

inline constexpr uint32_t kNoFeature = 0xFFFFFFFFu;

// Calls row(y, distance, index) once per row y, from worker threads, rows in any order:
// distance[x] is the squared distance from texel (x, y) to its nearest texel whose `features`
// entry is non-zero, index[x] that texel's index (y' * width + x'). Rows with no feature in
// reach get INT64_MAX and kNoFeature. Ties keep the upper texel within a column and then
// the leftmost column; the distances themselves are exact whatever the ties.
void nearest_feature_rows(int width, int height, const std::vector<uint8_t>& features, int threads,
                          const std::function<void(int y, const int64_t* distance, const uint32_t* index)>& row);

}  // namespace kr
