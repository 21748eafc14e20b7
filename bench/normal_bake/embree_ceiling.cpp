// The ceiling of the CPU Normal bake: a plain Embree scene of the same high mesh, built the way
// korrin's tracer builds it (robust flag, default quality, float3 vertices, uint3 indices, a
// device with Embree's own thread count), tracing the very rays the bake traces with plain
// rtcIntersect1 calls and no filter. The rays come from korrin's own low-mesh preparation and
// make_ray, in the bake's order: 64 x 64 tiles, texels row by row, sub-samples row by row.
//
// Only the device creation, the scene build and the rtcIntersect1 loops are timed. The rays are
// made in chunks of tiles between the timed loops, so their memory stays bounded at aa 8; each
// chunk is traced in blocks of 1024 consecutive rays, so the end of a chunk leaves no thread
// idle for longer than one block.
//
// With "decompose" the same rays also go through korrin's own Embree tracer (filter, exact
// refinement and all), timed the same way, and the ray making is timed on its own: together
// with the plain figures they split the bake's trace phase into sampling and ray set-up,
// korrin's tracer and (the rest) the resolve.
//
// Usage: embree_ceiling <low> <high> <size> <aa> <threads (0: all)> [decompose]
// Prints one JSON line; CPU seconds are the whole process's user + system time.
#include <embree3/rtcore.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "mesh/mesh_load.h"

