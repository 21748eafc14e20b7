#include "mesh/triangulate_monotone.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

namespace kr {
namespace {

enum VertexKind : uint8_t { kStart = 0, kSplit = 1, kEnd = 2, kMerge = 3, kRegular = 4 };

// The ring as seen by the sweep: ring index i stands for the projected point of corner r[i],
// and edge i runs from ring index i to the next one.
struct MonotoneRing {
    const std::vector<uint32_t>& r;
    const float* u;
    const float* v;
    uint32_t k;

    uint32_t next(uint32_t i) const { return i + 1 == k ? 0 : i + 1; }
    uint32_t prev(uint32_t i) const { return i == 0 ? k - 1 : i - 1; }
    double pu(uint32_t i) const { return u[r[i]]; }
    double pv(uint32_t i) const { return v[r[i]]; }

    // Top to bottom, left to right on a tie; the exact float comparison is what keeps the
    // vertex kinds consistent with the order in which the sweep meets the vertices.
    bool before(uint32_t a, uint32_t b) const {
        const float va = v[r[a]], vb = v[r[b]];
        return va > vb || (va == vb && u[r[a]] < u[r[b]]);
    }

    // cross(b - a, c - a): above 0 when a, b, c turn counter-clockwise.
    double orient(uint32_t a, uint32_t b, uint32_t c) const {
        return (pu(b) - pu(a)) * (pv(c) - pv(a)) - (pv(b) - pv(a)) * (pu(c) - pu(a));
    }

    // The order of the sweep status. The edge that starts lower is judged against the line of
    // the other one; its far end decides when its start lies on that line (edges sharing a
    // vertex).
    bool edge_left_of(uint32_t a, uint32_t b) const {
        if (a == b) return false;
        const uint32_t a1 = next(a), b1 = next(b);
        if (before(b, a)) {
            double c = orient(b, b1, a);
            if (c == 0) c = orient(b, b1, a1);
            return c < 0;
        }
        double c = orient(a, a1, b);
        if (c == 0) c = orient(a, a1, b1);
        return c > 0;
    }
};

// A vertex looked up in the sweep status: an edge orders before it while the vertex lies
// strictly left of the edge's direction.
struct VertexProbe {
    uint32_t vertex;
};

struct EdgeOrder {
    using is_transparent = void;
    const MonotoneRing* ring;
    bool operator()(uint32_t a, uint32_t b) const { return ring->edge_left_of(a, b); }
    bool operator()(uint32_t e, VertexProbe p) const { return ring->orient(e, ring->next(e), p.vertex) > 0; }
    bool operator()(VertexProbe p, uint32_t e) const { return ring->orient(e, ring->next(e), p.vertex) < 0; }
};

using EdgeSet = std::set<uint32_t, EdgeOrder>;

struct Sweep {
    const MonotoneRing& ring;
    const std::vector<uint8_t>& kind;
    EdgeSet status;
    std::vector<EdgeSet::iterator> where;
    std::vector<uint8_t> in_status;
    std::vector<uint32_t> helper;
    std::vector<std::pair<uint32_t, uint32_t>> diagonals;
    bool ok = true;

    Sweep(const MonotoneRing& r, const std::vector<uint8_t>& kinds)
        : ring(r), kind(kinds), status(EdgeOrder{&r}), where(r.k), in_status(r.k, 0), helper(r.k, 0) {}

    void insert(uint32_t e) {
        auto [it, inserted] = status.insert(e);
        if (!inserted) {
            ok = false;
            return;
        }
        where[e] = it;
        in_status[e] = 1;
        helper[e] = e;
    }

    void remove(uint32_t e) {
        if (!in_status[e]) {
            ok = false;
            return;
        }
        status.erase(where[e]);
        in_status[e] = 0;
    }

    // The edge directly left of vertex p: the one before the first edge that p does not lie
    // strictly left of. The status is ordered so that this test holds for a prefix of it, which
    // makes a binary search give the first such edge; a walk in set order would make the sweep
    // quadratic for rings with many edges across one line (stars, combs).
    int64_t edge_left_of_point(uint32_t p) {
        const auto found = status.lower_bound(VertexProbe{p});
        if (found == status.begin()) {
            ok = false;
            return -1;
        }
        return *std::prev(found);
    }

    // The common first step of end, merge and right-interior regular vertices: close the edge
    // that ends at p.
    void close_edge_ending_at(uint32_t p) {
        const uint32_t ep = ring.prev(p);
        if (in_status[ep] && kind[helper[ep]] == kMerge) diagonals.emplace_back(p, helper[ep]);
        remove(ep);
    }

    void connect_left(uint32_t p, bool always) {
        const int64_t left = edge_left_of_point(p);
        if (left < 0) return;
        if (always || kind[helper[left]] == kMerge) diagonals.emplace_back(p, helper[left]);
        helper[left] = p;
    }

