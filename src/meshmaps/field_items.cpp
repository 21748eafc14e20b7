// The work split of the low-as-high field loops: spans of one row, so that narrow bands of
// rows still give the pool enough items.
#include "core/parallel.h"
#include "meshmaps/lah_fields.h"

namespace kr::meshmaps {
namespace {

constexpr int kSpan = 1024;

}  // namespace

void field_items(int width, int row_begin, int row_end, int threads,
                 const std::function<void(int row, int x_begin, int x_end)>& body) {
    if (row_end <= row_begin || width < 1) return;
    const int per_row = (width + kSpan - 1) / kSpan;
    const int64_t items = static_cast<int64_t>(row_end - row_begin) * per_row;
    // The image is at most 65536 x 65536 texels, 2^22 items.
    parallel_for(static_cast<int>(items), threads, [&](int i) {
        const int row = row_begin + i / per_row;
        const int x_begin = (i % per_row) * kSpan;
        body(row, x_begin, x_begin + kSpan < width ? x_begin + kSpan : width);
    });
}

}  // namespace kr::meshmaps
