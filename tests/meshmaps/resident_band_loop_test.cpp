// The resident band loop of kr::bake_mesh_maps against a resident evaluator made on the CPU:
// it packs every texel's sums from the low mesh's raster as a device would, so the maps that
// come straight from the low surface must equal a CPU bake's code for code, the normal-map
// fields streamed behind the bands must equal one pass over the whole image, and a fault put
// into its answer must stop the bake with the loop's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "bake/low_prep.h"
#include "core/memory_budget.h"
#include "meshmaps/hit_frames.h"
#include "meshmaps/normal_map_input.h"
#include "bake_fixtures.h"
#include "field_reference.h"
#include "image/image.h"

namespace kr {
namespace {

using test::ObjScene;
using test::Scene;
using test::small_settings;

// Two quads side by side in UV with a gap between them, one tilted, so that texels are covered
// fully, partly and not at all, and normals and positions vary across the map.
Mesh two_parts() {
    return ObjScene()
        .quad({-1, -1, 0}, {0, -1, 0}, {0, 1, 0.5f}, {-1, 1, 0.5f}, {0, -0.447214f, 0.894427f}, 0.05, 0.1, 0.45,
              0.9, "left")
        .quad({0.2f, -1, 0}, {1, -1, 0}, {1, 1, 0}, {0.2f, 1, 0}, {0, 0, 1}, 0.55, 0.0, 0.93, 0.77, "right")
        .mesh();
}

// Two quads folded along a shared edge, each its own UV island: the fold is a hard edge on a
// UV seam, which the seam-edge field paints.
Mesh folded() {
    return ObjScene()
        .quad({-1, -1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0}, {0, 0, 1}, 0.05, 0.05, 0.47, 0.95, "left")
        .quad({0, -1, 0}, {1, -1, 0.5f}, {1, 1, 0.5f}, {0, 1, 0}, {-0.447214f, 0, 0.894427f}, 0.53, 0.05, 0.95, 0.95,
              "right")
        .mesh();
}

// A small tangent-space normal map, 8 bits per channel.
tex::ImageData bumps() {
    tex::ImageData image(8, 8, 3, tex::ComponentType::u8);
    for (size_t i = 0; i < image.bytes.size(); i += 3) {
        image.bytes[i] = static_cast<uint8_t>(100 + i % 50);
        image.bytes[i + 1] = 128;
        image.bytes[i + 2] = 250;
    }
    return image;
}

// What the fake does wrong on one call.
struct Fault {
    int call = -1;
    bool short_count = false;       // one word fewer than the band's texels need
    bool invalid_normal = false;    // status bit 19 on the band's first texel
    bool short_checks = false;      // one check record fewer
    bool wrong_check = false;       // the band's first check record names another triangle
    bool incomplete = false;
};

// A resident evaluator on the CPU. Refuses bands of more than max_rows rows as too large.
// Keeps two answers, writing each call's over the one before last, as the contract allows.
class CpuResident {
public:
    CpuResident(const Mesh& low, const MeshMapsSettings& s) : low_(low), s_(s), prep_(low, {}, s) {}

    void operator()(const MeshMapsResidentBand& band, MeshMapsResidentOutput& out) {
        if (band.rows > max_rows) throw ResidentRefused("test: band too large", true);
        const int call = calls++;
        band_rows.push_back(band.rows);
        flags = band.flags;
        std::vector<uint32_t>& words = answers_[call % 2];
        const bool fields = (band.flags & kResidentNormalField) != 0;
        const int aa = s_.aa;
        const size_t texels = static_cast<size_t>(band.rows) * static_cast<size_t>(s_.width);
        words.assign(texels * kResidentTexelWords, 0);
        out.check_records.clear();
        for (int r = 0; r < band.rows; ++r) {
            for (int x = 0; x < s_.width; ++x) {
                MeshMapsResidentTexel t{};
                uint32_t n = 0;
                const int y = band.first_row + r;
                for (int sy = 0; sy < aa; ++sy) {
                    for (int sx = 0; sx < aa; ++sx) {
                        const UvSample u =
                            prep_.raster().sample(int64_t(x) * aa + sx, int64_t(y) * aa + sy, aa, prep_.snapped_aa());
                        MeshMapsSampleRecord rec{0xFFFFFFFFu, 0xFFFFFFFFu, 0.0, 0.0};
                        if (u.tri >= 0) {
                            const auto tri = static_cast<size_t>(u.tri);
                            const Vec3f p = meshmaps::triangle_point(low_, tri, float(u.b1), float(u.b2));
                            const Vec3f nn = low_normal_at(prep_.corner_frames(), tri, u.b1, u.b2);
                            add(t.position_sum, p);
                            add(t.normal_sum, nn);
                            add(t.id_sum, Vec3f{0.25f, 0.5f, 1.0f});
                            t.ao_sum += 0.25f;
                            if (fields && n == 0) field_record(t, p, nn, x, y, low_.triangles.size());
                            ++n;
                            rec = MeshMapsSampleRecord{pack_texel(x, y), pack_sample_triangle(sy * aa + sx, u.tri),
                                                       u.b1, u.b2};
                        }
                        const auto* w = reinterpret_cast<const uint32_t*>(&rec);
                        out.check_records.insert(out.check_records.end(), w, w + kResidentCheckWords);
                    }
                }
                t.status |= n | (n << 20);
                t.rays = 3 * n;
                std::memcpy(words.data() + (static_cast<size_t>(r) * s_.width + x) * kResidentTexelWords, &t,
                            sizeof t);
            }
        }
        out.texels = words.data();
        out.word_count = words.size();
        out.complete = true;
        if (call != fault.call) return;
        if (fault.short_count) --out.word_count;
        if (fault.invalid_normal) words[22] |= 1u << 19;
        if (fault.short_checks) out.check_records.resize(out.check_records.size() - kResidentCheckWords);
        if (fault.wrong_check) out.check_records[1] ^= 1u;
        if (fault.incomplete) out.complete = false;
    }

