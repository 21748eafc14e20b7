// What the store counts for a kept mesh against what the heap really gives it: a mesh built from
// client descriptions as a load builds it, kept under its key with its record, holds exactly
// the blocks kept_bytes counts, and the build's admission (its need and the entry's) is never
// below what the build and the store's insertion hold at their most.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_mesh_fixture.h"
#include "service/build_mesh.h"
#include "service/mesh_store.h"
#include "support/counted_heap.h"

using kr::test::g_heap_in_use;
using kr::test::g_heap_peak;

namespace kr::service {
namespace {

using test::Arena;
using test::BytesSource;

// A grid of n x n quads, its faces given as quads.
ObjectDesc grid(Arena& arena, const std::string& name, int n) {
    std::vector<float> positions;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) positions.insert(positions.end(), {float(x), float(y), 0});
    std::vector<std::vector<int>> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x;
            faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    return test::make_object(arena, name, positions, faces, true);
}

struct Row {
    const char* name;
    std::string key;
    std::vector<ObjectDesc> (*objects)(Arena&);
    const char* file;  // the file a file load keeps beside the mesh; empty for client meshes
};

TEST(KeptMeshBytes, TheStoreCountsWhatTheHeapGivesAKeptMesh) {
    const Row rows[] = {
        {"one triangle under a key of 208 bytes", std::string(208, 'k'),
         [](Arena& a) {
             return std::vector<ObjectDesc>{test::make_object(a, "tri", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {{0, 1, 2}})};
         },
         ""},
        {"one triangle under a key that fits in its string", "k",
         [](Arena& a) {
             return std::vector<ObjectDesc>{test::make_object(a, "tri", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {{0, 1, 2}})};
         },
         ""},
        {"five objects with long names, matches, materials, polygroups and colours", std::string(40, 'r'),
         [](Arena& a) {
             std::vector<ObjectDesc> objects;
             for (int i = 0; i < 5; ++i) {
                 ObjectDesc o = test::quad(a, "an object of a long name, number " + std::to_string(i));
                 o.match = "a match name beyond the string's own buffer " + std::to_string(i);
                 o.materials = std::vector<std::string>{"a material whose name is long " + std::to_string(i), ""};
                 o.material_index = a.put(std::vector<int>{1}, 1);
                 o.polygroups = a.put(std::vector<int>{i}, 1);
                 o.colors = a.put(std::vector<float>(12, 0.5f), 3);
                 objects.push_back(o);
             }
             return objects;
         },
         ""},
        {"a grid of 80,000 triangles, its arrays mapped apart", "grid",
         [](Arena& a) { return std::vector<ObjectDesc>{grid(a, "grid", 200)}; }, ""},
        {"a mesh kept with the file it was read from", "from a file",
         [](Arena& a) { return std::vector<ObjectDesc>{test::cube(a)}; },
         "/home/someone/projects/a long folder name/meshes/the high mesh of the character.obj"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Arena arena;
        const std::vector<ObjectDesc> objects = row.objects(arena);
        const BytesSource source(arena.bytes);
        const std::filesystem::path file = row.file;
        // Whatever a first build of such a mesh sets up once is set up before the count.
        build_mesh(objects, source, 1);
        MeshStore store;
        uint64_t need = 0;

        const uint64_t before = g_heap_in_use;
        g_heap_peak = before;
        {
            auto stored = std::make_shared<StoredMesh>();
            stored->mesh = build_mesh(objects, source, 1, [&](uint64_t build) { need = build; });
            stored->source = "shm";
            stored->path = file;
            stored->file = file;
            store.insert(row.key, std::move(stored));
        }
        const uint64_t held = g_heap_in_use - before, peak = g_heap_peak - before;

        const uint64_t counted = store.held_bytes(row.key);
        EXPECT_EQ(store.resident_bytes(), counted);
        // A block mapped apart gives 8 bytes less than its whole pages, and a large one the heap
        // gives in its own blocks (once glibc has raised its threshold) up to a page less.
        EXPECT_GE(counted, held);
        EXPECT_LE(counted, held + held / 64 + 64);
        // The paths' texts are not part of the build; the admission counts them at the insertion.
        const uint64_t paths = kept_bytes(row.key, StoredMesh{{}, "shm", file, file}) - kept_entry_bytes(row.key);
        EXPECT_GE(need + kept_entry_bytes(row.key) + paths, peak);
    }
}

}  // namespace
}  // namespace kr::service
