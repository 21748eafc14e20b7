/*
 * Runs the primary pass of a mesh-maps bake: each covered sub-sample of a texel is matched to a
 * point of the traced mesh, adds to the texel's direct maps and queues work for the secondary
 * pass. Work is split into items, each a run of texels in one row of a band. For a batch band,
 * build_primary_queries fills the samples and queries, the hits must then be supplied, and
 * process_primary_item consumes them; otherwise the latter samples and traces by itself.
 * Low-as-high bakes cast no primary ray. reduce_primary_row must wait until the items of its row
 * are done.
 */
#include "meshmaps/primary_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "bake/trace_counters.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/primary_mismatch.h"
#include "meshmaps/secondary_rays.h"
#include "meshmaps/tonemap.h"
#include "platform/fp_state.h"

namespace kr::meshmaps {
namespace {

// The normal-map fields of the compact path take one sub-sample per texel; aa is at most 16.
struct FieldCandidate {
    Vec3f point;
    double b1 = 0;
    double b2 = 0;
    int32_t tri = -1;
    // The sub-sample position is kept because keep_field_record recomputes the normal-map UV from
    // it.
    int sx = 0;
    int sy = 0;
};
// The 16 x 16 sub-samples of the largest aa.
constexpr int kMaxCandidates = 256;

// A memoised normal is reused only under the very floating-point state it was computed in, and
// only when every exception is masked, so that reuse can never hide a trap or a change of
// rounding.
using platform::fp_control_state;

// Polled on entry to an item only, so an item that has started runs to its end.
bool cancelled(const MeshMapsSettings& s) { return s.cancel != nullptr && s.cancel->load(); }

void add(float* sum, const Vec3f& v) {
    sum[0] += v.x;
    sum[1] += v.y;
    sum[2] += v.z;
}

// The hit's colour from the first ID source set: per triangle, per position index of the
// corners, or per corner.
Vec3f id_colour(const MeshMapsSettings& s, const Mesh& traced, const RayHit& hit) {
    // The hit must be a real one: a negative prim would become a huge index here.
    const auto tri = static_cast<size_t>(hit.prim);
    if (s.links.id_triangle_colours != nullptr) return (*s.links.id_triangle_colours)[tri];
    if (s.links.id_vertex_colours != nullptr) {
        const Triangle& t = traced.triangles[tri];
        const std::vector<Vec3f>& c = *s.links.id_vertex_colours;
        return blend_corners(c[t.corners[0].position], c[t.corners[1].position], c[t.corners[2].position], hit.u,
                             hit.v);
    }
    // Reached when neither of the other sources is set, so the corner colours must be present
    // whenever ID output is on. They hold three entries per triangle.
    const std::vector<Vec3f>& c = *s.links.id_corner_colours;
    return blend_corners(c[3 * tri], c[3 * tri + 1], c[3 * tri + 2], hit.u, hit.v);
}

// Compares bit patterns, so 0.0 and -0.0 differ while a NaN equals an identical NaN.
bool same_bits(const RayHit& a, const RayHit& b) {
    return a.prim == b.prim && std::bit_cast<uint32_t>(a.u) == std::bit_cast<uint32_t>(b.u) &&
           std::bit_cast<uint32_t>(a.v) == std::bit_cast<uint32_t>(b.v) &&
           std::bit_cast<uint32_t>(a.t) == std::bit_cast<uint32_t>(b.t);
}

// A batch hit made trustworthy: certified by (or replaced with) the CPU tracer's answer when
// the settings ask for exact GPU primaries, then compared with the CPU tracer when they ask
// for a check. The check only counts and reports; it never changes the hit.
RayHit settle_batch_hit(const BakeContext& ctx, const RayQuery& q, const RayHit& batch, int x, int y, int sx,
                        int sy, PrimaryCheck& chk) {
    const MeshMapsSettings& s = *ctx.settings;
    const Tracer& cpu = *ctx.tracer;
    RayHit hit = batch;
    if (s.gpu_primary_exact) {
        // The batch marks an ambiguous result with -2; other negative values are plain misses.
        // Neither is accepted as it stands, and both are traced again on the CPU but counted
        // apart.
        if (hit.prim == -2) {
            ++chk[kAmbiguous];
            hit = cpu.trace(q);
        } else if (hit.prim < 0) {
            ++chk[kMissTraced];
            hit = cpu.trace(q);
            if (hit.prim >= 0) ++chk[kMissFound];
        } else {
            // Verification works on a copy. When it succeeds the refined values replace the
            // batch's, and kF64Differs records whether that changed any bit.
            RayHit refined = hit;
            if (cpu.verify_hit(q, refined)) {
                ++chk[kCertified];
                if (!same_bits(refined, hit)) ++chk[kF64Differs];
                hit = refined;
            } else {
                ++chk[kRefused];
                hit = cpu.trace(q);
            }
        }
    }
    if (s.gpu_primary_check) {
        ++chk[kCheckRays];
        const RayHit reference = cpu.trace(q);
        bool mismatch = false;
        // A different triangle is counted once as such, and once more as a GPU or CPU miss when
        // one side found nothing. The same triangle with other u, v or t bits is counted
        // separately.
        if (reference.prim != hit.prim) {
            ++chk[kCheckTriangle];
            if (hit.prim < 0) ++chk[kCheckGpuMiss];
            else if (reference.prim < 0) ++chk[kCheckCpuMiss];
            mismatch = true;
        } else if (!same_bits(reference, hit)) {
            ++chk[kCheckUvt];
            mismatch = true;
        }
        // Passes the batch hit and the settled hit both, so the line shows what the settling
        // changed.
        if (mismatch) dump_primary_mismatch(*ctx.traced, q, batch, hit, reference, x, y, sx, sy);
    }
    return hit;
}

// Item `item` of a band: row r of the band (image row y), texels [x0, x1).
struct ItemSpan {
    int r;
    int y;
    int x0;
    int x1;
};

// Items run along a row before moving to the next. With 4 chunks of 256 texels and a width of
// 1000, item 7 is row 1, texels 768 to 999: the last chunk is cut at the image's edge.
ItemSpan item_span(const BakeContext& ctx, const PrimaryBand& band, int item) {
    const int r = item / band.chunks;
    const int x0 = (item % band.chunks) * band.chunk;
    return {r, band.y0 + r, x0, std::min(x0 + band.chunk, ctx.width)};
}

}  // namespace

// A signed vector is moved from -1..1 to 0..1 for the 16-bit codes only, so -1 becomes 0 and 0
// becomes 0.5. The float plane keeps the signed values.
void write_texel_vector(bool direct16, MapU16& map, std::vector<float>& plane, size_t t, const float v[3],
                        bool signed_unit) {
    for (size_t c = 0; c < 3; ++c) {
        if (direct16) map.codes[3 * t + c] = to_unorm16_single(signed_unit ? v[c] * 0.5f + 0.5f : v[c]);
        else plane[3 * t + c] = v[c];
    }
}

void write_texel_position(const BakeContext& ctx, MeshMapsResult& result, size_t t, const float sum[3],
                          uint32_t covered) {
    const MeshMapsSettings& s = *ctx.settings;
    const bool direct16 = ctx.flags.direct16;
    // covered must not be zero; write_texel checks this before the call.
    const double inv = 1.0 / static_cast<double>(covered);
    const double mean[3] = {double(sum[0]) * inv, double(sum[1]) * inv, double(sum[2]) * inv};
    float value[3];
    for (int c = 0; c < 3; ++c) {
        // A mode of 0, 1 or 2 repeats that one axis in all three channels; any other value keeps
        // x, y and z apart.
        const int a = s.position_mode >= 0 && s.position_mode <= 2 ? s.position_mode : c;
        // The centre maps to 0.5. A mean 1.0 beyond it with a scale of 0.5 gives 0.75.
        value[c] = static_cast<float>((mean[a] - ctx.centre[a]) * 0.5 * ctx.position_scale[a] + 0.5);
        // NaN is replaced before the clamp because std::clamp would let it through. Float output
        // is neither clamped nor replaced.
        if (direct16) value[c] = std::isnan(value[c]) ? 1.0f : std::clamp(value[c], 0.0f, 1.0f);
    }
    write_texel_vector(direct16, result.position_map, result.position_raw, t, value, false);
}

bool unit_sum(const float sum[3], float out[3]) {
    const float length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    // Opposed vectors can cancel to zero, and a NaN length fails the first test as well. out is
    // then left untouched and the caller skips its write.
    if (!(length > 0.0f) || !std::isfinite(length)) return false;
    for (int c = 0; c < 3; ++c) out[c] = sum[c] / length;
    return true;
}

// Fills one slot for each sub-sample of the item, covered or not, so that slots can be found by
// position alone. The valid flag tells process_primary_item which hits to read.
void build_primary_queries(const BakeContext& ctx, PrimaryBand& band, int item) {
    if (cancelled(*ctx.settings)) return;
    const auto [r, y, x0, x1] = item_span(ctx, band, item);
    const int aa = ctx.aa;
    const UvRaster& raster = ctx.prep->raster();
    const std::vector<double>& snapped = ctx.prep->snapped_aa();
    for (int x = x0; x < x1; ++x) {
        // process_primary_item uses the same numbering, so the two must change together. With a
        // width of 1024 and aa = 2, row 1, x = 3, sy = 1, sx = 0 is slot (1024 + 3) x 4 + 2 =
        // 4110.
        size_t index = (static_cast<size_t>(r) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x)) *
                       static_cast<size_t>(aa * aa);
        for (int sy = 0; sy < aa; ++sy) {
            for (int sx = 0; sx < aa; ++sx, ++index) {
                // The raster is sampled on a grid aa times finer than the image, with coordinates
                // widened before they are multiplied.
                const UvSample s = raster.sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, snapped);
                band.samples[index] = s;
                RayQuery& q = band.queries[index];
                if (s.tri >= 0 && make_ray(*ctx.prep, ctx.distances, s, q)) {
                    band.valid[index] = 1;
                } else {
                    band.valid[index] = 0;
                    // An unused slot gets a cleared query, so nothing that make_ray or earlier
                    // work left there is traced.
                    q = cleared_ray_query();
                }
            }
        }
    }
}

