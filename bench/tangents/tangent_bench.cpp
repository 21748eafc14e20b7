// Times korrin's MikkTSpace generator on large generated low meshes and prints the seconds.
//   tangent_bench [triangles]   (default 500000; the repeated triangle is timed at 50,000 and 200,000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <time.h>

#include "bake/tangent_space.h"

namespace {

using V3 = std::array<float, 3>;
using V2 = std::array<float, 2>;

struct Soup {
    std::vector<V3> position, normal;
    std::vector<V2> uv;
    std::vector<float> out;  // 4 per corner
};

const Soup& soup_of(const kr::MikkTSpaceContext* c) { return *static_cast<const Soup*>(c->m_pUserData); }

// A welded bumpy sheet of about the asked triangle count with smooth normals and a UV layout
// of 16 islands, every other one mirrored in u: the shape of an ordinary unwrapped low mesh.
Soup sheet(long triangles) {
    const int n = std::max(1, static_cast<int>(std::sqrt(triangles / 2.0)));
    const int verts = n + 1;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> bump(-0.002f, 0.002f);
    std::vector<V3> p(static_cast<size_t>(verts) * verts), normal(p.size(), V3{0, 0, 0});
    for (int y = 0; y < verts; ++y)
        for (int x = 0; x < verts; ++x) {
            const float fx = float(x) / n, fy = float(y) / n;
            p[size_t(y) * verts + x] = {fx, fy, 0.05f * std::sin(9 * fx) * std::cos(7 * fy) + bump(rng)};
        }
    std::vector<std::array<int, 3>> tris;
    tris.reserve(size_t(n) * n * 2);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * verts + x, b = a + 1, c = a + verts + 1, d = a + verts;
            tris.push_back({a, b, c});
            tris.push_back({a, c, d});
        }
    for (const auto& t : tris) {
        const V3 &p0 = p[t[0]], &p1 = p[t[1]], &p2 = p[t[2]];
        const V3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const V3 fn{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (int k : t)
            for (int c = 0; c < 3; ++c) normal[k][c] += fn[c];
    }
    for (V3& v : normal) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        v = {v[0] / l, v[1] / l, v[2] / l};
    }
    Soup s;
    for (const auto& t : tris) {
        // The island of a triangle is that of its centre, so island borders are UV seams.
        const V3 c{(p[t[0]][0] + p[t[1]][0] + p[t[2]][0]) / 3, (p[t[0]][1] + p[t[1]][1] + p[t[2]][1]) / 3, 0};
        const int ix = std::min(3, int(c[0] * 4)), iy = std::min(3, int(c[1] * 4));
        const bool mirrored = (ix + iy) % 2 == 1;
        for (int k : t) {
            const float lu = p[k][0] * 4 - ix, lv = p[k][1] * 4 - iy;
            s.position.push_back(p[k]);
            s.normal.push_back(normal[k]);
            s.uv.push_back({(ix + (mirrored ? 1 - lu : lu)) / 4.2f, (iy + lv) / 4.2f});
        }
    }
    return s;
}

// Every triangle around one vertex: the worst case for the per-vertex grouping.
Soup fan(long triangles) {
    Soup s;
    for (long j = 0; j < triangles; ++j) {
        const double a0 = 2 * M_PI * j / triangles, a1 = 2 * M_PI * (j + 1) / triangles;
        const V3 ring[2] = {{float(std::cos(a0)), float(std::sin(a0)), 0}, {float(std::cos(a1)), float(std::sin(a1)), 0}};
        s.position.insert(s.position.end(), {V3{0, 0, 0}, ring[0], ring[1]});
        s.normal.insert(s.normal.end(), 3, V3{0, 0, 1});
        s.uv.insert(s.uv.end(), {V2{0.5f, 0.5f}, V2{0.5f + ring[0][0] / 2, 0.5f + ring[0][1] / 2},
                                 V2{0.5f + ring[1][0] / 2, 0.5f + ring[1][1] / 2}});
    }
    return s;
}

// One triangle given again and again, as in a low mesh whose one face line is repeated: every
// corner welds with thousands of equal ones and every edge is shared by all the copies.
Soup repeated(long triangles) {
    Soup s;
    for (long j = 0; j < triangles; ++j) {
        s.position.insert(s.position.end(), {V3{0, 0, 0}, V3{1, 0, 0}, V3{0, 1, 0}});
        s.normal.insert(s.normal.end(), 3, V3{0, 0, 1});
        s.uv.insert(s.uv.end(), {V2{0, 0}, V2{1, 0}, V2{0, 1}});
    }
    return s;
}

// The generator runs on the calling thread; its CPU time is what a loaded machine does not
// distort (page faults count, waiting for a core does not).
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Timing {
    double wall, cpu;
};

Timing seconds_for(Soup& s) {
    kr::MikkTSpaceInterface in;
    in.m_getNumFaces = [](const kr::MikkTSpaceContext* c) { return static_cast<int>(soup_of(c).position.size() / 3); };
    in.m_getNumVerticesOfFace = [](const kr::MikkTSpaceContext*, int) { return 3; };
    in.m_getPosition = [](const kr::MikkTSpaceContext* c, float o[3], int f, int v) {
        const V3& p = soup_of(c).position[size_t(f) * 3 + v];
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
    };
    in.m_getNormal = [](const kr::MikkTSpaceContext* c, float o[3], int f, int v) {
        const V3& n = soup_of(c).normal[size_t(f) * 3 + v];
        o[0] = n[0], o[1] = n[1], o[2] = n[2];
    };
    in.m_getTexCoord = [](const kr::MikkTSpaceContext* c, float o[2], int f, int v) {
        const V2& t = soup_of(c).uv[size_t(f) * 3 + v];
        o[0] = t[0], o[1] = t[1];
    };
    in.m_setTSpaceBasic = [](const kr::MikkTSpaceContext* c, const float t[3], float sign, int f, int v) {
        float* o = &const_cast<Soup&>(soup_of(c)).out[(size_t(f) * 3 + v) * 4];
        o[0] = t[0], o[1] = t[1], o[2] = t[2], o[3] = sign;
    };
    s.out.assign(s.position.size() * 4, 0.0f);
    const kr::MikkTSpaceContext context{&in, &s};
    Timing best{1e30, 1e30};
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        if (!kr::genTangSpaceDefault(&context)) {
            std::fprintf(stderr, "tangent_bench: the generator refused the mesh\n");
            std::exit(1);
        }
        best.cpu = std::min(best.cpu, thread_cpu_seconds() - cpu_start);
        best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long triangles = argc > 1 ? std::atol(argv[1]) : 500000;
    Soup s = sheet(triangles);
    const Timing ts = seconds_for(s);
    std::printf("sheet: %zu triangles: %.3f s wall, %.3f s CPU (best of 3)\n", s.position.size() / 3, ts.wall, ts.cpu);
    Soup f = fan(triangles / 5);
    const Timing tf = seconds_for(f);
    std::printf("one-vertex fan: %zu triangles: %.3f s wall, %.3f s CPU (best of 3)\n", f.position.size() / 3, tf.wall, tf.cpu);
    for (const long copies : {50000L, 200000L}) {
        Soup r = repeated(copies);
        const Timing tr = seconds_for(r);
        std::printf("one triangle repeated: %zu triangles: %.3f s wall, %.3f s CPU (best of 3)\n", r.position.size() / 3,
                    tr.wall, tr.cpu);
    }
    return 0;
}
