#pragma once
// cage.fields: how far the high surface lies from the low surface, per high position, per low
// vertex (how far a cage must reach) and per client sample.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/high_scene.h"
#include "service/requests.h"

namespace kr::service {

struct FieldsResult {
    std::vector<float> high_offset;  // one per high position; +inf where no low surface is near
    std::vector<float> low_hits;     // two per merged low position: outward, inward
    std::vector<float> sample_hits;  // two per sample: outward, inward
    double scale = 1.0;
    double max_distance = 0;         // the distance searched: scale x the requested one
    uint64_t high_far = 0;
    uint64_t low_missed = 0;
};

// The search distance actually used, scale x max_distance, as a float. kr::Error
// "max_distance is out of range" unless it is positive and finite in float.
float scaled_search_distance(double scale, double max_distance);

// `samples` holds `count` records of six floats (position, normal of any non-zero length).
// Throws kr::Error "cage.fields needs low and high meshes", "max_distance must be above 0",
// "a mesh has no triangles", "a low triangle refers to a missing position" and the range error
// above; Embree failures of the low scene pass through.
FieldsResult cage_fields(const std::vector<const Mesh*>& lows, const HighScene& high, const float* samples,
                         uint64_t count, const FieldsSettings& settings, int threads);

// The samples' pass of cage_fields on `count` records of `samples` into `out` (two floats a
// sample, +inf where nothing is within r), for callers that read the samples in parts.
void sample_distances(const HighScene& high, const float* samples, uint64_t count, float r, bool ignore_backface,
                      float* out, int threads);

// The distances (outward along n, inward against it) from p to the high surface within r, +inf
// where none; a surface through p is at 0 both ways. With ignore_backface the outward march
// steps past faces turned inwards, at most 16 of them.
void surface_distances(const HighScene& high, const Vec3f& p, const Vec3f& n, float r, bool ignore_backface,
                       float out[2]);

}  // namespace kr::service
