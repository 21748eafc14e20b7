#pragma once
// The per-bake parameters of a mesh-maps bake: scaled distances, direction sets and the
// low-as-high normal tables, filled once by the bake driver and read (by const reference) by
// the primary pass, the band evaluation, the CPU evaluator and the builders of the secondary
// inputs.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace kr {
namespace tex {
struct ImageData;
}

namespace meshmaps {

// How the curvature image is addressed and read (KR_EXP_LAH_CV_LOOKUP).
enum CvLookup : uint32_t {
    kCvRepeat = 0,     // wrap around
    kCvClamp = 1,      // clamp to the border
    kCvReject = 2,     // wrap; a sample far from its reference position is refused
    kCvCovered = 3,    // wrap; only texels the pass wrote weigh in
    kCvValidOnly = 4,  // wrap; a sample whose nearest texel is unwritten is refused
};

// How the curvature image's texels were made (KR_EXP_LAH_CV_IMAGE_NORMALS).
enum CvNormals : uint32_t {
    kCvUnit = 0,
    kCvRaw = 1,
    kCvAnalytic = 2,          // the field is read instead of the image everywhere
    kCvInteriorAnalytic = 3,  // ... wherever all four bilinear texels are written
    kCvTangentMagnitude = 4,
    kCvUnitAlpha = 5,
};

// State of the low-as-high curvature-image experiment: a per-texel normal image of the low
// surface that the curvature rays may read instead of the normal field.
struct CvImage {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t lookup = kCvRepeat;
    uint32_t normals = kCvTangentMagnitude;
    bool base_detail = false;       // the fit keeps only the detail part
    bool gpu8 = false;              // bilinear weights in 1/256 steps
    std::vector<float> pixels;      // 4 per texel, row-major, top row first; alpha 0: unwritten
    std::vector<Vec3f> positions;   // one surface position per texel, reject lookup only
};

struct Prepared {
    float ao_min = 0, ao_max = 0;           // times the scene scale when ao_relative
    float ao_cos = 0;                       // cosine of half the AO spread
    float ao_smooth = 0, ao_linear = 0;     // attenuation weights: smooth 1, 0; linear 0, 1; none 0, 0
    float thickness_min = 0, thickness_max = 0;
    std::vector<Vec3f> thickness_dirs;      // made only when thickness is on
    float curvature_radius = 0;
    std::vector<Vec3f> curvature_dirs;
    float bent_min = 0, bent_max = 0;
    std::vector<Vec3f> bent_dirs;
    bool lah_weighted = false;              // low-as-high AO weighted by the low-surface normal
    std::vector<double> normal_field;       // 27 per low triangle (build_tangent_frames)
    const tex::ImageData* normal_map = nullptr;  // the map of the curvature field, else null
    bool field_detail = true;
    bool normal_map_directx = false;
    CvImage cv_image;
};

}  // namespace meshmaps
}  // namespace kr
