#include "bake/miss_fill.h"

#include <vector>

#include "core/error.h"
#include "core/parallel.h"

namespace kr {

MissFill fill_normal_misses(NormalBakeResult& result, const LowPrep& prep) {
    MapU16& normal = result.normal;
    const int32_t width = normal.width, height = normal.height;
    const size_t texels = static_cast<size_t>(width < 0 ? 0 : width) * static_cast<size_t>(height < 0 ? 0 : height);
    if (width != prep.raster().width() || height != prep.raster().height() || normal.channels != 3 ||
        normal.codes.size() != texels * 3 || result.hit.size() != texels)
        throw Error("the Normal map to fill does not match the LowPrep's size");

    const UvRaster& raster = prep.raster();
    // Texel-centre lookups read the corners the preparation already snapped at scale 1 (its
    // sub-sample table when aa is 1), as the bake's own texel lookups do: rounding every
    // candidate's corners afresh for each texel costs several times the inside test.
    const std::vector<double>& corners = prep.aa() > 1 ? prep.snapped_texel() : prep.snapped_aa();
    std::vector<MissFill> rows(static_cast<size_t>(height));
    parallel_for(height, 0, [&](int y) {
        MissFill& counts = rows[static_cast<size_t>(y)];
        for (int32_t x = 0; x < width; ++x) {
            if (raster.sample(x, y, 1, corners).tri < 0) continue;
            const size_t texel = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
            ++counts.texels;
            if (result.hit[texel]) ++counts.hits;
            uint16_t* codes = &normal.codes[texel * 3];
            if (codes[0] == 0 && codes[1] == 0 && codes[2] == 0) {
                codes[0] = 32768;
                codes[1] = 32768;
                codes[2] = 65535;
                ++counts.filled;
            }
        }
    });

    MissFill total;
    for (const MissFill& r : rows) {
        total.texels += r.texels;
        total.hits += r.hits;
        total.filled += r.filled;
    }
    return total;
}

}  // namespace kr
