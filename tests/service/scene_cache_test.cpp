// The scene cache on small meshes in this process: its keys, what a second preparation reuses,
// what a release drops, and the VRAM admission through a provider that reports a chosen budget.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "service/scene_cache.h"

#include "bake_meshes.h"

namespace kr::service {
namespace {

using json = nlohmann::json;
using test::square;
using test::tent;
const auto stored = test::resolved;

pipeline::Options options_of(std::vector<std::string> settings) {
    if (std::find(settings.begin(), settings.end(), "--size") == settings.end())
        settings.insert(settings.end(), {"--size", "2048"});
    settings.insert(settings.end(), {"--threads", "2"});
    return pipeline::parse_settings(settings);
}

SceneCache::VramProvider no_vram_figures() {
    return [] { return std::optional<SceneCache::VramState>(); };
}

TEST(SceneCacheKeys, TextsOfIdsAndSettings) {
    const std::vector<uint64_t> low{3, 7}, high{9};
    struct Case {
        std::vector<std::string> settings;
        std::string groups, low, scene;
    };
    // groups_hash of the empty list is FNV-1a 64's offset basis, 14695981039346656037.
    const std::string basis = "14695981039346656037";
    const Case cases[] = {
        {{}, "3,7,0,9|always", "3,7|" + basis + "|2048x2048|1001|1|8|0|1|0", "9|cpu|resident|" + basis},
        {{"--size", "512", "--height", "256", "--aa", "4", "--backend", "auto", "--gpu-pipeline", "batched"},
         "3,7,0,9|always",
         "3,7|" + basis + "|512x256|1001|4|8|0|1|0",
         "9|auto|batched|" + basis},
        {{"--match", "name", "--low-suffix", "_lo", "--uv-snap-bits", "off", "--average-normals", "off"},
         "3,7,0,9|name|_lo|_high",
         "3,7|" + basis + "|2048x2048|1001|1|-1|0|0|0",
         "9|cpu|resident|" + basis},
        {{"--match", "objects", "--tangent-space", "per-vertex", "--udim", "1002"},
         "3,7,0,9|objects|_low|_high",
         "3,7|" + basis + "|2048x2048|1002|1|8|0|1|1",
         "9|cpu|resident|" + basis},
        // Distances, back faces and the normal format are in neither key.
        {{"--front", "0.5", "--rear", "0.2", "--normal-format", "directx"},
         "3,7,0,9|always",
         "3,7|" + basis + "|2048x2048|1001|1|8|0|1|0",
         "9|cpu|resident|" + basis},
    };
    for (const Case& c : cases) {
        const pipeline::Options o = options_of(c.settings);
        SCOPED_TRACE(::testing::PrintToString(c.settings));
        EXPECT_EQ(SceneCache::groups_key(low, high, o), c.groups);
        EXPECT_EQ(SceneCache::low_key(low, SceneCache::groups_hash({}), o.settings), c.low);
        EXPECT_EQ(SceneCache::scene_key(high, o, SceneCache::groups_hash({})), c.scene);
    }
    NormalBakeSettings filtered;
    filtered.raster_materials = {"skin"};
    filtered.uv_tile = 1002;
    EXPECT_EQ(SceneCache::low_key({5}, 1, filtered),
              "5|1|2048x2048|1001|1|8|0|1|0|{\"materials\":[\"skin\"],\"uv_tile\":1002}");
}

TEST(SceneCacheKeys, GroupsHashIsFnv1aOverLittleEndianWords) {
    // FNV-1a 64 of the bytes 01 00 00 00, and of 01 00 00 00 ff ff ff ff.
    EXPECT_EQ(SceneCache::groups_hash({1}), 0xad2aca7747985764ull);
    EXPECT_EQ(SceneCache::groups_hash({1, -1}), 0xf92ed8f4ce1c3300ull);
    EXPECT_NE(SceneCache::groups_hash({0, 1}), SceneCache::groups_hash({1, 0}));
}

class SceneCacheFixture : public ::testing::Test {
protected:
    SceneCache cache{no_vram_figures()};
    std::vector<ResolvedMesh> lows{stored("low", 1, square("L"))};
    std::vector<ResolvedMesh> highs{stored("high", 2, tent("H", 0.005f))};
    int builds = 0;