namespace {

// What one item of the primary pass writes besides the result's texels: its lists, counters and
// field candidates, and the read-only views every sub-sample uses.
struct ItemPass {
    // The references and pointers borrow from the context, the band and the row stores, so an
    // ItemPass must not outlive the call that builds it.
    const BakeContext& ctx;
    const MeshMapsSettings& s;
    const BakeFlags& f;
    // A list that the bake's flags do not use stays null; primary_sub_sample tests the same flags
    // before it pushes.
    std::vector<MeshMapsJob>* jobs = nullptr;
    std::vector<LowSurface>* lows = nullptr;
    std::vector<MeshMapsJob>* bent_jobs = nullptr;
    std::vector<UvSample>* bent_samples = nullptr;
    const std::vector<CornerFrame>& frames;
    const std::vector<int32_t>& groups;
    bool per_vertex_bitangent = false;
    bool directx = false;
    bool fields = false;  // the compact path keeps field candidates
    PrimaryCounters counters;
    PrimaryCheck chk{};
    uint64_t memo_calls = 0;
    uint64_t memo_reuses = 0;
    FieldCandidate candidates[kMaxCandidates];  // the current texel's, `stored` of them

    ItemPass(const BakeContext& context, PrimaryBand& band, RowStores& rows, int y, int item)
        : ctx(context), s(*context.settings), f(context.flags), frames(context.prep->corner_frames()),
          groups(context.groups->high_triangle_groups) {
        const auto row = static_cast<size_t>(y);
        const auto at = static_cast<size_t>(item);
        // In a chunked band several items share a row, so each fills lists of its own and no two
        // threads push to the same vector. Otherwise the item writes straight into the row's
        // stores.
        jobs = band.chunked() ? &band.jobs[at] : &rows.jobs[row];
        if (f.low_as_high && !f.compact) lows = band.chunked() ? &band.low_surfaces[at] : &rows.low_surfaces[row];
        if (f.bent_by_evaluator) {
            bent_jobs = band.chunked() ? &band.bent_jobs[at] : &rows.bent_jobs[row];
            bent_samples = band.chunked() ? &band.bent_samples[at] : &rows.bent_samples[row];
        }
        per_vertex_bitangent = s.tangent_space == 1;
        directx = s.normal_map_directx != 0;
        // Candidates are worth keeping only when keep_field_record has a field to fill.
        fields = f.compact && (f.curvature_field || f.ao_field);
    }
};

// One texel's sums over its sub-samples.
struct TexelSums {
    uint32_t code = 0;  // the texel's packed raster location
    // covered counts sub-samples over a low triangle, hits those that also found a traced surface,
    // so hits never exceeds covered. Positions are averaged over covered, height and ID over hits.
    uint32_t covered = 0;
    uint32_t hits = 0;
    float position_sum[3] = {0, 0, 0};
    float normal_sum[3] = {0, 0, 0};
    float height_sum = 0;
    float id_sum[3] = {0, 0, 0};
    float bent_sum[3] = {0, 0, 0};
    uint32_t bent_count = 0;
    int stored = 0;  // field candidates kept in the item's array
};

// Sub-sample (sx, sy) of texel (x, y): its primary ray, what the hit gives the texel directly,
// its bent-normal work and its secondary job.
void primary_sub_sample(ItemPass& pass, const PrimaryBand& band, TexelSums& texel, int x, int y, int sx, int sy,
                        size_t index) {
    const BakeContext& ctx = pass.ctx;
    const MeshMapsSettings& s = pass.s;
    const BakeFlags& f = pass.f;
    const int aa = ctx.aa;
    const Mesh& low = *ctx.low;
    const Mesh& traced = *ctx.traced;
    const Tracer& tracer = *ctx.tracer;
    // A batch band reuses the stored sample, so that it belongs to the query whose hit is read
    // below.
    const UvSample sample = band.batch ? band.samples[index]
                                       : ctx.prep->raster().sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa,
                                                                   ctx.prep->snapped_aa());
    if (sample.tri < 0) return;
    ++texel.covered;
    const auto tri = static_cast<size_t>(sample.tri);
    const float b1f = static_cast<float>(sample.b1);
    const float b2f = static_cast<float>(sample.b2);
    // Position and world normal come from the low mesh and are added before any ray, so a
    // sub-sample whose ray misses still contributes to them.
    if (s.position_enabled) add(texel.position_sum, triangle_point(low, tri, b1f, b2f));
    if (s.world_normal_enabled) add(texel.normal_sum, low_normal_at(pass.frames, tri, sample.b1, sample.b2));

