// kr::bake_mesh_maps with a secondary evaluator, a GPU batch tracer or the compact path: the
// evaluator's wrong counts, GPU and host out-of-memory, CPU fallback calls, bands halved and
// redone (also after the last band), a background task that cannot start, the counters of
// failed band attempts, uncertain low-as-high jobs, batched primary rays with their
// certification and check, and compact job records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "bake_fixtures.h"
#include "core/memory_budget.h"
#include "image/image.h"

namespace kr {
namespace {

using test::Fault;
using test::ObjScene;
using test::Scene;
using test::small_settings;
using test::TestEvaluator;

// A floor under a ceiling 0.3 above: ambient occlusion and bent normals vary little but are
// not trivial.
Scene covered_floor() {
    return Scene(test::unit_floor(), ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false).mesh());
}

// AO and bent normals on an 8 x 8 map in bands of two rows.
MeshMapsSettings ao_and_bent() {
    MeshMapsSettings s = small_settings(8, 8);
    s.ao_enabled = 1;
    s.ao_rays = 8;
    s.bent_enabled = 1;
    s.bent_rays = 8;
    s.bent_max = 1.0f;
    s.links.band_rows_limit = 2;
    return s;
}

TEST(BandRecovery, FailedBandsAreRedoneOnceWithTheirNotices) {
    const Scene scene = covered_floor();
    const MeshMapsResult reference = scene.bake(ao_and_bent());
    const uint64_t bent_rays = reference.primary_rays - reference.primary_rays_actual;
    ASSERT_GT(bent_rays, 0u);

    struct Case {
        const char* name;
        std::vector<TestEvaluator::Planned> plan;
        bool cpu_fallback;
        int32_t retries;
        bool pipeline;
        int band_rows;
        const char* error;  // part of what() when the bake must fail
        std::vector<MemoryNotice> notices;
        int32_t band_retries;
        int32_t band_shrinks;
        uint64_t fallback_calls;
        uint64_t secondary_calls;  // main calls of the bands that finished
    };
    const MemoryNotice halved_gpu{"meshmaps", "gpu_out_of_memory", 16, 8};
    const MemoryNotice halved_host{"meshmaps", "bad_alloc", 16, 8};
    const Case cases[] = {
        {"nothing fails", {}, false, -1, true, 2, nullptr, {}, 0, 0, 0, 4},
        {"GPU out of memory, CPU fallback", {{false, 1, Fault::gpu_oom}}, true, -1, true, 2, nullptr,
         {{"meshmaps", "gpu_oom_cpu_call", 16, 0}}, 0, 0, 1, 4},
        // Band 1 fails in the background; band 2 collects it: rows 2 to 5 are redone in
        // bands of one row.
        {"GPU out of memory, band halved", {{false, 1, Fault::gpu_oom}}, false, -1, true, 2, nullptr, {halved_gpu}, 1,
         1, 0, 7},
        // The last band fails in the final wait: its rows must be baked again.
        {"GPU out of memory in the last band", {{false, 3, Fault::gpu_oom}}, false, -1, true, 2, nullptr,
         {halved_gpu}, 1, 1, 0, 5},
        {"bent call out of GPU memory, no fallback for it", {{true, 2, Fault::gpu_oom}}, true, -1, true, 2, nullptr,
         {halved_gpu}, 1, 1, 0, 6},
        // The CPU fallback of band 0's main call is undone with the band when its bent call fails.
        {"fallback of a failed band", {{false, 0, Fault::gpu_oom}, {true, 0, Fault::gpu_oom}}, true, -1, true, 2,
         nullptr, {{"meshmaps", "gpu_oom_cpu_call", 16, 0}, halved_gpu}, 1, 1, 0, 8},
        {"GPU retries used up", {{false, 1, Fault::gpu_oom}}, false, 0, true, 2, "test: GPU memory", {}, 0, 0, 0, 0},
        {"host out of memory", {{false, 1, Fault::host_oom}}, false, -1, true, 2, nullptr, {halved_host}, 1, 0, 0, 7},
        {"bad_alloc", {{false, 1, Fault::bad_alloc}}, false, -1, false, 2, nullptr, {halved_host}, 1, 0, 0, 7},
        {"bad_alloc with one-row bands", {{false, 1, Fault::bad_alloc}}, false, -1, false, 1, "bad_alloc", {}, 0, 0,
         0, 0},
        {"no thread while pipelined", {{false, 1, Fault::no_thread}}, false, -1, true, 2, nullptr,
         {{"meshmaps", "no_thread", 16, 8}}, 1, 0, 0, 7},
        {"no thread, not pipelined", {{false, 1, Fault::no_thread}}, false, -1, false, 2, "unavailable", {}, 0, 0, 0,
         0},
        {"wrong count", {{false, 2, Fault::wrong_count}}, false, -1, true, 2,
         "meshmaps: the secondary evaluator returned a wrong count", {}, 0, 0, 0, 0},
        {"bent wrong count", {{true, 0, Fault::wrong_count}}, false, -1, false, 2,
         "meshmaps: the Bent Normals evaluator returned a wrong count", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = ao_and_bent();
        s.gpu_oom_cpu_fallback = c.cpu_fallback;
        s.gpu_oom_retries = c.retries;
        s.pipeline_bands = c.pipeline;
        s.links.band_rows_limit = c.band_rows;
        MemoryBudget budget;
        s.links.budget = &budget;
        std::vector<std::pair<int32_t, int32_t>> reports;
        s.links.band_rows_hook = [&](int32_t before, int32_t added, const MeshMapsResult&, const std::vector<float>&) {
            reports.emplace_back(before, added);
        };
        TestEvaluator evaluator(scene, s, c.plan);
        if (c.error != nullptr) {
            try {
                scene.bake(s, evaluator.function());
                ADD_FAILURE() << "the bake did not fail";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const MeshMapsResult r = scene.bake(s, evaluator.function());
        test::expect_same_maps(reference, r);
        EXPECT_EQ(notices_to_json(budget.notices()), notices_to_json(c.notices));
        EXPECT_EQ(r.band_retries, c.band_retries);
        EXPECT_EQ(r.band_shrinks, c.band_shrinks);
        EXPECT_EQ(r.band_rows, c.band_retries > 0 ? 1 : c.band_rows);
        EXPECT_EQ(r.bands_pipelined, c.pipeline && c.band_retries == 0);
        EXPECT_EQ(r.cpu_fallback_calls, c.fallback_calls);
        EXPECT_EQ(r.cpu_fallback_jobs, 16 * c.fallback_calls);
        EXPECT_EQ(r.secondary_calls, c.secondary_calls);
        // Every ray of the finished bands once: AO as on the CPU, bent normals as the CPU's cones.
        EXPECT_EQ(r.gpu_bent_rays, bent_rays);
        EXPECT_EQ(r.secondary_rays, reference.secondary_rays + bent_rays);
        EXPECT_EQ(r.secondary_jobs, reference.secondary_jobs);
        EXPECT_TRUE(r.secondary_gpu);
        EXPECT_TRUE(r.bent_gpu);
        bool cpu_call = false;
        for (const TestEvaluator::Planned& p : c.plan)
            cpu_call |= c.cpu_fallback && !p.bent && p.fault == Fault::gpu_oom;
        EXPECT_EQ(r.secondary_cpu, cpu_call);
        // Progress goes forward without repeating rows.
        int32_t rows = 0;
        for (const auto& [before, added] : reports) {
            EXPECT_EQ(before, rows);
            EXPECT_GT(added, 0);
            rows += added;
        }
        EXPECT_EQ(rows, 8);
    }
}

TEST(BandRecovery, UncertainLowAsHighJobsAreCountedOncePerFinishedBand) {
    // The low mesh is its own high mesh: a floor (the UV layout) and a ceiling whose UVs lie
    // outside the map. The evaluator marks every odd job of a call uncertain.
    const Mesh low = ObjScene().floor(0, -1, 1, -1, 1).floor(0.3f, -50, 50, -50, 50, false, 2, 0, 3, 1).mesh();
    const Scene scene(low, low);
    MeshMapsSettings base = ao_and_bent();
    base.low_as_high = 1;
    const MeshMapsResult reference = scene.bake(base);
    ASSERT_EQ(reference.secondary_jobs, 64u);

    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "gpu_exact" : "as the GPU gave them");
        MeshMapsSettings s = base;
        s.gpu_exact = exact;
        // Band 0 fails in its bent call, after its uncertain jobs were counted and redone.
        TestEvaluator evaluator(scene, s, {{true, 0, Fault::gpu_oom}});
        evaluator.mark_uncertain = true;
        const MeshMapsResult r = scene.bake(s, evaluator.function());
        test::expect_same_maps(reference, r);
        EXPECT_EQ(r.band_retries, 1);
        // One band of 64 jobs fails and is redone as two of 32: half of every call's jobs are odd.
        EXPECT_EQ(r.secondary_uncertain_jobs, 32u);
        EXPECT_EQ(r.secondary_cpu_jobs, exact ? 32u : 0u);
        EXPECT_EQ(r.secondary_cpu, exact);
        EXPECT_EQ(r.compact_low, false);
        // Every main call was lent one low surface per job.
        for (const auto& [jobs, lows] : evaluator.main_calls_seen) EXPECT_EQ(jobs, lows);
    }
}

// A GPU tracer stand-in: traces on the wrapped CPU tracer, one batch per band, and may mark
// every third hit as undecided (-2), as the GPU primary tracers do.
class BatchTracer final : public Tracer {
public:
    BatchTracer(const Tracer& inner, bool mark) : inner_(inner), mark_(mark) {}
    std::string describe() const override { return "test batch"; }
    RayHit trace(const RayQuery& q) const override { return inner_.trace(q); }
    RayHit trace_excluding(const RayQuery& q, int32_t exclude) const override {
        return inner_.trace_excluding(q, exclude);
    }
    bool is_gpu() const override { return true; }
    void trace_batch(const RayQuery* queries, RayHit* hits, uint64_t count, int32_t threads) const override {
        ++batches;
        Tracer::trace_batch(queries, hits, count, threads);
        for (uint64_t i = 0; mark_ && i < count; i += 3) {
            if (hits[i].prim < 0) continue;
            hits[i].prim = -2;
            ++marked;
        }
    }
    bool verify_hit(const RayQuery& q, RayHit& hit) const override { return inner_.verify_hit(q, hit); }
    bool has_name_groups() const override { return inner_.has_name_groups(); }
    TracerStats stats() const override { return {}; }
    mutable std::atomic<int> batches{0};
    mutable std::atomic<uint64_t> marked{0};

private:
    const Tracer& inner_;
    bool mark_;
};

TEST(BatchedPrimary, AGpuTracerTracesEachBandInOneBatch) {
    const Scene scene = covered_floor();
    MeshMapsSettings base = ao_and_bent();
    base.height_enabled = base.world_normal_enabled = 1;
    base.links.band_rows_hook = nullptr;
    base.band_subsamples = 16;  // bands of two rows
    const MeshMapsResult reference = scene.bake(base);
    EXPECT_TRUE(reference.primary_cpu);
    EXPECT_FALSE(reference.primary_gpu);

    struct Case {
        const char* name;
        bool mark, exact, check;
        bool same_maps;
    } cases[] = {
        {"plain", false, false, false, true},
        {"undecided hits certified on the CPU", true, true, false, true},
        {"undecided hits checked", true, false, true, false},
        {"certified hits checked", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchTracer gpu(*scene.tracer, c.mark);
        MeshMapsSettings s = base;
        s.links.primary_tracer = &gpu;
        s.gpu_primary_exact = c.exact;
        s.gpu_primary_check = c.check;
        const MeshMapsResult r = scene.bake(s);
        EXPECT_TRUE(r.primary_gpu);
        EXPECT_FALSE(r.primary_cpu);
        EXPECT_EQ(gpu.batches.load(), 4);
        EXPECT_EQ(r.primary_rays_actual, reference.primary_rays_actual);
        if (c.same_maps) test::expect_same_maps(reference, r);
        const uint64_t marked = gpu.marked.load();
        EXPECT_EQ(marked, c.mark ? 24u : 0u);  // six of each band's 16 hits
        EXPECT_EQ(r.primary_ambiguous, c.exact ? marked : 0u);
        EXPECT_EQ(r.primary_certified, c.exact ? r.primary_rays_actual - marked : 0u);
        EXPECT_EQ(r.primary_refused + r.primary_miss_traced, 0u);
        EXPECT_EQ(r.primary_check_rays, c.check ? r.primary_rays_actual : 0u);
        // Unchecked, an undecided hit is a miss, which the CPU does not agree with.
        EXPECT_EQ(r.primary_check_triangle, c.check && !c.exact ? marked : 0u);
        EXPECT_EQ(r.primary_check_gpu_miss, r.primary_check_triangle);
        EXPECT_EQ(r.primary_check_uvt, 0u);
    }
}

TEST(CompactPath, JobsTravelByTheirRasterLocation) {
    const Mesh low = test::unit_floor();
    const Scene scene(low, low);
    MeshMapsSettings s = small_settings(4, 4, 2);
    s.low_as_high = 1;
    s.gpu_compact = 1;
    s.ao_enabled = s.curvature_enabled = 1;
    s.curvature_radius = 0.1f;
    s.gpu_oom_cpu_fallback = 1;  // never taken for compact bands
    s.band_subsamples = 32;      // bands of two rows
    MemoryBudget budget;
    s.links.budget = &budget;
    int calls = 0;
    const auto evaluator = [&](const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
        if (calls++ == 0) throw OutOfMemory(1, "test: GPU memory", 1, 0);
        EXPECT_TRUE(in.compact);
        EXPECT_TRUE(in.low_surfaces.empty());
        EXPECT_EQ(in.low_frames.size(), 20u * low.triangles.size());
        EXPECT_EQ(in.noise.size(), 327680u);
        EXPECT_EQ(in.lah_k, 2u);
        EXPECT_EQ(in.lah_width, 4u);
        MeshMapsSecondaryOutput out;
        uint32_t previous = 0;
        for (const MeshMapsJob& job : jobs) {
            const MeshMapsCompactJob c = as_compact(job);
            const uint32_t sample = c.sample_triangle >> 24;
            const uint32_t tri = c.sample_triangle & 0xFFFFFFu;
            EXPECT_LT(sample, 4u);
            EXPECT_LT(tri, low.triangles.size());
            EXPECT_GE(c.b1, 0.0);
            EXPECT_LE(c.b1 + c.b2, 1.0);
            // Row order, then x, then sub-sample.
            const uint32_t order = (texel_y(c.texel) << 20) | (texel_x(c.texel) << 4) | sample;
            EXPECT_TRUE(&job == &jobs.front() || order > previous);
            previous = order;
            out.values.insert(out.values.end(), {0.5f, 0.0f, 0.0f, 0.0f});
        }
        return out;
    };
    const MeshMapsResult r = scene.bake(s, evaluator);
    EXPECT_TRUE(r.compact_low);
    EXPECT_EQ(r.compact_fallback, "");
    EXPECT_EQ(r.cpu_fallback_calls, 0u);
    EXPECT_EQ(r.band_shrinks, 1);
    EXPECT_EQ(notices_to_json(budget.notices()),
              R"([{"stage":"meshmaps","reason":"gpu_out_of_memory","from":32,"to":16}])");
    for (uint16_t code : r.ao_map.codes) EXPECT_EQ(code, 32768);
    EXPECT_EQ(r.secondary_jobs, 64u);

    // The resident path is asked too: the compact conditions hold, but no resident loop runs yet.
    s.gpu_resident = 1;
    calls = 1;
    const MeshMapsResult resident = scene.bake(s, evaluator);
    EXPECT_FALSE(resident.resident_low);
    EXPECT_EQ(resident.resident_fallback, "no resident evaluator");
    EXPECT_TRUE(resident.compact_low);
}

TEST(CompactPath, FieldRecordsMatchTheCpuPath) {
    // A low plane baked onto itself with a wavy 8-bit normal map: the curvature field (from
    // the map) and the AO field read per-texel positions and normals, which the compact path
    // takes from its sub-samples and the CPU path from its jobs. The evaluator answers what
    // the CPU does on an open plane: AO 1, curvature left to the field.
    const Mesh low = test::unit_floor();
    const Scene scene(low, low);
    tex::ImageData map(16, 16, 3, tex::ComponentType::u8);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const double a = 0.6 * std::sin(2.0 * 3.14159265358979 * (x + 0.5) / 8.0);
            const double n[3] = {a / std::sqrt(1 + a * a), 0.0, 1 / std::sqrt(1 + a * a)};
            for (int c = 0; c < 3; ++c)
                map.bytes[static_cast<size_t>(3 * (16 * y + x) + c)] =
                    static_cast<uint8_t>(std::lround((n[c] * 0.5 + 0.5) * 255.0));
        }
    }
    MeshMapsSettings s = small_settings(16, 8, 2);
    s.low_as_high = 1;
    s.links.normal_map = &map;
    s.ao_enabled = 1;
    s.ao_rays = 4;
    s.curvature_enabled = s.curvature_from_normal_map = 1;
    s.curvature_multiplier = 1.0f;
    const MeshMapsResult cpu = scene.bake(s);
    EXPECT_FALSE(cpu.compact_low);

    s.gpu_compact = 1;
    const auto evaluator = [](const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
        EXPECT_TRUE(in.compact);
        EXPECT_FALSE(in.curvature);
        MeshMapsSecondaryOutput out;
        for (size_t j = 0; j < jobs.size(); ++j) out.values.insert(out.values.end(), {1.0f, 0.0f, 0.0f, 0.0f});
        return out;
    };
    const MeshMapsResult compact = scene.bake(s, evaluator);
    EXPECT_TRUE(compact.compact_low);
    test::expect_same_maps(cpu, compact);
    EXPECT_EQ(cpu.curvature_rays_nominal, 0);
    // The fields did their work: the waves show in both maps.
    const auto [lo_c, hi_c] = std::minmax_element(cpu.curvature_map.codes.begin(), cpu.curvature_map.codes.end());
    EXPECT_LT(*lo_c, 32768 - 1000);
    EXPECT_GT(*hi_c, 32768 + 1000);
    EXPECT_LT(*std::min_element(cpu.ao_map.codes.begin(), cpu.ao_map.codes.end()), 65535 - 1000);
}

}  // namespace
}  // namespace kr
