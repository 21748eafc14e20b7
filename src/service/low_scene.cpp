// The point queries are the one place the service talks to Embree itself. Every call used here
// reads the same in Embree 3.13 and Embree 4.
#include "service/low_scene.h"

#if __has_include(<embree4/rtcore.h>)
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

#include <cmath>

#include "core/error.h"
#include "platform/allocation_guard.h"

namespace kr::service {
namespace {

// Improves the search with one candidate triangle; a triangle at exactly the best distance so
// far replaces the earlier one. Shrinking the radius lets Embree skip ever more of the tree.
bool closest_point_callback(RTCPointQueryFunctionArguments* args) {
    auto* hit = static_cast<ClosestHit*>(args->userPtr);
    const Mesh& mesh = *hit->mesh;
    const Triangle& t = mesh.triangles[args->primID];
    float w[3];
    const Vec3f q = closest_point_on_triangle(hit->point, mesh.positions[t.corners[0].position],
                                              mesh.positions[t.corners[1].position],
                                              mesh.positions[t.corners[2].position], w);
    const float dx = hit->point.x - q.x, dy = hit->point.y - q.y, dz = hit->point.z - q.z;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (!(hit->best_distance_sq >= d2)) return false;
    hit->best_distance_sq = d2;
    hit->primitive = static_cast<int32_t>(args->primID);
    hit->barycentric[0] = w[0];
    hit->barycentric[1] = w[1];
    hit->barycentric[2] = w[2];
    hit->closest = q;
    args->query->radius = std::sqrt(d2);
    return true;
}

// Embree's memory monitor: what the build takes is weighed by the allocation guard here, where
// Embree fails cleanly, since its own frames do not expect an allocation to fail.
bool weigh_build_memory(void*, ssize_t bytes, bool) {
    if (bytes > 0) return platform::guard_take_outside(static_cast<uint64_t>(bytes));
    platform::guard_give_back_outside(static_cast<uint64_t>(-bytes));
    return true;
}

}  // namespace

LowScene::LowScene(const Mesh& mesh) : mesh_(&mesh) {
    const platform::UnguardedScope weighed_by_the_monitor;
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) throw Error("Embree could not start");
    rtcSetDeviceMemoryMonitorFunction(device_, &weigh_build_memory, nullptr);
    scene_ = rtcNewScene(device_);
    RTCGeometry geometry = scene_ ? rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE) : nullptr;
    auto* vertices = geometry ? static_cast<float*>(rtcSetNewGeometryBuffer(
                                    geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.positions.size()))
                              : nullptr;
    auto* indices = geometry ? static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
                                   geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.triangles.size()))
                             : nullptr;
    if (vertices == nullptr || indices == nullptr) {
        if (geometry) rtcReleaseGeometry(geometry);
        release();
        throw OutOfMemory(0, "out of memory for the low poly scene", 0, 0);
    }
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        vertices[3 * i] = mesh.positions[i].x;
        vertices[3 * i + 1] = mesh.positions[i].y;
        vertices[3 * i + 2] = mesh.positions[i].z;
    }
    for (size_t i = 0; i < mesh.triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) indices[3 * i + k] = mesh.triangles[i].corners[k].position;
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene_, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene_);
    if (const RTCError error = rtcGetDeviceError(device_); error != RTC_ERROR_NONE) {
        release();
        if (error == RTC_ERROR_OUT_OF_MEMORY) throw OutOfMemory(0, "Embree could not build the low poly scene", 0, 0);
        throw Error("Embree could not build the low poly scene");
    }
}

LowScene::~LowScene() { release(); }

void LowScene::release() noexcept {
    if (scene_) rtcReleaseScene(scene_);
    if (device_) rtcReleaseDevice(device_);
    scene_ = nullptr;
    device_ = nullptr;
}

ClosestHit LowScene::closest(const Vec3f& p, float radius) const {
    ClosestHit hit;
    hit.mesh = mesh_;
    hit.point = p;
    hit.best_distance_sq = radius * radius;
    RTCPointQuery query;
    query.x = p.x;
    query.y = p.y;
    query.z = p.z;
    query.time = 0;
    query.radius = radius;
    RTCPointQueryContext context;
    rtcInitPointQueryContext(&context);
    rtcPointQuery(scene_, &query, &context, &closest_point_callback, &hit);
    return hit;
}

}  // namespace kr::service