    RayHit hit;
    PrimaryCounters& counters = pass.counters;
    if (f.low_as_high) {
        // The low mesh is its own high mesh: the sub-sample's surface is the low triangle under
        // it, never another part of the mesh that a ray cast from the front distance would meet
        // first (an eyeball in front of its socket). The resident bands take the same point.
        hit.prim = sample.tri;
        // This branch adds nothing to height_sum, so a low-as-high bake has a height of 0.
        hit.u = b1f;
        hit.v = b2f;
    } else {
        RayQuery query;
        if (!band.batch) {
            // A sub-sample without a usable ray stays covered but is not a hit.
            if (!make_ray(*ctx.prep, ctx.distances, sample, query)) return;
            ++counters.primary_rays;
            ++counters.primary_rays_actual;
            hit = tracer.trace(query);
        } else {
            if (!band.valid[index]) return;
            ++counters.primary_rays;
            ++counters.primary_rays_actual;
            query = band.queries[index];
            hit = settle_batch_hit(ctx, query, band.hits[index], x, y, sx, sy, pass.chk);
        }
        if (hit.prim < 0) return;
        // The distance travelled is taken from the front offset: with front 0.1, a hit at t = 0.04
        // gives 0.06 and one at t = 0.15 gives -0.05.
        texel.height_sum += query.front - hit.t;
    }

