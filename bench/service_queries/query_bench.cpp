// The mesh queries of `korrin serve` on the Normal bake's benchmark pair (a 1,000,000-triangle
// high cube-sphere and its low mesh) and on a 4,000,000-triangle cube-sphere:
// - rays.hit with 1,000,000 rays from a shell around the sphere towards random points near its
//   centre: rays per second of the service (scene kept, second request; the first one with the
//   scene build is printed too) next to a plain Embree scene of the same mesh tracing the very
//   same rays with rtcIntersect1 and no filter (the ceiling, same thread count);
// - mesh.lod of the 1,000,000- and the 4,000,000-triangle mesh with the default levels: seconds
//   per level with --threads 1 and with --threads 8, the speed-up, and the service's peak memory
//   above what it held before;
// - cage.fields of the pair: seconds (the high scene kept from rays.hit);
// - mesh.lod with target_tris 1000 of small awkward files written to the scratch folder: a fan
//   of 100,000 and of 200,000 triangles around one vertex and 200,000 copies of one triangle,
//   beside a grid of 100,352 triangles (seconds; the fans should take about what the grid takes);
// - mesh.lod with target_tris 1000 of closed meshes simplified in parts (UV spheres of 8,000 x 40
//   and 20,000 x 40 segments and rings written to the scratch folder, the 1,000,000- and the
//   4,000,000-triangle cube-spheres), each with its triangles as listed and shuffled: seconds,
//   the service's peak memory above what it held before, the level's triangles and error, and
//   how its directed edges pair up (a closed level uses each once, and its reverse once), beside
//   meshoptimizer's own answer for the whole mesh on one thread (seconds, triangles, edges).
// - mesh.lod with target_tris [2000, 100] of a 64 x 32 UV sphere whose first triangle is listed
//   1,000,000 times more, beside a grid of about as many triangles (seconds, from the reply, and
//   the levels' triangles): the manual promises it takes about as long as any mesh of its size.
// Target: rays.hit within 1.5x of the ceiling; a closed level of at most 2,000 triangles.
// Usage: query_bench <korrin> <pair folder (low.obj, high.obj, big.obj)> <scratch folder>
//        [levels | awkward | closed | repeated]   (only the default levels of the 1M and 4M
//        meshes, the awkward files, the closed meshes or the repeated triangle)
#include <embree3/rtcore.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include "mesh/mesh_load.h"
#include "service/edge_pairs.h"
#include "service/serve_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kr::service::test::edge_pairs;
using kr::service::test::EdgePairs;
using nlohmann::json;

constexpr uint64_t kRays = 1000000;
constexpr float kTMax = 4.0f;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Shm {
    std::string name;
    size_t size;
    Shm(const std::string& tag, size_t size_) : name("korrin-qb-" + tag + "-" + std::to_string(::getpid())), size(size_) {
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
        ::close(fd);
    }
    ~Shm() { ::shm_unlink(("/" + name).c_str()); }
    void put(const void* data, size_t bytes) const {
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
        if (::pwrite(fd, data, bytes, 0) != static_cast<ssize_t>(bytes)) std::abort();
        ::close(fd);
    }
    void get(void* data, size_t bytes) const {
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
        if (::pread(fd, data, bytes, 0) != static_cast<ssize_t>(bytes)) std::abort();
        ::close(fd);
    }
    json at() const { return json{{"section", name}, {"size", size}}; }
};

json ask(kr::service::test::ServeClient& c, json request) {
    static int id = 1;
    request["id"] = id++;
    c.send(request.dump());
    const std::string line = c.next_line(std::chrono::minutes(30));
    if (line.empty()) {
        std::fprintf(stderr, "no reply to %s\n", request.dump().c_str());
        std::exit(1);
    }
    json r = json::parse(line);
    if (!r.value("ok", false)) {
        std::fprintf(stderr, "%s failed: %s\n", request["op"].get<std::string>().c_str(), line.c_str());
        std::exit(1);
    }
    return r;
}

