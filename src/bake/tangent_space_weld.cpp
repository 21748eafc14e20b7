/**
 *  Copyright (C) 2011 by Morten S. Mikkelsen
 *
 *  This software is provided 'as-is', without any express or implied
 *  warranty.  In no event will the authors be held liable for any damages
 *  arising from the use of this software.
 *
 *  Permission is granted to anyone to use this software for any purpose,
 *  including commercial applications, and to alter it and redistribute it
 *  freely, subject to the following restrictions:
 *
 *  1. The origin of this software must not be misrepresented; you must not
 *     claim that you wrote the original software. If you use this software
 *     in a product, an acknowledgment in the product documentation would be
 *     appreciated but is not required.
 *  2. Altered source versions must be plainly marked as such, and must not be
 *     misrepresented as being the original software.
 *  3. This notice may not be removed or altered from any source distribution.
 */
// Altered source: korrin's C++ port of mikktspace.c (triangle list and vertex welding), with
// an iterative split in place of recursion and a sort in place of the quadratic weld of a leaf.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bake/tangent_space_steps.h"

namespace kr::mikk {
namespace {

constexpr int kCells = 2048;

// The reference keeps this out of line so that no compiler reorders it; with contraction and
// fast-math off the expression is evaluated exactly as written either way. A NaN index (all
// positions equal along the axis, or non-finite positions) is undefined behaviour there and
// goes to cell 0 here.
int grid_cell(float lo, float hi, float value) {
    const float index = kCells * ((value - lo) / (hi - lo));
    if (!(index >= 0.0f)) return 0;
    if (index >= static_cast<float>(kCells)) return kCells - 1;
    const int cell = static_cast<int>(index);
    return cell < kCells ? cell : kCells - 1;
}

float component(Vec3 v, int channel) { return channel == 0 ? v.x : (channel == 1 ? v.y : v.z); }

struct TmpVert {
    float vert[3];
    int index;  // into the triangle list
};

// Exact float equality of position, normal and UV as bit patterns: +0 and -0 compare equal,
// and a key holding a NaN equals nothing (the caller keeps such corners apart).
struct WeldKey {
    uint32_t bits[8];
    bool has_nan = false;
};

uint32_t canonical_bits(float f) {
    if (f == 0.0f) f = 0.0f;
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

WeldKey weld_key(const Corners& c, int slot) {
    const float values[8] = {c.position[slot].x, c.position[slot].y, c.position[slot].z, c.normal[slot].x,
                             c.normal[slot].y,   c.normal[slot].z,   c.texcoord[slot].x, c.texcoord[slot].y};
    WeldKey key;
    for (int k = 0; k < 8; ++k) {
        if (std::isnan(values[k])) key.has_nan = true;
        key.bits[k] = canonical_bits(values[k]);
    }
    return key;
}

bool same_corner(const Corners& c, int a, int b) {
    return veq(c.position[a], c.position[b]) && veq(c.normal[a], c.normal[b]) && c.texcoord[a].x == c.texcoord[b].x &&
           c.texcoord[a].y == c.texcoord[b].y;
}

// Every corner of the leaf takes the slot of the first equal corner in leaf order. The
// reference compares each corner with all before it; large leaves (many corners at one
// position, such as a pole) sort instead, which picks the same first corner.
void weld_leaf(const Corners& corners, std::vector<int>& list, const TmpVert* leaf, int count) {
    constexpr int kBruteForceLimit = 16;
    if (count <= kBruteForceLimit) {
        for (int l = 0; l < count; ++l) {
            const int i = leaf[l].index;
            for (int l2 = 0; l2 < l; ++l2) {
                const int i2 = leaf[l2].index;
                if (same_corner(corners, list[i], list[i2])) {
                    list[i] = list[i2];
                    break;
                }
            }
        }
        return;
    }
    std::vector<WeldKey> keys(count);
    std::vector<int> order;
    order.reserve(count);
    for (int l = 0; l < count; ++l) {
        keys[l] = weld_key(corners, list[leaf[l].index]);
        if (!keys[l].has_nan) order.push_back(l);
    }
    auto key_less = [&](int a, int b) {
        const int c = std::memcmp(keys[a].bits, keys[b].bits, sizeof keys[a].bits);
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(order.begin(), order.end(), key_less);
    size_t run = 0;
    while (run < order.size()) {
        size_t end = run + 1;
        while (end < order.size() &&
               std::memcmp(keys[order[run]].bits, keys[order[end]].bits, sizeof keys[0].bits) == 0)
            ++end;
        const int rep = list[leaf[order[run]].index];
        for (size_t e = run + 1; e < end; ++e) list[leaf[order[e]].index] = rep;
        run = end;
    }
}

// The reference's recursive median split of one grid cell, run with an explicit stack: the
// ranges it splits are disjoint, so their order does not change the result, and a cell of
// corners spread over many binades can no longer exhaust the stack.
void merge_cell(const Corners& corners, std::vector<int>& list, std::vector<TmpVert>& tmp) {
    std::vector<std::pair<int, int>> ranges;
    ranges.emplace_back(0, static_cast<int>(tmp.size()) - 1);
    while (!ranges.empty()) {
        const auto [left_in, right_in] = ranges.back();
        ranges.pop_back();

        float lo[3], hi[3];
        for (int c = 0; c < 3; ++c) {
            lo[c] = tmp[left_in].vert[c];
            hi[c] = lo[c];
        }
        for (int l = left_in + 1; l <= right_in; ++l)
            for (int c = 0; c < 3; ++c) {
                if (lo[c] > tmp[l].vert[c])
                    lo[c] = tmp[l].vert[c];
                else if (hi[c] < tmp[l].vert[c])
                    hi[c] = tmp[l].vert[c];
            }
        const float dx = hi[0] - lo[0];
        const float dy = hi[1] - lo[1];
        const float dz = hi[2] - lo[2];
        int channel = 0;
        if (dy > dx && dy > dz)
            channel = 1;
        else if (dz > dx)
            channel = 2;
        const float sep = 0.5f * (hi[channel] + lo[channel]);

        // Written as "not strictly inside" so that a NaN separator ends the split; the reference
        // recurses forever on it.
        if (!(sep < hi[channel] && sep > lo[channel])) {
            weld_leaf(corners, list, tmp.data() + left_in, right_in - left_in + 1);
            continue;
        }

        int il = left_in, ir = right_in;
        while (il < ir) {
            bool ready_left = false, ready_right = false;
            while (!ready_left && il < ir) {
                ready_left = !(tmp[il].vert[channel] < sep);
                if (!ready_left) ++il;
            }
            while (!ready_right && il < ir) {
                ready_right = tmp[ir].vert[channel] < sep;
                if (!ready_right) --ir;
            }
            if (ready_left && ready_right) {
                std::swap(tmp[il], tmp[ir]);
                ++il;
                --ir;
            }
        }
        if (il == ir) {
            if (tmp[ir].vert[channel] < sep)
                ++il;
            else
                --ir;
        }
        if (left_in < ir) ranges.emplace_back(left_in, ir);
        if (il < right_in) ranges.emplace_back(il, right_in);
    }
}

}  // namespace

void build_triangle_list(const Corners& corners, std::vector<TriInfo>& tris, std::vector<int>& list) {
    tris.assign(corners.triangle_count, TriInfo{});
    list.assign(static_cast<size_t>(corners.triangle_count) * 3, 0);
    int dst = 0;
    const int faces = static_cast<int>(corners.face_vertex_count.size());
    for (int f = 0; f < faces; ++f) {
        const int verts = corners.face_vertex_count[f];
        if (verts != 3 && verts != 4) continue;
        const int first = corners.face_first_slot[f];
        tris[dst].org_face = f;
        tris[dst].first_slot = first;
        if (verts == 3) {
            unsigned char* v = tris[dst].vert_num;
            v[0] = 0, v[1] = 1, v[2] = 2;
            list[dst * 3 + 0] = first + 0;
            list[dst * 3 + 1] = first + 1;
            list[dst * 3 + 2] = first + 2;
            ++dst;
            continue;
        }
        tris[dst + 1].org_face = f;
        tris[dst + 1].first_slot = first;
        // The diagonal must not depend on the vertex order, so the quad is split along the
        // shorter diagonal in UV, then in position.
        const int i0 = first, i1 = first + 1, i2 = first + 2, i3 = first + 3;
        auto uv_distance_squared = [&](int a, int b) {
            const float dx = corners.texcoord[a].x - corners.texcoord[b].x;
            const float dy = corners.texcoord[a].y - corners.texcoord[b].y;
            return dx * dx + dy * dy;
        };
        const float uv02 = uv_distance_squared(i2, i0);
        const float uv13 = uv_distance_squared(i3, i1);
        bool diagonal_02;
        if (uv02 < uv13)
            diagonal_02 = true;
        else if (uv13 < uv02)
            diagonal_02 = false;
        else {
            const float p02 = length_squared(vsub(corners.position[i2], corners.position[i0]));
            const float p13 = length_squared(vsub(corners.position[i3], corners.position[i1]));
            diagonal_02 = !(p13 < p02);
        }
        const int a[3] = {i0, i1, diagonal_02 ? i2 : i3};
        const int b[3] = {diagonal_02 ? i0 : i1, i2, i3};
        const unsigned char va[3] = {0, 1, static_cast<unsigned char>(diagonal_02 ? 2 : 3)};
        const unsigned char vb[3] = {static_cast<unsigned char>(diagonal_02 ? 0 : 1), 2, 3};
        for (int k = 0; k < 3; ++k) {
            list[dst * 3 + k] = a[k];
            tris[dst].vert_num[k] = va[k];
            list[(dst + 1) * 3 + k] = b[k];
            tris[dst + 1].vert_num[k] = vb[k];
        }
        dst += 2;
    }
}

void weld_corners(const Corners& corners, std::vector<int>& list) {
    const int n = static_cast<int>(list.size());
    // The bounding box starts from the first corner and, as in the reference, only tests the
    // maximum when the minimum did not move.
    Vec3 lo = corners.position[list[0]], hi = lo;
    for (int i = 1; i < n; ++i) {
        const Vec3 p = corners.position[list[i]];
        if (lo.x > p.x)
            lo.x = p.x;
        else if (hi.x < p.x)
            hi.x = p.x;
        if (lo.y > p.y)
            lo.y = p.y;
        else if (hi.y < p.y)
            hi.y = p.y;
        if (lo.z > p.z)
            lo.z = p.z;
        else if (hi.z < p.z)
            hi.z = p.z;
    }
    const Vec3 dim = vsub(hi, lo);
    int channel = 0;
    float fmin = lo.x, fmax = hi.x;
    if (dim.y > dim.x && dim.y > dim.z) {
        channel = 1;
        fmin = lo.y, fmax = hi.y;
    } else if (dim.z > dim.x) {
        channel = 2;
        fmin = lo.z, fmax = hi.z;
    }

    std::vector<int> cell_of(n);
    std::vector<int> cell_start(kCells + 1, 0);
    for (int i = 0; i < n; ++i) {
        cell_of[i] = grid_cell(fmin, fmax, component(corners.position[list[i]], channel));
        ++cell_start[cell_of[i] + 1];
    }
    for (int k = 0; k < kCells; ++k) cell_start[k + 1] += cell_start[k];
    std::vector<int> table(n);
    {
        std::vector<int> fill(cell_start.begin(), cell_start.end() - 1);
        for (int i = 0; i < n; ++i) table[fill[cell_of[i]]++] = i;
    }
    cell_of = {};

    std::vector<TmpVert> tmp;
    for (int k = 0; k < kCells; ++k) {
        const int entries = cell_start[k + 1] - cell_start[k];
        if (entries < 2) continue;
        tmp.resize(entries);
        for (int e = 0; e < entries; ++e) {
            const int i = table[cell_start[k] + e];
            const Vec3 p = corners.position[list[i]];
            tmp[e] = TmpVert{{p.x, p.y, p.z}, i};
        }
        merge_cell(corners, list, tmp);
    }
}

}  // namespace kr::mikk