    const auto hit_tri = static_cast<size_t>(hit.prim);
    const Vec3f p = triangle_point(traced, hit_tri, hit.u, hit.v);
    if (f.id) add(texel.id_sum, id_colour(s, traced, hit));

    bool bent_normal_done = false;
    bool bent_normal_ok = false;
    bool memo_allowed = false;
    uint32_t memo_state = 0;
    Vec3f bent_normal;
    if (f.bent) {
        if (f.normal_memo) {
            // Read before the interpolation, so that the later comparison shows whether the state
            // changed after the normal was computed.
            memo_state = fp_control_state();
            memo_allowed = platform::all_fp_exceptions_masked(memo_state);
        }
        bent_normal_ok = interpolate_corner_vec3(traced, hit_tri, hit.u, hit.v, bent_normal);
        bent_normal_done = true;
        ++pass.memo_calls;
        if (bent_normal_ok) {
            ++counters.bent_jobs;
            if (!f.bent_by_evaluator) {
                const int32_t group =
                    s.bent_self_occlusion == 1 && !pass.groups.empty() ? pass.groups[hit_tri] : -1;
                const int32_t exclude = f.low_as_high ? hit.prim : -1;
                const Vec3f v = cone_rays_cpu(tracer, *ctx.prepared, p, bent_normal, static_cast<uint32_t>(x),
                                              static_cast<uint32_t>(y), counters.primary_rays, group, exclude);
                // The direction is brought into the low surface's frame at this sub-sample before
                // it is summed, because the frame can differ between the sub-samples of a texel.
                const float world[3] = {v.x, v.y, v.z};
                const auto local = interpolate_hit_f64(pass.frames, tri, sample.b1, sample.b2,
                                                       pass.per_vertex_bitangent, static_cast<int>(s.normal_format),
                                                       world);
                for (int c = 0; c < 3; ++c) texel.bent_sum[c] += static_cast<float>(local[c]);
                ++texel.bent_count;
            } else {
                // Without shared_bent, jobs and samples are pushed together, so entry i of one
                // list belongs to entry i of the other. With it, only the sample is kept.
                if (!f.shared_bent) {
                    pass.bent_jobs->push_back(MeshMapsJob{{p.x, p.y, p.z},
                                                          texel.code,
                                                          {bent_normal.x, bent_normal.y, bent_normal.z},
                                                          static_cast<uint32_t>(hit.prim)});
                }
                pass.bent_samples->push_back(sample);
            }
        }
    }