std::vector<float> make_rays() {
    std::mt19937 random(7);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<float> near(-0.3f, 0.3f);
    std::vector<float> rays;
    rays.reserve(6 * kRays);
    for (uint64_t i = 0; i < kRays; ++i) {
        float x = gauss(random), y = gauss(random), z = gauss(random);
        const float s = 1.5f / std::sqrt(x * x + y * y + z * z);
        x *= s, y *= s, z *= s;
        rays.insert(rays.end(), {x, y, z, near(random) - x, near(random) - y, near(random) - z});
    }
    return rays;
}

// Plain Embree, the way korrin's tracer builds its scene, tracing the same rays: the ceiling.
double embree_ceiling(const kr::Mesh& mesh, const std::vector<float>& rays, unsigned threads, uint64_t& hits) {
    RTCDevice device = rtcNewDevice(("threads=" + std::to_string(threads)).c_str());
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.positions.size()));
    auto* idx = static_cast<uint32_t*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.triangles.size()));
    for (size_t i = 0; i < mesh.positions.size(); ++i)
        v[3 * i] = mesh.positions[i].x, v[3 * i + 1] = mesh.positions[i].y, v[3 * i + 2] = mesh.positions[i].z;
    for (size_t t = 0; t < mesh.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) idx[3 * t + k] = mesh.triangles[t].corners[k].position;
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
    std::atomic<uint64_t> next{0}, found{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back([&] {
            uint64_t mine = 0;
            for (;;) {
                const uint64_t first = next.fetch_add(4096);
                if (first >= kRays) break;
                const uint64_t end = std::min(kRays, first + 4096);
                RTCIntersectContext context;
                rtcInitIntersectContext(&context);
                for (uint64_t i = first; i < end; ++i) {
                    const float* r = &rays[6 * i];
                    const float inv = 1.0f / std::sqrt(r[3] * r[3] + r[4] * r[4] + r[5] * r[5]);
                    RTCRayHit rh{};
                    rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
                    rh.ray.dir_x = r[3] * inv, rh.ray.dir_y = r[4] * inv, rh.ray.dir_z = r[5] * inv;
                    rh.ray.tnear = 0, rh.ray.tfar = kTMax, rh.ray.mask = 0xFFFFFFFFu;
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &context, &rh);
                    mine += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                }
            }
            found += mine;
        });
    for (std::thread& t : pool) t.join();
    const double seconds = since(start);
    hits = found;
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return seconds;
}

// A /proc/<pid>/status figure in KiB (VmRSS, VmHWM).
uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// The peak resident memory of `pid` starts again from what it holds now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void lod_figures(const std::string& korrin, const std::string& path, const char* label) {
    double totals[2] = {0, 0};
    json levels[2];
    const int threads[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        kr::service::test::ServeClient c(korrin, {"--threads", std::to_string(threads[run])});
        const json loaded = ask(c, {{"op", "mesh.load_file"}, {"key", "m"}, {"path", path}});
        const uint64_t held = status_kib(c.pid(), "VmRSS");
        reset_peak(c.pid());
        const json r = ask(c, {{"op", "mesh.lod"}, {"key", "m"}});
        const uint64_t peak = status_kib(c.pid(), "VmHWM");
        totals[run] = r["seconds"].get<double>();
        levels[run] = r["levels"];
        std::printf("mesh.lod %s (%llu triangles), %d thread(s): %.3f s, +%.0f MiB peak, for %zu levels", label,
                    static_cast<unsigned long long>(loaded["triangles"].get<uint64_t>()), threads[run], totals[run],
                    static_cast<double>(peak > held ? peak - held : 0) / 1024.0, r["levels"].size());
        for (const json& l : r["levels"])
            std::printf("; target %llu -> %llu triangles, error %.5f", static_cast<unsigned long long>(l["target"].get<uint64_t>()),
                        static_cast<unsigned long long>(l["triangles"].get<uint64_t>()), l["error"].get<double>());
        std::printf("\n");
    }
    std::printf("mesh.lod %s: %.3f s per level on 8 threads; 8-thread speed-up %.2fx\n", label,
                totals[1] / std::max<size_t>(1, levels[1].size()), totals[0] / totals[1]);
}