    MeshMapsResidentEvaluator function() {
        return [this](const MeshMapsResidentBand& b, MeshMapsResidentOutput& o) { (*this)(b, o); };
    }

    int max_rows = 1 << 20;
    Fault fault;
    int calls = 0;
    uint32_t flags = 0;
    std::vector<int> band_rows;

private:
    // The field normal turns with the texel, so that the normals converge in places, and the
    // triangle is scrambled, so that neighbouring texels read other tangent frames.
    static void field_record(MeshMapsResidentTexel& t, const Vec3f& p, const Vec3f& n, int x, int y,
                             size_t triangles) {
        const float a = 0.3f * std::sin(1.7f * x + 0.4f * y), b = 0.3f * std::cos(1.1f * y - 0.5f * x);
        const Vec3f m{n.x + a, n.y + b, n.z};
        const float len = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
        const float fp[3] = {p.x, p.y, p.z}, fn[3] = {m.x / len, m.y / len, m.z / len};
        std::memcpy(t.field_position, fp, sizeof fp);
        std::memcpy(t.field_normal, fn, sizeof fn);
        t.field_triangle = static_cast<uint32_t>(static_cast<size_t>(5 * x + 3 * y + y * y) % triangles);
        t.status |= 1u << 18;
    }

    static void add(float* sum, const Vec3f& v) {
        sum[0] += v.x;
        sum[1] += v.y;
        sum[2] += v.z;
    }

    const Mesh& low_;
    MeshMapsSettings s_;
    LowPrep prep_;
    std::vector<uint32_t> answers_[2];
};

MeshMapsSettings resident_settings() {
    MeshMapsSettings s = small_settings(12, 10, 2);
    s.low_as_high = 1;
    s.position_enabled = 1;
    s.world_normal_enabled = 1;
    s.ao_enabled = 1;
    s.ao_rays = 4;
    s.gpu_compact = 1;
    s.gpu_resident = 1;
    return s;
}

// The resident bake must not hand a single job to the secondary evaluator.
MeshMapsSecondaryEvaluator refusing_secondary() {
    return [](const std::vector<MeshMapsJob>&, const MeshMapsSecondaryInputs&) -> MeshMapsSecondaryOutput {
        throw Error("test: the secondary evaluator was called");
    };
}

TEST(ResidentBandLoop, MapsFromTheLowSurfaceEqualTheCpuBake) {
    const Mesh low = two_parts();
    const Scene scene(low, low);
    const std::vector<Vec3f> colours(low.triangles.size(), Vec3f{0.25f, 0.5f, 1.0f});
    for (const int compact_maps : {0, 1}) {
        SCOPED_TRACE(compact_maps);
        MeshMapsSettings s = resident_settings();
        s.height = 11;
        s.compact_vector_maps = static_cast<uint8_t>(compact_maps);
        s.links.id_triangle_colours = &colours;
        s.gpu_resident_check = 1;
        MeshMapsSettings cpu = s;
        cpu.gpu_compact = cpu.gpu_resident = cpu.gpu_resident_check = 0;
        cpu.ao_enabled = 0;
        const MeshMapsResult want = scene.bake(cpu);

        CpuResident resident(low, s);
        resident.max_rows = 5;  // the first band of all eleven rows is refused and halved
        const MeshMapsResult got = bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), resident.function());
        ASSERT_TRUE(got.resident_low) << got.resident_fallback;
        EXPECT_EQ(resident.band_rows, (std::vector<int>{5, 5, 1}));
        EXPECT_EQ(got.band_rows, 5);
        EXPECT_EQ(resident.flags, kResidentPosition | kResidentWorldNormal | kResidentIdPerTriangle |
                                      kResidentSecondary);
        EXPECT_EQ(got.hit, want.hit);
        EXPECT_EQ(got.empty, want.empty);
        EXPECT_EQ(got.opacity_map.codes, want.opacity_map.codes);
        EXPECT_EQ(got.height_map.codes, want.height_map.codes);
        EXPECT_EQ(got.position_map.codes, want.position_map.codes);
        EXPECT_EQ(got.world_normal_map.codes, want.world_normal_map.codes);
        EXPECT_EQ(got.id_map.codes, want.id_map.codes);
        EXPECT_EQ(got.position_raw, want.position_raw);
        EXPECT_EQ(got.world_normal_raw, want.world_normal_raw);
        EXPECT_EQ(got.texels_covered, want.texels_covered);
        EXPECT_EQ(got.covered_raster_locations, want.covered_raster_locations);
        EXPECT_EQ(got.resident_check_samples, uint64_t{12 * 11 * 2 * 2});
        EXPECT_EQ(got.resident_check_mismatches, 0u);
        EXPECT_EQ(got.secondary_rays, 3 * got.covered_raster_locations);
        EXPECT_TRUE(got.secondary_gpu && got.coverage_gpu && got.reduction_gpu && !got.bent_gpu);
        // Every covered sub-sample gave 0.25: the texel's mean is 0.25 however partly covered.
        size_t covered = 0;
        for (size_t t = 0; t < got.hit.size(); ++t) {
            if (!got.hit[t]) continue;
            ++covered;
            EXPECT_FLOAT_EQ(got.ao_raw[t], 0.25f) << t;
        }
        EXPECT_GT(covered, 20u);
        EXPECT_LT(covered, got.hit.size());
    }
}

