#pragma once
// Full-map scratch arrays (a byte or a word per texel of an 8192^2 map) are hundreds of MB.
// Asking for huge pages before the first touch makes that touch several times cheaper, and
// the system zeroes far fewer, larger pages.
#include <cstddef>
#include <vector>

#include "platform/bulk_read.h"

namespace kr::tex {

// Gives `v` room for `count` elements, backed by huge pages where the system allows, without
// touching it; the caller then sizes it (resize, assign).
template <typename T>
void reserve_large(std::vector<T>& v, size_t count) {
    v.reserve(count);
    if (count * sizeof(T) >= 2 * platform::kHugePageBytes) platform::advise_huge_pages(v.data(), count * sizeof(T));
}

}  // namespace kr::tex
