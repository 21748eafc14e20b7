/*
 * Finds, for every texel, the squared distance to a nearest feature texel and that feature's
 * index, in two parallel passes. The column pass reduces each column to the nearest feature row
 * per texel. The row pass then treats each column v as a parabola (x - v)² + g[v] and reads the
 * minimum off their lower envelope. It needs the whole column table, so the passes cannot overlap.
 */
#include "image/distance_transform.h"

#include <algorithm>
#include <limits>

#include "core/large_array.h"
#include "core/parallel.h"

namespace kr {
namespace {

constexpr int kLinesPerChunk = 32;

// Rounds up, so 33 lines make two chunks and the last may be short.
int chunks_of(int lines) { return (lines + kLinesPerChunk - 1) / kLinesPerChunk; }

}  // namespace

// `row` is called from the parallel tasks, so calls for different rows can overlap. Its pointers
// are to buffers the chunk's next row overwrites.
void nearest_feature_rows(int width, int height, const std::vector<uint8_t>& features, int threads,
                          const std::function<void(int y, const int64_t* distance, const uint32_t* index)>& row) {
    const size_t w = static_cast<size_t>(width);
    // Per texel: the row of the nearest feature in its own column, or -1. Not zero-filled: the
    // column pass writes every entry, and is the parallel first touch of its pages.
    UninitVector<int32_t> column_nearest;
    reserve_large(column_nearest, w * static_cast<size_t>(height));
    column_nearest.resize(w * static_cast<size_t>(height));
    parallel_for(chunks_of(width), threads, [&](int chunk) {
        const int x_end = std::min(width, (chunk + 1) * kLinesPerChunk);
        for (int x = chunk * kLinesPerChunk; x < x_end; ++x) {
            int32_t above = -1;
            for (int y = 0; y < height; ++y) {
                if (features[y * w + x]) above = y;
                column_nearest[y * w + x] = above;
            }
            // With features in rows 2 and 6, row 4 ties and keeps 2, while row 5 switches to 6.
            int32_t below = -1;
            for (int y = height - 1; y >= 0; --y) {
                if (features[y * w + x]) below = y;
                if (below < 0) continue;
                int32_t& best = column_nearest[y * w + x];
                // Strictly nearer only: ties keep the upper feature.
                if (best < 0 || below - y < y - best) best = below;
            }
        }
    });

    parallel_for(chunks_of(height), threads, [&](int chunk) {
        std::vector<int32_t> v(w);
        // One entry more than columns, because span k ends at z[k + 1].
        std::vector<double> z(w + 1);
        std::vector<int64_t> g(w);
        std::vector<int64_t> distance(w);
        std::vector<uint32_t> index(w);
        const int y_end = std::min(height, (chunk + 1) * kLinesPerChunk);
        for (int y = chunk * kLinesPerChunk; y < y_end; ++y) {
            const int32_t* nearest = &column_nearest[y * w];
            int k = -1;
            for (int x = 0; x < width; ++x) {
                if (nearest[x] < 0) continue;
                const int64_t dy = y - nearest[x];
                g[x] = dy * dy;
                const double gx = static_cast<double>(g[x]) + static_cast<double>(x) * x;
                double s = 0.0;
                while (k >= 0) {
                    const int vk = v[k];
                    // Where the two parabolas cross: columns 0 and 4 with equal g give 16 / 8 = 2.
                    // Columns arrive in increasing order, so the divisor is positive.
                    s = (gx - (static_cast<double>(g[vk]) + static_cast<double>(vk) * vk)) /
                        (2.0 * x - 2.0 * vk);
                    // The top parabola's span would be empty, so it is dropped. z[0] is minus
                    // infinity, which keeps the bottom one in place.
                    if (z[k] >= s) {
                        --k;
                    } else {
                        break;
                    }
                }
                if (k < 0) {
                    k = 0;
                    v[0] = x;
                    z[0] = -std::numeric_limits<double>::infinity();
                    z[1] = std::numeric_limits<double>::infinity();
                } else {
                    ++k;
                    v[k] = x;
                    z[k] = s;
                    z[k + 1] = std::numeric_limits<double>::infinity();
                }
            }
            // Happens only when no column holds a feature, hence for all rows alike.
            if (k < 0) {
                std::fill(distance.begin(), distance.end(), std::numeric_limits<int64_t>::max());
                std::fill(index.begin(), index.end(), kNoFeature);
            } else {
                // j only moves forward, and the infinite last bound stops it. A texel exactly on a
                // crossing stays with the left column.
                int j = 0;
                for (int x = 0; x < width; ++x) {
                    while (x > z[j + 1]) ++j;
                    const int vj = v[j];
                    const int64_t dx = x - vj;
                    // Integer arithmetic; the doubles only choose the column.
                    distance[x] = dx * dx + g[vj];
                    index[x] = static_cast<uint32_t>(static_cast<size_t>(nearest[vj]) * w + static_cast<size_t>(vj));
                }
            }
            row(y, distance.data(), index.data());
        }
    });
}

}  // namespace kr
