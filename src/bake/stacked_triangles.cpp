#include "bake/stacked_triangles.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "bake/make_ray.h"
#include "core/error.h"
#include "core/parallel.h"

namespace kr {
namespace {

// The probe's seven weights (b1, b2): the centroid, points near the three corners and near
// the three edge middles, all well inside the triangle.
constexpr double kProbeWeights[7][2] = {
    {1.0 / 3.0, 1.0 / 3.0}, {0.1, 0.1}, {0.8, 0.1}, {0.1, 0.8}, {0.45, 0.1}, {0.45, 0.45}, {0.1, 0.45},
};

// Marks the triangles the rows give, each once. A low mesh that stacks one triangle tens of
// thousands of times lists all of them at every texel its stack covers: one byte a low triangle,
// set by whichever row finds it first, holds what lists per row would hold texels times
// triangles of. Rows on several threads mark the same triangles, so a mark is a relaxed atomic
// store, made only where the byte is still clear.
class Marks {
public:
    explicit Marks(size_t triangles) : marks_(triangles, 0) {}
    void mark(int32_t t) {
        std::atomic_ref<uint8_t> byte(marks_[static_cast<size_t>(t)]);
        if (byte.load(std::memory_order_relaxed) == 0) byte.store(1, std::memory_order_relaxed);
    }
    // The marked triangles, ascending; once the rows have ended.
    std::vector<int32_t> marked() const {
        std::vector<int32_t> out;
        for (size_t t = 0; t < marks_.size(); ++t)
            if (marks_[t] != 0) out.push_back(static_cast<int32_t>(t));
        return out;
    }

private:
    std::vector<uint8_t> marks_;
};

// One row's walk over its texels' triangles: a texel whose triangles are those of the texel
// before marks nothing new, so a stack is marked once a row, not once a texel.
class RowWalk {
public:
    // The triangles at texel (x, y), or nothing when they are those of the texel before.
    const std::vector<int32_t>* next(const UvRaster& raster, int32_t x, int32_t y) {
        raster.triangles_at(x, y, 1, at_);
        if (at_ == previous_) return nullptr;
        previous_.swap(at_);
        return &previous_;
    }

private:
    std::vector<int32_t> at_, previous_;
};

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Each worker's two lists of a texel's triangles, as long as the fullest cell at most.
uint64_t walk_bytes(const LowPrep& prep, int32_t threads) {
    return uint64_t(resolve_thread_count(threads)) * 2 * sizeof(int32_t) * prep.raster().largest_cell();
}

}  // namespace

uint64_t stacked_search_bytes(const LowPrep& prep, int32_t threads) {
    const uint64_t triangles = prep.low().triangles.size();
    return triangles + sizeof(int32_t) * prep.rasterised_triangles() + walk_bytes(prep, threads);
}

uint64_t stacked_probe_bytes(const LowPrep& prep, size_t stacked, int32_t threads) {
    const uint64_t triangles = prep.low().triangles.size();
    return stacked_probe_rays(stacked) * (sizeof(RayQuery) + sizeof(RayHit)) + 2 * triangles +
           sizeof(int32_t) * stacked + walk_bytes(prep, threads);
}

std::vector<int32_t> stacked_triangles(const LowPrep& prep, int32_t threads, const std::atomic<bool>* cancel) {
    const UvRaster& raster = prep.raster();
    const int32_t width = raster.width(), height = raster.height();
    Marks marks(prep.low().triangles.size());
    parallel_for(height, threads, [&](int y) {
        RowWalk walk;
        for (int32_t x = 0; x < width && !cancelled(cancel); ++x) {
            const std::vector<int32_t>* at = walk.next(raster, x, y);
            if (at == nullptr || at->size() < 2) continue;
            for (int32_t t : *at) marks.mark(t);
        }
    });
    if (cancelled(cancel)) throw Cancelled();
    return marks.marked();
}

std::vector<int32_t> stacked_miss_triangles(const LowPrep& prep, const std::vector<int32_t>& stacked,
                                            const Mesh& high, const Tracer& tracer,
                                            const NormalBakeSettings& settings) {
    if (stacked.empty()) return {};
    const size_t triangle_count = prep.low().triangles.size();
    for (int32_t t : stacked)
        if (t < 0 || static_cast<size_t>(t) >= triangle_count)
            throw Error("stacked triangle " + std::to_string(t) + " is not a triangle of the low mesh");

    const RayDistances distances = make_ray_distances(settings, ray_distance_scale(high, settings));
    const size_t count = static_cast<size_t>(stacked_probe_rays(stacked.size()));
    std::vector<RayQuery> queries(count, cleared_ray_query());
    std::vector<RayHit> hits(count);
    for (size_t i = 0; i < stacked.size(); ++i)
        for (size_t k = 0; k < 7; ++k)
            make_ray(prep, distances, UvSample{stacked[i], kProbeWeights[k][0], kProbeWeights[k][1]},
                     queries[7 * i + k]);
    tracer.trace_batch(queries.data(), hits.data(), count, settings.threads);

    std::vector<uint8_t> miss(triangle_count, 0);
    for (size_t i = 0; i < stacked.size(); ++i) {
        bool all_miss = true;
        for (size_t k = 0; k < 7; ++k) all_miss = all_miss && hits[7 * i + k].prim == -1;
        if (all_miss) miss[static_cast<size_t>(stacked[i])] = 1;
    }
    // Only a triangle whose rays all missed is ever returned: with none, no texel needs a look
    // (a look tests every triangle of a stack at every texel it covers).
    if (std::none_of(miss.begin(), miss.end(), [](uint8_t m) { return m != 0; })) {
        if (cancelled(settings.cancel)) throw Cancelled();
        return {};
    }

    const UvRaster& raster = prep.raster();
    const int32_t width = raster.width(), height = raster.height();
    Marks marks(triangle_count);
    parallel_for(height, settings.threads, [&](int y) {
        RowWalk walk;
        for (int32_t x = 0; x < width && !cancelled(settings.cancel); ++x) {
            const std::vector<int32_t>* at = walk.next(raster, x, y);
            if (at == nullptr || at->size() < 2) continue;
            const bool any_seeing =
                std::any_of(at->begin(), at->end(), [&](int32_t t) { return !miss[static_cast<size_t>(t)]; });
            if (!any_seeing) continue;
            for (int32_t t : *at)
                if (miss[static_cast<size_t>(t)] != 0) marks.mark(t);
        }
    });
    if (cancelled(settings.cancel)) throw Cancelled();
    return marks.marked();
}

}  // namespace kr
