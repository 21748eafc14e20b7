#pragma once
// A nearest-point scene over a merged low mesh: Embree's point queries find, for any point,
// the closest point of the low surface within a search radius.
#include <cstdint>

#include "mesh/mesh.h"

struct RTCDeviceTy;
struct RTCSceneTy;

namespace kr::service {

// The running state of one search; primitive -1 when nothing lies within the radius.
struct ClosestHit {
    const Mesh* mesh = nullptr;
    Vec3f point{0, 0, 0};
    float best_distance_sq = 0;
    int32_t primitive = -1;
    float barycentric[3] = {0, 0, 0};  // weights of corners 0, 1, 2
    Vec3f closest{0, 0, 0};
};

class LowScene {
public:
    // Throws kr::Error "Embree could not start", "out of memory for the low poly scene" or
    // "Embree could not build the low poly scene"; nothing is left behind. The mesh must
    // outlive the scene and hold only valid position indices.
    explicit LowScene(const Mesh& mesh);
    ~LowScene();
    LowScene(const LowScene&) = delete;
    LowScene& operator=(const LowScene&) = delete;

    // The nearest point of the surface within `radius` of p (inclusive). Safe on many threads.
    ClosestHit closest(const Vec3f& p, float radius) const;

private:
    void release() noexcept;
    const Mesh* mesh_;
    RTCDeviceTy* device_ = nullptr;
    RTCSceneTy* scene_ = nullptr;
};

// The nearest point of triangle t0 t1 t2 to p (Voronoi regions, in float), with the weights of
// t0, t1, t2 written to `weights`.
Vec3f closest_point_on_triangle(const Vec3f& p, const Vec3f& t0, const Vec3f& t1, const Vec3f& t2, float weights[3]);

}  // namespace kr::service