void write_fan(const std::string& path, int triangles) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "v 0 0 0\n");
    for (int i = 0; i < triangles; ++i) {
        const double a = 2 * 3.14159265358979 * i / triangles;
        std::fprintf(f, "v %.7f %.7f 0\n", std::cos(a), std::sin(a));
    }
    for (int i = 0; i < triangles; ++i) std::fprintf(f, "f 1 %d %d\n", i + 2, (i + 1) % triangles + 2);
    std::fclose(f);
}

void write_copies(const std::string& path, int triangles) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    for (int i = 0; i < triangles; ++i) std::fprintf(f, "f 1 2 3\n");
    std::fclose(f);
}

void write_grid(const std::string& path, int w, int h) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) std::fprintf(f, "v %d %d %.5f\n", x, y, 0.3 * std::sin(0.2 * x) * std::cos(0.3 * y));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = y * (w + 1) + x + 1, b = a + 1, c = a + w + 2, d = a + w + 1;
            std::fprintf(f, "f %d %d %d\nf %d %d %d\n", a, b, c, a, c, d);
        }
    std::fclose(f);
}

void awkward_lod_figures(const std::string& korrin, const std::string& scratch) {
    struct File {
        const char* label;
        std::string path;
    } files[] = {{"grid of 100,352 triangles", scratch + "/lod_grid.obj"},
                 {"fan of 100,000 triangles around one vertex", scratch + "/lod_fan100k.obj"},
                 {"fan of 200,000 triangles around one vertex", scratch + "/lod_fan200k.obj"},
                 {"200,000 copies of one triangle", scratch + "/lod_copies.obj"}};
    write_grid(files[0].path, 224, 224);
    write_fan(files[1].path, 100000);
    write_fan(files[2].path, 200000);
    write_copies(files[3].path, 200000);
    kr::service::test::ServeClient c(korrin, {"--threads", "8"});
    for (const File& file : files) {
        ask(c, {{"op", "mesh.load_file"}, {"key", "m"}, {"path", file.path}});
        const json r = ask(c, {{"op", "mesh.lod"}, {"key", "m"}, {"target_tris", {1000}}});
        std::printf("mesh.lod target 1000, %s: %.3f s -> %llu triangles, error %.5f\n", file.label,
                    r["seconds"].get<double>(), static_cast<unsigned long long>(r["levels"][0]["triangles"].get<uint64_t>()),
                    r["levels"][0]["error"].get<double>());
        ask(c, {{"op", "mesh.release"}, {"keys", {"m"}}});
    }
}

void write_obj(const std::string& path, const std::vector<kr::Vec3f>& positions, const std::vector<uint32_t>& indices) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    for (const kr::Vec3f& p : positions) std::fprintf(f, "v %.7g %.7g %.7g\n", p.x, p.y, p.z);
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        std::fprintf(f, "f %u %u %u\n", indices[t] + 1, indices[t + 1] + 1, indices[t + 2] + 1);
    std::fclose(f);
}

