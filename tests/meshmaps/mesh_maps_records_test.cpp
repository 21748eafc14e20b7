/*
 * Pins the small data contracts around the mesh map bake: default values, packed words, merged
 * chunk lists and the size checks on evaluator output. The tests call the free functions directly
 * on literals, so no bake runs and no state passes between tests. The size checks refuse by
 * throwing kr::Error, which error_of turns into a string, so one test can step the same output
 * through accepted and refused shapes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bake/uv_raster.h"
#include "core/error.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_result.h"

namespace {

// Returns the message of the kr::Error that f throws, or an empty string when f returns normally,
// so comparing with "" asserts acceptance. Exceptions of other types pass through and fail the
// test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "";
}

TEST(MeshMapsRecords, DefaultResult) {
    const kr::MeshMapsResult r;
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.scale, 1.0f);
    EXPECT_EQ(r.aa, 1);
    EXPECT_EQ(r.max_row_chunks, 1);
    EXPECT_TRUE(r.resident_complete);
    EXPECT_FALSE(r.secondary_gpu || r.primary_gpu || r.bands_pipelined);
    EXPECT_TRUE(r.compact_fallback.empty() && r.resident_fallback.empty());
    EXPECT_TRUE(r.hit.empty() && r.ao_raw.empty() && r.id_raw.empty() && r.opacity_map.codes.empty() &&
                r.bent_normals_map.codes.empty());
}

TEST(MeshMapsRecords, TexelCodesAndCompactJobs) {
    EXPECT_EQ(kr::pack_texel(65535, 65535), 0xFFFFFFFFu);
    EXPECT_EQ(kr::texel_x(kr::pack_texel(65535, 3)), 65535u);
    EXPECT_EQ(kr::texel_y(kr::pack_texel(65535, 3)), 3u);
    EXPECT_EQ(kr::pack_texel(1, 2), 0x00020001u);

    // A compact job keeps texel and triangle word where a plain job has them.
    const kr::MeshMapsJob job = kr::compact_job(kr::pack_texel(7, 9), 63, 0xABCDEF, 0.25, -0.5);
    EXPECT_EQ(job.texel, kr::pack_texel(7, 9));
    // 63 goes into the top byte and leaves the low 24 bits for 0xABCDEF, which gives 0x3FABCDEF.
    EXPECT_EQ(job.triangle, (63u << 24) | 0xABCDEFu);
    const kr::MeshMapsCompactJob back = kr::as_compact(job);
    EXPECT_EQ(back.b1, 0.25);
    EXPECT_EQ(back.b2, -0.5);
    EXPECT_EQ(back.zero0, 0u);
    EXPECT_EQ(back.zero1, 0u);
}

TEST(MeshMapsRecords, ResidentStatusWord) {
    // The counts start at bits 0, 9 and 20, and the flags are bits 18 and 19: together 0x1FFC0605.
    // 511 is nine set bits, so a jobs mask that is too narrow would lose part of it.
    const uint32_t status = 5u | (3u << 9) | (1u << 18) | (1u << 19) | (511u << 20);
    EXPECT_EQ(kr::resident_covered(status), 5u);
    EXPECT_EQ(kr::resident_bent_count(status), 3u);
    EXPECT_TRUE(kr::resident_field_present(status));
    EXPECT_TRUE(kr::resident_invalid_normal(status));
    EXPECT_EQ(kr::resident_jobs(status), 511u);
    EXPECT_EQ(kr::resident_covered(0), 0u);  // an empty texel
    // Bits 18 and 20 stay set, so a reader that tested a neighbouring bit would still return true.
    EXPECT_FALSE(kr::resident_invalid_normal(status & ~(1u << 19)));
}

TEST(MeshMapsRecords, AppendChunks) {
    const auto parts_of = [] { return std::vector<std::vector<int>>{{1, 2}, {}, {3}, {4, 5, 6}}; };
    std::vector<int> dst = {0};
    auto parts = parts_of();
    kr::meshmaps::append_chunks(dst, parts, 1, 0);
    EXPECT_EQ(dst, std::vector<int>{0});
    EXPECT_EQ(parts, parts_of());
    // The last two arguments are a first index and a count, not an end: (1, 3) takes parts 1, 2
    // and 3, and the empty part 1 adds nothing.
    kr::meshmaps::append_chunks(dst, parts, 1, 3);
    EXPECT_EQ(dst, (std::vector<int>{0, 3, 4, 5, 6}));
    EXPECT_EQ(parts[0], (std::vector<int>{1, 2}));  // outside the range: untouched
    // Zero capacity is stricter than zero size: the consumed parts must also give up their memory.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(parts[i].capacity(), 0u) << i;

    std::vector<kr::UvSample> samples;
    std::vector<std::vector<kr::UvSample>> sample_parts(2, std::vector<kr::UvSample>(3));
    sample_parts[1][2].tri = 42;
    kr::meshmaps::append_chunks(samples, sample_parts, 0, 2);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples[5].tri, 42);
}

TEST(MeshMapsRecords, CountSharedGroups) {
    const std::vector<int> sorted = {-3, 0, 2, 7, 9};
    const struct {
        std::vector<int> range;
        uint64_t expected;
    } cases[] = {{{}, 0}, {{2, 7}, 2}, {{1, 3, 8}, 0}, {{-3, 9, 10}, 2}, {{-4}, 0}};
    // The range is a half-open pointer pair; in the empty case both pointers are equal and may be
    // null. {-3, 9, 10} counts 2, because both ends of the sorted list match and 10 lies past it.
    for (const auto& c : cases)
        EXPECT_EQ(kr::meshmaps::count_shared_groups(c.range.data(), c.range.data() + c.range.size(), sorted), c.expected);
    const int one = 5;
    EXPECT_EQ(kr::meshmaps::count_shared_groups(&one, &one + 1, {}), 0u);
}

TEST(MeshMapsRecords, SecondaryContract) {
    kr::MeshMapsSecondaryOutput out;
    out.values.resize(8);
    EXPECT_EQ(error_of([&] { kr::check_secondary_output(out, 2, false); }), "");
    EXPECT_EQ(error_of([&] { kr::check_secondary_output(out, 3, false); }),
              "meshmaps: the secondary evaluator returned a wrong count");
    // Nine is odd, so no whole number of values per item fits a count of 2. The flag switches the
    // message to the Bent Normals wording.
    out.values.resize(9);
    EXPECT_EQ(error_of([&] { kr::check_secondary_output(out, 2, true); }),
              "meshmaps: the Bent Normals evaluator returned a wrong count");
    out.values.clear();
    EXPECT_EQ(error_of([&] { kr::check_secondary_output(out, 0, true); }), "");
}

TEST(MeshMapsRecords, ResidentContract) {
    const int32_t width = 3, rows = 2, aa = 2;
    std::vector<uint32_t> words(rows * width * kr::kResidentTexelWords);
    kr::MeshMapsResidentBand band;
    band.rows = rows;
    kr::MeshMapsResidentOutput out;
    // The output only points at the words, so the vector must stay alive and keep its size while
    // out is in use.
    out.texels = words.data();
    out.word_count = words.size();
    EXPECT_EQ(error_of([&] { kr::check_resident_output(band, out, width, aa); }), "");
    out.word_count -= 1;
    EXPECT_EQ(error_of([&] { kr::check_resident_output(band, out, width, aa); }),
              "meshmaps: the resident evaluator returned a wrong count");
    out.word_count = words.size();
    out.texels = nullptr;
    EXPECT_EQ(error_of([&] { kr::check_resident_output(band, out, width, aa); }),
              "meshmaps: the resident evaluator returned a wrong count");
    out.texels = words.data();
    band.check = true;
    // Six entries for each of the aa * aa subsamples of a texel: 2 * 3 * 2 * 2 * 6 = 144, so 143
    // is one short until the push_back below.
    out.check_records.assign(rows * width * aa * aa * 6 - 1, 0);
    EXPECT_EQ(error_of([&] { kr::check_resident_output(band, out, width, aa); }),
              "meshmaps: resident check records missing");
    out.check_records.push_back(0);
    EXPECT_EQ(error_of([&] { kr::check_resident_output(band, out, width, aa); }), "");
}

}  // namespace
