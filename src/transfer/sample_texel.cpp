// The texel step shared by both CPU runs: the sub-samples of one target texel become one
// value per output. Source UVs are interpolated in double with a fixed grouping so that the
// GPU kernels can reproduce the same bits.
#include <algorithm>
#include <cmath>

#include "image/sampling.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

// The texture for UDIM tile 1001 + floor(u) + 10 floor(v), when the list has that tile; then
// (u, v) become the position inside the tile. Otherwise the texture and position stay.
int32_t pick_tile(const std::vector<std::pair<int32_t, int32_t>>& tiles, int32_t texture, double& u, double& v) {
    if (tiles.empty()) return texture;
    const double fu = std::floor(u), fv = std::floor(v);
    if (!(fu >= 0.0 && fu < 10.0 && fv >= 0.0 && fv < 100.0)) return texture;
    const int32_t tile = 1001 + static_cast<int32_t>(fu) + 10 * static_cast<int32_t>(fv);
    const auto it = std::lower_bound(tiles.begin(), tiles.end(), tile,
                                     [](const std::pair<int32_t, int32_t>& e, int32_t t) { return e.first < t; });
    if (it == tiles.end() || it->first != tile) return texture;
    u -= fu;
    v -= fv;
    return it->second;
}

}  // namespace

void sample_texel(const SubSample* subs, int count, const TriangleUvSet& uvs,
                  std::span<const tex::ImageView> textures, const BindTables& bind_tables,
                  const TileTables& tile_tables, const tex::SampleSettings& sampling, Result& result,
                  uint64_t texel, TexelAccumulator& accumulator, detail::Counters& counters) {
    const size_t outputs = bind_tables.size();
    std::fill(accumulator.counts.begin(), accumulator.counts.end(), 0u);
    bool any_covered = false;
    for (int i = 0; i < count; ++i) {
        const SubSample& s = subs[i];
        if (!s.covered) continue;
        any_covered = true;
        if (s.triangle < 0) continue;
        const size_t tri = static_cast<size_t>(s.triangle);
        if (!uvs.valid[tri]) {
            ++counters.invalid_uv;
            continue;
        }
        const std::array<Vec2d, 3>& c = uvs.uvs[tri];
        const double w0 = (1.0 - s.b1) - s.b2;
        const double u = (w0 * c[0].u + s.b1 * c[1].u) + s.b2 * c[2].u;
        const double v = (w0 * c[0].v + s.b1 * c[1].v) + s.b2 * c[2].v;
        if (!std::isfinite(u) || !std::isfinite(v)) {
            ++counters.invalid_uv;
            continue;
        }
        for (size_t o = 0; o < outputs; ++o) {
            int32_t t = bind_tables[o][s.key];
            if (t < 0) continue;
            double su = u, sv = v;
            t = pick_tile(tile_tables[static_cast<size_t>(t)], t, su, sv);
            const tex::ImageView& view = textures[static_cast<size_t>(t)];
            double values[4];
            if (!tex::sample(view, su, sv, sampling, values)) {
                ++counters.window_rejects;
                continue;
            }
            // The first read is assigned, not added to zero: -0.0 + 0.0 would lose the sign.
            std::array<double, 4>& sum = accumulator.sums[o];
            if (accumulator.counts[o] == 0) {
                for (int ch = 0; ch < view.channels; ++ch) sum[static_cast<size_t>(ch)] = values[ch];
            } else {
                for (int ch = 0; ch < view.channels; ++ch)
                    sum[static_cast<size_t>(ch)] = tex::add_texel_values(sum[static_cast<size_t>(ch)], values[ch]);
            }
            ++accumulator.counts[o];
        }
    }
    if (!any_covered) ++counters.texels_gutter;
    for (size_t o = 0; o < outputs; ++o) {
        const uint32_t n = accumulator.counts[o];
        if (n == 0) continue;
        OutputResult& out = result.outputs[o];
        for (int ch = 0; ch < out.image.channels; ++ch)
            tex::write_texel(out.image, texel, ch, accumulator.sums[o][static_cast<size_t>(ch)] / n);
        out.valid[texel] = 1;
        if (out.has_mask) out.mask.bytes[texel] = 255;
    }
}

}  // namespace kr::transfer
