// The tables every resident band of a bake shares, built once: the UV raster's cells and
// determinants, the low triangles' corner UVs, the snapped corners and the ID colours, and the
// flags that say which texel sums the bake reads back.
#include <algorithm>
#include <limits>

#include "core/error.h"
#include "core/memory_budget.h"
#include "meshmaps/resident_unpack.h"

namespace kr::meshmaps {
namespace {

// Sets a band's height through its sub-sample count, so wider images and higher anti-aliasing get
// fewer rows per band.
constexpr uint64_t kBandSubsamples = 2000000;

void push_colour(std::vector<float>& out, const Vec3f& c) {
    out.push_back(c.x);
    out.push_back(c.y);
    out.push_back(c.z);
}

// The first ID source the primary pass would read, per triangle (3 floats) or per corner (9).
uint32_t id_table(const MeshMapsSettings& s, const Mesh& low, std::vector<float>& out) {
    // Sources are tried in a fixed order and the first one set wins: triangle colours, then vertex
    // colours, then corner colours. The returned flag must match the layout written to `out`,
    // since it is what records whether a triangle owns 3 floats or 9.
    const size_t triangles = low.triangles.size();
    if (s.links.id_triangle_colours != nullptr) {
        out.reserve(3 * triangles);
        for (size_t t = 0; t < triangles; ++t) push_colour(out, (*s.links.id_triangle_colours)[t]);
        return kResidentIdPerTriangle;
    }
    if (s.links.id_vertex_colours != nullptr) {
        out.reserve(9 * triangles);
        // Vertex colours are looked up by position index and expanded, so corner k of triangle t
        // starts at float 9t + 3k, the same layout as the corner colours below.
        for (const Triangle& tri : low.triangles)
            for (const Corner& c : tri.corners) push_colour(out, (*s.links.id_vertex_colours)[c.position]);
        return kResidentIdPerCorner;
    }
    if (s.links.id_corner_colours != nullptr) {
        out.reserve(9 * triangles);
        for (size_t i = 0; i < 3 * triangles; ++i) push_colour(out, (*s.links.id_corner_colours)[i]);
        return kResidentIdPerCorner;
    }
    // With no source set, the table stays empty and no ID flag is raised.
    return 0;
}

}  // namespace

ResidentTables make_resident_tables(const BakeContext& ctx) {
    const MeshMapsSettings& s = *ctx.settings;
    const BakeFlags& f = ctx.flags;
    const Mesh& low = *ctx.low;
    const UvRasterView view = ctx.prep->raster().view();
    ResidentTables tables;
    tables.cell_starts.resize(view.cell_starts_count);
    for (uint64_t i = 0; i < view.cell_starts_count; ++i) {
        // A start above the 32-bit maximum would wrap in the cast and point at the wrong
        // references, so the build stops instead.
        if (view.cell_starts[i] > std::numeric_limits<uint32_t>::max())
            throw Error("meshmaps: resident cell table too large");
        tables.cell_starts[i] = static_cast<uint32_t>(view.cell_starts[i]);
    }
    tables.triangle_uvs.reserve(6 * low.triangles.size());
    for (const Triangle& tri : low.triangles) {
        for (const Corner& c : tri.corners) {
            // The zero pair keeps the stride at six doubles, so triangle t still starts at 6t when
            // a corner has no UV.
            const Vec2d uv = c.uv >= 0 ? low.uvs[static_cast<size_t>(c.uv)] : Vec2d{};
            tables.triangle_uvs.push_back(uv.u);
            tables.triangle_uvs.push_back(uv.v);
        }
    }
    uint32_t flags = 0;
    if (s.position_enabled) flags |= kResidentPosition;
    if (s.world_normal_enabled) flags |= kResidentWorldNormal;
    // One call both fills the colours and returns their layout flag, so the two cannot disagree.
    if (f.id) flags |= id_table(s, low, tables.id_colours);
    if (f.bent) flags |= kResidentBent | (s.normal_format == 1 ? uint32_t{kResidentBentDirectX} : 0u);
    if (f.main_jobs) flags |= kResidentSecondary;
    // Both fields share one flag; `unpack_resident_row` then looks at the bake flags to choose
    // which parts of the record to keep.
    if (f.curvature_field || f.ao_field) flags |= kResidentNormalField;
    tables.flags = flags;
    return tables;
}

MeshMapsResidentBand resident_band(const BakeContext& ctx, const ResidentTables& tables, uint64_t tables_id,
                                   const MeshMapsSecondaryInputs* inputs, const MeshMapsSecondaryInputs* bent_inputs) {
    const UvRasterView view = ctx.prep->raster().view();
    // The band borrows its arrays from `tables` and from the raster in `ctx.prep`, so both must
    // outlive it and stay unmodified while it is in use.
    MeshMapsResidentBand band;
    band.tables_id = tables_id;
    band.cell_starts = tables.cell_starts;
    band.cell_refs = std::span<const uint32_t>(view.refs, view.refs_count);
    band.triangle_uvs = tables.triangle_uvs;
    band.uv_dets = std::span<const double>(view.dets, view.dets_count);
    band.snapped_corners = ctx.prep->snapped_aa();
    band.cell_size = view.cell_size;
    band.cells_x = view.cells_x;
    band.id_colours = tables.id_colours;
    band.flags = tables.flags;
    band.inputs = inputs;
    band.bent_inputs = ctx.flags.bent ? bent_inputs : nullptr;
    band.check = ctx.settings->gpu_resident_check != 0;
    return band;
}

int32_t resident_rows_within_budget(int32_t rows, const MeshMapsSettings& s) {
    MemoryBudget* budget = s.links.budget;
    // Host bytes for one texel: its aa * aa sub-sample records plus its own record. With aa 4, 8
    // bytes per sub-sample and 100 per texel, that is 16 * 8 + 100 = 228.
    const uint64_t per_texel =
        uint64_t(s.aa) * uint64_t(s.aa) * s.links.resident_subsample_host_bytes + s.links.resident_texel_host_bytes;
    // A zero cost leaves nothing to fit, and a single row cannot shrink further.
    if (budget == nullptr || per_texel == 0 || rows < 2) return rows;
    const uint64_t fitted = budget->fit_count(static_cast<uint64_t>(rows), 1, per_texel * uint64_t(s.width), 1, 0.5);
    if (fitted >= static_cast<uint64_t>(rows)) return rows;
    budget->notice(MemoryNotice{"meshmaps", "budget", static_cast<uint64_t>(rows), fitted});
    return static_cast<int32_t>(fitted);
}

int32_t resident_band_rows(int width, int aa, int height) {
    // Widened to 64 bits before multiplying. Width 4096 at aa 4 gives 65536 sub-samples per row,
    // so 2000000 / 65536 yields 30 rows; when a row alone exceeds the target the quotient is 0 and
    // the clamp raises it to 1.
    const int64_t per_row = int64_t{width} * aa * aa;
    const int64_t rows = static_cast<int64_t>(kBandSubsamples) / std::max<int64_t>(per_row, 1);
    // The inner max keeps the upper bound from falling below the lower one, which `std::clamp`
    // does not allow.
    return static_cast<int32_t>(std::clamp<int64_t>(rows, 1, std::max(height, 1)));
}

}  // namespace kr::meshmaps
