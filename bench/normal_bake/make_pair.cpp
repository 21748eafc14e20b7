// Writes a low/high pair for the Normal bake benchmark: both are the same cube-sphere of radius
// about 1. The low mesh has `low` x `low` quads per cube face (2 triangles each), smooth normals
// and one UV chart per face in a 3 x 2 atlas with gaps between the charts; the high mesh has
// `high` x `high` quads per face, its radius displaced by a few crossed waves of at most
// `amplitude`, and area-weighted vertex normals.
//
// Usage: normal_bake_pair <out folder> [low per face, 16] [high per face, 289] [amplitude, 0.006]
// Writes low.obj and high.obj, each through a .part file renamed when complete.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct V3 {
    double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 unit(V3 a) { return a * (1.0 / std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z)); }

// Face axes: normal, u, v with u x v = normal, so quads (i, j) -> (i+1, j) -> (i+1, j+1) wind
// counter-clockwise seen from outside.
struct Face {
    int n[3], u[3], v[3];
};
constexpr Face kFaces[6] = {
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
};

// Welds the grid points of all six faces by their integer lattice position on the cube
// [-n, n]^3, so the seams between faces share vertices and the surface is closed.
class CubeSphere {
public:
    explicit CubeSphere(int n) : n_(n) {}

    // The vertex of grid point (i, j) of face f, created on first use.
    uint32_t vertex(int f, int i, int j) {
        const Face& face = kFaces[f];
        int l[3];
        for (int k = 0; k < 3; ++k) l[k] = face.n[k] * n_ + face.u[k] * (2 * i - n_) + face.v[k] * (2 * j - n_);
        const uint64_t key = (uint64_t(l[0] + n_) * (2 * n_ + 1) + uint64_t(l[1] + n_)) * (2 * n_ + 1) + uint64_t(l[2] + n_);
        auto [it, fresh] = index_.try_emplace(key, static_cast<uint32_t>(directions.size()));
        if (fresh) {
            // tan warp: grid cells of nearly equal size on the sphere
            auto warp = [&](int c) {
                if (c == n_) return 1.0;
                if (c == -n_) return -1.0;
                return std::tan(double(c) / n_ * (M_PI / 4));
            };
            directions.push_back(unit({warp(l[0]), warp(l[1]), warp(l[2])}));
        }
        return it->second;
    }

    std::vector<V3> directions;

private:
    int n_;
    std::unordered_map<uint64_t, uint32_t> index_;
};

double displacement(V3 d) {
    const double a = std::sin(9 * d.x + 1.3) * std::sin(11 * d.y + 0.4) * std::sin(7 * d.z + 2.1);
    const double b = std::sin(37 * (d.x + 0.6 * d.y) + 0.5) * std::cos(29 * (d.z - 0.3 * d.x));
    const double c = std::sin(83 * d.y + 61 * d.z) * std::sin(71 * d.x);
    return 0.5 * a + 0.3 * b + 0.2 * c;  // within [-1, 1]
}

std::string fmt(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(static_cast<float>(value)));
    return buf;
}

class ObjFile {
public:
    explicit ObjFile(std::filesystem::path path) : path_(std::move(path)), part_(path_.string() + ".part") {
        file_ = std::fopen(part_.c_str(), "wb");
        if (file_ == nullptr) throw std::runtime_error("cannot create " + part_);
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 22);
    }
    ~ObjFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::remove(part_.c_str());
        }
    }
    void line(const std::string& text) { std::fputs(text.c_str(), file_); }
    void commit() {
        const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
        std::fclose(file_);
        file_ = nullptr;
        if (!ok) throw std::runtime_error("cannot write " + part_);
        std::filesystem::rename(part_, path_);
    }

private:
    std::filesystem::path path_;
    std::string part_;
    std::FILE* file_ = nullptr;
};

