#pragma once
// The low-as-high normal-map fields run once over whole-image planes after the last band: the
// reference that the fields streamed behind the resident bands must equal bit for bit. It is
// fed every answer of a resident evaluator, as the bake gets them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "meshmaps/bake_setup.h"
#include "meshmaps/lah_fields.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr::test {

class WholeImageFields {
public:
    WholeImageFields(const Mesh& low, const MeshMapsSettings& s) : low_(low), s_(s) {
        const size_t n = static_cast<size_t>(s.width) * static_cast<size_t>(s.height);
        hit_.assign(n, 0);
        valid_.assign(n, 0);
        positions_.assign(n, Vec3f{});
        normals_.assign(n, Vec3f{});
        triangles_.assign(n, -1);
        ao_.assign(n, 0.0f);
        curvature_.assign(n, 0.0f);
    }

    // The texels' means and field records of one answer.
    void record(const MeshMapsResidentBand& band, const MeshMapsResidentOutput& out) {
        const size_t texels = static_cast<size_t>(band.rows) * static_cast<size_t>(s_.width);
        for (size_t i = 0; i < texels; ++i) {
            MeshMapsResidentTexel r;
            std::memcpy(&r, out.texels + i * kResidentTexelWords, sizeof r);
            const size_t t = static_cast<size_t>(band.first_row) * static_cast<size_t>(s_.width) + i;
            if ((band.flags & kResidentNormalField) != 0 && resident_field_present(r.status)) {
                valid_[t] = 1;
                positions_[t] = Vec3f{r.field_position[0], r.field_position[1], r.field_position[2]};
                normals_[t] = Vec3f{r.field_normal[0], r.field_normal[1], r.field_normal[2]};
                triangles_[t] = static_cast<int32_t>(r.field_triangle);
            }
            const uint32_t n = resident_covered(r.status);
            if (n == 0) continue;
            hit_[t] = 1;
            const float w = 1.0f / static_cast<float>(n);
            ao_[t] = w * r.ao_sum;
            curvature_[t] = w * r.curvature_sum;
        }
    }

    // The bake's AO and curvature planes against one pass of each field over the whole image;
    // `changed` counts the texels a field changed, so that a test can see the fields at work.
    void expect_equal(const MeshMapsResult& got, size_t& ao_changed, size_t& curvature_changed) const {
        std::vector<float> ao = ao_;
        std::vector<float> curvature = curvature_;
        const int w = s_.width, h = s_.height;
        if (s_.low_as_high && s_.curvature_from_normal_map && s_.curvature_enabled) {
            const float radius = s_.curvature_relative ? s_.curvature_radius * got.scale : s_.curvature_radius;
            field_curvature_rows(positions_, normals_, 0, valid_, w, h, radius, 0, h, curvature, 2);
            meshmaps::build_mesh_field(low_, hit_, w, h, s_.udim, got.scale, s_.curvature_multiplier, curvature);
        }
        if (s_.low_as_high && s_.links.normal_map != nullptr && s_.ao_enabled)
            field_ao_rows(normals_, 0, valid_, meshmaps::triangle_frames(low_, triangles_, 0), hit_, ao, w, h, 0, h,
                          2);
        EXPECT_EQ(got.hit, hit_);
        if (s_.ao_enabled) {
            EXPECT_EQ(got.ao_raw, ao);
        }
        if (s_.curvature_enabled) {
            EXPECT_EQ(got.curvature_raw, curvature);
        }
        ao_changed = curvature_changed = 0;
        for (size_t t = 0; t < ao.size(); ++t) {
            ao_changed += ao[t] != ao_[t] ? 1 : 0;
            curvature_changed += curvature[t] != curvature_[t] ? 1 : 0;
        }
    }

private:
    const Mesh& low_;
    MeshMapsSettings s_;
    std::vector<uint8_t> hit_;
    std::vector<uint8_t> valid_;
    std::vector<Vec3f> positions_;
    std::vector<Vec3f> normals_;
    std::vector<int32_t> triangles_;
    std::vector<float> ao_;
    std::vector<float> curvature_;
};

}  // namespace kr::test