    // Counted before the normal is checked for the main job, so a sub-sample whose normal fails
    // below still takes its share of the texel's weight.
    ++texel.hits;

    if (!f.main_jobs) return;
    Vec3f n;
    bool n_ok;
    // The bent branch interpolated the same normal at the same hit, so its result and its success
    // flag are both taken over; in any other case the work is done again.
    if (f.normal_memo && bent_normal_done && memo_allowed && fp_control_state() == memo_state) {
        n = bent_normal;
        n_ok = bent_normal_ok;
        ++pass.memo_reuses;
    } else {
        n_ok = interpolate_corner_vec3(traced, hit_tri, hit.u, hit.v, n);
        ++pass.memo_calls;
    }
    if (!n_ok) return;
    if (!f.compact) {
        if (f.low_as_high) {
            double u, v;
            ctx.sub_sample_uv(x, y, sx, sy, u, v);
            LowSurface record;
            // The map's normal replaces the interpolated one, which until here only decided
            // whether the sub-sample is usable. The record is pushed just before its job, which
            // keeps the two lists aligned entry by entry.
            n = normal_from_normal_map(pass.frames, (*ctx.gradients)[tri], tri, sample.b1, sample.b2, u, v,
                                       s.links.normal_map, pass.directx, record);
            pass.lows->push_back(record);
        }
        pass.jobs->push_back(
            MeshMapsJob{{p.x, p.y, p.z}, texel.code, {n.x, n.y, n.z}, static_cast<uint32_t>(hit.prim)});
    } else {
        // A compact job carries the low triangle and barycentrics in place of a point and normal.
        // The sub-sample is packed as sy x aa + sx, so with aa = 4, sx = 1 and sy = 2 it is 9.
        if (pass.fields && texel.stored < kMaxCandidates)
            pass.candidates[texel.stored++] = FieldCandidate{p, sample.b1, sample.b2, sample.tri, sx, sy};
        pass.jobs->push_back(compact_job(texel.code, static_cast<uint32_t>(sy * aa + sx),
                                         static_cast<uint32_t>(sample.tri), sample.b1, sample.b2));
    }
    ++counters.secondary_jobs;
}

