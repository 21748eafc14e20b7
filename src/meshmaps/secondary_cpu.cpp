/*
 * Turns each secondary-ray job into four floats by tracing rays on the CPU, with the jobs split
 * into fixed-size blocks that run in parallel. A block derives its job range from its index and
 * writes only the slots of those jobs, so the blocks share just the tracer's inputs, the ray total
 * and the cancel flag. Per job, the optional low-surface record and the name group are resolved
 * first, then passed to the ray routine of each enabled map. Cancellation is noticed at block
 * starts and reported once the loops have ended.
 */
#include "meshmaps/secondary_cpu.h"

#include <algorithm>
#include <climits>

#include "core/error.h"
#include "core/parallel.h"
#include "meshmaps/curvature_rays.h"
#include "meshmaps/secondary_rays.h"

namespace kr::meshmaps {
namespace {

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

}  // namespace

MeshMapsSecondaryOutput evaluate_secondary_cpu(const Tracer& tracer, const Mesh& traced, const MeshMapsSettings& s,
                                               const Prepared& prepared, const std::vector<MeshMapsJob>& jobs,
                                               int threads, const std::atomic<bool>* cancel, const NameGroups& groups,
                                               const std::vector<LowSurface>& low_surfaces,
                                               const std::vector<uint64_t>* index_map) {
    MeshMapsSecondaryOutput out;
    // Zero-filled up front, so disabled maps and the unused fourth value need no writes later.
    out.values.assign(jobs.size() * 4, 0.0f);
    const std::vector<int32_t>& triangle_groups = groups.high_triangle_groups;
    const bool curvature_rays = s.curvature_enabled && !s.curvature_from_normal_map;
    std::atomic<uint64_t> total{0};
    // Rounded up so that a partial block still runs: 10000 jobs make 3 blocks, the last holding
    // 10000 - 8192 = 1808 jobs.
    const size_t blocks = (jobs.size() + kSecondaryBlock - 1) / kSecondaryBlock;
    // parallel_for counts in int; more blocks than that (2^43 jobs) run as several loops.
    for (size_t first = 0; first < blocks; first += INT_MAX) {
        const int slice = static_cast<int>(std::min<size_t>(blocks - first, INT_MAX));
        parallel_for(slice, threads, [&](int k) {
            // Only leaves this block; the throw after the loops is what keeps the partly filled
            // values from being returned.
            if (cancelled(cancel)) return;
            const size_t begin = (first + static_cast<size_t>(k)) * kSecondaryBlock;
            const size_t end = std::min(begin + kSecondaryBlock, jobs.size());
            // Counted locally and added once per block, which spares the shared atomic an update
            // for each job.
            uint64_t rays = 0;
            for (size_t i = begin; i < end; ++i) {
                const MeshMapsJob& job = jobs[i];
                // -1 stands for no group restriction. The table is indexed by the job's triangle,
                // so when it is not empty it must cover the traced mesh.
                const int32_t group = triangle_groups.empty() ? -1 : triangle_groups[job.triangle];
                const Vec3f p{job.point[0], job.point[1], job.point[2]};
                const Vec3f job_normal{job.normal[0], job.normal[1], job.normal[2]};
                const uint32_t x = texel_x(job.texel);
                const uint32_t y = texel_y(job.texel);
                const LowSurface* ls = nullptr;
                // Without an index map the records run parallel to the jobs; with one, job i reads
                // record `(*index_map)[i]`, as when a subset of the jobs is evaluated against the
                // full record list.
                if (!low_surfaces.empty()) ls = &low_surfaces[index_map != nullptr ? (*index_map)[i] : i];
                // Rays are spread around the low surface's normal where there is one, while the
                // job's own normal is kept for the weighted occlusion and the curvature.
                const Vec3f sampling = ls != nullptr ? Vec3f{ls->normal[0], ls->normal[1], ls->normal[2]} : job_normal;
                // A low-as-high job starts on its own triangle, which its rays must not find again.
                const int32_t own = ls != nullptr ? static_cast<int32_t>(job.triangle) : -1;
                float* value = &out.values[i * 4];
                if (s.ao_enabled) {
                    const int32_t ao_group = s.ao_self_occlusion == 1 ? group : -1;
                    // The weighted form also receives the job's normal and triangle; the plain
                    // form samples around the job's normal even when a low-surface record exists,
                    // and passes only the triangle to exclude.
                    value[0] = prepared.lah_weighted
                                   ? occlusion_rays_cpu(tracer, s, prepared, p, sampling, x, y, rays, ao_group,
                                                        &job_normal, static_cast<int32_t>(job.triangle))
                                   : occlusion_rays_cpu(tracer, s, prepared, p, job_normal, x, y, rays, ao_group,
                                                        nullptr, own);
                }
                if (s.thickness_enabled) {
                    const int32_t th_group = s.thickness_self_occlusion == 1 ? group : -1;
                    value[1] = thickness_rays_cpu(tracer, prepared, p, sampling, x, y, rays, th_group, own);
                }
                if (curvature_rays) {
                    const int32_t cv_group = s.curvature_self_intersection == 1 ? group : -1;
                    Vec3f nc = job_normal;
                    value[2] = evaluate_job_cpu(tracer, traced, job.triangle, prepared, p, nc, x, y, rays, cv_group,
                                                ls);
                }
            }
            total.fetch_add(rays);
        });
    }
    // Checked again here because skipped blocks leave zeros that look like real values. A flag set
    // after the last block finished also ends in the throw.
    if (cancelled(cancel)) throw Cancelled();
    out.rays = total.load();
    return out;
}

}  // namespace kr::meshmaps