namespace {

constexpr int32_t kTile = 64;
constexpr int kTilesPerChunk = 32;
constexpr size_t kBlock = 1024;

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Wall and CPU time of the timed loops only.
struct Timer {
    double wall = 0, cpu = 0;
    template <class F>
    void time(F&& f) {
        const double c0 = cpu_seconds();
        const kr::Stopwatch clock;
        f();
        wall += clock.seconds();
        cpu += cpu_seconds() - c0;
    }
};

std::atomic<int64_t> g_embree_bytes{0};

bool on_memory(void*, ssize_t bytes, bool) {
    g_embree_bytes.fetch_add(bytes);
    return true;
}

struct Figures {
    double device_seconds = 0, scene_seconds = 0, prepare_seconds = 0;
    Timer trace, generate, korrin;
    double korrin_bvh_seconds = 0;
    uint64_t rays = 0, hits = 0, korrin_hits = 0;
    int64_t bvh_bytes = 0;
};

Figures run(const char* low_path, const char* high_path, int32_t size, int32_t aa, int32_t threads,
            bool decompose) {
    Figures fig;
    kr::ObjReadOptions read;
    const kr::Mesh low = kr::load_mesh(low_path, read);
    const kr::Mesh high = kr::load_mesh(high_path, read);

    kr::NormalBakeSettings settings;
    settings.width = settings.height = size;
    settings.aa = aa;
    settings.threads = threads;
    const kr::Stopwatch prepare_clock;
    const kr::LowPrep prep(low, {}, settings);
    const kr::RayDistances distances =
        kr::make_ray_distances(settings, kr::ray_distance_scale(high, settings));
    fig.prepare_seconds = prepare_clock.seconds();

    const kr::Stopwatch device_clock;
    RTCDevice device = rtcNewDevice(nullptr);
    if (device == nullptr) throw std::runtime_error("no Embree device");
    rtcSetDeviceMemoryMonitorFunction(device, &on_memory, nullptr);
    fig.device_seconds = device_clock.seconds();

    const kr::Stopwatch scene_clock;
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, high.positions.size()));
    auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, high.triangles.size()));
    if (vertices == nullptr || indices == nullptr) throw std::runtime_error("Embree buffers");
    for (size_t i = 0; i < high.positions.size(); ++i) {
        vertices[3 * i] = high.positions[i].x;
        vertices[3 * i + 1] = high.positions[i].y;
        vertices[3 * i + 2] = high.positions[i].z;
    }
    for (size_t i = 0; i < high.triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) indices[3 * i + k] = high.triangles[i].corners[k].position;
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    if (rtcGetDeviceError(device) != RTC_ERROR_NONE) throw std::runtime_error("Embree scene build");
    fig.scene_seconds = scene_clock.seconds();
    fig.bvh_bytes = g_embree_bytes.load();

    std::unique_ptr<kr::Tracer> tracer;
    if (decompose) {
        const kr::Stopwatch clock;
        tracer = kr::make_embree_tracer(high, {}, nullptr);
        fig.korrin_bvh_seconds = clock.seconds();
    }

    const int32_t tiles_x = (size + kTile - 1) / kTile, tiles = tiles_x * tiles_x;
    const kr::UvRaster& raster = prep.raster();
    const std::vector<double>& snapped = prep.snapped_aa();
    // One vector per tile, each on cache lines of its own: the tiles of a chunk fill theirs from
    // different threads, and vector headers sharing a line would bounce it between cores on
    // every push_back, charging the ray making with that traffic.
    struct alignas(64) TileRays {
        std::vector<kr::RayQuery> rays;
    };
    std::vector<TileRays> tile_rays(kTilesPerChunk);
    std::vector<kr::RayQuery> rays;
    std::vector<uint64_t> block_hits;
    const float tmax = distances.tmax;
    for (int first = 0; first < tiles; first += kTilesPerChunk) {
        const int count = std::min(kTilesPerChunk, tiles - first);
        fig.generate.time([&] {
            kr::parallel_for(count, threads, [&](int c) {
                const int i = first + c;
                const int32_t x0 = kTile * (i % tiles_x), y0 = kTile * (i / tiles_x);
                const int32_t x1 = std::min(size, x0 + kTile), y1 = std::min(size, y0 + kTile);
                std::vector<kr::RayQuery>& out = tile_rays[c].rays;
                out.clear();
                kr::RayQuery q;
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x)
                        for (int32_t sy = 0; sy < aa; ++sy)
                            for (int32_t sx = 0; sx < aa; ++sx) {
                                const kr::UvSample s = raster.sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, snapped);
                                if (s.tri >= 0 && kr::make_ray(prep, distances, s, q)) out.push_back(q);
                            }
            });
        });
        rays.clear();
        for (int c = 0; c < count; ++c) rays.insert(rays.end(), tile_rays[c].rays.begin(), tile_rays[c].rays.end());
        const int blocks = static_cast<int>((rays.size() + kBlock - 1) / kBlock);
        block_hits.assign(blocks, 0);
        fig.trace.time([&] {
            kr::parallel_for(blocks, threads, [&](int k) {
                RTCIntersectContext context;
                rtcInitIntersectContext(&context);
                uint64_t hits = 0;
                const size_t end = std::min(rays.size(), (k + 1) * kBlock);
                for (size_t r = k * kBlock; r < end; ++r) {
                    const kr::RayQuery& q = rays[r];
                    RTCRayHit rh;
                    rh.ray.org_x = q.origin.x;
                    rh.ray.org_y = q.origin.y;
                    rh.ray.org_z = q.origin.z;
                    rh.ray.tnear = 0.0f;
                    rh.ray.dir_x = q.direction.x;
                    rh.ray.dir_y = q.direction.y;
                    rh.ray.dir_z = q.direction.z;
                    rh.ray.time = 0.0f;
                    rh.ray.tfar = tmax;
                    rh.ray.mask = 0xFFFFFFFFu;
                    rh.ray.id = 0;
                    rh.ray.flags = 0;
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &context, &rh);
                    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                }
                block_hits[k] = hits;
            });
        });
        fig.rays += rays.size();
        for (uint64_t h : block_hits) fig.hits += h;
        if (!tracer) continue;
        block_hits.assign(blocks, 0);
        fig.korrin.time([&] {
            kr::parallel_for(blocks, threads, [&](int k) {
                uint64_t hits = 0;
                const size_t end = std::min(rays.size(), (k + 1) * kBlock);
                for (size_t r = k * kBlock; r < end; ++r) hits += tracer->trace(rays[r]).prim >= 0;
                block_hits[k] = hits;
            });
        });
        for (uint64_t h : block_hits) fig.korrin_hits += h;
    }
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    const bool decompose = argc == 7 && std::string(argv[6]) == "decompose";
    if (argc != 6 && !decompose) {
        std::fprintf(stderr, "usage: %s <low> <high> <size> <aa> <threads> [decompose]\n", argv[0]);
        return 2;
    }
    const int32_t size = std::atoi(argv[3]), aa = std::atoi(argv[4]), threads = std::atoi(argv[5]);
    try {
        const Figures f = run(argv[1], argv[2], size, aa, threads, decompose);
        std::printf(
            "{\"threads\":%d,\"aa\":%d,\"rays\":%llu,\"hits\":%llu,\"device_seconds\":%.4f,"
            "\"scene_seconds\":%.4f,\"bvh_seconds\":%.4f,\"trace_seconds\":%.4f,\"trace_cpu_seconds\":%.4f,"
            "\"rays_per_second\":%.0f,\"bvh_bytes\":%lld,\"prepare_seconds\":%.4f",
            kr::resolve_thread_count(threads), aa, static_cast<unsigned long long>(f.rays),
            static_cast<unsigned long long>(f.hits), f.device_seconds, f.scene_seconds,
            f.device_seconds + f.scene_seconds, f.trace.wall, f.trace.cpu,
            f.trace.wall > 0 ? double(f.rays) / f.trace.wall : 0.0,
            static_cast<long long>(f.bvh_bytes), f.prepare_seconds);
        if (decompose)
            std::printf(",\"generate_seconds\":%.4f,\"generate_cpu_seconds\":%.4f,\"korrin_bvh_seconds\":%.4f,"
                        "\"korrin_trace_seconds\":%.4f,\"korrin_trace_cpu_seconds\":%.4f,\"korrin_hits\":%llu",
                        f.generate.wall, f.generate.cpu, f.korrin_bvh_seconds, f.korrin.wall, f.korrin.cpu,
                        static_cast<unsigned long long>(f.korrin_hits));
        std::printf("}\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embree_ceiling: %s\n", e.what());
        return 1;
    }
    return 0;
}