// The last stored candidate with a usable normal-map normal speaks for the texel's field record.
void keep_field_record(const ItemPass& pass, const TexelSums& texel, RowStores& rows, int x, int y, size_t t) {
    const BakeContext& ctx = pass.ctx;
    // Runs backwards and stops at the first success; with nothing stored the texel's record is
    // left as it was.
    for (int i = texel.stored - 1; i >= 0; --i) {
        const FieldCandidate& c = pass.candidates[i];
        double u, v;
        ctx.sub_sample_uv(x, y, c.sx, c.sy, u, v);
        // The call has to fill a record, but only the returned normal is used here.
        LowSurface scratch;
        const auto tri = static_cast<size_t>(c.tri);
        const Vec3f n = normal_from_normal_map(pass.frames, (*ctx.gradients)[tri], tri, c.b1, c.b2, u, v,
                                               pass.s.links.normal_map, pass.directx, scratch);
        const float sum[3] = {n.x, n.y, n.z};
        float unit[3];
        if (!unit_sum(sum, unit)) continue;
        FieldRecords& fr = rows.fields;
        fr.positions[t] = c.point;
        fr.normals[t] = Vec3f{unit[0], unit[1], unit[2]};
        fr.valid[t] = 1;
        // The triangle index is written for the AO field only; curvature alone does without it.
        if (pass.f.ao_field) fr.triangles[t] = c.tri;
        break;
    }
}

// The texel's values that come straight from its sub-samples: position, world normal, CPU bent
// normal, height and ID, its coverage and its weight.
void write_texel(ItemPass& pass, const TexelSums& texel, RowStores& rows, MeshMapsResult& result, size_t t) {
    const BakeContext& ctx = pass.ctx;
    const MeshMapsSettings& s = pass.s;
    const BakeFlags& f = pass.f;
    // Position needs coverage only, whereas height, ID, bent normal and weight need at least one
    // hit.
    if (s.position_enabled && texel.covered > 0) write_texel_position(ctx, result, t, texel.position_sum, texel.covered);
    if (s.world_normal_enabled) {
        float n[3];
        if (unit_sum(texel.normal_sum, n))
            write_texel_vector(f.direct16, result.world_normal_map, result.world_normal_raw, t, n, true);
    }
    if (texel.hits > 0) {
        float b[3];
        // bent_count stays zero when the evaluator computes the bent normals, so its map is not
        // written here.
        if (texel.bent_count > 0 && unit_sum(texel.bent_sum, b))
            write_texel_vector(f.direct16, result.bent_normals_map, result.bent_normals_raw, t, b, true);
        result.hit[t] = 1;
        // Averages over the hits, not over all sub-samples: with 3 hits out of 4 the weight is
        // 1/3, so missing sub-samples do not darken the texel. The same factor is stored in
        // rows.weights.
        const float w = 1.0f / static_cast<float>(texel.hits);
        result.height_raw[t] = w * texel.height_sum;
        if (f.id) {
            const float id[3] = {w * texel.id_sum[0], w * texel.id_sum[1], w * texel.id_sum[2]};
            write_texel_vector(f.direct16, result.id_map, result.id_raw, t, id, false);
        }
        ++pass.counters.texels_covered;
        rows.weights[t] = w;
    }
}

}  // namespace