    Prepared prepare(const std::vector<std::string>& settings) {
        Prepared p;
        cache.prepare(p, lows, highs, options_of(settings), [this] { ++builds; });
        return p;
    }
};

TEST_F(SceneCacheFixture, RepeatsHitAndOnlyTheirOwnSettingsRebuild) {
    const Prepared first = prepare({"--size", "32"});
    EXPECT_FALSE(first.scene_hit);
    EXPECT_FALSE(first.low_hit);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(first.bvh_seconds, first.scene->setup->bvh_seconds);
    // A single mesh per side is the stored mesh itself.
    EXPECT_EQ(first.low.get(), &lows[0].mesh->mesh);
    EXPECT_EQ(first.high.get(), &highs[0].mesh->mesh);

    const Prepared same = prepare({"--size", "32", "--front", "0.3"});
    EXPECT_TRUE(same.scene_hit);
    EXPECT_TRUE(same.low_hit);
    EXPECT_EQ(same.bvh_seconds, 0.0);
    EXPECT_EQ(same.scene, first.scene);
    EXPECT_EQ(same.low_entry, first.low_entry);
    EXPECT_EQ(builds, 1);

    const Prepared resized = prepare({"--size", "64"});
    EXPECT_TRUE(resized.scene_hit);
    EXPECT_FALSE(resized.low_hit);
    EXPECT_EQ(resized.low_entry->prep->width(), 64);

    const Prepared other_backend = prepare({"--size", "64", "--backend", "auto"});
    EXPECT_FALSE(other_backend.scene_hit);
    EXPECT_TRUE(other_backend.low_hit);
    EXPECT_EQ(builds, 2);

    const json scenes = json::parse(cache.to_json());
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes.at(0).at("high"), json::array({"high"}));
    EXPECT_EQ(scenes.at(0).at("triangles"), 4);
    EXPECT_EQ(scenes.at(0).at("gpu_bytes"), 0);
    EXPECT_EQ(scenes.at(0).at("pipeline"), "");
    EXPECT_EQ(scenes.at(0).at("backend"), first.scene->setup->backend);
}

TEST_F(SceneCacheFixture, SeveralMeshesAreMergedOnceInOrder) {
    lows = {stored("a", 1, square("A")), stored("b", 3, square("B"))};
    const Prepared first = prepare({"--size", "16"});
    ASSERT_EQ(first.low->triangles.size(), 4u);
    EXPECT_EQ(first.low->objects, (std::vector<std::string>{"A", "B"}));
    const Prepared again = prepare({"--size", "16"});
    EXPECT_EQ(again.low, first.low);
    EXPECT_TRUE(again.low_hit);
    std::reverse(lows.begin(), lows.end());
    const Prepared reversed = prepare({"--size", "16"});
    EXPECT_NE(reversed.low, first.low);
    EXPECT_EQ(reversed.low->objects, (std::vector<std::string>{"B", "A"}));
    EXPECT_FALSE(reversed.low_hit);
    EXPECT_TRUE(reversed.scene_hit);
}

TEST(SceneCacheMerge, LongKeyListsMergeInLinearTimeAndStopWhenCancelled) {
    // 20,000 kept meshes, each with an object and a material of its own name: rebuilding the
    // name indexes on every append, or growing the arrays by exactly one mesh each time, takes
    // half a minute here; a linear merge a fraction of a second. The bound is only loose.
    constexpr uint32_t kMeshes = 20000;
    std::vector<ResolvedMesh> side;
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < kMeshes; ++i) {
        Mesh m = tent(std::string("H").append(std::to_string(i)));
        m.materials = {std::string("m").append(std::to_string(i))};
        m.triangle_materials.assign(m.triangles.size(), 0);
        side.push_back(stored(std::string("k").append(std::to_string(i)), i + 1, std::move(m)));
        ids.push_back(i + 1);
    }
    SceneCache cache{no_vram_figures()};
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<const Mesh> merged = cache.get_or_build(side, ids);
    const std::shared_ptr<const Mesh> by_job = merge_meshes(side);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    for (const Mesh* m : {merged.get(), by_job.get()}) {
        ASSERT_EQ(m->triangles.size(), 4u * kMeshes);
        ASSERT_EQ(m->objects.size(), kMeshes);
        ASSERT_EQ(m->materials.size(), kMeshes);
        EXPECT_EQ(m->objects.back(), "H19999");
        EXPECT_EQ(m->triangles.back().object, kMeshes - 1);
        EXPECT_EQ(m->materials[m->triangle_materials.back()], "m19999");
        EXPECT_EQ(m->triangles.back().corners[2].position, 5 * kMeshes - 1);
        // The arrays are reserved whole, and what a job admits for the merge covers them.
        EXPECT_EQ(m->positions.capacity(), m->positions.size());
        EXPECT_EQ(m->triangles.capacity(), m->triangles.size());
        EXPECT_EQ(m->triangle_materials.capacity(), m->triangle_materials.size());
        uint64_t held =
            12 * m->positions.capacity() + 40 * m->triangles.capacity() + 4 * m->triangle_materials.capacity();
        for (const std::vector<std::string>* names : {&m->objects, &m->materials})
            held += 32 * names->capacity() + names->size() * 16;  // each short name in its string
        EXPECT_GE(merge_bytes(side), held);
        EXPECT_LE(merge_bytes(side), 4 * held);
    }

