/*
 * Cuts one polygon of a mesh into triangles by clipping ears in 2D, with a y-monotone sweep for
 * rings where that stalls. The corners are projected to a plane, their edges are tested for
 * crossings and linked into a ring, and each clip then takes one corner out and appends one
 * triangle until three corners remain. All steps share one PolygonRing, whose coordinates, links
 * and probe count must be set up in that order. Work limits bound the crossing search and the
 * clipping, and a plain fan finishes whatever is left, so the triangle count stays n - 2 even for
 * bad input.
 */
#include "mesh/triangulate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "mesh/triangulate_monotone.h"

namespace kr {
namespace {

// Marks the end of the z-order list in prev_z and next_z; the ring links are circular and do not
// use it.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kAllPairsCorners = 64;  // up to this many corners every pair of edges is tested

// Only found makes the result inexact from the start and rules out the monotone method; unknown
// allows both an exact result and that method.
enum class EdgeCrossing { none = 0, found = 1, unknown = 2 };

// The working state of one call: the polygon projected onto its dominant plane, the ring links
// of the corners not yet clipped, and, for large polygons, a z-order list that narrows the
// corners an ear test has to look at.
struct PolygonRing {
    // Indexed by corner number within the polygon, like all vectors here, so the numbers can go
    // straight to the output.
    std::vector<float> u, v;
    // A clipped corner keeps its own links, but no remaining corner leads to it any more.
    std::vector<uint32_t> prev, next;
    bool hashed = false;
    // Key of each corner and its neighbours in key order; filled only while hashed is set, and
    // clipped corners are unlinked here too.
    std::vector<uint32_t> z, prev_z, next_z;
    double min_u = 0, min_v = 0, inv_size = 0;
    // Tolerance for cross products, so it scales with the square of the polygon's size.
    double eps = 0;
    // Counts corner tests over the whole call. Clipping gives up once it passes the limit, which
    // keeps large hostile shapes from taking quadratic time.
    uint64_t probes = 0;