    void visit(uint32_t p) {
        switch (kind[p]) {
            case kStart:
                insert(p);
                break;
            case kSplit:
                connect_left(p, true);
                insert(p);
                break;
            case kEnd:
                close_edge_ending_at(p);
                break;
            case kMerge:
                close_edge_ending_at(p);
                connect_left(p, false);
                break;
            default:
                if (ring.before(ring.prev(p), p)) {
                    close_edge_ending_at(p);
                    insert(p);
                } else {
                    connect_left(p, false);
                }
                break;
        }
    }
};

// Walks the faces of the ring cut by the diagonals. Returns false when the adjacency does not
// close into proper faces, which happens only when rounding made the sweep inconsistent.
bool collect_faces(const MonotoneRing& ring, const std::vector<std::pair<uint32_t, uint32_t>>& diagonals,
                   std::vector<std::vector<uint32_t>>& faces) {
    const uint32_t k = ring.k;
    std::vector<std::vector<uint32_t>> adj(k);
    for (uint32_t i = 0; i < k; ++i) {
        adj[i].push_back(ring.next(i));
        adj[i].push_back(ring.prev(i));
    }
    for (const auto& [a, b] : diagonals) {
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    std::vector<std::pair<double, uint32_t>> keyed;
    for (uint32_t i = 0; i < k; ++i) {
        keyed.clear();
        for (uint32_t n : adj[i]) keyed.emplace_back(std::atan2(ring.pv(n) - ring.pv(i), ring.pu(n) - ring.pu(i)), n);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t s = 0; s < keyed.size(); ++s) adj[i][s] = keyed[s].second;
    }
    std::vector<std::vector<uint8_t>> visited(k);
    for (uint32_t i = 0; i < k; ++i) visited[i].assign(adj[i].size(), 0);

    for (uint32_t start = 0; start < k; ++start) {
        for (size_t s = 0; s < adj[start].size(); ++s) {
            if (visited[start][s] || adj[start][s] == ring.prev(start)) continue;
            std::vector<uint32_t> face;
            uint32_t cur = start;
            size_t slot = s;
            while (!visited[cur][slot]) {
                visited[cur][slot] = 1;
                face.push_back(cur);
                const uint32_t nbr = adj[cur][slot];
                const auto& list = adj[nbr];
                const auto back = std::find(list.begin(), list.end(), cur);
                if (back == list.end()) return false;
                const size_t at = static_cast<size_t>(back - list.begin());
                slot = at == 0 ? list.size() - 1 : at - 1;
                cur = nbr;
            }
            if (cur != start || face.size() < 3) return false;
            faces.push_back(std::move(face));
        }
    }
    return true;
}

// Stack triangulation of one y-monotone face; appends ring indices, each triangle turned to
// wind like the ring.
void triangulate_face(const MonotoneRing& ring, const std::vector<uint32_t>& face, std::vector<uint32_t>& tris) {
    const size_t m = face.size();
    auto emit = [&](size_t w, size_t a, size_t b) {
        const uint32_t rw = face[w], ra = face[a], rb = face[b];
        if (ring.orient(rw, ra, rb) >= 0) {
            tris.insert(tris.end(), {rw, ra, rb});
        } else {
            tris.insert(tris.end(), {rw, rb, ra});
        }
    };
    size_t top = 0, bottom = 0;
    for (size_t j = 1; j < m; ++j) {
        if (ring.before(face[j], face[top])) top = j;
        if (ring.before(face[bottom], face[j])) bottom = j;
    }
    std::vector<uint8_t> chain(m, 0);
    for (size_t j = top; j != bottom; j = (j + 1) % m) chain[j] = 1;

    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ring.before(face[a], face[b]); });

    std::vector<size_t> stack{order[0], order[1]};
    for (size_t j = 2; j + 1 < m; ++j) {
        const size_t w = order[j];
        if (chain[w] != chain[stack.back()]) {
            for (size_t s = 0; s + 1 < stack.size(); ++s) emit(w, stack[s], stack[s + 1]);
            stack.assign({order[j - 1], w});
            continue;
        }
        size_t t = stack.back();
        stack.pop_back();
        while (!stack.empty()) {
            const size_t s = stack.back();
            const double o = ring.orient(face[s], face[t], face[w]);
            if (chain[w] == 1 ? o <= 0 : o >= 0) break;
            emit(w, t, s);
            t = s;
            stack.pop_back();
        }
        stack.push_back(t);
        stack.push_back(w);
    }
    const size_t w = order[m - 1];
    for (size_t s = 0; s + 1 < stack.size(); ++s) emit(w, stack[s], stack[s + 1]);
}

}  // namespace

bool triangulate_monotone(const std::vector<uint32_t>& ring_list, const float* u, const float* v, double eps,
                          std::vector<uint32_t>& out) {
    const uint32_t k = static_cast<uint32_t>(ring_list.size());
    if (k < 3) return false;
    const MonotoneRing ring{ring_list, u, v, k};

    std::vector<uint8_t> kind(k, kRegular);
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t p = ring.prev(i), n = ring.next(i);
        const double o = ring.orient(p, i, n);
        if (ring.before(i, p) && ring.before(i, n)) {
            kind[i] = o > 0 ? kStart : kSplit;
        } else if (ring.before(p, i) && ring.before(n, i)) {
            kind[i] = o > 0 ? kEnd : kMerge;
        }
    }

    std::vector<uint32_t> order(k);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ring.before(a, b); });

    Sweep sweep(ring, kind);
    for (uint32_t p : order) {
        if (!sweep.ok) break;
        sweep.visit(p);
    }
    if (!sweep.ok) return false;

    std::vector<std::vector<uint32_t>> faces;
    if (!collect_faces(ring, sweep.diagonals, faces)) return false;

    std::vector<uint32_t> tris;
    tris.reserve(3 * static_cast<size_t>(k - 2));
    for (const auto& face : faces) triangulate_face(ring, face, tris);

    if (tris.size() != 3 * static_cast<size_t>(k - 2)) return false;
    double area2 = 0;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t j = ring.next(i);
        area2 += ring.pu(i) * ring.pv(j) - ring.pu(j) * ring.pv(i);
    }
    double sum = 0;
    for (size_t t = 0; t < tris.size(); t += 3) {
        const double o = ring.orient(tris[t], tris[t + 1], tris[t + 2]);
        if (o < -eps) return false;
        sum += o;
    }
    if (!(std::fabs(sum - area2) <= k * eps + std::max(std::fabs(area2), 1.0) * 1e-9)) return false;

    for (uint32_t i : tris) out.push_back(ring_list[i]);
    return true;
}

}  // namespace kr