    // A cancelled job stops between two appends and keeps nothing.
    const std::atomic<bool> cancel{true};
    EXPECT_THROW(merge_meshes(side, &cancel), Cancelled);
    std::reverse(ids.begin(), ids.end());
    std::reverse(side.begin(), side.end());
    EXPECT_THROW(cache.get_or_build(side, ids, &cancel), Cancelled);
    EXPECT_NE(cache.get_or_build(side, ids), merged);
}

// A strip of `quads` unit quads along x with UVs, and nothing optional.
Mesh strip(uint32_t quads) {
    Mesh m;
    for (uint32_t i = 0; i <= quads; ++i)
        for (const float y : {0.0f, 1.0f}) {
            m.positions.push_back({float(i), y, 0});
            m.uvs.push_back({double(i) / quads, y});
        }
    for (uint32_t i = 0; i < quads; ++i) {
        const int32_t a = int32_t(2 * i), b = a + 2, c = a + 3, d = a + 1;
        m.triangles.push_back(Triangle{{{uint32_t(a), a, -1}, {uint32_t(b), b, -1}, {uint32_t(c), c, -1}}, 0});
        m.triangles.push_back(Triangle{{{uint32_t(a), a, -1}, {uint32_t(c), c, -1}, {uint32_t(d), d, -1}}, 0});
    }
    m.objects = {"S"};
    return m;
}

// What a merged mesh's arrays and names hold, from their capacities.
uint64_t held_bytes(const Mesh& m) {
    uint64_t held = 12 * (m.positions.capacity() + m.normals.capacity() + m.corner_colors.capacity()) +
                    16 * m.uvs.capacity() + 40 * m.triangles.capacity() +
                    4 * (m.polygroups.capacity() + m.triangle_materials.capacity() + m.object_blocks.capacity());
    for (const std::vector<std::string>* names : {&m.objects, &m.materials, &m.blocks, &m.match_names})
        held += 32 * names->capacity() + names->size() * 16;  // each short name in its string
    return held;
}

