#include "bake/stacked_triangles.h"

#include <algorithm>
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

void sort_unique(std::vector<int32_t>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Gathers a row's triangles, each once after finish(). A low mesh that stacks one triangle
// thousands of times lists all of them at every texel of the row: a texel whose triangles are
// those of the texel before adds nothing, and folding the list whenever it has doubled since
// it was last folded keeps it within twice the row's own triangles instead of texels times
// triangles.
class RowList {
public:
    explicit RowList(std::vector<int32_t>& list) : list_(list) {}
    // Every triangle of `at` that `keep` accepts.
    template <class Keep>
    void add_texel(const std::vector<int32_t>& at, Keep&& keep) {
        if (at == previous_) return;
        previous_ = at;
        for (int32_t t : at)
            if (keep(t)) add(t);
    }
    void finish() { sort_unique(list_); }

private:
    void add(int32_t t) {
        list_.push_back(t);
        if (list_.size() >= fold_at_) {
            sort_unique(list_);
            fold_at_ = std::max<size_t>(kFirstFold, 2 * list_.size());
        }
    }
    static constexpr size_t kFirstFold = 65536;
    std::vector<int32_t>& list_;
    std::vector<int32_t> previous_;
    size_t fold_at_ = kFirstFold;
};

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Triangles that appear in any row list, ascending, each once.
std::vector<int32_t> merge_rows(const std::vector<std::vector<int32_t>>& rows, size_t triangle_count) {
    std::vector<uint8_t> flags(triangle_count, 0);
    for (const std::vector<int32_t>& row : rows)
        for (int32_t t : row) flags[static_cast<size_t>(t)] = 1;
    std::vector<int32_t> out;
    for (size_t t = 0; t < flags.size(); ++t)
        if (flags[t]) out.push_back(static_cast<int32_t>(t));
    return out;
}

}  // namespace

std::vector<int32_t> stacked_triangles(const LowPrep& prep, int32_t threads, const std::atomic<bool>* cancel) {
    const UvRaster& raster = prep.raster();
    const int32_t width = raster.width(), height = raster.height();
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(height));
    parallel_for(height, threads, [&](int y) {
        RowList list(rows[static_cast<size_t>(y)]);
        std::vector<int32_t> at;
        for (int32_t x = 0; x < width && !cancelled(cancel); ++x) {
            raster.triangles_at(x, y, 1, at);
            if (at.size() >= 2) list.add_texel(at, [](int32_t) { return true; });
        }
        list.finish();
    });
    if (cancelled(cancel)) throw Cancelled();
    return merge_rows(rows, prep.low().triangles.size());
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

    const UvRaster& raster = prep.raster();
    const int32_t width = raster.width(), height = raster.height();
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(height));
    parallel_for(height, settings.threads, [&](int y) {
        RowList list(rows[static_cast<size_t>(y)]);
        std::vector<int32_t> at;
        for (int32_t x = 0; x < width && !cancelled(settings.cancel); ++x) {
            raster.triangles_at(x, y, 1, at);
            if (at.size() < 2) continue;
            const bool any_seeing = std::any_of(at.begin(), at.end(),
                                                [&](int32_t t) { return !miss[static_cast<size_t>(t)]; });
            if (!any_seeing) continue;
            list.add_texel(at, [&](int32_t t) { return miss[static_cast<size_t>(t)] != 0; });
        }
        list.finish();
    });
    if (cancelled(settings.cancel)) throw Cancelled();
    return merge_rows(rows, triangle_count);
}

}  // namespace kr
