#include <cstddef>

#include "image/piz.h"

namespace kr {
namespace {

// The 14-bit transform: l is the rounded-down mean of a and b, h their difference, both as
// signed 16-bit values; exact for values below 2^14.
void decode14(uint16_t l, uint16_t h, uint16_t& a, uint16_t& b) {
    const int16_t ls = static_cast<int16_t>(l);
    const int hi = static_cast<int16_t>(h);
    const int ai = ls + (hi & 1) + (hi >> 1);
    a = static_cast<uint16_t>(static_cast<int16_t>(ai));
    b = static_cast<uint16_t>(static_cast<int16_t>(ai - hi));
}

// The 16-bit modular transform, for blocks whose values use the whole 16-bit range.
constexpr int kOffset = 1 << 15;
constexpr int kModMask = (1 << 16) - 1;

void decode16(uint16_t l, uint16_t h, uint16_t& a, uint16_t& b) {
    const int m = l;
    const int d = h;
    const int bb = (m - (d >> 1)) & kModMask;
    const int aa = (d + bb - kOffset) & kModMask;
    b = static_cast<uint16_t>(bb);
    a = static_cast<uint16_t>(aa);
}

}  // namespace

void wavelet_decode(uint16_t* first, int width, int lines, int stride, bool fourteen_bit) {
    const auto decode = fourteen_bit ? decode14 : decode16;
    const ptrdiff_t nx = width, ny = lines, ox = stride, oy = ptrdiff_t{width} * stride;
    const ptrdiff_t n = nx > ny ? ny : nx;
    // The coarsest level is the largest power of two not above the smaller side; levels are
    // undone from there down to 1.
    ptrdiff_t p = 1;
    while (p <= n) p <<= 1;
    p >>= 1;
    ptrdiff_t p2 = p;
    p >>= 1;
    uint16_t i00, i01, i10, i11;
    while (p >= 1) {
        const ptrdiff_t oy1 = oy * p, oy2 = oy * p2, ox1 = ox * p, ox2 = ox * p2;
        const ptrdiff_t ey = oy * (ny - p2);
        const ptrdiff_t ex_span = ox * (nx - p2);
        ptrdiff_t py = 0;
        for (; py <= ey; py += oy2) {
            ptrdiff_t px = py;
            const ptrdiff_t ex = py + ex_span;
            for (; px <= ex; px += ox2) {
                uint16_t* p00 = first + px;
                uint16_t* p01 = p00 + ox1;
                uint16_t* p10 = p00 + oy1;
                uint16_t* p11 = p10 + ox1;
                decode(*p00, *p10, i00, i10);
                decode(*p01, *p11, i01, i11);
                decode(i00, i01, *p00, *p01);
                decode(i10, i11, *p10, *p11);
            }
            // An odd column left over at this level: a one-dimensional step down the column.
            if (nx & p) {
                uint16_t* p00 = first + px;
                uint16_t* p10 = p00 + oy1;
                decode(*p00, *p10, i00, *p10);
                *p00 = i00;
            }
        }
        // An odd line left over at this level: a one-dimensional step along the line.
        if (ny & p) {
            ptrdiff_t px = py;
            const ptrdiff_t ex = py + ex_span;
            for (; px <= ex; px += ox2) {
                uint16_t* p00 = first + px;
                uint16_t* p01 = p00 + ox1;
                decode(*p00, *p01, i00, *p01);
                *p00 = i00;
            }
        }
        p2 = p;
        p >>= 1;
    }
}

}  // namespace kr