    // cross(b - a, c - a) over the projected points: above 0 when a, b, c turn counter-clockwise.
    double orient(uint32_t a, uint32_t b, uint32_t c) const {
        return (double(u[b]) - u[a]) * (double(v[c]) - v[a]) - (double(v[b]) - v[a]) * (double(u[c]) - u[a]);
    }
};

// Interleaves the bits of both grid coordinates, x in the even and y in the odd places: x = 3, y =
// 1 gives 5 | 2 = 7. The key never falls when either coordinate grows, so all points of a box have
// keys between those of its low and high corners. min_u, min_v and inv_size must be set first.
uint32_t z_order_key(const PolygonRing& ring, double u, double v) {
    const double fx = std::clamp((u - ring.min_u) * ring.inv_size, 0.0, 32767.0);
    const double fy = std::clamp((v - ring.min_v) * ring.inv_size, 0.0, 32767.0);
    uint32_t x = static_cast<uint32_t>(fx) & 0xFFFFu;
    uint32_t y = static_cast<uint32_t>(fy) & 0xFFFFu;
    x = (x | (x << 8)) & 0x00FF00FFu;
    x = (x | (x << 4)) & 0x0F0F0F0Fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    y = (y | (y << 8)) & 0x00FF00FFu;
    y = (y | (y << 4)) & 0x0F0F0F0Fu;
    y = (y | (y << 2)) & 0x33333333u;
    y = (y | (y << 1)) & 0x55555555u;
    return x | (y << 1);
}

// Edges i and j cross properly: the ends of each lie strictly on opposite sides of the other.
bool edges_cross(const PolygonRing& ring, uint32_t n, uint32_t i, uint32_t j) {
    const uint32_t i1 = i + 1 == n ? 0 : i + 1, j1 = j + 1 == n ? 0 : j + 1;
    // An edge and its neighbour share a corner and cannot cross properly, so those pairs are left
    // out.
    if (i == j || i1 == j || j1 == i) return false;
    const double a = ring.orient(i, i1, j), b = ring.orient(i, i1, j1);
    // A zero on either side means a touch or a shared line, which does not count as a crossing.
    if (!((a > 0 && b < 0) || (a < 0 && b > 0))) return false;
    const double c = ring.orient(j, j1, i), d = ring.orient(j, j1, i1);
    return (c > 0 && d < 0) || (c < 0 && d > 0);
}

// Uniform grid over the projected box for large polygons. Every limit turns a pathological
// input into "unknown" rather than quadratic work; unknown counts as no crossing.
EdgeCrossing find_edge_crossing_grid(const PolygonRing& ring, uint32_t n, double size) {
    const auto [lo_u, hi_u] = std::minmax_element(ring.u.begin(), ring.u.end());
    const auto [lo_v, hi_v] = std::minmax_element(ring.v.begin(), ring.v.end());
    const double min_u = *lo_u, min_v = *lo_v;
    const double w = double(*hi_u) - min_u, h = double(*hi_v) - min_v;
    // Aims at about 2n cells: 200 corners in a 20 by 20 box give a cell of 1 and 21 by 21 = 441
    // cells. A box without area would give 0, so the next line falls back to the longer side.
    double spread = std::sqrt(w * h / (2.0 * n));
    if (!(spread > 0) || !std::isfinite(spread)) spread = size / (2.0 * n);
    const double cell = std::max(size / 65536.0, spread);
    auto extent = [&](double span) {
        const double c = std::trunc(span / cell) + 1;
        return static_cast<uint64_t>(std::clamp(c, 1.0, 65536.0));
    };
    const uint64_t columns = extent(w), rows = extent(h);
    if (columns * rows > 4ull * n + 65536) return EdgeCrossing::unknown;

    auto column_of = [&](double x) {
        return std::min(static_cast<uint64_t>(std::max((x - min_u) / cell, 0.0)), columns - 1);
    };
    auto row_of = [&](double y) {
        return std::min(static_cast<uint64_t>(std::max((y - min_v) / cell, 0.0)), rows - 1);
    };
    // Reports the cells an edge passes, from the cell of its first end to that of its second. It
    // is run three times per edge and must report the same cells each time, since the first two
    // runs size the storage that the third one fills.
    auto walk = [&](uint32_t edge, auto&& record) {
        const uint32_t a = edge, b = edge + 1 == n ? 0 : edge + 1;
        const double ua = ring.u[a], va = ring.v[a];
        const double du = double(ring.u[b]) - ua, dv = double(ring.v[b]) - va;
        uint64_t col = column_of(ua), row = row_of(va);
        const uint64_t col_b = column_of(ring.u[b]), row_b = row_of(ring.v[b]);
        record(row * columns + col);
        const double inf = std::numeric_limits<double>::infinity();
        // tu and tv are the fractions of the edge at which it meets the next column and row
        // border; the smaller one decides the step. With cell 1, a start 0.5 into its column and
        // du = 2, tu is 0.25 and then grows by 0.5.
        double tu = du > 0 ? ((col + 1) * cell + min_u - ua) / du : du < 0 ? (col * cell + min_u - ua) / du : inf;
        double tv = dv > 0 ? ((row + 1) * cell + min_v - va) / dv : dv < 0 ? (row * cell + min_v - va) / dv : inf;
        // The cell distance plus 2 ends the walk even if rounding picks steps that bring it no
        // closer. Such a step records the same cell again.
        const uint64_t max_steps = (col > col_b ? col - col_b : col_b - col) + (row > row_b ? row - row_b : row_b - row) + 2;
        for (uint64_t step = 0; (col != col_b || row != row_b) && step < max_steps; ++step) {
            if (tv <= tu) {
                if (row < row_b && row + 1 < rows) ++row;
                else if (row > row_b) --row;
                tv += cell / std::fabs(dv);
            } else {
                if (col < col_b && col + 1 < columns) ++col;
                else if (col > col_b) --col;
                tu += cell / std::fabs(du);
            }
            record(row * columns + col);
        }
    };

    const uint64_t entry_limit = 16ull * (n + 4096ull);
    uint64_t total = 0;
    for (uint32_t e = 0; e < n; ++e) {
        // Checked before each edge, so counting stops early and the entry list is not allocated
        // for oversized input.
        if (total > entry_limit) return EdgeCrossing::unknown;
        walk(e, [&](uint64_t) { ++total; });
    }
    if (total > entry_limit) return EdgeCrossing::unknown;

    // Counts are stored one place to the right; after the running sum, the edges of cell c lie in
    // entries from start[c] up to, not including, start[c + 1].
    std::vector<uint64_t> start(columns * rows + 1, 0);
    for (uint32_t e = 0; e < n; ++e) walk(e, [&](uint64_t c) { ++start[c + 1]; });
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<uint32_t> entries(total);
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (uint32_t e = 0; e < n; ++e) walk(e, [&](uint64_t c) { entries[fill[c]++] = e; });

    const uint64_t pair_limit = 64ull * (n + 62500ull);
    uint64_t pairs = 0;
    for (uint64_t c = 0; c < columns * rows; ++c) {
        for (uint64_t x = start[c]; x < start[c + 1]; ++x) {
            for (uint64_t y = x + 1; y < start[c + 1]; ++y) {
                // One edge can be recorded twice in a cell.
                if (entries[x] == entries[y]) continue;
                // A pair that shares several cells is counted and tested in each of them.
                if (++pairs > pair_limit) return EdgeCrossing::unknown;
                if (edges_cross(ring, n, entries[x], entries[y])) return EdgeCrossing::found;
            }
        }
    }
    return EdgeCrossing::none;
}

EdgeCrossing find_edge_crossing(const PolygonRing& ring, uint32_t n, double size) {
    // Up to 64 corners mean at most 2016 pairs, so small polygons get a definite answer and never
    // unknown.
    if (n > kAllPairsCorners) return find_edge_crossing_grid(ring, n, size);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            if (edges_cross(ring, n, i, j)) return EdgeCrossing::found;
        }
    }
    return EdgeCrossing::none;
}

