#pragma once
// The records that cross the boundary between the mesh-maps bake and its secondary
// evaluators (the CPU evaluator or the GPU ones), and the two evaluator contracts. The 32-byte
// job, the 48-byte low-surface record, the 24-byte sample record and the 100-byte resident
// texel record are read and written by compute shaders byte for byte: their layouts are fixed
// by the static_asserts below and must only ever grow at the end of a record the shaders do
// not index by stride.
//
// Texel code: wherever a record carries a texel it is one u32, x in bits 0-15 and y in bits
// 16-31. Within a band, jobs (and low surfaces, and bent-normal records) come in row order,
// then x, then sub-sample index (sy * aa + sx); the records of one texel are contiguous, so
// consumers may split a job list at texel boundaries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"

namespace kr {

struct MeshMapsSecondaryInputs;

constexpr uint32_t pack_texel(uint32_t x, uint32_t y) { return (x & 0xFFFFu) | (y << 16); }
constexpr uint32_t texel_x(uint32_t code) { return code & 0xFFFFu; }
constexpr uint32_t texel_y(uint32_t code) { return code >> 16; }

// One secondary-ray job: the point on the traced surface where the rays start, its texel,
// the unit shading normal there and the traced mesh's triangle under it (the high triangle
// the primary ray hit; the low triangle under low-as-high).
struct MeshMapsJob {
    float point[3];
    uint32_t texel;
    float normal[3];
    uint32_t triangle;
};
static_assert(sizeof(MeshMapsJob) == 32);
static_assert(offsetof(MeshMapsJob, texel) == 12 && offsetof(MeshMapsJob, normal) == 16 &&
              offsetof(MeshMapsJob, triangle) == 28);

// On the compact low-surface path a job is carried by its raster location in the same 32
// bytes; texel and triangle word stay at the offsets of MeshMapsJob. The triangle word is
// (sub-sample index << 24) | low triangle.
struct MeshMapsCompactJob {
    double b1;
    uint32_t zero0;
    uint32_t texel;
    double b2;
    uint32_t zero1;
    uint32_t sample_triangle;
};
static_assert(sizeof(MeshMapsCompactJob) == sizeof(MeshMapsJob));
static_assert(offsetof(MeshMapsCompactJob, texel) == offsetof(MeshMapsJob, texel) &&
              offsetof(MeshMapsCompactJob, b2) == 16 &&
              offsetof(MeshMapsCompactJob, sample_triangle) == offsetof(MeshMapsJob, triangle));

constexpr uint32_t pack_sample_triangle(uint32_t sample, uint32_t triangle) { return (sample << 24) | triangle; }

inline MeshMapsJob compact_job(uint32_t texel, uint32_t sample, uint32_t triangle, double b1, double b2) {
    const MeshMapsCompactJob c{b1, 0, texel, b2, 0, pack_sample_triangle(sample, triangle)};
    MeshMapsJob job;
    std::memcpy(&job, &c, sizeof job);
    return job;
}

inline MeshMapsCompactJob as_compact(const MeshMapsJob& job) {
    MeshMapsCompactJob c;
    std::memcpy(&c, &job, sizeof c);
    return c;
}

// A sub-sample by its raster location, 24 bytes: the GPU evaluator's shader form of a compact
// job, and the resident check record (texel all ones when the sub-sample has no low triangle
// or its low normal is invalid; triangle word all ones and weights 0 without a triangle).
struct MeshMapsSampleRecord {
    uint32_t texel;
    uint32_t sample_triangle;
    double b1;
    double b2;
};
static_assert(sizeof(MeshMapsSampleRecord) == 24 && offsetof(MeshMapsSampleRecord, b1) == 8);

// The low surface of one job under low-as-high (outside the compact path), one per job in job
// order. Words 1-7 are the normal-map sample record of normal_from_normal_map. The GPU
// evaluator uploads the records as they are: like the CPU evaluator, it turns the curvature
// frame by the job's noise, not by anything stored in u and v.
struct LowSurface {
    float normal[3] = {0, 0, 0};  // the low-surface normal (from the normal map when one is given)
    float u = 0;                  // normal-map u
    float t_grad_u = 0;           // tangent . grad u
    float b_grad_u = 0;           // bitangent . grad u
    float t_grad_v = 0;
    float b_grad_v = 0;
    float v = 0;                  // normal-map v
    float b1 = 0;                 // barycentric weights on the low triangle
    float b2 = 0;
    float reserved = 0;
};
static_assert(sizeof(LowSurface) == 48 && offsetof(LowSurface, u) == 12 && offsetof(LowSurface, v) == 32 &&
              offsetof(LowSurface, b1) == 36);

// One secondary-evaluator answer: four floats per job in job order, and the rays traced.
// Main call: ambient occlusion, thickness, curvature, and a fourth value above 0 for an
// uncertain low-as-high job. Bent-normal call: the bent vector; the fourth is not read.
struct MeshMapsSecondaryOutput {
    std::vector<float> values;
    uint64_t rays = 0;
};

// Called once per band for the main maps and once for bent normals when they go through the
// evaluator, never twice at once. Jobs are compact records when the inputs' compact flag is
// set. May throw kr::OutOfMemory of the GPU kind (the band is then shrunk or run on the CPU),
// kr::Cancelled or any kr::Error. An empty function: the bake evaluates on the CPU.
using MeshMapsSecondaryEvaluator =
    std::function<MeshMapsSecondaryOutput(const std::vector<MeshMapsJob>&, const MeshMapsSecondaryInputs&)>;

// Throws "meshmaps: the secondary evaluator returned a wrong count" (main call) or
// "meshmaps: the Bent Normals evaluator returned a wrong count" unless the output holds
// exactly four values per job.
void check_secondary_output(const MeshMapsSecondaryOutput& output, size_t jobs, bool bent);

// Flags of a resident band.
enum : uint32_t {
    kResidentPosition = 1,
    kResidentWorldNormal = 2,
    kResidentIdPerTriangle = 4,
    kResidentIdPerCorner = 8,       // from per-vertex or per-corner colours
    kResidentBent = 16,
    kResidentSecondary = 32,        // any of ambient occlusion, thickness and curvature
    kResidentNormalField = 64,      // a low-as-high normal-map field is being built
    kResidentBentDirectX = 256,     // only with kResidentBent
};

// One band handed whole to the resident evaluator; the arrays belong to the bake and stay
// valid for the call.
struct MeshMapsResidentBand {
    int32_t first_row = 0;
    int32_t rows = 0;
    uint64_t tables_id = 0;                 // equal ids promise equal tables below
    std::span<const uint32_t> cell_starts;  // UV-raster cell starts, narrowed to 32 bits
    std::span<const uint32_t> cell_refs;
    std::span<const double> triangle_uvs;   // six per low triangle (0, 0 for a corner without UV)
    std::span<const double> uv_dets;        // one per low triangle
    std::span<const double> snapped_corners;  // six per low triangle; empty without snapping
    uint32_t cell_size = 8;
    uint32_t cells_x = 0;
    std::span<const float> id_colours;      // 3 per triangle (flag 4) or 9 (flag 8); else empty
    uint32_t flags = 0;
    const MeshMapsSecondaryInputs* inputs = nullptr;
    const MeshMapsSecondaryInputs* bent_inputs = nullptr;  // null when bent normals are off
    bool check = false;                     // return check records
};

// The answer for one band. texels points into the evaluator's memory; see
// MeshMapsResidentEvaluator for how long it stays valid.
struct MeshMapsResidentOutput {
    const uint32_t* texels = nullptr;
    uint64_t word_count = 0;                // must be rows x width x 25
    std::vector<uint32_t> check_records;    // with check: rows x width x aa x aa records of 6 words
    bool complete = false;
};

// The resident texel record; sums run over the texel's n covered sub-samples.
struct MeshMapsResidentTexel {
    float position_sum[3];
    float normal_sum[3];
    float id_sum[3];
    float bent_sum[3];
    float ao_sum;
    float thickness_sum;
    float curvature_sum;
    float field_position[3];   // the normal-map curvature field's position of the texel
    float field_normal[3];
    uint32_t field_triangle;   // the normal-map ambient-occlusion field's triangle
    uint32_t status;           // see the resident_* readers below
    uint32_t rays;             // secondary rays of the texel
    uint32_t uncertain;        // uncertain jobs of the texel
};
static_assert(sizeof(MeshMapsResidentTexel) == 25 * 4);
static_assert(offsetof(MeshMapsResidentTexel, ao_sum) == 12 * 4 &&
              offsetof(MeshMapsResidentTexel, field_position) == 15 * 4 &&
              offsetof(MeshMapsResidentTexel, field_triangle) == 21 * 4 &&
              offsetof(MeshMapsResidentTexel, status) == 22 * 4 &&
              offsetof(MeshMapsResidentTexel, uncertain) == 24 * 4);
constexpr uint32_t kResidentTexelWords = 25;
constexpr uint32_t kResidentCheckWords = sizeof(MeshMapsSampleRecord) / 4;
static_assert(kResidentCheckWords == 6);

constexpr uint32_t resident_covered(uint32_t status) { return status & 0x1FFu; }  // 0: empty texel
constexpr uint32_t resident_bent_count(uint32_t status) { return (status >> 9) & 0x1FFu; }
constexpr bool resident_field_present(uint32_t status) { return (status >> 18) & 1u; }
constexpr bool resident_invalid_normal(uint32_t status) { return (status >> 19) & 1u; }
constexpr uint32_t resident_jobs(uint32_t status) { return (status >> 20) & 0x1FFu; }

// The resident evaluator's refusal of a band its device cannot take, thrown before anything
// is uploaded. A splittable refusal (too many sub-samples or texels for one dispatch or
// buffer) makes the bake hand the same rows again in smaller bands; any other (a table beyond
// the device's buffer range) ends the resident bake, for the job's failure policy to settle.
class ResidentRefused : public Error {
public:
    ResidentRefused(const std::string& message, bool can_split) : Error(message), splittable(can_split) {}
    bool splittable = false;
};

// Called on the bake's thread once per resident band, bands in increasing row order. The
// bake unpacks a band while the evaluator runs the next one, so an answer's texels must stay
// valid until the evaluator's next call has returned (two answers alternate). An empty
// function: the resident path is unavailable.
using MeshMapsResidentEvaluator = std::function<void(const MeshMapsResidentBand&, MeshMapsResidentOutput&)>;

// Throws "meshmaps: the resident evaluator returned a wrong count" when the word count is not
// rows x width x 25 (or no texels came back) and "meshmaps: resident check records missing"
// when the band asked for check records and fewer than rows x width x aa x aa came back. A
// texel whose status has resident_invalid_normal set ends the bake with "low mesh has an
// invalid normal" while the band is unpacked.
void check_resident_output(const MeshMapsResidentBand& band, const MeshMapsResidentOutput& output, int32_t width,
                           int32_t aa);

namespace meshmaps {

// Appends parts[first .. first + count - 1] to dst in index order, reserving once for the
// total, and frees each part right after it is appended (left empty without capacity). Joins
// the per-chunk lists of a band.
template <typename T>
void append_chunks(std::vector<T>& dst, std::vector<std::vector<T>>& parts, size_t first, size_t count) {
    size_t total = dst.size();
    for (size_t i = first; i < first + count; ++i) total += parts[i].size();
    dst.reserve(total);
    for (size_t i = first; i < first + count; ++i) {
        dst.insert(dst.end(), parts[i].begin(), parts[i].end());
        std::vector<T>().swap(parts[i]);
    }
}

// How many values of [first, last) are found in the sorted vector `sorted`. The bake passes
// the sorted, de-duplicated low-object groups and high-triangle groups: the matched groups.
uint64_t count_shared_groups(const int* first, const int* last, const std::vector<int>& sorted);

}  // namespace meshmaps
}  // namespace kr
