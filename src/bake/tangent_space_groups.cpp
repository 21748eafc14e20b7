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
// Altered source: korrin's C++ port of mikktspace.c (degenerate triangles, triangle derivatives,
// edge neighbours and vertex groups), with explicit stacks in place of recursion.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "bake/tangent_space_steps.h"

namespace kr::mikk {
namespace {

constexpr unsigned kSortSeed = 39871946;

struct Edge {
    int key[3];  // lower corner, higher corner, triangle
};

// The reference's quicksort with its pseudo-random pivot, kept exactly: edges with equal keys
// end up in an order that only this sort produces, and the neighbour pairing below can see that
// order (the reference never sub-sorts its last run of equal lower corners). Ranges are disjoint
// and each carries its own seed, so an explicit stack gives the same result as recursion.
struct SortRange {
    int left, right;
    unsigned seed;
};

void quicksort_edges(Edge* edges, int left, int right, int channel, unsigned seed, std::vector<SortRange>& stack) {
    // Most calls sort a run of one or two edges; they must not pay for the stack.
    if (right - left < 2) {
        if (right - left == 1 && edges[left].key[channel] > edges[right].key[channel]) std::swap(edges[left], edges[right]);
        return;
    }
    stack.clear();
    stack.push_back({left, right, seed});
    while (!stack.empty()) {
        const SortRange r = stack.back();
        stack.pop_back();
        const int elems = r.right - r.left + 1;
        if (elems < 2) continue;
        if (elems == 2) {
            if (edges[r.left].key[channel] > edges[r.right].key[channel]) std::swap(edges[r.left], edges[r.right]);
            continue;
        }
        unsigned s = r.seed;
        unsigned t = s & 31;
        // A shift by 32 is undefined in C; x86 and WebAssembly, where the reference runs, take
        // the count modulo 32.
        t = (s << t) | (s >> ((32 - t) & 31));
        s = s + t + 3;

        int il = r.left, ir = r.right;
        const int n = (ir - il) + 1;
        const int index = static_cast<int>(s % static_cast<unsigned>(n));
        const int mid = edges[index + il].key[channel];
        do {
            while (edges[il].key[channel] < mid) ++il;
            while (edges[ir].key[channel] > mid) --ir;
            if (il <= ir) {
                std::swap(edges[il], edges[ir]);
                ++il;
                --ir;
            }
        } while (il <= ir);

        if (r.left < ir) stack.push_back({r.left, ir, s});
        if (il < r.right) stack.push_back({il, r.right, s});
    }
}

// Which edge of the triangle joins the two corners, and the corners in the triangle's winding.
void get_edge(int* i0_out, int* i1_out, int* edge_out, const int* indices, int i0_in, int i1_in) {
    if (indices[0] == i0_in || indices[0] == i1_in) {
        if (indices[1] == i0_in || indices[1] == i1_in) {
            *edge_out = 0;
            *i0_out = indices[0];
            *i1_out = indices[1];
        } else {
            *edge_out = 2;
            *i0_out = indices[2];
            *i1_out = indices[0];
        }
    } else {
        *edge_out = 1;
        *i0_out = indices[1];
        *i1_out = indices[2];
    }
}

struct RunEdge {
    int tri;
    int edge;       // which edge of the triangle
    int direction;  // 0 when the triangle runs it from the lower corner to the higher, else 1
};

// Pairs the triangles of one run of edges with the same two corners. The reference walks the
// run in its sorted order and gives each triangle still without a neighbour there the first
// later one that runs the edge the other way round and is still free. Every free triangle of
// the other direction before a free one would have taken it, so its partner is simply the
// first free triangle of the other direction: one pointer per direction, instead of a search
// from each edge that made many equal corners (a triangle repeated thousands of times)
// quadratic.
void pair_run(std::vector<TriInfo>& tris, const std::vector<int>& list, const Edge* edges, int count,
              std::vector<RunEdge>& run, std::vector<int> (&waiting)[2]) {
    run.resize(count);
    waiting[0].clear();
    waiting[1].clear();
    for (int k = 0; k < count; ++k) {
        const int f = edges[k].key[2];
        int i0_a, i1_a, edge_a;
        get_edge(&i0_a, &i1_a, &edge_a, &list[f * 3], edges[k].key[0], edges[k].key[1]);
        run[k] = RunEdge{f, edge_a, i0_a == edges[k].key[0] ? 0 : 1};
        waiting[run[k].direction].push_back(k);
    }
    size_t next[2] = {0, 0};
    for (int k = 0; k < count; ++k) {
        const RunEdge& a = run[k];
        if (tris[a.tri].neighbors[a.edge] != -1) continue;
        const int other = 1 - a.direction;
        std::vector<int>& candidates = waiting[other];
        while (next[other] < candidates.size()) {
            const RunEdge& b = run[candidates[next[other]]];
            if (tris[b.tri].neighbors[b.edge] == -1) break;
            ++next[other];
        }
        if (next[other] == candidates.size()) continue;
        const RunEdge& b = run[candidates[next[other]]];
        tris[a.tri].neighbors[a.edge] = b.tri;
        tris[b.tri].neighbors[b.edge] = a.tri;
    }
}

void build_neighbors(std::vector<TriInfo>& tris, const std::vector<int>& list, int good_count) {
    const int entries = good_count * 3;
    if (entries == 0) return;
    std::vector<Edge> edges(entries);
    for (int f = 0; f < good_count; ++f)
        for (int i = 0; i < 3; ++i) {
            const int i0 = list[f * 3 + i];
            const int i1 = list[f * 3 + (i < 2 ? i + 1 : 0)];
            edges[f * 3 + i] = Edge{{i0 < i1 ? i0 : i1, !(i0 < i1) ? i0 : i1, f}};
        }

    std::vector<SortRange> stack;
    quicksort_edges(edges.data(), 0, entries - 1, 0, kSortSeed, stack);
    int start = 0;
    for (int i = 1; i < entries; ++i) {
        if (edges[start].key[0] != edges[i].key[0]) {
            quicksort_edges(edges.data(), start, i - 1, 1, kSortSeed, stack);
            start = i;
        }
    }
    // The triangle order inside a run of equal edges decides which two of three or more
    // triangles on one edge become neighbours.
    start = 0;
    for (int i = 1; i < entries; ++i) {
        if (edges[start].key[0] != edges[i].key[0] || edges[start].key[1] != edges[i].key[1]) {
            quicksort_edges(edges.data(), start, i - 1, 2, kSortSeed, stack);
            start = i;
        }
    }

    std::vector<RunEdge> run;
    std::vector<int> waiting[2];
    for (int first = 0; first < entries;) {
        int end = first + 1;
        while (end < entries && edges[end].key[0] == edges[first].key[0] && edges[end].key[1] == edges[first].key[1])
            ++end;
        pair_run(tris, list, edges.data() + first, end - first, run, waiting);
        first = end;
    }
}

float tex_area_x2(const Corners& corners, const int* indices) {
    const Vec2 t1 = corners.texcoord[indices[0]];
    const Vec2 t2 = corners.texcoord[indices[1]];
    const Vec2 t3 = corners.texcoord[indices[2]];
    const float t21x = t2.x - t1.x;
    const float t21y = t2.y - t1.y;
    const float t31x = t3.x - t1.x;
    const float t31y = t3.y - t1.y;
    const float signed_area = t21x * t31y - t21y * t31x;
    return signed_area < 0 ? -signed_area : signed_area;
}

int corner_of(const std::vector<int>& list, int tri, int vertex_rep) {
    const int* v = &list[3 * tri];
    if (v[0] == vertex_rep) return 0;
    if (v[1] == vertex_rep) return 1;
    if (v[2] == vertex_rep) return 2;
    return -1;
}

// Grows the group over the triangles that share its vertex, fanning out through edge
// neighbours in the reference's depth-first order (the order decides the orientation that
// triangles without a usable UV mapping take). Large fans would overflow the call stack when
// recursing, so the order is kept with an explicit stack instead.
void grow_group(std::vector<TriInfo>& tris, const std::vector<int>& list, std::vector<int>& group_faces,
                Group& group, int group_index, int left, int right, std::vector<int>& stack) {
    stack.clear();
    if (right >= 0) stack.push_back(right);
    if (left >= 0) stack.push_back(left);
    while (!stack.empty()) {
        const int tri = stack.back();
        stack.pop_back();
        TriInfo& info = tris[tri];
        const int i = corner_of(list, tri, group.vertex_rep);
        if (i < 0 || info.group[i] != -1) continue;
        if ((info.flags & kGroupWithAny) != 0 && info.group[0] == -1 && info.group[1] == -1 && info.group[2] == -1) {
            info.flags &= ~kOrientPreserving;
            info.flags |= group.orient_preserving ? kOrientPreserving : 0;
        }
        const bool orient = (info.flags & kOrientPreserving) != 0;
        if (orient != group.orient_preserving) continue;

        group_faces[group.first + group.count++] = tri;
        info.group[i] = group_index;
        const int next_left = info.neighbors[i];
        const int next_right = info.neighbors[i > 0 ? i - 1 : 2];
        if (next_right >= 0) stack.push_back(next_right);
        if (next_left >= 0) stack.push_back(next_left);
    }
}

}  // namespace

void degen_prologue(std::vector<TriInfo>& tris, std::vector<int>& list, int good_count, int total_count) {
    int t = 0;
    while (t < total_count - 1) {
        if (tris[t].org_face == tris[t + 1].org_face) {
            const bool deg_a = (tris[t].flags & kMarkDegenerate) != 0;
            const bool deg_b = (tris[t + 1].flags & kMarkDegenerate) != 0;
            if (deg_a != deg_b) {
                tris[t].flags |= kQuadOneDegenerateTriangle;
                tris[t + 1].flags |= kQuadOneDegenerateTriangle;
            }
            t += 2;
        } else {
            ++t;
        }
    }

    // Swap each degenerate triangle with the next good one further on: good triangles keep
    // their relative order, which later steps depend on.
    int next_good = 1;
    t = 0;
    bool still_finding = true;
    while (t < good_count && still_finding) {
        if ((tris[t].flags & kMarkDegenerate) == 0) {
            if (next_good < t + 2) next_good = t + 2;
        } else {
            bool just_degenerate = true;
            while (just_degenerate && next_good < total_count) {
                if ((tris[next_good].flags & kMarkDegenerate) == 0)
                    just_degenerate = false;
                else
                    ++next_good;
            }
            const int t0 = t;
            const int t1 = next_good;
            ++next_good;
            if (!just_degenerate) {
                for (int i = 0; i < 3; ++i) std::swap(list[t0 * 3 + i], list[t1 * 3 + i]);
                std::swap(tris[t0], tris[t1]);
            } else {
                still_finding = false;
            }
        }
        if (still_finding) ++t;
    }
}

void init_tri_info(std::vector<TriInfo>& tris, const std::vector<int>& list, const Corners& corners,
                   int good_count) {
    for (int f = 0; f < good_count; ++f) {
        TriInfo& info = tris[f];
        for (int i = 0; i < 3; ++i) {
            info.neighbors[i] = -1;
            info.group[i] = -1;
        }
        info.os = Vec3{};
        info.ot = Vec3{};
        info.mag_s = 0;
        info.mag_t = 0;
        info.flags |= kGroupWithAny;  // until its UV mapping proves usable
    }

    for (int f = 0; f < good_count; ++f) {
        TriInfo& info = tris[f];
        const Vec3 v1 = corners.position[list[f * 3 + 0]];
        const Vec3 v2 = corners.position[list[f * 3 + 1]];
        const Vec3 v3 = corners.position[list[f * 3 + 2]];
        const Vec2 t1 = corners.texcoord[list[f * 3 + 0]];
        const Vec2 t2 = corners.texcoord[list[f * 3 + 1]];
        const Vec2 t3 = corners.texcoord[list[f * 3 + 2]];

        const float t21x = t2.x - t1.x;
        const float t21y = t2.y - t1.y;
        const float t31x = t3.x - t1.x;
        const float t31y = t3.y - t1.y;
        const Vec3 d1 = vsub(v2, v1);
        const Vec3 d2 = vsub(v3, v1);

        const float signed_area = t21x * t31y - t21y * t31x;
        const Vec3 os = vsub(vscale(t31y, d1), vscale(t21y, d2));
        const Vec3 ot = vadd(vscale(-t31x, d1), vscale(t21x, d2));

        info.flags |= signed_area > 0 ? kOrientPreserving : 0;
        if (not_zero(signed_area)) {
            const float abs_area = std::fabs(signed_area);
            const float len_os = length(os);
            const float len_ot = length(ot);
            const float s = (info.flags & kOrientPreserving) == 0 ? -1.0f : 1.0f;
            if (not_zero(len_os)) info.os = vscale(s / len_os, os);
            if (not_zero(len_ot)) info.ot = vscale(s / len_ot, ot);
            info.mag_s = len_os / abs_area;
            info.mag_t = len_ot / abs_area;
            if (not_zero(info.mag_s) && not_zero(info.mag_t)) info.flags &= ~kGroupWithAny;
        }
    }

    // A quad whose halves disagree in orientation takes the orientation of the half with the
    // usable mapping, or else of the half with the larger UV area.
    int t = 0;
    while (t < good_count - 1) {
        if (tris[t].org_face == tris[t + 1].org_face) {
            const bool deg_a = (tris[t].flags & kMarkDegenerate) != 0;
            const bool deg_b = (tris[t + 1].flags & kMarkDegenerate) != 0;
            if (!(deg_a || deg_b)) {
                const bool orient_a = (tris[t].flags & kOrientPreserving) != 0;
                const bool orient_b = (tris[t + 1].flags & kOrientPreserving) != 0;
                if (orient_a != orient_b) {
                    bool choose_first = false;
                    if ((tris[t + 1].flags & kGroupWithAny) != 0)
                        choose_first = true;
                    else if (tex_area_x2(corners, &list[t * 3]) >= tex_area_x2(corners, &list[(t + 1) * 3]))
                        choose_first = true;
                    const int t0 = choose_first ? t : t + 1;
                    const int t1 = choose_first ? t + 1 : t;
                    tris[t1].flags &= ~kOrientPreserving;
                    tris[t1].flags |= tris[t0].flags & kOrientPreserving;
                }
            }
            t += 2;
        } else {
            ++t;
        }
    }

    build_neighbors(tris, list, good_count);
}

int build_groups(std::vector<TriInfo>& tris, std::vector<Group>& groups, std::vector<int>& group_faces,
                 const std::vector<int>& list, int good_count) {
    // Groups are far fewer than the 3 per triangle they are bounded by; grow as they come.
    groups.clear();
    group_faces.assign(static_cast<size_t>(good_count) * 3, 0);
    std::vector<int> stack;
    int active = 0;
    int offset = 0;
    for (int f = 0; f < good_count; ++f) {
        for (int i = 0; i < 3; ++i) {
            if ((tris[f].flags & kGroupWithAny) != 0 || tris[f].group[i] != -1) continue;
            const int g = active++;
            Group& group = groups.emplace_back();
            group.vertex_rep = list[f * 3 + i];
            group.orient_preserving = (tris[f].flags & kOrientPreserving) != 0;
            group.count = 0;
            group.first = offset;
            tris[f].group[i] = g;
            group_faces[group.first + group.count++] = f;
            grow_group(tris, list, group_faces, group, g, tris[f].neighbors[i], tris[f].neighbors[i > 0 ? i - 1 : 2],
                       stack);
            offset += group.count;
        }
    }
    return active;
}

}  // namespace kr::mikk
