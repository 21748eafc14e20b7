// The ceiling of the mesh-maps bake's secondary rays: the very rays korrin's CPU evaluator
// traces, replayed through a plain Embree scene of the same high mesh with plain
// rtcIntersect1 and rtcOccluded1 calls and no filter.
//
// The jobs come from a real bake of the pair (kr::bake_mesh_maps with an evaluator that only
// keeps them), thinned evenly to `jobs`. korrin's evaluator is timed on them with 1 and with
// `threads` threads; one more pass on one thread records every RayQuery it hands its tracer,
// and those queries are traced plainly, in blocks of 1024 consecutive rays, with 1 and
// `threads` threads. Only the trace loops are timed.
//
// Usage: meshmaps_secondary_ceiling <low> <high> <size> <ao|thickness> <rays> <jobs> <threads (0: all)>
// Prints one JSON line.
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "mesh/mesh_load.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/secondary_cpu.h"
#include "meshmaps/secondary_inputs.h"

namespace {

// Compares two ways of tracing one set of rays. A bake runs with a callback that stores its jobs
// and answers with zeros; a thinned selection of them goes through korrin's evaluator, first timed
// with the real tracer, then once more with a wrapper that notes the query of each trace call. The
// noted queries are replayed on a separate Embree scene, as nearest-hit and as any-hit calls. The
// data fixes the order: jobs and inputs must exist before the evaluator runs, and the queries
// before the replay.
constexpr size_t kBlock = 1024;

// Forwards to korrin's tracer and keeps every query (one thread only).
class RecordingTracer final : public kr::Tracer {
public:
    explicit RecordingTracer(const kr::Tracer& inner) : inner_(inner) {}
    std::string describe() const override { return inner_.describe(); }
    kr::RayHit trace(const kr::RayQuery& q) const override {
        queries.push_back(q);
        return inner_.trace(q);
    }
    kr::RayHit trace_excluding(const kr::RayQuery& q, int32_t exclude) const override {
        // The excluded id is not kept, so the replay traces this query with nothing left out.
        queries.push_back(q);
        return inner_.trace_excluding(q, exclude);
    }
    bool is_gpu() const override { return false; }
    bool verify_hit(const kr::RayQuery& q, kr::RayHit& h) const override { return inner_.verify_hit(q, h); }
    bool has_name_groups() const override { return inner_.has_name_groups(); }
    kr::TracerStats stats() const override { return {}; }
    // Mutable because the trace calls that append to it are const. It has no lock, which is why
    // the recording pass runs on one thread.
    mutable std::vector<kr::RayQuery> queries;

private:
    // Not owned: the wrapped tracer must outlive this one.
    const kr::Tracer& inner_;
};

// Carries the values the bake handed to the callback over to the evaluator's own type, where names
// differ: th_min becomes thickness_min, radius becomes curvature_radius. A value left out here
// would not reach the evaluator, and its rays could then differ from those of the bake.
kr::meshmaps::Prepared prepared_from(const kr::MeshMapsSecondaryInputs& in) {
    kr::meshmaps::Prepared p;
    p.ao_min = in.ao_min;
    p.ao_max = in.ao_max;
    p.ao_cos = in.ao_cos;
    p.ao_smooth = in.ao_smooth;
    p.ao_linear = in.ao_linear;
    p.thickness_min = in.th_min;
    p.thickness_max = in.th_max;
    p.thickness_dirs = in.th_dirs;
    p.curvature_radius = in.radius;
    p.curvature_dirs = in.cv_dirs;
    return p;
}

RTCScene plain_scene(RTCDevice device, const kr::Mesh& high) {
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                 RTC_FORMAT_FLOAT3, 12, high.positions.size()));
    auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                   RTC_FORMAT_UINT3, 12, high.triangles.size()));
    if (vertices == nullptr || indices == nullptr) throw std::runtime_error("Embree buffers");
    for (size_t i = 0; i < high.positions.size(); ++i) {
        vertices[3 * i] = high.positions[i].x;
        vertices[3 * i + 1] = high.positions[i].y;
        vertices[3 * i + 2] = high.positions[i].z;
    }
    for (size_t i = 0; i < high.triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) indices[3 * i + k] = high.triangles[i].corners[k].position;
    // The geometry is committed before the scene that uses it. Attaching gives the scene its own
    // reference, so releasing ours does not destroy the geometry.
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    // Embree keeps the first error until it is asked for, so one check covers the calls above.
    if (rtcGetDeviceError(device) != RTC_ERROR_NONE) throw std::runtime_error("Embree scene build");
    return scene;
}