// True when p lies in or on the triangle a, b, c and is not a convex corner of the current ring.
// Convex corners can be skipped because a simple ring that enters the triangle also has a reflex
// corner there.
bool blocks_ear(PolygonRing& ring, uint32_t a, uint32_t b, uint32_t c, uint32_t p) {
    ++ring.probes;
    if (p == a || p == b || p == c) return false;
    // A repeated point (a polygon touching itself at a corner) must not block the ear it is
    // part of, or such polygons could never be clipped exactly.
    auto same = [&](uint32_t q) { return ring.u[p] == ring.u[q] && ring.v[p] == ring.v[q]; };
    if (same(a) || same(b) || same(c)) return false;
    if (ring.orient(a, b, p) < 0 || ring.orient(b, c, p) < 0 || ring.orient(c, a, p) < 0) return false;
    return ring.orient(ring.prev[p], p, ring.next[p]) <= 0;
}

bool is_ear(PolygonRing& ring, uint32_t ear) {
    const uint32_t a = ring.prev[ear], b = ear, c = ring.next[ear];
    // Written as a negated comparison so that a NaN is refused as well as a flat or reflex corner.
    if (!(ring.orient(a, b, c) > ring.eps)) return false;
    if (ring.hashed) {
        const double lo_u = std::min({ring.u[a], ring.u[b], ring.u[c]});
        const double lo_v = std::min({ring.v[a], ring.v[b], ring.v[c]});
        const double hi_u = std::max({ring.u[a], ring.u[b], ring.u[c]});
        const double hi_v = std::max({ring.v[a], ring.v[b], ring.v[c]});
        const uint32_t min_z = z_order_key(ring, lo_u, lo_v), max_z = z_order_key(ring, hi_u, hi_v);
        // The ear's own key lies between min_z and max_z, so walking outward from it both ways
        // until the key leaves that range meets every remaining corner in the triangle's box.
        // Corners outside the box may come up too; blocks_ear sorts them out.
        for (uint32_t p = ring.next_z[ear]; p != kNone && ring.z[p] <= max_z; p = ring.next_z[p]) {
            if (blocks_ear(ring, a, b, c, p)) return false;
        }
        for (uint32_t p = ring.prev_z[ear]; p != kNone && ring.z[p] >= min_z; p = ring.prev_z[p]) {
            if (blocks_ear(ring, a, b, c, p)) return false;
        }
        return true;
    }
    for (uint32_t p = ring.next[c]; p != a; p = ring.next[p]) {
        if (blocks_ear(ring, a, b, c, p)) return false;
    }
    return true;
}