void write_low(const std::filesystem::path& path, int n) {
    CubeSphere sphere(n);
    std::vector<uint32_t> grid(6 * (n + 1) * (n + 1));
    for (int f = 0; f < 6; ++f)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) grid[(f * (n + 1) + j) * (n + 1) + i] = sphere.vertex(f, i, j);

    ObjFile obj(path);
    obj.line("# korrin Normal bake benchmark: low cube-sphere\n");
    for (const V3& d : sphere.directions) obj.line("v " + fmt(d.x) + " " + fmt(d.y) + " " + fmt(d.z) + "\n");
    for (const V3& d : sphere.directions) obj.line("vn " + fmt(d.x) + " " + fmt(d.y) + " " + fmt(d.z) + "\n");
    // Charts in a 3 x 2 atlas, each leaving 0.01 of UV space free on every side for padding.
    const double cell_u = 1.0 / 3, cell_v = 0.5, gap = 0.01;
    for (int f = 0; f < 6; ++f) {
        const double u0 = (f % 3) * cell_u + gap, v0 = (f / 3) * cell_v + gap;
        const double su = cell_u - 2 * gap, sv = cell_v - 2 * gap;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                obj.line("vt " + fmt(u0 + su * i / n) + " " + fmt(v0 + sv * j / n) + "\n");
    }
    auto corner = [&](int f, int i, int j) {
        const uint32_t p = grid[(f * (n + 1) + j) * (n + 1) + i] + 1;
        const uint32_t t = uint32_t((f * (n + 1) + j) * (n + 1) + i) + 1;
        return std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(p);
    };
    for (int f = 0; f < 6; ++f)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                obj.line("f " + corner(f, i, j) + " " + corner(f, i + 1, j) + " " + corner(f, i + 1, j + 1) + "\n");
                obj.line("f " + corner(f, i, j) + " " + corner(f, i + 1, j + 1) + " " + corner(f, i, j + 1) + "\n");
            }
    obj.commit();
    std::printf("low: %zu vertices, %d triangles\n", sphere.directions.size(), 12 * n * n);
}

void write_high(const std::filesystem::path& path, int n, double amplitude) {
    CubeSphere sphere(n);
    std::vector<uint32_t> tris;
    tris.reserve(size_t(36) * n * n);
    for (int f = 0; f < 6; ++f)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const uint32_t a = sphere.vertex(f, i, j), b = sphere.vertex(f, i + 1, j);
                const uint32_t c = sphere.vertex(f, i + 1, j + 1), d = sphere.vertex(f, i, j + 1);
                tris.insert(tris.end(), {a, b, c, a, c, d});
            }
    std::vector<V3> positions;
    positions.reserve(sphere.directions.size());
    for (const V3& d : sphere.directions) positions.push_back(d * (1.0 + amplitude * displacement(d)));
    // Normals from the positions as they will be stored (floats), weighted by face area.
    std::vector<V3> stored(positions.size()), normals(positions.size(), V3{0, 0, 0});
    for (size_t i = 0; i < positions.size(); ++i)
        stored[i] = {float(positions[i].x), float(positions[i].y), float(positions[i].z)};
    for (size_t t = 0; t < tris.size(); t += 3) {
        const V3 fn = cross(stored[tris[t + 1]] - stored[tris[t]], stored[tris[t + 2]] - stored[tris[t]]);
        for (int k = 0; k < 3; ++k) normals[tris[t + k]] = normals[tris[t + k]] + fn;
    }

    ObjFile obj(path);
    obj.line("# korrin Normal bake benchmark: displaced high cube-sphere\n");
    for (const V3& p : stored) obj.line("v " + fmt(p.x) + " " + fmt(p.y) + " " + fmt(p.z) + "\n");
    for (const V3& nrm : normals) {
        const V3 u = unit(nrm);
        obj.line("vn " + fmt(u.x) + " " + fmt(u.y) + " " + fmt(u.z) + "\n");
    }
    std::string line;
    for (size_t t = 0; t < tris.size(); t += 3) {
        line = "f";
        for (int k = 0; k < 3; ++k) {
            const std::string idx = std::to_string(tris[t + k] + 1);
            line += " " + idx + "//" + idx;
        }
        line += "\n";
        obj.line(line);
    }
    obj.commit();
    std::printf("high: %zu vertices, %zu triangles\n", stored.size(), tris.size() / 3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out folder> [low per face] [high per face] [amplitude]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int low = argc > 2 ? std::atoi(argv[2]) : 16;
    const int high = argc > 3 ? std::atoi(argv[3]) : 289;
    const double amplitude = argc > 4 ? std::atof(argv[4]) : 0.006;
    if (low < 1 || high < 1 || high > 4000 || !(amplitude >= 0)) {
        std::fprintf(stderr, "bad sizes\n");
        return 2;
    }
    try {
        std::filesystem::create_directories(out);
        write_low(out / "low.obj", low);
        write_high(out / "high.obj", high, amplitude);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "normal_bake_pair: %s\n", e.what());
        return 1;
    }
    return 0;
}