// A UV sphere: a pole, `rings` - 1 rings of `segments` vertices, the other pole.
void uv_sphere(int segments, int rings, std::vector<kr::Vec3f>& positions, std::vector<uint32_t>& indices) {
    positions = {{0, 0, 1}};
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double a = 2 * 3.14159265358979 * s / segments, th = 3.14159265358979 * r / rings;
            positions.push_back({static_cast<float>(std::cos(a) * std::sin(th)),
                                 static_cast<float>(std::sin(a) * std::sin(th)), static_cast<float>(std::cos(th))});
        }
    positions.push_back({0, 0, -1});
    const auto ring = [&](int r, int s) { return static_cast<uint32_t>(1 + (r - 1) * segments + s % segments); };
    const uint32_t south = static_cast<uint32_t>(positions.size() - 1);
    indices.clear();
    for (int s = 0; s < segments; ++s) indices.insert(indices.end(), {0, ring(1, s), ring(1, s + 1)});
    for (int r = 1; r + 1 < rings; ++r)
        for (int s = 0; s < segments; ++s)
            indices.insert(indices.end(), {ring(r, s), ring(r + 1, s), ring(r + 1, s + 1), ring(r, s),
                                           ring(r + 1, s + 1), ring(r, s + 1)});
    for (int s = 0; s < segments; ++s)
        indices.insert(indices.end(), {south, ring(rings - 1, s + 1), ring(rings - 1, s)});
}

void shuffle_triangles(std::vector<uint32_t>& indices) {
    std::mt19937 random(61);
    for (size_t i = indices.size() / 3 - 1; i > 0; --i) {
        const size_t j = random() % (i + 1);
        for (int c = 0; c < 3; ++c) std::swap(indices[3 * i + c], indices[3 * j + c]);
    }
}

// mesh.lod towards 1,000 triangles of one file in the service, next to meshoptimizer's own answer
// for the whole of the same triangles.
void closed_lod_row(const std::string& korrin, const std::string& path, const std::string& label,
                    const std::vector<kr::Vec3f>& positions, const std::vector<uint32_t>& indices) {
    constexpr uint64_t kTarget = 1000;
    kr::service::test::ServeClient c(korrin, {"--threads", "8"});
    ask(c, {{"op", "mesh.load_file"}, {"key", "m"}, {"path", path}});
    const uint64_t held = status_kib(c.pid(), "VmRSS");
    reset_peak(c.pid());
    const json sized = ask(c, {{"op", "mesh.lod"}, {"key", "m"}, {"target_tris", {kTarget}}});
    const uint64_t peak = status_kib(c.pid(), "VmHWM");
    const uint64_t bytes = sized["bytes"].get<uint64_t>();
    const Shm section("lod", std::max<uint64_t>(bytes, 4));
    json written = section.at();
    written.update({{"op", "mesh.lod"}, {"key", "m"}, {"target_tris", {kTarget}}});
    ask(c, written);
    std::vector<uint32_t> level(bytes / 4);
    section.get(level.data(), bytes);
    const EdgePairs pairs = edge_pairs(level), source = edge_pairs(indices);
    std::printf("mesh.lod target %llu, %s (%zu triangles; %llu edges repeated, %llu unpaired): %.3f s, +%.0f MiB peak"
                " -> %zu triangles, error %.5f, %llu edges repeated, %llu unpaired\n",
                static_cast<unsigned long long>(kTarget), label.c_str(), indices.size() / 3,
                static_cast<unsigned long long>(source.repeated), static_cast<unsigned long long>(source.unpaired),
                sized["seconds"].get<double>(), static_cast<double>(peak > held ? peak - held : 0) / 1024.0,
                level.size() / 3, sized["levels"][0]["error"].get<double>(),
                static_cast<unsigned long long>(pairs.repeated), static_cast<unsigned long long>(pairs.unpaired));
    const auto start = Clock::now();
    std::vector<uint32_t> whole(indices.size());
    float error = 0;
    whole.resize(meshopt_simplify(whole.data(), indices.data(), indices.size(), &positions[0].x, positions.size(),
                                  sizeof(kr::Vec3f), kTarget * 3, 0.05f, 0, &error));
    const double seconds = since(start);
    const EdgePairs whole_pairs = edge_pairs(whole);
    std::printf("  meshoptimizer on the whole mesh, 1 thread: %.3f s -> %zu triangles, error %.5f, %llu edges repeated,"
                " %llu unpaired\n",
                seconds, whole.size() / 3, error, static_cast<unsigned long long>(whole_pairs.repeated),
                static_cast<unsigned long long>(whole_pairs.unpaired));
}

