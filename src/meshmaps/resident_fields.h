#pragma once
// The low-as-high fields behind the resident bands. The normal-map curvature field reads the
// field records one row around a texel and the AO field two rows, so each runs over a band's
// rows as soon as the rows two below them are unpacked, and the positions, normals and
// triangles are kept only for a window of the band's rows plus the four rows before it, not
// for the whole image. Internal to kr::bake_mesh_maps.
#include <vector>

#include "meshmaps/bake_run.h"

namespace kr::meshmaps {

class ResidentFields {
public:
    // Sizes the window of `records` (whose validity bytes cover the image) for bands of at most
    // `band_rows` rows.
    ResidentFields(const BakeRun& run, FieldRecords& records, MeshMapsResult& result, int band_rows);

    // Before band [y, y + rows) is unpacked, the band follows the rows the window holds: its
    // entries, cleared.
    void open_band(int y, int rows);

    // After the band is unpacked: the fields over every row whose neighbours are all in, then
    // the rows no later row reads leave the window.
    void close_band(int y, int rows);

    // After the last band: the AO field's first two rows, whose validity neighbours wrap
    // around to the last rows, and the seam-edge field; the records are released.
    void finish();

    double seconds() const { return seconds_; }

private:
    const BakeContext& ctx_;
    double radius_;
    FieldRecords& records_;
    MeshMapsResult& result_;
    int window_rows_ = 0;                 // rows held, from records_.first_row on
    int done_ = 0;                        // rows [0, done_) are fielded, but the AO field's first two
    int head_rows_ = 0;                   // image rows copied into the head so far
    std::vector<Vec3f> head_normals_;     // AO field: the normals and triangles of image rows 0-3
    std::vector<int32_t> head_triangles_;
    double seconds_ = 0;
};

}  // namespace kr::meshmaps