// Five corners from first = 0 give 0 1 2, 0 2 3 and 0 3 4.
void fan_triangles(uint64_t n, uint32_t first, std::vector<uint32_t>& out) {
    for (uint64_t i = 1; i + 1 < n; ++i) {
        out.push_back(first);
        out.push_back(static_cast<uint32_t>((first + i) % n));
        out.push_back(static_cast<uint32_t>((first + i + 1) % n));
    }
}

// Fans the corners still linked, starting at ear: m corners give m - 2 triangles, which together
// with those already clipped make n - 2.
void fan_ring(const PolygonRing& ring, uint32_t ear, std::vector<uint32_t>& out) {
    for (uint32_t r1 = ring.next[ear], r2 = ring.next[r1]; r2 != ear; r1 = r2, r2 = ring.next[r2]) {
        out.insert(out.end(), {ear, r1, r2});
    }
}

}  // namespace

bool triangulate_polygon(const std::vector<Vec3f>& positions, const Corner* corners, uint64_t n,
                         std::vector<uint32_t>& out) {
    if (n < 3) return true;
    if (n == 3) {
        out.insert(out.end(), {0u, 1u, 2u});
        return true;
    }
    const uint32_t count = static_cast<uint32_t>(n);

    // Sums the polygon's normal over its edges, which also works for concave and slightly bent
    // polygons. A unit square wound counter-clockwise in x and y gives nz = 2, twice its area.
    double nx = 0, ny = 0, nz = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Vec3f& p = positions[corners[i].position];
        const Vec3f& q = positions[corners[i + 1 == count ? 0 : i + 1].position];
        nx += (double(p.z) + q.z) * (double(p.y) - q.y);
        ny += (double(p.x) + q.x) * (double(p.z) - q.z);
        nz += (double(p.x) - q.x) * (double(p.y) + q.y);
    }
    const double magnitude = std::fabs(nx) + std::fabs(ny) + std::fabs(nz);
    // Zero means collinear corners or loops whose areas cancel, so there is no plane to project
    // to.
    if (magnitude == 0 || !std::isfinite(magnitude)) {
        fan_triangles(n, 0, out);
        return false;
    }

    PolygonRing ring;
    ring.u.resize(count);
    ring.v.resize(count);
    // Flipping u by the sign of the dominant normal component makes every projected ring wind
    // counter-clockwise, so the ear tests need only one orientation.
    const bool along_z = std::fabs(nz) >= std::fabs(nx) && std::fabs(nz) >= std::fabs(ny);
    const bool along_x = !along_z && std::fabs(nx) >= std::fabs(ny);
    const double dominant = along_z ? nz : along_x ? nx : ny;
    const float flip = dominant >= 0 ? 1.0f : -1.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const Vec3f& p = positions[corners[i].position];
        // The axes are taken in cyclic order (x y, y z, z x), so a positive dominant component
        // means a counter-clockwise projection.
        const float pu = along_z ? p.x : along_x ? p.y : p.z;
        const float pv = along_z ? p.y : along_x ? p.z : p.x;
        ring.u[i] = pu * flip;
        ring.v[i] = pv;
    }
    const auto [lo_u, hi_u] = std::minmax_element(ring.u.begin(), ring.u.end());
    const auto [lo_v, hi_v] = std::minmax_element(ring.v.begin(), ring.v.end());
    ring.min_u = *lo_u;
    ring.min_v = *lo_v;
    const double size = std::max(double(*hi_u) - *lo_u, double(*hi_v) - *lo_v);
    if (!(size > 0) || !std::isfinite(size)) {
        fan_triangles(n, 0, out);
        return false;
    }
    ring.eps = size * 1e-14 * size;

    const EdgeCrossing crossing = find_edge_crossing(ring, count, size);
    // Later steps can only turn this to false.
    bool exact = crossing != EdgeCrossing::found;
    ring.prev.resize(count);
    ring.next.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        ring.prev[i] = i == 0 ? count - 1 : i - 1;
        ring.next[i] = i + 1 == count ? 0 : i + 1;
    }

    if (n > kAllPairsCorners) {
        ring.hashed = true;
        // Maps the longer side to 0 to 32767, the range z_order_key clamps to.
        ring.inv_size = 32767.0 / size;
        ring.z.resize(count);
        for (uint32_t i = 0; i < count; ++i) ring.z[i] = z_order_key(ring, ring.u[i], ring.v[i]);
        std::vector<uint32_t> sorted(count);
        std::iota(sorted.begin(), sorted.end(), 0u);
        std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
            // Equal keys are ordered by corner number, which makes the output repeatable.
            return ring.z[a] != ring.z[b] ? ring.z[a] < ring.z[b] : a < b;
        });
        ring.prev_z.assign(count, kNone);
        ring.next_z.assign(count, kNone);
        for (uint32_t i = 0; i + 1 < count; ++i) {
            ring.next_z[sorted[i]] = sorted[i + 1];
            ring.prev_z[sorted[i + 1]] = sorted[i];
        }
    }

    const uint64_t limit = 64 * (n + 62500);
    // stop is where the current lap began. A full lap without a clip moves on to the next, looser
    // pass.
    uint32_t ear = 0, stop = 0;
    int pass = 0;
    uint64_t remaining = n;
    bool tried = false;
    std::vector<uint32_t> rest;
    for (;;) {
        // The monotone method is tried when the probes run out, or once before pass 2 would start
        // cutting inexactly.
        if (ring.probes > limit || (pass == 2 && crossing != EdgeCrossing::found && !tried)) {
            if (crossing != EdgeCrossing::found) {
                // From here is_ear walks the ring links, and the z-order list is no longer kept
                // up.
                ring.hashed = false;
                rest.clear();
                uint32_t c = ear;
                do {
                    rest.push_back(c);
                    c = ring.next[c];
                } while (c != ear);
                // On success this supplies all remaining triangles; on failure it has appended
                // nothing, so clipping or the fan can go on from the same ring.
                if (triangulate_monotone(rest, ring.u.data(), ring.v.data(), ring.eps, out)) return exact;
            }
            tried = true;
            if (ring.probes > limit) {
                fan_ring(ring, ear, out);
                return false;
            }
        }

        const uint32_t p = ring.prev[ear], q = ring.next[ear];
        bool clip;
        // Pass 0 takes proper ears, pass 1 flat corners, pass 2 convex corners without looking at
        // what lies inside, and pass 3 anything, which guarantees an end.
        if (pass == 0) {
            clip = is_ear(ring, ear);
        } else if (pass == 1) {
            clip = std::fabs(ring.orient(p, ear, q)) <= ring.eps;
        } else if (pass == 2) {
            clip = ring.orient(p, ear, q) > 0;
        } else {
            clip = true;
        }
        if (!clip) {
            ear = q;
            if (ear == stop) ++pass;
            continue;
        }
        out.insert(out.end(), {p, ear, q});
        if (pass >= 2) exact = false;
        ring.next[p] = q;
        ring.prev[q] = p;
        if (ring.hashed) {
            if (ring.prev_z[ear] != kNone) ring.next_z[ring.prev_z[ear]] = ring.next_z[ear];
            if (ring.next_z[ear] != kNone) ring.prev_z[ring.next_z[ear]] = ring.prev_z[ear];
        }
        --remaining;
        // Skips q, so that clips spread around the ring instead of fanning from one corner, and
        // starts again with the strictest pass.
        ear = stop = ring.next[q];
        pass = 0;
        if (remaining < 4) {
            out.insert(out.end(), {ring.prev[ear], ear, ring.next[ear]});
            return exact;
        }
    }
}

}  // namespace kr
