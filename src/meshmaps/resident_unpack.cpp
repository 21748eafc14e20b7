// The resident bands' texel records turned into the bake's result, and the check that the GPU
// located every sub-sample exactly where the CPU's raster does.
#include "meshmaps/resident_unpack.h"

#include <cstring>

#include "meshmaps/hit_frames.h"
#include "meshmaps/primary_pass.h"

namespace kr::meshmaps {
namespace {

struct CheckWords {
    uint64_t head;  // texel word, then the sub-sample and triangle word
    uint64_t b1;
    uint64_t b2;
};
// The copies in both directions move whole records, so the two layouts must have the same size.
static_assert(sizeof(CheckWords) == sizeof(MeshMapsSampleRecord));

CheckWords expected_record(const BakeContext& ctx, int x, int y, int sx, int sy) {
    const int aa = ctx.aa;
    // The raster is sampled on the grid of sub-samples: texel 10 with aa 4 and sx 3 is column 43.
    // The casts keep that product in 64 bits.
    const UvSample sample =
        ctx.prep->raster().sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, ctx.prep->snapped_aa());
    // This is also the final answer for a sub-sample that no triangle covers: both words all ones
    // and both barycentrics zero.
    MeshMapsSampleRecord r{0xFFFFFFFFu, 0xFFFFFFFFu, 0.0, 0.0};
    if (sample.tri >= 0) {
        Vec3f n;
        // Only the validity is used and `n` is dropped. The interpolation takes floats, but the
        // record keeps the raster's doubles, as narrowing them would break the bitwise comparison.
        const bool valid = interpolate_corner_vec3(*ctx.traced, static_cast<size_t>(sample.tri),
                                                   static_cast<float>(sample.b1), static_cast<float>(sample.b2), n);
        r.texel = valid ? pack_texel(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) : 0xFFFFFFFFu;
        // Sub-samples are numbered row by row within the texel, so aa 4, sy 2, sx 1 is number 9.
        // The triangle is recorded even when the texel word was cleared for an invalid normal.
        r.sample_triangle = pack_sample_triangle(static_cast<uint32_t>(sy * aa + sx), static_cast<uint32_t>(sample.tri));
        r.b1 = sample.b1;
        r.b2 = sample.b2;
    }
    CheckWords w;
    std::memcpy(&w, &r, sizeof w);
    return w;
}

void load(Vec3f& out, const float* words) { out = Vec3f{words[0], words[1], words[2]}; }

}  // namespace

uint64_t check_resident_row(const BakeContext& ctx, const std::vector<uint32_t>& records, int y0, int r) {
    const int aa = ctx.aa;
    const int y = y0 + r;
    const size_t per_texel = static_cast<size_t>(aa) * static_cast<size_t>(aa);
    uint64_t mismatches = 0;
    for (int x = 0; x < ctx.width; ++x) {
        // Records are addressed from the band's first row, hence `r` here and `y` for the raster.
        // With width 1024, aa 2, r 3 and x 5, the texel's records begin at (3 * 1024 + 5) * 4 =
        // 12308.
        const size_t first = (static_cast<size_t>(r) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x)) * per_texel;
        for (int sy = 0; sy < aa; ++sy) {
            for (int sx = 0; sx < aa; ++sx) {
                const size_t at = (first + static_cast<size_t>(sy * aa + sx)) * kResidentCheckWords;
                CheckWords got;
                std::memcpy(&got, records.data() + at, sizeof got);
                const CheckWords want = expected_record(ctx, x, y, sx, sy);
                // A record counts once, however many of its words differ.
                if (got.head != want.head || got.b1 != want.b1 || got.b2 != want.b2) ++mismatches;
            }
        }
    }
    return mismatches;
}

void unpack_resident_row(const BakeContext& ctx, RowStores& rows, MeshMapsResult& result, const uint32_t* texels,
                         int y0, uint32_t flags, int r) {
    const MeshMapsSettings& s = *ctx.settings;
    const BakeFlags& f = ctx.flags;
    const int y = y0 + r;
    const size_t width = static_cast<size_t>(ctx.width);
    FieldRecords& fields = rows.fields;
    uint64_t covered_texels = 0;
    uint64_t covered_sum = 0;
    uint64_t job_sum = 0;
    for (int x = 0; x < ctx.width; ++x) {
        // `t` addresses the whole image, whereas the packed texels below are addressed from the
        // band's first row; mixing the two would shift every band after the first.
        const size_t t = ctx.texel(x, y);
        MeshMapsResidentTexel R;
        std::memcpy(&R, texels + (static_cast<size_t>(r) * width + static_cast<size_t>(x)) * kResidentTexelWords,
                    sizeof R);
        const uint32_t n = resident_covered(R.status);
        covered_sum += n;
        job_sum += resident_jobs(R.status);
        if (n == 0) result.empty[t] = 1;
        // The field record has its own status bit and is stored ahead of the `n == 0` skip, so its
        // presence is decided separately from coverage.
        if ((flags & kResidentNormalField) != 0 && resident_field_present(R.status)) {
            // Positions, normals and triangles use the window's index, but the validity bytes
            // cover the image and use `t`. The window must already be opened for this row.
            const size_t i = fields.at(x, y, ctx.width);
            if (f.curvature_field) load(fields.positions[i], R.field_position);
            load(fields.normals[i], R.field_normal);
            fields.valid[t] = 1;
            if (f.ao_field) fields.triangles[i] = static_cast<int32_t>(R.field_triangle);
        }
        if (s.position_enabled && n > 0) write_texel_position(ctx, result, t, R.position_sum, n);
        // Scratch shared by the world normal and the bent normal; each is written only right after
        // its own `unit_sum` succeeded, so a rejected sum leaves the texel's map untouched.
        float v[3];
        if (s.world_normal_enabled && unit_sum(R.normal_sum, v))
            write_texel_vector(f.direct16, result.world_normal_map, result.world_normal_raw, t, v, true);
        if (n == 0) continue;
        if (s.bent_enabled && resident_bent_count(R.status) != 0 && unit_sum(R.bent_sum, v))
            write_texel_vector(f.direct16, result.bent_normals_map, result.bent_normals_raw, t, v, true);
        result.hit[t] = 1;
        // The mean is over covered sub-samples, not all aa * aa of them, so a border texel is not
        // darkened: 3 covered out of 16 with an occlusion sum of 2.4 gives 0.8. The skip above
        // keeps `n` from being zero here.
        const float w = 1.0f / static_cast<float>(n);
        result.height_raw[t] = 0.0f;
        if (f.id) {
            const float id[3] = {w * R.id_sum[0], w * R.id_sum[1], w * R.id_sum[2]};
            write_texel_vector(f.direct16, result.id_map, result.id_raw, t, id, false);
        }
        ++covered_texels;
        result.ao_raw[t] = w * R.ao_sum;
        result.thickness_raw[t] = w * R.thickness_sum;
        result.curvature_raw[t] = w * R.curvature_sum;
    }
    PrimaryCounters& c = rows.counters[static_cast<size_t>(y)];
    // The row's counters are replaced rather than added to, so unpacking a row again does not
    // count it twice.
    c = PrimaryCounters{};
    c.texels_covered = covered_texels;
    c.covered_raster_locations = covered_sum;
    // Every covered sub-sample counts as a hit, so both totals are the same sum.
    c.hit_locations = covered_sum;
    // Main and bent rays start from the same jobs, so one sum serves both counters, each zeroed
    // when its pass is off.
    c.secondary_jobs = f.main_jobs ? job_sum : 0;
    c.bent_jobs = f.bent ? job_sum : 0;
}

}  // namespace kr::meshmaps
