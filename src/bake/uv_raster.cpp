// The UV raster and its filter. Every float step is written in the exact grouping the GPU
// paths reproduce; the tree is built with -ffp-contract=off so none of it becomes an FMA.
#include "bake/uv_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/parallel.h"

namespace kr {

namespace {

// At four bytes a reference this caps the table at 4 GiB. Exactly this many references are
// accepted; one more throws.
constexpr uint64_t kMaxReferences = 1ull << 30;
// References the table grows by between two looks at the cancel flag (64 MiB).
constexpr uint64_t kGrowReferences = uint64_t{1} << 24;
// Triangles handled per parallel_for index in snapped_corners.
constexpr int kCornerChunk = 4096;

// The UVs of one triangle's three corners, split by component and copied out of the mesh's indexed
// table.
struct CornerUvs {
    double u[3];
    double v[3];
};

// Must hold before corner_uvs is called, because that function indexes the UV table without a
// bounds check. The sign is tested before the index is cast to unsigned.
bool has_uvs(const Mesh& mesh, const Triangle& tri) {
    for (const Corner& c : tri.corners)
        if (c.uv < 0 || static_cast<uint64_t>(c.uv) >= mesh.uvs.size()) return false;
    return true;
}

[[noreturn]] void throw_no_uvs(uint64_t t) {
    throw Error("low mesh triangle " + std::to_string(t) + " has no UV coordinates");
}

// The lookups call this without has_uvs, relying on the constructor having checked every triangle.
// The mesh must therefore stay alive and unchanged as long as the raster is used.
CornerUvs corner_uvs(const Mesh& mesh, const Triangle& tri) {
    CornerUvs c;
    for (int k = 0; k < 3; ++k) {
        const Vec2d& uv = mesh.uvs[tri.corners[k].uv];
        c.u[k] = uv.u;
        c.v[k] = uv.v;
    }
    return c;
}

// Snap grid steps per sub-sample. With the texel as unit the grid is fixed in texel space,
// so the same UVs snap alike at every anti-aliasing level.
double snap_scale(int32_t snap_bits, uint8_t snap_unit, int32_t n) {
    // With 8 bits and n = 4, unit 1 gives 256 / 4 = 64 steps per sub-sample, which is 256 per
    // texel; any other unit gives 256 steps per sub-sample.
    return std::ldexp(1.0, snap_bits) / (snap_unit == 1 ? static_cast<double>(n) : 1.0);
}

// A corner in sub-sample units, rounded to the snap grid (nearbyint: ties to even under the
// default rounding mode).
void snap_corners(const CornerUvs& c, double tile_u, double tile_v, double w, double h, double q,
                  double px[3], double py[3]) {
    for (int k = 0; k < 3; ++k) {
        // With u = 0.3, tile 0, w = 4 and q = 256 the product is 307.2, which rounds to 307 and
        // gives 307 / 256 = 1.19921875. In the next line v is flipped, because rows count
        // downwards from the top of the tile.
        px[k] = std::nearbyint(((c.u[k] - tile_u) * w) * q) / q;
        py[k] = std::nearbyint(((1.0 - (c.v[k] - tile_v)) * h) * q) / q;
    }
}

// The snapped inside test of one triangle whose corners are already in sub-sample units;
// shared by the lookups that round the corners themselves and those that read them from a
// table, so both give the same bits.
bool snapped_inside(const double px[3], const double py[3], double sx, double sy, double& b1,
                    double& b2) {
    const double e1x = px[1] - px[0], e1y = py[1] - py[0];
    const double e2x = px[2] - px[0], e2y = py[2] - py[0];
    // Twice the signed area. For corners (0,0), (4,0), (0,4) and the sample (1.5, 0.5), d = 16, w1
    // = 6, w2 = 2 and w0 = 8, so the sample is inside with b1 = 0.375 and b2 = 0.125.
    const double d = e2y * e1x - e2x * e1y;
    // Rounding can collapse a thin triangle whose unsnapped determinant was usable, so the area is
    // tested again before anything is divided by it.
    if (d == 0.0) return false;
    const double dx = sx - px[0];
    const double dy = sy - py[0];
    const double w1 = dx * e2y - dy * e2x;
    const double w2 = dy * e1x - dx * e1y;
    const double w0 = (d - w1) - w2;
    // Either winding is accepted by matching the signs of the weights to the sign of d. Zero
    // counts as inside, so a sample on a shared edge passes for both neighbours and the scan order
    // of the lookup decides between them.
    const bool inside = d > 0.0 ? (w0 >= 0.0 && w1 >= 0.0 && w2 >= 0.0)
                                : (w0 <= 0.0 && w1 <= 0.0 && w2 <= 0.0);
    if (!inside) return false;
    b1 = w1 / d;
    b2 = w2 / d;
    return true;
}

// Both ends are inclusive. The constructor stores -1 in cx0 for a triangle that gets no
// references.
struct CellRange {
    int64_t cx0, cx1, cy0, cy1;
};

// The raster's map in its own arithmetic: size and UDIM tile offsets as doubles.
struct MapFrame {
    double w, h, tu, tv;
};

MapFrame map_frame(int32_t width, int32_t height, int32_t tile_u, int32_t tile_v) {
    return {static_cast<double>(width), static_cast<double>(height), static_cast<double>(tile_u),
            static_cast<double>(tile_v)};
}

// The UV determinant of a triangle; 0 where it is not finite or too small to divide by, which
// leaves the triangle out of the raster.
double usable_det(const CornerUvs& c) {
    // The sign follows the winding, so mirrored UVs give a negative value that is just as usable.
    const double det = (c.v[2] - c.v[0]) * (c.u[1] - c.u[0]) - (c.v[1] - c.v[0]) * (c.u[2] - c.u[0]);
    return !std::isfinite(det) || std::fabs(det) < 1e-20 ? 0.0 : det;
}

// The cells that reference a triangle: its texel bounds widened by one texel, clipped to the
// map. False for a triangle wholly outside the map by more than that texel.
bool cell_range(const CornerUvs& c, const MapFrame& m, CellRange& r) {
    // Callers test usable_det first, which also keeps infinite and NaN UVs away from the bounds
    // below.
    const double min_u = std::min(c.u[0], std::min(c.u[1], c.u[2]));
    const double max_u = std::max(c.u[0], std::max(c.u[1], c.u[2]));
    const double min_v = std::min(c.v[0], std::min(c.v[1], c.v[2]));
    const double max_v = std::max(c.v[0], std::max(c.v[1], c.v[2]));
    const double x0 = std::floor(m.w * (min_u - m.tu));
    const double x1 = std::ceil(m.w * (max_u - m.tu));
    // The flip of v makes the largest v the top row, so max_v gives y0 and min_v gives y1. In x, a
    // triangle from u = 0.25 to 0.55 on a map 10 texels wide gives x0 = 2 and x1 = 6, widened to
    // texels 1 to 7.
    const double y0 = std::floor((1.0 - (max_v - m.tv)) * m.h);
    const double y1 = std::ceil((1.0 - (min_v - m.tv)) * m.h);
    // A triangle whose x1 is -1 still reaches column 0 through the extra texel; one whose x1 is -2
    // is dropped.
    if (0.0 > x1 + 1.0 || 0.0 > y1 + 1.0 || x0 - 1.0 >= m.w || y0 - 1.0 >= m.h) return false;
    // Clipping is done on the doubles, before the cast, so UVs far outside the map cannot overflow
    // the integer conversion.
    r.cx0 = static_cast<int64_t>(std::trunc(std::max(0.0, x0 - 1.0))) / UvRaster::kCellSize;
    r.cx1 = static_cast<int64_t>(std::trunc(std::min(m.w - 1.0, x1 + 1.0))) / UvRaster::kCellSize;
    r.cy0 = static_cast<int64_t>(std::trunc(std::max(0.0, y0 - 1.0))) / UvRaster::kCellSize;
    r.cy1 = static_cast<int64_t>(std::trunc(std::min(m.h - 1.0, y1 + 1.0))) / UvRaster::kCellSize;
    return true;
}

// The ends are inclusive, hence the + 1 on each side.
uint64_t cells_in(const CellRange& r) {
    return static_cast<uint64_t>(r.cx1 - r.cx0 + 1) * static_cast<uint64_t>(r.cy1 - r.cy0 + 1);
}

}  // namespace

// Runs the constructor's counting pass without building anything. It takes no filter, applies no
// limit and skips triangles without UVs instead of throwing, so for a mesh the constructor
// accepts, the result is an upper bound on the references of any filtered raster.
uint64_t uv_raster_references(const Mesh& low, int32_t width, int32_t height, int32_t tile_u, int32_t tile_v) {
    if (width < 1 || height < 1) return 0;
    const MapFrame frame = map_frame(width, height, tile_u, tile_v);
    uint64_t total = 0;
    for (const Triangle& tri : low.triangles) {
        if (!has_uvs(low, tri)) continue;
        const CornerUvs c = corner_uvs(low, tri);
        CellRange r;
        if (usable_det(c) != 0.0 && cell_range(c, frame, r)) total += cells_in(r);
    }
    return total;
}

// Builds a grid of cells, each listing the triangles that may cover it, by a counting sort: the
// first pass counts references per cell, a running sum turns the counts into start offsets, and
// the second pass writes the triangle indices. The mesh is kept by pointer. A negative snap_bits
// turns snapping off.
UvRaster::UvRaster(const Mesh& low, int32_t width, int32_t height, int32_t tile_u,
                   int32_t tile_v, int32_t snap_bits, uint8_t snap_unit, const uint8_t* filter,
                   uint64_t filter_count, const std::atomic<bool>* cancel)
    : low_(&low), width_(width), height_(height), tile_u_(tile_u), tile_v_(tile_v),
      snap_bits_(snap_bits), snap_unit_(snap_unit) {
    if (width < 1 || height < 1) throw Error("raster size must be positive");
    // An empty filter means every triangle takes part, which is what make_raster_filter returns
    // when nothing restricts the raster.
    const bool filtered = filter != nullptr && filter_count != 0;
    if (filtered && filter_count != low.triangles.size())
        throw Error("the raster filter does not match the low mesh's triangles");
    if (snap_bits > 16) throw Error("UV snap bits must be 16 or fewer");
    // A sample reports its triangle as an int32, so each index has to fit one.
    if (low.triangles.size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw Error("the low mesh has more triangles than the UV raster can index");

    // In 64 bits: width + 7 overflows int32 near its limit.
    cells_x_ = static_cast<int32_t>((static_cast<int64_t>(width) + 7) / kCellSize);
    cells_y_ = static_cast<int32_t>((static_cast<int64_t>(height) + 7) / kCellSize);
    const uint64_t cells = static_cast<uint64_t>(cells_x_) * static_cast<uint64_t>(cells_y_);

    const size_t count = low.triangles.size();
    dets_.assign(count, 0.0);
    std::vector<CellRange> ranges(count, CellRange{-1, -1, -1, -1});
    // The extra last slot ends the last cell, so the references of cell c are always the range
    // from slot c up to slot c + 1.
    cell_starts_.assign(cells + 1, 0);

    const MapFrame frame = map_frame(width, height, tile_u, tile_v);
    const auto check_cancel = [cancel] {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
    };
    uint64_t total = 0;
    for (size_t t = 0; t < count; ++t) {
        check_cancel();
        const Triangle& tri = low.triangles[t];
        // This comes before the filter test, so even a triangle the filter excludes must have UVs.
        if (!has_uvs(low, tri)) throw_no_uvs(t);
        const CornerUvs c = corner_uvs(low, tri);
        const double det = usable_det(c);
        if (det == 0.0) {
            ++zero_uv_area_triangles_;
            continue;
        }
        // Stored before the range and filter tests, so a triangle can have a nonzero determinant
        // and still appear in no cell.
        dets_[t] = det;
        CellRange r;
        if (!cell_range(c, frame, r)) continue;
        if (filtered && filter[t] == 0) continue;
        total += cells_in(r);
        // Tested before this triangle's cells are counted, so an oversized mesh stops here and the
        // reference table is never allocated.
        if (total > kMaxReferences)
            throw Error("the low mesh UVs need more than " + std::to_string(kMaxReferences) +
                        " triangle references in the UV raster grid; check for very large, "
                        "stacked or scattered UV triangles");
        // Kept so that the second pass visits exactly the cells counted here.
        ranges[t] = r;
        for (int64_t cy = r.cy0; cy <= r.cy1; ++cy)
            for (int64_t cx = r.cx0; cx <= r.cx1; ++cx)
                ++cell_starts_[static_cast<uint64_t>(cy) * cells_x_ + static_cast<uint64_t>(cx)];
    }

    // Turns counts into start offsets: counts 2, 0, 3 and the spare 0 become 0, 2, 2, 5.
    uint64_t running = 0;
    for (uint64_t i = 0; i <= cells; ++i) {
        const uint64_t here = cell_starts_[i];
        cell_starts_[i] = running;
        running += here;
    }
    // Triangles stacked over the whole map take gigabytes here: the table grows a part at a time,
    // so that a cancel is seen while its pages are first touched too.
    refs_.reserve(total);
    // The reserve above means these resizes never move the table; they only extend it.
    while (refs_.size() < total) {
        check_cancel();
        refs_.resize(std::min<uint64_t>(total, refs_.size() + kGrowReferences));
    }
    // Write positions that advance as the cells fill, while cell_starts_ keeps the true starts.
    std::vector<uint64_t> fill(cell_starts_.begin(), cell_starts_.end() - 1);
    // Triangles are placed in ascending order, so each cell's list is sorted by index. The lookups
    // depend on this when they scan backwards.
    for (size_t t = 0; t < count; ++t) {
        check_cancel();
        const CellRange& r = ranges[t];
        if (r.cx0 < 0) continue;
        for (int64_t cy = r.cy0; cy <= r.cy1; ++cy)
            for (int64_t cx = r.cx0; cx <= r.cx1; ++cx)
                refs_[fill[static_cast<uint64_t>(cy) * cells_x_ + static_cast<uint64_t>(cx)]++] =
                    static_cast<uint32_t>(t);
    }
}

// Solves for the weights of corners 1 and 2 in UV space. Dividing by the stored determinant
// cancels the winding, and that determinant is nonzero for every triangle in the reference table.
// With corners (0,0), (1,0), (0,1) the point (0.25, 0.5) gives s1 = 0.25 and s2 = 0.5, which is
// inside. b1 and b2 are written only on success.
bool UvRaster::unsnapped_contains(uint32_t tri, double u, double v, double& b1,
                                  double& b2) const {
    const CornerUvs c = corner_uvs(*low_, low_->triangles[tri]);
    const double det = dets_[tri];
    const double s1 = ((c.v[2] - c.v[0]) * (u - c.u[0]) - (c.u[2] - c.u[0]) * (v - c.v[0])) / det;
    // The negated comparison also rejects NaN.
    if (!(s1 >= 0.0)) return false;
    const double s2 = ((c.u[1] - c.u[0]) * (v - c.v[0]) - (c.v[1] - c.v[0]) * (u - c.u[0])) / det;
    if (!(s2 >= 0.0 && s2 + s1 <= 1.0)) return false;
    b1 = s1;
    b2 = s2;
    return true;
}

// Maps the centre of a sub-sample to UV, with row 0 at the top of the tile. On a 4 by 4 map in
// tile 0 with n = 2, x = 3 gives u = 3.5 / 8 = 0.4375 and y = 0 gives v = 1 - 0.5 / 8 = 0.9375.
// The grid size is multiplied in 64 bits because width times n may not fit in 32.
void UvRaster::sample_point(int64_t x, int64_t y, int32_t n, double& u, double& v) const {
    u = (static_cast<double>(x) + 0.5) / static_cast<double>(static_cast<int64_t>(width_) * n) +
        static_cast<double>(tile_u_);
    v = static_cast<double>(static_cast<int64_t>(tile_v_) + 1) -
        (static_cast<double>(y) + 0.5) / static_cast<double>(static_cast<int64_t>(height_) * n);
}

bool UvRaster::cell_of(int64_t x, int64_t y, int32_t n, uint64_t& cell) const {
    // n below 1 would divide by zero below; no grid has fewer than one sample per side.
    if (x < 0 || y < 0 || n < 1) return false;
    // With n = 4, sub-sample 13 lies in texel 3. Negative positions had to be refused first, since
    // division truncates towards zero and would put -1 in texel 0.
    const int64_t tx = x / n;
    const int64_t ty = y / n;
    if (tx >= width_ || ty >= height_) return false;
    cell = static_cast<uint64_t>(ty / kCellSize) * static_cast<uint64_t>(cells_x_) +
           static_cast<uint64_t>(tx / kCellSize);
    return true;
}

UvSample UvRaster::sample(int64_t x, int64_t y, int32_t n) const {
    uint64_t cell;
    if (!cell_of(x, y, n, cell)) return {};
    if (snap_bits_ >= 0) return sample_snapped(x, y, n, cell);

    double u, v;
    sample_point(x, y, n, u, v);
    // Scanning from the end makes the highest triangle index win where triangles overlap. The
    // other sample lookups scan the same way, so they agree on the winner.
    for (uint64_t i = cell_starts_[cell + 1]; i > cell_starts_[cell]; --i) {
        const uint32_t t = refs_[i - 1];
        UvSample s;
        if (unsnapped_contains(t, u, v, s.b1, s.b2)) {
            s.tri = static_cast<int32_t>(t);
            return s;
        }
    }
    return {};
}

// Tests in sub-sample units rather than UV, rounding the corners of each candidate on the fly. The
// sample itself is the exact centre of its sub-sample and is not snapped.
UvSample UvRaster::sample_snapped(int64_t x, int64_t y, int32_t n, uint64_t cell) const {
    if (n < 1 || cell + 1 >= cell_starts_.size()) return {};
    const double q = snap_scale(snap_bits_, snap_unit_, n);
    const double w = static_cast<double>(static_cast<int64_t>(width_) * n);
    const double h = static_cast<double>(static_cast<int64_t>(height_) * n);
    const double sx = static_cast<double>(x) + 0.5;
    const double sy = static_cast<double>(y) + 0.5;
    for (uint64_t i = cell_starts_[cell + 1]; i > cell_starts_[cell]; --i) {
        const uint32_t t = refs_[i - 1];
        double px[3], py[3];
        snap_corners(corner_uvs(*low_, low_->triangles[t]), tile_u_, tile_v_, w, h, q, px, py);
        UvSample s;
        if (snapped_inside(px, py, sx, sy, s.b1, s.b2)) {
            s.tri = static_cast<int32_t>(t);
            return s;
        }
    }
    return {};
}

UvSample UvRaster::sample(int64_t x, int64_t y, int32_t n,
                          const std::vector<double>& corners) const {
    // The table must come from snapped_corners with a scale equal to n, because its corners are in
    // the units of that grid. An empty table, or a raster without snapping, takes the ordinary
    // lookup.
    if (snap_bits_ < 0 || corners.size() != 6 * low_->triangles.size()) return sample(x, y, n);
    uint64_t cell;
    if (!cell_of(x, y, n, cell)) return {};
    const double sx = static_cast<double>(x) + 0.5;
    const double sy = static_cast<double>(y) + 0.5;
    for (uint64_t i = cell_starts_[cell + 1]; i > cell_starts_[cell]; --i) {
        const uint32_t t = refs_[i - 1];
        // Six doubles per triangle, x and y alternating, as snapped_corners writes them.
        const double* c = &corners[6 * static_cast<size_t>(t)];
        const double px[3] = {c[0], c[2], c[4]};
        const double py[3] = {c[1], c[3], c[5]};
        UvSample s;
        if (snapped_inside(px, py, sx, sy, s.b1, s.b2)) {
            s.tri = static_cast<int32_t>(t);
            return s;
        }
    }
    return {};
}

// Collects every triangle containing the sample centre, highest index first. It uses the unsnapped
// test even when snapping is on, so close to an edge its list can differ from what sample finds.
// The output is cleared first and stays empty for a position off the map.
void UvRaster::triangles_at(int64_t x, int64_t y, int32_t n, std::vector<int32_t>& out) const {
    out.clear();
    uint64_t cell;
    if (!cell_of(x, y, n, cell)) return;
    double u, v;
    sample_point(x, y, n, u, v);
    for (uint64_t i = cell_starts_[cell + 1]; i > cell_starts_[cell]; --i) {
        const uint32_t t = refs_[i - 1];
        double b1, b2;
        if (unsnapped_contains(t, u, v, b1, b2)) out.push_back(static_cast<int32_t>(t));
    }
}

// Precomputes the corners that sample_snapped would round at n = scale, for all triangles,
// including those in no cell, so the table can be indexed directly by triangle. Without snapping
// it is empty.
std::vector<double> UvRaster::snapped_corners(int32_t scale, int32_t threads) const {
    if (snap_bits_ < 0) return {};
    if (scale < 1) throw Error("snapped_corners needs a scale of at least 1");
    const size_t count = low_->triangles.size();
    std::vector<double> out(count * 6);
    const double q = snap_scale(snap_bits_, snap_unit_, scale);
    const double w = static_cast<double>(static_cast<int64_t>(width_) * scale);
    const double h = static_cast<double>(static_cast<int64_t>(height_) * scale);
    // Rounds up: 10000 triangles make 3 chunks, the last holding 1808. Each chunk writes only its
    // own triangles' slots, so the threads need no lock.
    const int chunks = static_cast<int>((count + kCornerChunk - 1) / kCornerChunk);
    parallel_for(chunks, threads, [&](int k) {
        const size_t begin = static_cast<size_t>(k) * kCornerChunk;
        const size_t end = std::min(begin + kCornerChunk, count);
        for (size_t t = begin; t < end; ++t) {
            double px[3], py[3];
            snap_corners(corner_uvs(*low_, low_->triangles[t]), tile_u_, tile_v_, w, h, q, px, py);
            for (int c = 0; c < 3; ++c) {
                out[6 * t + 2 * c] = px[c];
                out[6 * t + 2 * c + 1] = py[c];
            }
        }
    });
    return out;
}

// The view points into this raster's own arrays and copies none of them, so it must not be used
// after the raster is gone.
UvRasterView UvRaster::view() const {
    UvRasterView v;
    v.width = static_cast<uint32_t>(width_);
    v.height = static_cast<uint32_t>(height_);
    v.tile_u = static_cast<uint32_t>(tile_u_);
    v.tile_v = static_cast<uint32_t>(tile_v_);
    v.cell_size = kCellSize;
    v.cells_x = static_cast<uint32_t>(cells_x_);
    v.cells_y = static_cast<uint32_t>(cells_y_);
    v.snap_bits = snap_bits_;
    v.snap_unit = snap_unit_;
    v.dets = dets_.data();
    v.dets_count = dets_.size();
    v.cell_starts = cell_starts_.data();
    v.cell_starts_count = cell_starts_.size();
    v.refs = refs_.data();
    v.refs_count = refs_.size();
    return v;
}

// The most triangles a single lookup may have to test.
uint64_t UvRaster::largest_cell() const {
    uint64_t most = 0;
    for (size_t i = 0; i + 1 < cell_starts_.size(); ++i) most = std::max(most, cell_starts_[i + 1] - cell_starts_[i]);
    return most;
}

// Every triangle starts selected and each criterion only clears entries, so a triangle must pass
// all of them to stay. With no criteria the result is empty, which the raster reads as no filter.
std::vector<uint8_t> make_raster_filter(const Mesh& low,
                                        const std::vector<std::string>& raster_materials,
                                        uint32_t uv_tile,
                                        const std::vector<int32_t>& skip_triangles) {
    if (raster_materials.empty() && uv_tile == 0 && skip_triangles.empty()) return {};
    const size_t count = low.triangles.size();
    std::vector<uint8_t> filter(count, 1);

    for (int32_t skip : skip_triangles) {
        if (skip < 0 || static_cast<uint64_t>(skip) >= count)
            throw Error("a skipped raster triangle is not in the low mesh");
        filter[static_cast<size_t>(skip)] = 0;
    }

    if (!raster_materials.empty()) {
        if (low.materials.empty() || low.triangle_materials.size() != count)
            throw Error("--raster-material: the low mesh carries no material names");
        std::vector<uint8_t> selected(low.materials.size(), 0);
        for (const std::string& name : raster_materials) {
            bool found = false;
            for (size_t m = 0; m < low.materials.size(); ++m) {
                // The search goes on after a match, so all material slots sharing the name are
                // selected.
                if (low.materials[m] == name) {
                    selected[m] = 1;
                    found = true;
                }
            }
            if (!found)
                throw Error("--raster-material: the low mesh has no material named '" + name +
                            "'");
        }
        for (size_t t = 0; t < count; ++t) {
            const uint32_t m = low.triangle_materials[t];
            // A material index outside the table counts as not selected.
            if (m >= selected.size() || selected[m] == 0) filter[t] = 0;
        }
    }

    if (uv_tile != 0) {
        if (uv_tile < 1001 || uv_tile > 1999) throw Error("--uv-tile takes 1001 to 1999");
        // UDIM numbers are 1001 + u + 10 * v with ten tiles to a row, so 1013 leaves 12 and means
        // tile u = 2, v = 1.
        const double tu = static_cast<double>((uv_tile - 1001) % 10);
        const double tv = static_cast<double>((uv_tile - 1001) / 10);
        for (size_t t = 0; t < count; ++t) {
            // Triangles already cleared are passed over before the UV check, so they cannot make
            // this function throw.
            if (filter[t] == 0) continue;
            const Triangle& tri = low.triangles[t];
            if (!has_uvs(low, tri)) throw_no_uvs(t);
            const CornerUvs c = corner_uvs(low, tri);
            // The mean of the corners picks the tile, so a triangle crossing a border belongs to
            // just one: u values 0.8, 1.1 and 1.4 average 1.1 and fall in column 1.
            const bool in_tile = std::floor(((c.u[0] + c.u[1]) + c.u[2]) / 3.0) == tu &&
                                 std::floor(((c.v[0] + c.v[1]) + c.v[2]) / 3.0) == tv;
            if (!in_tile) filter[t] = 0;
        }
    }
    return filter;
}

}  // namespace kr