// A side whose small first mesh has colours, polygroups and materials and whose large second
// one has none: the merge gives all three to every triangle of the side, and what a job admits
// for it covers that, whichever merge builds it and in any order of the meshes. (Admitted for
// each mesh's own arrays, the side of the small mesh first was admitted for about half of it.)
TEST(SceneCacheMerge, WhatAMixedSideIsAdmittedForCoversItsMerge) {
    Mesh rich = square("R");
    rich.corner_colors.assign(6, Vec3f{1, 0, 0});
    rich.polygroups = {1, 2};
    rich.materials = {"paint"};
    rich.triangle_materials = {0, 0};
    const Mesh plain = strip(20000);
    const struct {
        const char* order;
        std::vector<const Mesh*> meshes;
        bool optional;  // the merge carries colours, polygroups and materials
    } rows[] = {
        {"rich, plain", {&rich, &plain}, true},
        {"plain, rich", {&plain, &rich}, true},
        {"plain, rich, plain", {&plain, &rich, &plain}, true},
        {"rich, plain, plain", {&rich, &plain, &plain}, true},
        {"plain, plain", {&plain, &plain}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.order);
        std::vector<ResolvedMesh> side;
        std::vector<uint64_t> ids;
        for (const Mesh* mesh : row.meshes) {
            side.push_back(stored(std::string("k").append(std::to_string(side.size())), side.size() + 1, *mesh));
            ids.push_back(side.size());
        }
        SceneCache cache{no_vram_figures()};
        for (const std::shared_ptr<const Mesh>& merged : {merge_meshes(side), cache.get_or_build(side, ids)}) {
            const uint64_t triangles = merged->triangles.size();
            EXPECT_EQ(merged->corner_colors.size(), row.optional ? 3 * triangles : 0);
            EXPECT_EQ(merged->polygroups.size(), row.optional ? triangles : 0);
            EXPECT_EQ(merged->triangle_materials.size(), row.optional ? triangles : 0);
            const uint64_t held = held_bytes(*merged);
            EXPECT_GE(merge_bytes(side), held);
            EXPECT_LE(merge_bytes(side), 4 * held);
        }
        // The transfer's second merge gives every triangle a material, whatever the meshes hold.
        Mesh remerged = *row.meshes.front();
        reserve_merge(remerged, side, true);
        EXPECT_GE(remerged.triangle_materials.capacity(), side_triangles(side));
        EXPECT_GE(merge_bytes(side, true), held_bytes(remerged));
    }
}

TEST_F(SceneCacheFixture, BuildBytesLeaveOutWhatTheCacheHolds) {
    lows = {stored("low", 1, square("L")), stored("low", 1, square("L")), stored("low", 1, square("L"))};
    const auto bytes = [this](const std::vector<std::string>& settings) {
        return cache.build_bytes(lows, highs, options_of(settings));
    };
    const uint64_t fresh = bytes({"--size", "64"});
    // The GPU backend builds no Embree tracer; "auto" may fall back to one.
    EXPECT_LT(bytes({"--size", "64", "--backend", "gpu"}), fresh);
    EXPECT_EQ(bytes({"--size", "64", "--backend", "auto"}), fresh);
    // A key listed once more merges once more, and the low preparation covers its triangles.
    lows.push_back(lows.front());
    const uint64_t four = bytes({"--size", "64"});
    lows.pop_back();
    EXPECT_GT(four, fresh);
    prepare({"--size", "64"});
    EXPECT_EQ(bytes({"--size", "64"}), 0u);
    // A new size prepares the low mesh again and nothing else; so does another backend's scene.
    const uint64_t resized = bytes({"--size", "128"});
    EXPECT_GT(resized, 0u);
    EXPECT_LT(resized, SceneCache(no_vram_figures()).build_bytes(lows, highs, options_of({"--size", "128"})));
    EXPECT_GT(bytes({"--size", "64", "--backend", "auto"}), 0u);
    cache.release_all();
    EXPECT_EQ(bytes({"--size", "64"}), fresh);
}

// A low whose triangles lie over the whole map, given thousands of times: its raster takes every
// copy in every cell, which the count before the preparation holds (4 bytes a reference, each of
// the square's two triangles spans all 64 x 64 cells at 512 x 512), listed once or three times.
// The build of such a raster takes seconds, and a cancelled job stops inside it, before any
// scene is built.
TEST_F(SceneCacheFixture, AStackedLowCountsItsRasterAndItsBuildSeesTheCancel) {
    constexpr uint64_t kCopies = 2000;
    Mesh stacked = square("L");
    const std::vector<Triangle> pair = stacked.triangles;
    for (uint64_t i = 1; i < kCopies; ++i) stacked.triangles.insert(stacked.triangles.end(), pair.begin(), pair.end());
    lows = {stored("low", 1, std::move(stacked))};
    const uint64_t references = 4 * 2 * kCopies * 64 * 64;
    EXPECT_GE(cache.build_bytes(lows, highs, options_of({"--size", "512"})), references);
    const std::vector<ResolvedMesh> once = lows;
    lows = {once[0], once[0], once[0]};
    EXPECT_GE(cache.build_bytes(lows, highs, options_of({"--size", "512"})), 3 * references);

    lows = once;
    const std::atomic<bool> cancel{true};
    Prepared p;
    EXPECT_THROW(cache.prepare(p, lows, highs, options_of({"--size", "512"}), [this] { ++builds; }, &cancel),
                 Cancelled);
    EXPECT_EQ(builds, 0);
}

