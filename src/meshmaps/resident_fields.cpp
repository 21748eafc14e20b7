// The low-as-high fields streamed two rows behind the resident bands, over a window of the
// field records. Each field writes only the texels of the rows it is run over and reads the
// records of the rows around them, so running it row range by row range gives the bits of
// one pass over the whole image.
#include "meshmaps/resident_fields.h"

#include <algorithm>

#include "core/stopwatch.h"
#include "meshmaps/lah_fields.h"

namespace kr::meshmaps {
namespace {

// Rows the fields read above and below a texel's row: two for the AO field, one for the
// curvature field.
constexpr int kReach = 2;
// The AO field's validity weights wrap around the image, so its first kReach rows wait for the
// last band, with a copy of the rows they read.
constexpr int kHeadRows = 2 * kReach;

template <typename T>
void clear_rows(std::vector<T>& plane, size_t from, size_t count, const T& value) {
    if (!plane.empty()) std::fill_n(plane.begin() + static_cast<ptrdiff_t>(from), count, value);
}

template <typename T>
void drop_front(std::vector<T>& plane, size_t count, size_t kept) {
    if (!plane.empty()) std::copy_n(plane.begin() + static_cast<ptrdiff_t>(count), kept, plane.begin());
}

}  // namespace

ResidentFields::ResidentFields(const BakeRun& run, FieldRecords& records, MeshMapsResult& result, int band_rows)
    : ctx_(run.ctx), radius_(run.prepared.curvature_radius), records_(records), result_(result) {
    const auto width = static_cast<size_t>(ctx_.width);
    const auto window = static_cast<size_t>(std::min(band_rows + 2 * kReach, ctx_.height)) * width;
    records_.first_row = 0;
    if (ctx_.flags.curvature_field) records_.positions.assign(window, Vec3f{});
    records_.normals.assign(window, Vec3f{});
    if (ctx_.flags.ao_field) {
        records_.triangles.assign(window, -1);
        const auto head = static_cast<size_t>(std::min(kHeadRows, ctx_.height)) * width;
        head_normals_.assign(head, Vec3f{});
        head_triangles_.assign(head, -1);
    }
}

void ResidentFields::open_band(int y, int rows) {
    const auto width = static_cast<size_t>(ctx_.width);
    const size_t from = records_.at(0, y, ctx_.width);
    const size_t count = static_cast<size_t>(rows) * width;
    clear_rows(records_.positions, from, count, Vec3f{});
    clear_rows(records_.normals, from, count, Vec3f{});
    clear_rows(records_.triangles, from, count, int32_t{-1});
}

void ResidentFields::close_band(int y, int rows) {
    const Stopwatch watch;
    const int width = ctx_.width;
    const int height = ctx_.height;
    const int end = y + rows;
    window_rows_ = end - records_.first_row;
    const bool ao = ctx_.flags.ao_field;
    if (ao) {
        const int head_end = std::min(end, static_cast<int>(head_normals_.size() / static_cast<size_t>(width)));
        if (head_end > head_rows_) {
            const auto from = static_cast<ptrdiff_t>(records_.at(0, head_rows_, width));
            const auto to = static_cast<ptrdiff_t>(head_rows_) * width;
            const auto count = static_cast<ptrdiff_t>(head_end - head_rows_) * width;
            std::copy_n(records_.normals.begin() + from, count, head_normals_.begin() + to);
            std::copy_n(records_.triangles.begin() + from, count, head_triangles_.begin() + to);
            head_rows_ = head_end;
        }
    }
    const int limit = end == height ? height : end - kReach;
    if (limit > done_) {
        if (ctx_.flags.curvature_field)
            field_curvature_rows(records_.positions, records_.normals, records_.first_row, records_.valid, width,
                                 height, radius_, done_, limit, result_.curvature_raw, ctx_.threads);
        const int ao_begin = std::max(done_, kReach);
        if (ao && limit > ao_begin) {
            const uint64_t first_texel = static_cast<uint64_t>(records_.first_row) * static_cast<uint64_t>(width);
            field_ao_rows(records_.normals, records_.first_row, records_.valid,
                          triangle_frames(*ctx_.low, records_.triangles, first_texel), result_.hit, result_.ao_raw,
                          width, height, ao_begin, limit, ctx_.threads);
        }
        done_ = limit;
    }
    const int drop = std::max(records_.first_row, done_ - kReach);
    if (drop > records_.first_row) {
        const int dropped = drop - records_.first_row;
        const auto count = static_cast<size_t>(dropped) * static_cast<size_t>(width);
        const auto kept = static_cast<size_t>(window_rows_ - dropped) * static_cast<size_t>(width);
        drop_front(records_.positions, count, kept);
        drop_front(records_.normals, count, kept);
        drop_front(records_.triangles, count, kept);
        records_.first_row = drop;
        window_rows_ -= dropped;
    }
    seconds_ += watch.seconds();
}

void ResidentFields::finish() {
    const Stopwatch watch;
    const MeshMapsSettings& s = *ctx_.settings;
    if (ctx_.flags.ao_field)
        field_ao_rows(head_normals_, 0, records_.valid, triangle_frames(*ctx_.low, head_triangles_, 0), result_.hit,
                      result_.ao_raw, ctx_.width, ctx_.height, 0, std::min(ctx_.height, kReach), ctx_.threads);
    if (ctx_.flags.curvature_field)
        build_mesh_field(*ctx_.low, result_.hit, ctx_.width, ctx_.height, s.udim, result_.scale,
                         s.curvature_multiplier, result_.curvature_raw);
    records_ = FieldRecords{};
    head_normals_ = {};
    head_triangles_ = {};
    seconds_ += watch.seconds();
}

}  // namespace kr::meshmaps
