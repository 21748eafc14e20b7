#include "meshmaps/primary_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "bake/trace_counters.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/primary_mismatch.h"
#include "meshmaps/secondary_rays.h"
#include "meshmaps/tonemap.h"

namespace kr::meshmaps {
namespace {

// The normal-map fields of the compact path take one sub-sample per texel; aa is at most 16.
struct FieldCandidate {
    Vec3f point;
    double b1 = 0;
    double b2 = 0;
    int32_t tri = -1;
    int sx = 0;
    int sy = 0;
};
constexpr int kMaxCandidates = 256;

constexpr uint32_t kExceptionMasks = 0x1F80u;

// The floating-point control state with the six sticky exception flags cleared. A memoised
// normal is reused only under the very state it was computed in, and only when every
// exception is masked, so that reuse can never hide a trap or a change of rounding.
uint32_t fp_control_state() {
#if defined(__SSE__) || defined(__x86_64__)
    return _mm_getcsr() & 0xFFC0u;
#else
    return kExceptionMasks;
#endif
}

bool cancelled(const MeshMapsSettings& s) { return s.cancel != nullptr && s.cancel->load(); }

void add(float* sum, const Vec3f& v) {
    sum[0] += v.x;
    sum[1] += v.y;
    sum[2] += v.z;
}

// The hit's colour from the first ID source set: per triangle, per position index of the
// corners, or per corner.
Vec3f id_colour(const MeshMapsSettings& s, const Mesh& traced, const RayHit& hit) {
    const auto tri = static_cast<size_t>(hit.prim);
    if (s.id_triangle_colours != nullptr) return (*s.id_triangle_colours)[tri];
    if (s.id_vertex_colours != nullptr) {
        const Triangle& t = traced.triangles[tri];
        const std::vector<Vec3f>& c = *s.id_vertex_colours;
        return blend_corners(c[t.corners[0].position], c[t.corners[1].position], c[t.corners[2].position], hit.u,
                             hit.v);
    }
    const std::vector<Vec3f>& c = *s.id_corner_colours;
    return blend_corners(c[3 * tri], c[3 * tri + 1], c[3 * tri + 2], hit.u, hit.v);
}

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
        if (hit.prim == -2) {
            ++chk[kAmbiguous];
            hit = cpu.trace(q);
        } else if (hit.prim < 0) {
            ++chk[kMissTraced];
            hit = cpu.trace(q);
            if (hit.prim >= 0) ++chk[kMissFound];
        } else {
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
        if (reference.prim != hit.prim) {
            ++chk[kCheckTriangle];
            if (hit.prim < 0) ++chk[kCheckGpuMiss];
            else if (reference.prim < 0) ++chk[kCheckCpuMiss];
            mismatch = true;
        } else if (!same_bits(reference, hit)) {
            ++chk[kCheckUvt];
            mismatch = true;
        }
        if (mismatch) dump_primary_mismatch(*ctx.traced, q, batch, hit, reference, x, y, sx, sy);
    }
    return hit;
}

}  // namespace

void write_texel_vector(bool direct16, MapU16& map, std::vector<float>& plane, size_t t, const float v[3],
                        bool signed_unit) {
    for (size_t c = 0; c < 3; ++c) {
        if (direct16) map.codes[3 * t + c] = to_unorm16_single(signed_unit ? v[c] * 0.5f + 0.5f : v[c]);
        else plane[3 * t + c] = v[c];
    }
}

bool unit_sum(const float sum[3], float out[3]) {
    const float length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (!(length > 0.0f) || !std::isfinite(length)) return false;
    for (int c = 0; c < 3; ++c) out[c] = sum[c] / length;
    return true;
}