// For a batch band, the samples, queries, valid flags and hits of this item must be in place
// first. Each texel belongs to one item, which is why results are written by texel index without
// locking. A cancelled item returns before it stores counters or checks.
void process_primary_item(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, MeshMapsResult& result,
                          int item) {
    if (cancelled(*ctx.settings)) return;
    const auto [r, y, x0, x1] = item_span(ctx, band, item);
    const int aa = ctx.aa;
    ItemPass pass(ctx, band, rows, y, item);
    TexelSums texel;

    for (int x = x0; x < x1; ++x) {
        const size_t t = ctx.texel(x, y);
        // Resetting stored to 0 is enough to drop the previous texel's candidates; the array
        // itself is not cleared.
        texel = TexelSums{};
        texel.code = pack_texel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        const size_t first_sample = (static_cast<size_t>(r) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x)) *
                                    static_cast<size_t>(aa * aa);
        for (int sy = 0; sy < aa; ++sy) {
            for (int sx = 0; sx < aa; ++sx) {
                primary_sub_sample(pass, band, texel, x, y, sx, sy, first_sample + static_cast<size_t>(sy * aa + sx));
            }
        }
        pass.counters.covered_raster_locations += texel.covered;
        pass.counters.hit_locations += texel.hits;
        // Marks a texel with no low triangle under it. A texel that is covered but whose rays all
        // miss is neither empty nor hit.
        if (texel.covered == 0) result.empty[t] = 1;
        keep_field_record(pass, texel, rows, x, y, t);
        write_texel(pass, texel, rows, result, t);
    }

    const auto at = static_cast<size_t>(item);
    // Kept locally during the item and stored once, in the slot that reduce_primary_row reads.
    band.counters[at] = pass.counters;
    if (pass.f.keep_checks) band.checks[at] = pass.chk;
    // Added to the trace counters once per item rather than once per sub-sample.
    if (pass.memo_calls != 0) count_trace(TraceCounter::normal_memo_calls, pass.memo_calls);
    if (pass.memo_reuses != 0) count_trace(TraceCounter::normal_memo_reuses, pass.memo_reuses);
}

void reduce_primary_row(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, int r) {
    const auto y = static_cast<size_t>(band.y0 + r);
    // The items of row r are consecutive: with 4 chunks, row 2 is made of items 8 to 11.
    const auto first = static_cast<size_t>(r) * static_cast<size_t>(band.chunks);
    const auto count = static_cast<size_t>(band.chunks);
    PrimaryCounters sum;
    PrimaryCheck chk{};
    for (size_t i = first; i < first + count; ++i) {
        sum.add(band.counters[i]);
        if (ctx.flags.keep_checks) add_checks(chk, band.checks[i]);
    }
    rows.counters[y] = sum;
    if (ctx.flags.keep_checks) rows.checks[y] = chk;
    // Without chunks the items have already written into the row's lists, so only counters and
    // checks needed copying.
    if (!band.chunked()) return;
    if (ctx.flags.bent_by_evaluator) {
        // Both lists are joined over the same range of chunks, which keeps each job beside its
        // sample.
        append_chunks(rows.bent_jobs[y], band.bent_jobs, first, count);
        append_chunks(rows.bent_samples[y], band.bent_samples, first, count);
    }
    if (ctx.flags.low_as_high && !ctx.flags.compact)
        append_chunks(rows.low_surfaces[y], band.low_surfaces, first, count);
}

}  // namespace kr::meshmaps
