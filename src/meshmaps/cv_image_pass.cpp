// The row pass that fills the curvature image from the low mesh's normal map.
#include <cmath>

#include "core/error.h"
#include "core/parallel.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/normal_field.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps {
namespace {

// The stored normal-map direction m carried into world space through the normal field's
// unnormalised frame at the record's barycentrics.
Vec3f raw_field_normal(const Prepared& prepared, size_t triangle, const LowSurface& record) {
    // Each triangle takes 27 doubles, 9 per corner; of these the tangent is read at offsets 2 to
    // 4, the normal at 5 to 7 and the handedness at 8.
    const double* c = &prepared.normal_field[triangle * 27];
    const double a = record.b1;
    const double b = record.b2;
    const double w[3] = {(1.0 - a) - b, a, b};
    double t[3] = {0, 0, 0};
    double n[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            t[i] += w[k] * c[9 * k + 2 + i];
            n[i] += w[k] * c[9 * k + 5 + i];
        }
    }
    // The first corner's sign serves the whole triangle. The bitangent is the sign times n x t: n
    // = (0, 0, 1) and t = (1, 0, 0) give (0, 1, 0) for a positive sign.
    const double s = c[8] < 0.0 ? -1.0 : 1.0;
    const double bt[3] = {s * (n[1] * t[2] - n[2] * t[1]), s * (n[2] * t[0] - n[0] * t[2]),
                          s * (n[0] * t[1] - n[1] * t[0])};
    const Vec3f m = sample_normal_field(prepared, record);
    return Vec3f{static_cast<float>(t[0] * m.x + bt[0] * m.y + n[0] * m.z),
                 static_cast<float>(t[1] * m.x + bt[1] * m.y + n[1] * m.z),
                 static_cast<float>(t[2] * m.x + bt[2] * m.y + n[2] * m.z)};
}

}  // namespace

// Writes only texels of row y, which lets the rows run in parallel. The image must already be
// allocated, since texels that no sub-sample covers keep their zeros and so count as unwritten.
void fill_cv_image_row(CvImage& image, int y, const LowPrep& prep, const MeshMapsSettings& settings,
                       const std::vector<TriangleUvGradient>& gradients, const Prepared& prepared) {
    if (settings.cancel != nullptr && settings.cancel->load()) return;
    const Mesh& low = prep.low();
    const std::vector<CornerFrame>& frames = prep.corner_frames();
    const int aa = settings.aa;
    const int width = image.width;
    const int height = image.height;
    // The tile number splits into a column and a row of ten: 1012 gives 11, so tile_u = 1 and, by
    // integer division, tile_v = 1.
    const double tile_u = (settings.udim - 1001) % 10;
    const double tile_v = (settings.udim - 1001) / 10;
    const bool directx = settings.normal_map_directx != 0;
    for (int x = 0; x < width; ++x) {
        const uint64_t t = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x);
        // Going backwards and stopping at the first usable sub-sample yields the last one in order
        // without visiting the rest. With aa = 2, index 3 (sx = 1, sy = 1) is tried first.
        for (int index = aa * aa - 1; index >= 0; --index) {
            const int sx = index % aa;
            const int sy = index / aa;
            const UvSample sample = prep.raster().sample(static_cast<int64_t>(x) * aa + sx,
                                                         static_cast<int64_t>(y) * aa + sy, aa, prep.snapped_aa());
            if (sample.tri < 0) continue;
            const auto tri = static_cast<size_t>(sample.tri);
            const float b1f = static_cast<float>(sample.b1);
            const float b2f = static_cast<float>(sample.b2);
            Vec3f shading;
            // The interpolated normal serves only as a test here; a failure falls back to the
            // preceding sub-sample.
            if (!interpolate_corner_vec3(low, tri, b1f, b2f, shading)) continue;
            const Vec3f position = triangle_point(low, tri, b1f, b2f);
            // Takes the centre of the sub-sample: with aa = 2, width 4, x = 1 and sx = 0, u is
            // (0.25 + 1) / 4 = 0.3125 plus the tile. v is flipped because image rows count from
            // the top.
            const double u = ((sx + 0.5) / aa + x) / width + tile_u;
            const double v = tile_v + 1.0 - ((sy + 0.5) / aa + y) / height;
            float* out = &image.pixels[t * 4];
            if (image.normals == kCvUnitAlpha) {
                normal_map_texel_normal(frames, tri, sample.b1, sample.b2, *settings.links.normal_map, u, v, directx,
                                        out);
            } else {
                LowSurface record;
                // This call also fills the record that the raw and tangent-magnitude branches
                // read, so it has to come first even where the raw branch replaces n.
                Vec3f n = normal_from_normal_map(frames, gradients[tri], tri, sample.b1, sample.b2, u, v,
                                                 settings.links.normal_map, directx, record);
                if (image.normals == kCvRaw) {
                    n = raw_field_normal(prepared, tri, record);
                } else if (image.normals == kCvTangentMagnitude) {
                    const Vec3f m = sample_normal_field(prepared, record);
                    const float length = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
                    // Carries the length of the stored map direction over to the normal: n = (0,
                    // 0, 1) with length 0.8 becomes (0, 0, 0.8) and is stored as 0.9 in the third
                    // channel.
                    n = Vec3f{n.x * length, n.y * length, n.z * length};
                }
                out[0] = n.x * 0.5f + 0.5f;
                out[1] = n.y * 0.5f + 0.5f;
                out[2] = n.z * 0.5f + 0.5f;
                out[3] = 1.0f;
            }
            if (!image.positions.empty()) image.positions[t] = position;
            break;
        }
    }
}

void fill_cv_image(CvImage& image, const LowPrep& prep, const MeshMapsSettings& settings,
                   const std::vector<TriangleUvGradient>& gradients, const Prepared& prepared, int threads) {
    // Rows that see the cancel flag return without writing, so the check after the pass is what
    // keeps a partly filled image from being taken as complete.
    parallel_for(image.height, threads,
                 [&](int y) { fill_cv_image_row(image, y, prep, settings, gradients, prepared); });
    if (settings.cancel != nullptr && settings.cancel->load()) throw Cancelled();
}

}  // namespace kr::meshmaps