void build_primary_queries(const BakeContext& ctx, PrimaryBand& band, int item) {
    if (cancelled(*ctx.settings)) return;
    const int r = item / band.chunks;
    const int y = band.y0 + r;
    const int x0 = (item % band.chunks) * band.chunk;
    const int x1 = std::min(x0 + band.chunk, ctx.width);
    const int aa = ctx.aa;
    const UvRaster& raster = ctx.prep->raster();
    const std::vector<double>& snapped = ctx.prep->snapped_aa();
    for (int x = x0; x < x1; ++x) {
        size_t index = (static_cast<size_t>(r) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x)) *
                       static_cast<size_t>(aa * aa);
        for (int sy = 0; sy < aa; ++sy) {
            for (int sx = 0; sx < aa; ++sx, ++index) {
                const UvSample s = raster.sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, snapped);
                band.samples[index] = s;
                RayQuery& q = band.queries[index];
                if (s.tri >= 0 && make_ray(*ctx.prep, ctx.distances, s, q)) {
                    band.valid[index] = 1;
                } else {
                    band.valid[index] = 0;
                    q = cleared_ray_query();
                }
            }
        }
    }
}

void process_primary_item(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, MeshMapsResult& result,
                          int item) {
    const MeshMapsSettings& s = *ctx.settings;
    if (cancelled(s)) return;
    const BakeFlags& f = ctx.flags;
    const int r = item / band.chunks;
    const int y = band.y0 + r;
    const int x0 = (item % band.chunks) * band.chunk;
    const int x1 = std::min(x0 + band.chunk, ctx.width);
    const int aa = ctx.aa;
    const auto row = static_cast<size_t>(y);
    const auto at = static_cast<size_t>(item);

    std::vector<MeshMapsJob>& jobs = band.chunked() ? band.jobs[at] : rows.jobs[row];
    std::vector<LowSurface>* lows = nullptr;
    std::vector<MeshMapsJob>* bent_jobs = nullptr;
    std::vector<UvSample>* bent_samples = nullptr;
    if (f.low_as_high && !f.compact) lows = band.chunked() ? &band.low_surfaces[at] : &rows.low_surfaces[row];
    if (f.bent_by_evaluator) {
        bent_jobs = band.chunked() ? &band.bent_jobs[at] : &rows.bent_jobs[row];
        bent_samples = band.chunked() ? &band.bent_samples[at] : &rows.bent_samples[row];
    }

    const Mesh& low = *ctx.low;
    const Mesh& traced = *ctx.traced;
    const Tracer& tracer = *ctx.tracer;
    const UvRaster& raster = ctx.prep->raster();
    const std::vector<double>& snapped = ctx.prep->snapped_aa();
    const std::vector<CornerFrame>& frames = ctx.prep->corner_frames();
    const std::vector<int32_t>& groups = ctx.groups->high_triangle_groups;
    const bool per_vertex_bitangent = s.tangent_space == 1;
    const bool directx = s.normal_map_directx != 0;
    const bool fields = f.compact && (f.curvature_field || f.ao_field);

    PrimaryCounters counters;
    PrimaryCheck chk{};
    uint64_t memo_calls = 0;
    uint64_t memo_reuses = 0;
    FieldCandidate candidates[kMaxCandidates];

    for (int x = x0; x < x1; ++x) {
        const size_t t = ctx.texel(x, y);
        const uint32_t code = pack_texel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        uint32_t covered = 0;
        uint32_t hits = 0;
        float position_sum[3] = {0, 0, 0};
        float normal_sum[3] = {0, 0, 0};
        float height_sum = 0;
        float id_sum[3] = {0, 0, 0};
        float bent_sum[3] = {0, 0, 0};
        uint32_t bent_count = 0;
        int stored = 0;
        const size_t first_sample = (static_cast<size_t>(r) * static_cast<size_t>(ctx.width) + static_cast<size_t>(x)) *
                                    static_cast<size_t>(aa * aa);

        for (int sy = 0; sy < aa; ++sy) {
            for (int sx = 0; sx < aa; ++sx) {
                const int k = sy * aa + sx;
                const size_t index = first_sample + static_cast<size_t>(k);
                const UvSample sample = band.batch ? band.samples[index]
                                                   : raster.sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa,
                                                                   snapped);
                if (sample.tri < 0) continue;
                ++covered;
                const auto tri = static_cast<size_t>(sample.tri);
                const float b1f = static_cast<float>(sample.b1);
                const float b2f = static_cast<float>(sample.b2);
                if (s.position_enabled) add(position_sum, triangle_point(low, tri, b1f, b2f));
                if (s.world_normal_enabled) add(normal_sum, low_normal_at(frames, tri, sample.b1, sample.b2));

                RayQuery query;
                RayHit hit;
                if (!band.batch) {
                    if (!make_ray(*ctx.prep, ctx.distances, sample, query)) continue;
                    ++counters.primary_rays;
                    ++counters.primary_rays_actual;
                    hit = tracer.trace(query);
                } else {
                    if (!band.valid[index]) continue;
                    ++counters.primary_rays;
                    ++counters.primary_rays_actual;
                    query = band.queries[index];
                    hit = settle_batch_hit(ctx, query, band.hits[index], x, y, sx, sy, chk);
                }
                if (hit.prim < 0) continue;

                const auto hit_tri = static_cast<size_t>(hit.prim);
                const Vec3f p = triangle_point(traced, hit_tri, hit.u, hit.v);
                if (!f.low_as_high) height_sum += query.front - hit.t;
                if (f.id) add(id_sum, id_colour(s, traced, hit));

                bool bent_normal_done = false;
                bool bent_normal_ok = false;
                bool memo_allowed = false;
                uint32_t memo_state = 0;
                Vec3f bent_normal;
                if (f.bent) {
                    if (f.normal_memo) {
                        memo_state = fp_control_state();
                        memo_allowed = (memo_state & kExceptionMasks) == kExceptionMasks;
                    }
                    bent_normal_ok = interpolate_corner_vec3(traced, hit_tri, hit.u, hit.v, bent_normal);
                    bent_normal_done = true;
                    ++memo_calls;
                    if (bent_normal_ok) {
                        ++counters.bent_jobs;
                        if (!f.bent_by_evaluator) {
                            const int32_t group =
                                s.bent_self_occlusion == 1 && !groups.empty() ? groups[hit_tri] : -1;
                            const int32_t exclude = f.low_as_high ? hit.prim : -1;
                            const Vec3f v = cone_rays_cpu(tracer, *ctx.prepared, p, bent_normal,
                                                          static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                                          counters.primary_rays, group, exclude);
                            const float world[3] = {v.x, v.y, v.z};
                            const auto local = interpolate_hit_f64(frames, tri, sample.b1, sample.b2,
                                                                   per_vertex_bitangent,
                                                                   static_cast<int>(s.normal_format), world);
                            for (int c = 0; c < 3; ++c) bent_sum[c] += static_cast<float>(local[c]);
                            ++bent_count;
                        } else {
                            if (!f.shared_bent) {
                                bent_jobs->push_back(MeshMapsJob{{p.x, p.y, p.z},
                                                                 code,
                                                                 {bent_normal.x, bent_normal.y, bent_normal.z},
                                                                 static_cast<uint32_t>(hit.prim)});
                            }
                            bent_samples->push_back(sample);
                        }
                    }
                }

                ++hits;

                if (!f.main_jobs) continue;
                Vec3f n;
                bool n_ok;
                if (f.normal_memo && bent_normal_done && memo_allowed && fp_control_state() == memo_state) {
                    n = bent_normal;
                    n_ok = bent_normal_ok;
                    ++memo_reuses;
                } else {
                    n_ok = interpolate_corner_vec3(traced, hit_tri, hit.u, hit.v, n);
                    ++memo_calls;
                }
                if (!n_ok) continue;
                if (!f.compact) {
                    if (f.low_as_high) {
                        double u, v;
                        ctx.sub_sample_uv(x, y, sx, sy, u, v);
                        LowSurface record;
                        n = normal_from_normal_map(frames, (*ctx.gradients)[tri], tri, sample.b1, sample.b2, u, v,
                                                   s.normal_map, directx, record);
                        lows->push_back(record);
                    }
                    jobs.push_back(
                        MeshMapsJob{{p.x, p.y, p.z}, code, {n.x, n.y, n.z}, static_cast<uint32_t>(hit.prim)});
                } else {
                    if (fields && stored < kMaxCandidates)
                        candidates[stored++] = FieldCandidate{p, sample.b1, sample.b2, sample.tri, sx, sy};
                    jobs.push_back(compact_job(code, static_cast<uint32_t>(k), static_cast<uint32_t>(sample.tri),
                                               sample.b1, sample.b2));
                }
                ++counters.secondary_jobs;
            }
        }

        counters.covered_raster_locations += covered;
        counters.hit_locations += hits;
        if (covered == 0) result.empty[t] = 1;

        // The last stored candidate with a usable normal-map normal speaks for the texel.
        for (int i = stored - 1; i >= 0; --i) {
            const FieldCandidate& c = candidates[i];
            double u, v;
            ctx.sub_sample_uv(x, y, c.sx, c.sy, u, v);
            LowSurface scratch;
            const auto tri = static_cast<size_t>(c.tri);
            const Vec3f n = normal_from_normal_map(frames, (*ctx.gradients)[tri], tri, c.b1, c.b2, u, v,
                                                   s.normal_map, directx, scratch);
            const float sum[3] = {n.x, n.y, n.z};
            float unit[3];
            if (!unit_sum(sum, unit)) continue;
            FieldRecords& fr = rows.fields;
            fr.positions[t] = c.point;
            fr.normals[t] = Vec3f{unit[0], unit[1], unit[2]};
            fr.valid[t] = 1;
            if (f.ao_field) fr.triangles[t] = c.tri;
            break;
        }

        if (s.position_enabled && covered > 0) {
            const double inv = 1.0 / static_cast<double>(covered);
            const double mean[3] = {double(position_sum[0]) * inv, double(position_sum[1]) * inv,
                                    double(position_sum[2]) * inv};
            float value[3];
            for (int c = 0; c < 3; ++c) {
                const int a = s.position_mode >= 0 && s.position_mode <= 2 ? s.position_mode : c;
                value[c] = static_cast<float>((mean[a] - ctx.centre[a]) * 0.5 * ctx.position_scale[a] + 0.5);
                if (f.direct16) value[c] = std::isnan(value[c]) ? 1.0f : std::clamp(value[c], 0.0f, 1.0f);
            }
            write_texel_vector(f.direct16, result.position_map, result.position_raw, t, value, false);
        }
        if (s.world_normal_enabled) {
            float n[3];
            if (unit_sum(normal_sum, n))
                write_texel_vector(f.direct16, result.world_normal_map, result.world_normal_raw, t, n, true);
        }
        if (hits > 0) {
            float b[3];
            if (bent_count > 0 && unit_sum(bent_sum, b))
                write_texel_vector(f.direct16, result.bent_normals_map, result.bent_normals_raw, t, b, true);
            result.hit[t] = 1;
            const float w = 1.0f / static_cast<float>(hits);
            result.height_raw[t] = w * height_sum;
            if (f.id) {
                const float id[3] = {w * id_sum[0], w * id_sum[1], w * id_sum[2]};
                write_texel_vector(f.direct16, result.id_map, result.id_raw, t, id, false);
            }
            ++counters.texels_covered;
            rows.weights[t] = w;
        }
    }

    band.counters[at] = counters;
    if (f.keep_checks) band.checks[at] = chk;
    if (memo_calls != 0) count_trace(TraceCounter::normal_memo_calls, memo_calls);
    if (memo_reuses != 0) count_trace(TraceCounter::normal_memo_reuses, memo_reuses);
}

void reduce_primary_row(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, int r) {
    const auto y = static_cast<size_t>(band.y0 + r);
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
    if (!band.chunked()) return;
    if (ctx.flags.bent_by_evaluator) {
        append_chunks(rows.bent_jobs[y], band.bent_jobs, first, count);
        append_chunks(rows.bent_samples[y], band.bent_samples, first, count);
    }
    if (ctx.flags.low_as_high && !ctx.flags.compact)
        append_chunks(rows.low_surfaces[y], band.low_surfaces, first, count);
}

}  // namespace kr::meshmaps