void closed_lod_figures(const std::string& korrin, const std::string& pair, const std::string& scratch) {
    struct Source {
        std::string label, path;
        std::vector<kr::Vec3f> positions;
        std::vector<uint32_t> indices;
    };
    std::vector<Source> sources(4);
    sources[0].label = "UV sphere 8,000 x 40";
    uv_sphere(8000, 40, sources[0].positions, sources[0].indices);
    sources[1].label = "UV sphere 20,000 x 40";
    uv_sphere(20000, 40, sources[1].positions, sources[1].indices);
    sources[2].label = "1M cube-sphere";
    sources[2].path = pair + "/high.obj";
    sources[3].label = "4M cube-sphere";
    sources[3].path = pair + "/big/high.obj";
    for (size_t i = 0; i < sources.size(); ++i) {
        Source& source = sources[i];
        if (!source.path.empty()) {
            kr::ObjReadOptions options;
            const kr::Mesh mesh = kr::load_mesh(source.path, options);
            source.positions = mesh.positions;
            for (const kr::Triangle& t : mesh.triangles)
                for (const kr::Corner& corner : t.corners) source.indices.push_back(corner.position);
        } else {
            source.path = scratch + "/lod_closed_" + std::to_string(i) + ".obj";
            write_obj(source.path, source.positions, source.indices);
        }
        closed_lod_row(korrin, source.path, source.label + ", listed", source.positions, source.indices);
        shuffle_triangles(source.indices);
        const std::string shuffled = scratch + "/lod_closed_" + std::to_string(i) + "_shuffled.obj";
        write_obj(shuffled, source.positions, source.indices);
        closed_lod_row(korrin, shuffled, source.label + ", shuffled", source.positions, source.indices);
        std::remove(shuffled.c_str());
        source = Source{};
    }
}

// The sphere with its first triangle listed `repeats` times more.
void write_repeated(const std::string& path, int repeats) {
    std::vector<kr::Vec3f> positions;
    std::vector<uint32_t> indices;
    uv_sphere(64, 32, positions, indices);
    for (int i = 0; i < repeats; ++i) indices.insert(indices.end(), {indices[0], indices[1], indices[2]});
    write_obj(path, positions, indices);
}