TEST_F(SceneCacheFixture, ReleasesDropWhatWasBuiltFromTheirMeshes) {
    const Prepared first = prepare({"--size", "16"});
    EXPECT_TRUE(cache.release_meshes({99}).empty());
    // The high mesh: its scene and the name groups go; the low preparation stays.
    EXPECT_EQ(cache.release_meshes({2}).size(), 2u);
    EXPECT_EQ(json::parse(cache.to_json()).size(), 0u);
    highs = {stored("high", 4, tent("H", 0.005f))};  // loaded again: a new entry id
    const Prepared reloaded = prepare({"--size", "16"});
    EXPECT_FALSE(reloaded.scene_hit);
    EXPECT_TRUE(reloaded.low_hit);
    // The job keeps what it was handed.
    EXPECT_EQ(first.scene->high->triangles.size(), 4u);

    // An id released before (or while) its entries are built: they are handed over, never kept.
    cache.release_meshes({5});
    lows = {stored("low", 5, square("L"))};
    EXPECT_EQ(cache.release_all(), 2u);  // one scene, one low preparation
    EXPECT_TRUE(cache.is_empty());
    const Prepared unkept = prepare({"--size", "16"});
    EXPECT_FALSE(unkept.low_hit);
    ASSERT_TRUE(unkept.low_entry && unkept.low_entry->prep);
    EXPECT_FALSE(prepare({"--size", "16"}).low_hit);
    EXPECT_TRUE(prepare({"--size", "16"}).scene_hit);  // the high mesh was not released
    EXPECT_EQ(cache.release_all(), 1u);
    EXPECT_EQ(cache.release_all(), 0u);
}

TEST(SceneCacheVram, RefusalTextAndUnknownBudgets) {
    SceneCache::VramState state{4096ull << 20, 3600ull << 20};
    SceneCache cache([&] { return std::optional<SceneCache::VramState>(state); });
    const pipeline::Options gpu = options_of({"--backend", "gpu"});
    try {
        cache.check_vram(gpu, 1000000);
        ADD_FAILURE() << "admitted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "the GPU scene needs about 153 MiB plus a 512 MiB reserve, but only 496 MiB of the 4096 MiB "
                     "VRAM budget are free");
    }
    state.usage = state.budget + 1;  // more in use than budgeted: nothing free
    EXPECT_THROW(cache.check_vram(gpu, 1), Error);
    state.usage = (4096ull - 513) << 20;
    EXPECT_NO_THROW(cache.check_vram(gpu, 1000));
    SceneCache unknown(no_vram_figures());
    EXPECT_NO_THROW(unknown.check_vram(gpu, 1000000000));
    EXPECT_FALSE(unknown.vram_state());
}

TEST(SceneCacheVram, ARefusedSceneFailsThePreparationAndKeepsNothing) {
    SceneCache cache([] { return std::optional<SceneCache::VramState>(SceneCache::VramState{1ull << 30, 1ull << 30}); });
    const std::vector<ResolvedMesh> lows{stored("low", 1, square("L"))}, highs{stored("high", 2, tent("H", 0.1f))};
    Prepared p;
    EXPECT_THROW(cache.prepare(p, lows, highs, options_of({"--size", "16", "--backend", "auto"}), {}), Error);
    EXPECT_EQ(json::parse(cache.to_json()).size(), 0u);
    // The CPU needs no admission.
    cache.prepare(p, lows, highs, options_of({"--size", "16"}), {});
    EXPECT_FALSE(p.scene->gpu);
    EXPECT_EQ(cache.release_gpu(), 0u);
    EXPECT_EQ(json::parse(cache.to_json()).size(), 1u);
}

}  // namespace
}  // namespace kr::service
