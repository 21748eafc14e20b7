#pragma once
// The UV raster: which low-mesh triangle lies under a texel sub-sample, and where inside it.
// Triangles are bucketed into cells of 8 x 8 texels; a lookup tests only the triangles of
// one cell, latest first. With snapping on, corners are rounded to a fixed sub-pixel grid
// before the inside test, so the answer does not depend on how the float UVs happen to fall.
//
// Sub-sample (x, y) of a grid of width*n by height*n has its centre at
//   u = (x + 0.5) / (width * n) + tile_u,   v = (tile_v + 1) - (y + 0.5) / (height * n),
// row 0 being the top of the map; texel (tx, ty) holds x in [tx*n, tx*n + n).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

// A lookup's answer. b1 and b2 weigh corners 1 and 2; corner 0 weighs (1 - b1) - b2.
// A miss is tri -1 with both weights 0.
struct UvSample {
    int32_t tri = -1;
    double b1 = 0;
    double b2 = 0;
};

// A flat description of the raster for GPU uploads. It points into the raster and is valid
// as long as the raster is.
struct UvRasterView {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tile_u = 0;
    uint32_t tile_v = 0;
    uint32_t cell_size = 0;  // always 8 for a real raster
    uint32_t cells_x = 0;
    uint32_t cells_y = 0;
    int32_t snap_bits = -1;
    uint8_t snap_unit = 0;
    const double* dets = nullptr;
    uint64_t dets_count = 0;
    const uint64_t* cell_starts = nullptr;
    uint64_t cell_starts_count = 0;
    const uint32_t* refs = nullptr;
    uint64_t refs_count = 0;
};

class UvRaster {
public:
    static constexpr int32_t kCellSize = 8;
    // What the raster keeps a cell reference in.
    static constexpr uint64_t kReferenceBytes = sizeof(uint32_t);

    // Builds the tables. snap_bits -1 turns snapping off, else 0 to 16; snap_unit 1 makes the
    // snap grid a fraction of a texel instead of a sub-sample. filter is null (count 0) or one
    // entry per low triangle (1 rasterise, 0 leave out). Throws kr::Error (kind 0) for a size
    // below 1, a filter of the wrong length, too many snap bits, a triangle without UVs, or a
    // layout that needs more than 2^30 cell references. The low mesh must outlive the raster.
    // Triangles stacked by the thousand over the whole map take every cell each, so the build
    // watches `cancel` triangle by triangle, and while its reference table's pages are first
    // touched, and throws kr::Cancelled once it is set. It holds uv_raster_references(...) x
    // kReferenceBytes at most for that table.
    UvRaster(const Mesh& low, int32_t width, int32_t height, int32_t tile_u, int32_t tile_v,
             int32_t snap_bits, uint8_t snap_unit, const uint8_t* filter, uint64_t filter_count,
             const std::atomic<bool>* cancel = nullptr);

    // The triangle under sub-sample (x, y) of an n-per-side grid; the highest index wins among
    // overlapping triangles and on shared edges. Uses the snapped test when snapping is on.
    // Outside the map, or with n below 1, the answer is a miss. Allocates nothing.
    UvSample sample(int64_t x, int64_t y, int32_t n) const;

    // The snapped test on a cell the caller already computed ((ty / 8) * cells_x + tx / 8).
    UvSample sample_snapped(int64_t x, int64_t y, int32_t n, uint64_t cell) const;

    // The same answer as sample(x, y, n), bit for bit, with the snapped corners read from
    // `corners` instead of being rounded afresh for every triangle tried: the bake's hot path,
    // where that rounding costs more than the inside test. `corners` must be this raster's
    // snapped_corners(n); when it does not hold 6 values per triangle (snapping off, or no
    // table) this is plain sample(x, y, n). Allocates nothing.
    UvSample sample(int64_t x, int64_t y, int32_t n, const std::vector<double>& corners) const;

    // Clears out and fills it with every triangle of the sample's cell whose unsnapped test
    // contains the sample centre, highest index first.
    void triangles_at(int64_t x, int64_t y, int32_t n, std::vector<int32_t>& out) const;

    // Six values per low triangle: its corners snapped exactly as the snapped lookup does with
    // n = scale, in sub-sample units (px0, py0, px1, py1, px2, py2). Empty when snapping is
    // off; a scale below 1 throws kr::Error. Runs on the worker pool with `threads`.
    std::vector<double> snapped_corners(int32_t scale, int32_t threads) const;

    UvRasterView view() const;

    // The most triangles one cell references: as many as one lookup may test, and as many as
    // triangles_at may list.
    uint64_t largest_cell() const;

    uint64_t zero_uv_area_triangles() const { return zero_uv_area_triangles_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t cells_x() const { return cells_x_; }
    int32_t cells_y() const { return cells_y_; }
    int32_t snap_bits() const { return snap_bits_; }
    const std::vector<double>& dets() const { return dets_; }
    const std::vector<uint64_t>& cell_starts() const { return cell_starts_; }
    const std::vector<uint32_t>& refs() const { return refs_; }

private:
    // The cell of sub-sample (x, y) of an n-per-side grid; false outside the map or for n < 1.
    bool cell_of(int64_t x, int64_t y, int32_t n, uint64_t& cell) const;
    // The unsnapped UV point of sub-sample (x, y) of n per texel side, UDIM offset included.
    void sample_point(int64_t x, int64_t y, int32_t n, double& u, double& v) const;
    bool unsnapped_contains(uint32_t tri, double u, double v, double& b1, double& b2) const;

    const Mesh* low_;
    int32_t width_;
    int32_t height_;
    int32_t tile_u_;
    int32_t tile_v_;
    int32_t cells_x_ = 0;
    int32_t cells_y_ = 0;
    std::vector<double> dets_;
    std::vector<uint64_t> cell_starts_;
    std::vector<uint32_t> refs_;
    uint64_t zero_uv_area_triangles_ = 0;
    int32_t snap_bits_;
    uint8_t snap_unit_;
};

// The cell references a raster of `low` at this size and tile holds with no filter, counted as
// its build counts them, without building it: a triangle stacked over the whole map is
// referenced by every cell, so a few kilobytes of mesh can ask for gigabytes of references.
// A filter only leaves references out; a triangle without UVs counts none (the build refuses
// it). Allocates nothing.
uint64_t uv_raster_references(const Mesh& low, int32_t width, int32_t height, int32_t tile_u, int32_t tile_v);

// The raster filter of a bake: empty (everything rasterised) when no raster materials, no UV
// tile (0) and no skipped triangles are asked; else one entry per low triangle, 1 only for
// triangles of a requested material, in the requested tile (by UV centroid) and not skipped.
// Throws kr::Error for a skip index outside the mesh, material names the mesh lacks, a tile
// outside 1001..1999 or a triangle without UVs.
std::vector<uint8_t> make_raster_filter(const Mesh& low,
                                        const std::vector<std::string>& raster_materials,
                                        uint32_t uv_tile,
                                        const std::vector<int32_t>& skip_triangles);

}  // namespace kr