void repeated_lod_figures(const std::string& korrin, const std::string& scratch) {
    struct File {
        const char* label;
        std::string path;
    } files[] = {
        {"64 x 32 UV sphere with its first triangle listed 1,000,000 times more", scratch + "/lod_repeated.obj"},
        {"grid of about as many triangles", scratch + "/lod_grid_1m.obj"}};
    write_repeated(files[0].path, 1000000);
    write_grid(files[1].path, 709, 708);
    kr::service::test::ServeClient c(korrin, {"--threads", "8"});
    for (const File& file : files) {
        const json loaded = ask(c, {{"op", "mesh.load_file"}, {"key", "m"}, {"path", file.path}});
        const json r = ask(c, {{"op", "mesh.lod"}, {"key", "m"}, {"target_tris", {2000, 100}}});
        std::printf("mesh.lod target_tris [2000, 100], %s (%llu triangles): %.3f s ->", file.label,
                    static_cast<unsigned long long>(loaded["triangles"].get<uint64_t>()), r["seconds"].get<double>());
        for (const json& l : r["levels"])
            std::printf(" %llu", static_cast<unsigned long long>(l["triangles"].get<uint64_t>()));
        std::printf(" triangles\n");
        ask(c, {{"op", "mesh.release"}, {"keys", {"m"}}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: query_bench <korrin> <pair folder> <scratch folder>\n");
        return 2;
    }
    const std::string korrin = argv[1], pair = argv[2];
    if (argc > 4 && std::string(argv[4]) == "awkward") {
        awkward_lod_figures(korrin, argv[3]);
        return 0;
    }
    if (argc > 4 && std::string(argv[4]) == "levels") {
        lod_figures(korrin, pair + "/high.obj", "1M");
        lod_figures(korrin, pair + "/big/high.obj", "4M");
        return 0;
    }
    if (argc > 4 && std::string(argv[4]) == "closed") {
        closed_lod_figures(korrin, pair, argv[3]);
        return 0;
    }
    if (argc > 4 && std::string(argv[4]) == "repeated") {
        repeated_lod_figures(korrin, argv[3]);
        return 0;
    }
    const std::vector<float> rays = make_rays();
    const unsigned threads = 8;
    {
        kr::service::test::ServeClient c(korrin, {"--threads", std::to_string(threads)});
        const json high_loaded = ask(c, {{"op", "mesh.load_file"}, {"key", "high"}, {"path", pair + "/high.obj"}});
        const json low_loaded = ask(c, {{"op", "mesh.load_file"}, {"key", "low"}, {"path", pair + "/low.obj"}});
        const Shm ray_section("rays", kRays * 24), hit_section("hits", kRays);
        ray_section.put(rays.data(), kRays * 24);
        const json request{{"op", "rays.hit"}, {"high", {"high"}}, {"count", kRays}, {"t_max", kTMax},
                           {"rays", ray_section.at()}, {"hits", hit_section.at()}};
        const json first = ask(c, request);
        const json second = ask(c, request);
        const double service_seconds = second["seconds"].get<double>();
        kr::ObjReadOptions options;
        const kr::Mesh high = kr::load_mesh(pair + "/high.obj", options);
        uint64_t ceiling_hits = 0;
        const double ceiling = embree_ceiling(high, rays, threads, ceiling_hits);
        std::printf("rays.hit: %llu rays against %zu triangles, %u threads\n", static_cast<unsigned long long>(kRays),
                    high.triangles.size(), threads);
        std::printf("  first request (scene build included): %.3f s\n", first["seconds"].get<double>());
        std::printf("  kept scene: %.3f s, %.2f Mrays/s, %llu hits\n", service_seconds, kRays / service_seconds / 1e6,
                    static_cast<unsigned long long>(second["hits"].get<uint64_t>()));
        std::printf("  plain Embree ceiling: %.3f s, %.2f Mrays/s, %llu hits\n", ceiling, kRays / ceiling / 1e6,
                    static_cast<unsigned long long>(ceiling_hits));
        std::printf("  service / ceiling time: %.2fx (target within 1.5x)\n", service_seconds / ceiling);

        const uint64_t low_positions = low_loaded["positions"].get<uint64_t>();
        const uint64_t high_positions = high_loaded["positions"].get<uint64_t>();
        const Shm offsets("off", high_positions * 4), low_hits("lh", low_positions * 8);
        const json fields_request{{"op", "cage.fields"}, {"low", {"low"}}, {"high", {"high"}},
                                  {"outputs", {{"high_offset", offsets.at()}, {"low_hits", low_hits.at()}}}};
        // The high scene is kept from rays.hit: both runs time the low scene and the three passes.
        const json first_fields = ask(c, fields_request);
        const json warm = ask(c, fields_request);
        std::printf("cage.fields on the pair (%llu high, %llu low positions, high scene kept): %.3f s, again %.3f s; "
                    "%llu high far, %llu low missed\n",
                    static_cast<unsigned long long>(high_positions), static_cast<unsigned long long>(low_positions),
                    first_fields["seconds"].get<double>(), warm["seconds"].get<double>(),
                    static_cast<unsigned long long>(warm["high_far"].get<uint64_t>()),
                    static_cast<unsigned long long>(warm["low_missed"].get<uint64_t>()));
    }
    lod_figures(korrin, pair + "/high.obj", "1M");
    lod_figures(korrin, pair + "/big/high.obj", "4M");
    awkward_lod_figures(korrin, argv[3]);
    closed_lod_figures(korrin, pair, argv[3]);
    repeated_lod_figures(korrin, argv[3]);
    return 0;
}