TEST(ResidentBandLoop, NormalMapFieldsBehindTheBandsEqualOnePassOverTheImage) {
    const Mesh low = folded();
    const Scene scene(low, low);
    const tex::ImageData map = bumps();
    struct Case {
        const char* name;
        bool ao;         // the AO field
        bool curvature;  // the normal-map curvature field
        int height;
        int max_rows;
        std::vector<int> bands;
    };
    const Case cases[] = {
        {"bands of one row", true, true, 10, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"bands of two, AO alone", true, false, 10, 2, {2, 2, 2, 2, 2}},
        {"bands of three and a last of one", true, true, 13, 3, {3, 3, 3, 3, 1}},
        {"bands of three, curvature alone", false, true, 13, 3, {3, 3, 3, 3, 1}},
        {"bands longer than the rows kept", true, true, 20, 5, {5, 5, 5, 5}},
        {"one band", true, true, 9, 100, {9}},
        {"an image of three rows", true, true, 3, 100, {3}},
        {"an image of two rows", true, true, 2, 1, {1, 1}},
        {"an image of one row", true, true, 1, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = resident_settings();
        s.width = 16;
        s.height = c.height;
        s.links.normal_map = &map;
        s.ao_enabled = c.ao;
        s.curvature_enabled = s.curvature_from_normal_map = c.curvature;
        CpuResident resident(low, s);
        resident.max_rows = c.max_rows;
        test::WholeImageFields reference(low, s);
        const MeshMapsResidentEvaluator recorded = [&](const MeshMapsResidentBand& b, MeshMapsResidentOutput& o) {
            resident(b, o);
            reference.record(b, o);
        };
        const MeshMapsResult got = bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), recorded);
        ASSERT_TRUE(got.resident_low) << got.resident_fallback;
        EXPECT_EQ(resident.band_rows, c.bands);
        size_t ao_changed = 0, curvature_changed = 0;
        reference.expect_equal(got, ao_changed, curvature_changed);
        EXPECT_EQ(ao_changed > 0, c.ao);
        EXPECT_EQ(curvature_changed > 0, c.curvature);
    }
}