RTCRayHit plain_ray(const kr::RayQuery& q) {
    RTCRayHit rh{};
    rh.ray.org_x = q.origin.x;
    rh.ray.org_y = q.origin.y;
    rh.ray.org_z = q.origin.z;
    rh.ray.dir_x = q.direction.x;
    rh.ray.dir_y = q.direction.y;
    rh.ray.dir_z = q.direction.z;
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = q.tmax;
    rh.ray.mask = 0xFFFFFFFFu;
    // Embree leaves this field alone on a miss, so plain_pass can tell a hit by its having
    // changed.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

// Seconds of one plain pass over the queries; the answers' hits go to `hits`.
double plain_pass(RTCScene scene, const std::vector<kr::RayQuery>& queries, int threads, bool occluded,
                  uint64_t& hits) {
    // Rounds up: 2500 queries make 3 blocks, the last holding queries 2048 to 2499. An empty list
    // makes none.
    const int blocks = static_cast<int>((queries.size() + kBlock - 1) / kBlock);
    std::atomic<uint64_t> found{0};
    const kr::Stopwatch clock;
    kr::parallel_for(blocks, threads, [&](int b) {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        uint64_t n = 0;
        const size_t end = std::min(queries.size(), (size_t(b) + 1) * kBlock);
        for (size_t i = size_t(b) * kBlock; i < end; ++i) {
            // Written as a negation so that a NaN distance is skipped too. Skipped queries still
            // belong to the count the rates divide by.
            if (!(queries[i].tmax > 0.0f)) continue;
            RTCRayHit rh = plain_ray(queries[i]);
            if (occluded) {
                rtcOccluded1(scene, &context, &rh.ray);
                // rtcOccluded1 reports a hit by setting tfar to minus infinity; on a miss it stays
                // at the positive tmax.
                n += rh.ray.tfar < 0.0f;
            } else {
                rtcIntersect1(scene, &context, &rh);
                n += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
            }
        }
        // Added once per block rather than per ray, so threads seldom contend for the shared
        // counter.
        found.fetch_add(n);
    });
    const double seconds = clock.seconds();
    hits = found.load();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: meshmaps_secondary_ceiling <low> <high> <size> <ao|thickness> <rays> <jobs> <threads>\n");
        return 2;
    }
    try {
        const kr::Mesh low = kr::load_mesh(argv[1], kr::ObjReadOptions{});
        const kr::Mesh high = kr::load_mesh(argv[2], kr::ObjReadOptions{});
        const int size = std::atoi(argv[3]);
        const std::string map = argv[4];
        const uint32_t rays = static_cast<uint32_t>(std::atoi(argv[5]));
        const size_t wanted = static_cast<size_t>(std::atoll(argv[6]));
        const int threads = kr::resolve_thread_count(std::atoi(argv[7]));

        kr::MeshMapsSettings s;
        s.width = s.height = size;
        s.threads = threads;
        // Any word other than ao selects thickness.
        if (map == "ao") {
            s.ao_enabled = 1;
            s.ao_rays = rays;
        } else {
            s.thickness_enabled = 1;
            s.thickness_rays = rays;
        }
        const kr::EmbreeTracer tracer(high, {}, kr::EmbreeOptions{});

        std::vector<kr::MeshMapsJob> all;
        kr::MeshMapsSecondaryInputs inputs;
        std::mutex mutex;
        const kr::MeshMapsSecondaryEvaluator keep = [&](const std::vector<kr::MeshMapsJob>& jobs,
                                                        const kr::MeshMapsSecondaryInputs& in) {
            // The lock keeps the list whole if batches arrive from several threads. Inputs are
            // taken while the list is still empty, so those of the first batch with jobs stand for
            // the whole bake.
            std::lock_guard<std::mutex> lock(mutex);
            if (all.empty()) inputs = in;
            all.insert(all.end(), jobs.begin(), jobs.end());
            kr::MeshMapsSecondaryOutput out;
            // Four zero values per job; the maps made from them are thrown away, as only the jobs
            // matter.
            out.values.assign(4 * jobs.size(), 0.0f);
            return out;
        };
        kr::bake_mesh_maps(low, high, tracer, s, keep, {});
        std::vector<kr::MeshMapsJob> jobs;
        // With 10000 jobs and 3000 wanted the step is 3, and the loop stops after the 3000th pick,
        // index 8997. Asking for more than there are gives step 1 and takes them all; the inner
        // max avoids dividing by zero.
        const size_t step = std::max<size_t>(1, all.size() / std::max<size_t>(wanted, 1));
        for (size_t i = 0; i < all.size() && jobs.size() < wanted; i += step) jobs.push_back(all[i]);
        const kr::meshmaps::Prepared prepared = prepared_from(inputs);

        // The clock spans the whole evaluator call, so korrin's time includes its work around the
        // rays, not tracing alone.
        const auto korrin_pass = [&](const kr::Tracer& t, int n, uint64_t& traced) {
            const kr::Stopwatch clock;
            traced = kr::meshmaps::evaluate_secondary_cpu(t, high, s, prepared, jobs, n, nullptr, {}, {}, nullptr).rays;
            return clock.seconds();
        };
        // korrin counts a ray whose distance window is empty too; the rates below divide the
        // traced rays (the recorded queries) by the time, for both sides alike.
        uint64_t counted = 0;
        const double korrin_1 = korrin_pass(tracer, 1, counted);
        const double korrin_n = korrin_pass(tracer, threads, counted);
        const RecordingTracer recorder(tracer);
        // The time of this pass is dropped, as copying the queries slows it.
        korrin_pass(recorder, 1, counted);
        const std::vector<kr::RayQuery>& queries = recorder.queries;

        RTCDevice device = rtcNewDevice(nullptr);
        if (device == nullptr) throw std::runtime_error("no Embree device");
        RTCScene scene = plain_scene(device, high);
        uint64_t hits_i = 0, hits_o = 0;
        // Both runs of a kind trace the same queries, so the second may overwrite the hit count of
        // the first.
        const double intersect_1 = plain_pass(scene, queries, 1, false, hits_i);
        const double intersect_n = plain_pass(scene, queries, threads, false, hits_i);
        const double occluded_1 = plain_pass(scene, queries, 1, true, hits_o);
        const double occluded_n = plain_pass(scene, queries, threads, true, hits_o);
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);

        const double n = static_cast<double>(queries.size());
        std::printf(
            "{\"map\":\"%s\",\"jobs\":%zu,\"rays\":%llu,\"threads\":%d,\"korrin_rays_per_s_1\":%.0f,"
            "\"korrin_rays_per_s\":%.0f,\"intersect_rays_per_s_1\":%.0f,\"intersect_rays_per_s\":%.0f,"
            "\"occluded_rays_per_s_1\":%.0f,\"occluded_rays_per_s\":%.0f,\"hits\":%llu,\"occluded\":%llu}\n",
            map.c_str(), jobs.size(), static_cast<unsigned long long>(queries.size()), threads,
            n / korrin_1, n / korrin_n, n / intersect_1, n / intersect_n,
            n / occluded_1, n / occluded_n, static_cast<unsigned long long>(hits_i),
            static_cast<unsigned long long>(hits_o));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "meshmaps_secondary_ceiling: %s\n", e.what());
        return 1;
    }
}