TEST(ResidentBandLoop, AnswersThatBreakTheContract) {
    const Mesh low = two_parts();
    const Scene scene(low, low);
    struct Case {
        const char* name;
        Fault fault;
        bool check;
        const char* error;       // nullptr: the bake succeeds
        uint64_t mismatches;
        bool complete;
    };
    const Case cases[] = {
        // The count is checked before any texel is read: the invalid normal is never seen.
        {"one word short", {1, true, true, false, false, false}, true,
         "meshmaps: the resident evaluator returned a wrong count", 0, true},
        {"invalid low normal", {1, false, true, false, false, false}, false, "low mesh has an invalid normal", 0,
         true},
        {"check records short", {0, false, false, true, false, false}, true, "meshmaps: resident check records missing",
         0, true},
        {"check records short but not asked for", {0, false, false, true, false, false}, false, nullptr, 0, true},
        {"one record differs", {2, false, false, false, true, false}, true, nullptr, 1, true},
        {"incomplete band", {0, false, false, false, false, true}, false, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = resident_settings();
        s.gpu_resident_check = c.check;
        CpuResident resident(low, s);
        resident.max_rows = 4;
        resident.fault = c.fault;
        if (c.error != nullptr) {
            try {
                bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), resident.function());
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const MeshMapsResult r = bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), resident.function());
        EXPECT_EQ(r.resident_check_mismatches, c.mismatches);
        EXPECT_EQ(r.resident_complete, c.complete);
        EXPECT_EQ(r.resident_check_samples, c.check ? uint64_t{12 * 10 * 2 * 2} : 0u);
    }
}

TEST(ResidentBandLoop, ABandThatCannotBeSplitEndsTheBake) {
    const Mesh low = two_parts();
    const Scene scene(low, low);
    const MeshMapsSettings s = resident_settings();
    CpuResident resident(low, s);
    resident.max_rows = 0;
    EXPECT_THROW(bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), resident.function()),
                 ResidentRefused);
    EXPECT_EQ(resident.calls, 0);
    // A refusal smaller bands cannot help ends the bake at once, the band not halved.
    std::vector<int> asked;
    const MeshMapsResidentEvaluator tables_too_large = [&](const MeshMapsResidentBand& b, MeshMapsResidentOutput&) {
        asked.push_back(b.rows);
        throw ResidentRefused("test: tables too large", false);
    };
    EXPECT_THROW(bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), tables_too_large), ResidentRefused);
    EXPECT_EQ(asked, std::vector<int>{10});
}

// Where a band's buffers are held in the host's memory, its rows are fitted into the half of the
// room the budget lends, as the CPU bands are; the maps do not change with them.
TEST(ResidentBandLoop, BandsHeldInTheHostsMemoryAreFittedIntoTheBudget) {
    const Mesh low = two_parts();
    const Scene scene(low, low);
    // A row of 12 texels at 2 x 2 sub-samples holds 12 x (4 x 56 + 300) = 6,288 bytes.
    struct Case {
        const char* name;
        uint64_t subsample_bytes, texel_bytes;
        uint64_t room;
        std::vector<int> bands;
    };
    const Case cases[] = {
        {"bands on a device with memory of its own", 0, 0, 0, {10}},
        {"room for the whole band", 56, 300, uint64_t{1} << 20, {10}},
        {"room for two rows", 56, 300, 40000, {2, 2, 2, 2, 2}},
        {"no room", 56, 300, 0, std::vector<int>(10, 1)},
    };
    std::optional<MeshMapsResult> whole;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = resident_settings();
        MemoryBudget budget;
        constexpr uint64_t kHeld = uint64_t{1} << 30;
        budget.limit_bytes = kHeld + c.room;
        budget.current_private_bytes = [] { return kHeld; };
        s.links.budget = &budget;
        s.links.resident_subsample_host_bytes = c.subsample_bytes;
        s.links.resident_texel_host_bytes = c.texel_bytes;
        CpuResident resident(low, s);
        const MeshMapsResult r = bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), resident.function());
        EXPECT_EQ(resident.band_rows, c.bands);
        const std::vector<MemoryNotice> notices = budget.notices();
        const bool shrunk = std::any_of(notices.begin(), notices.end(), [&](const MemoryNotice& n) {
            return n.stage == "meshmaps" && n.reason == "budget" && n.from == 10 &&
                   n.to == static_cast<uint64_t>(c.bands[0]);
        });
        EXPECT_EQ(shrunk, c.bands[0] != 10);
        if (!whole) {
            whole = r;
            continue;
        }
        EXPECT_EQ(r.ao_map.codes, whole->ao_map.codes);
        EXPECT_EQ(r.position_map.codes, whole->position_map.codes);
        EXPECT_EQ(r.world_normal_map.codes, whole->world_normal_map.codes);
    }
}

TEST(ResidentBandLoop, WithoutAResidentEvaluatorTheCpuBandsRun) {
    const Mesh low = two_parts();
    const Scene scene(low, low);
    MeshMapsSettings s = resident_settings();
    s.ao_enabled = 0;
    const MeshMapsResult r = bake_mesh_maps(low, low, *scene.tracer, s, refusing_secondary(), {});
    EXPECT_FALSE(r.resident_low);
    EXPECT_EQ(r.resident_fallback, "no resident evaluator");
    EXPECT_FALSE(r.coverage_gpu);
}

}  // namespace
}  // namespace kr
