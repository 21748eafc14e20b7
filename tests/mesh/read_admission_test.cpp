// The need a mesh read is admitted with, told before the file is read, against what each
// format's read really holds; and the refusal of a need that passes the memory room, in the
// words of the commands' other out-of-memory refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "gltf_fixture.h"
#include "mesh/krm.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// One triangle in `objects` objects named by their number, written out to `name_length`
// characters (4 at least), and `materials` empty material names.
kr::Mesh many_names(uint32_t objects, size_t name_length, uint32_t materials) {
    kr::Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.triangles = {{{{0, -1, -1}, {1, -1, -1}, {2, -1, -1}}, 0}};
    for (uint32_t i = 0; i < objects; ++i) {
        const std::string number = std::to_string(i);
        m.objects.push_back(std::string(name_length - number.size(), '0') + number);
    }
    if (materials > 0) {
        m.materials.assign(materials, "");
        m.triangle_materials = {0};
    }
    return m;
}

// What the heap holds now, small blocks and mapped ones, over every arena.
uint64_t heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

kr::Mesh two_triangles() {
    kr::Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    m.uvs = {{0, 0}, {1, 0}, {1, 1}};
    m.normals = {{0, 0, 1}};
    m.triangles = {{{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}, 0}, {{{0, 0, 0}, {2, 2, 0}, {3, -1, 0}}, 0}};
    m.objects = {"quad"};
    return m;
}

uint64_t need_of(const fs::path& path, uint64_t limit = 0) {
    return kr::mesh_read_need_bytes(path, -1, kr::detect_mesh_format(path), fs::file_size(path), limit);
}

uint64_t times_1_7(const fs::path& path) {
    return static_cast<uint64_t>(static_cast<double>(fs::file_size(path)) * 1.7);
}

TEST(ReadAdmission, TheNeedOfEachFormatIsWhatItsReadHolds) {
    const kr::test::TempDir dir;
    // The quad's arrays: 4 positions, 4 normals, 4 UVs and 2 triangles (240 bytes), with one
    // normal index per position of the primitive (16 bytes) while it converts.
    kr::test::GltfBuilder glb;
    glb.node({{"mesh", glb.mesh(glb.quad())}});
    glb.scene({0});
    const fs::path glb_path = dir.write("quad.glb", glb.glb());
    kr::test::GltfBuilder split;
    split.node({{"mesh", split.mesh(split.quad())}});
    split.scene({0});
    const fs::path gltf_path = dir.write("split.gltf", split.json_text("split.bin"));
    dir.write("split.bin", split.bin);
    const fs::path broken = dir.write("broken.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"meshes\": [");
    const fs::path obj = dir.write("quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n");
    const fs::path wide = dir.path / "wide.krm", narrow = dir.path / "narrow.krm";
    kr::write_krm(wide, two_triangles(), kr::kKrmDoubleUvs);
    kr::write_krm(narrow, two_triangles(), 0);
    const fs::path short_names = dir.path / "short.krm", long_names = dir.path / "long.krm";
    const fs::path materials = dir.path / "materials.krm";
    kr::write_krm(short_names, many_names(1000, 4, 0), 0);
    kr::write_krm(long_names, many_names(1000, 20, 0), 0);
    kr::write_krm(materials, many_names(1, 4, 1000), kr::kKrmMaterials);

    struct Case {
        const char* name;
        fs::path path;
        uint64_t need;
    };
    // A name is a 32-byte string, with a heap block past 15 characters (glibc's block for 20:
    // 21 bytes and its 8-byte header in steps of 16, 32 bytes); an object's name also has its
    // entry in the index that finds duplicates (a 40-byte node in a 48-byte block, and at most
    // two 8-byte buckets, reserved for the names' count).
    const uint64_t object = 32 + 48 + 16;
    const Case cases[] = {
        {"a .krm with f64 UVs reads into its own size and its name", wide, fs::file_size(wide) + object},
        {"a .krm's f32 UVs widen to f64", narrow, fs::file_size(narrow) + 3 * 8 + object},
        {"a .krm's short object names", short_names, fs::file_size(short_names) + 1000 * object},
        {"a .krm's long object names", long_names, fs::file_size(long_names) + 1000 * (object + 32)},
        {"a .krm's empty material names", materials, fs::file_size(materials) + object + 1000 * 32},
        {"a GLB: the file and what its JSON counts", glb_path, fs::file_size(glb_path) + 256},
        {"a .gltf: its buffer file too", gltf_path, fs::file_size(gltf_path) + split.bin.size() + 256},
        {"a glTF whose JSON does not read", broken, times_1_7(broken)},
        {"an OBJ: its text beside the mesh", obj, times_1_7(obj)},
    };
    for (const Case& c : cases) EXPECT_EQ(need_of(c.path), c.need) << c.name;

    // The arrays a .krm or glTF read gives are never above the need it was admitted with.
    for (const fs::path& path : {wide, narrow, glb_path, gltf_path}) {
        const kr::Mesh mesh = kr::load_mesh(path, {});
        const uint64_t arrays = 12 * (mesh.positions.size() + mesh.normals.size()) + 16 * mesh.uvs.size() +
                                40 * mesh.triangles.size();
        EXPECT_GE(need_of(path), arrays) << path;
    }
    // Nor is what a mesh of many names holds on the heap once read, as glibc counts it.
    for (const fs::path& path : {short_names, long_names, materials}) {
        const uint64_t before = heap_bytes();
        const kr::Mesh mesh = kr::load_mesh(path, {});
        const uint64_t held = heap_bytes() - before;
        EXPECT_GT(held, 1000u * 32) << path;
        EXPECT_GE(need_of(path), held) << path;
    }

    // A JSON that does not fit the limit of its own read is told by what was refused (the GLB's
    // head and JSON chunk, never its binary chunk), not by a figure from the file's size.
    const uint64_t refused = need_of(glb_path, 64);
    EXPECT_GT(refused, 64u);
    EXPECT_LT(refused, fs::file_size(glb_path));
}

TEST(ReadAdmission, ANeedBeyondTheRoomIsRefusedWithTheRoomAndWhatLimitsIt) {
    const fs::path path = "/meshes/big.obj";
    // The read's working reserve comes on top of the need: 1 MiB, a 256th of the need for the
    // page tables, and the pool's threads where none runs yet; here they run.
    kr::parallel_for(2, 2, [](int) {});
    ASSERT_EQ(kr::pool_start_bytes(), 0u);
    const auto reserve = [](uint64_t need) { return kMiB + need / 256; };
    struct Case {
        uint64_t need;
        kr::MemoryRoom room;
        const char* refusal;  // nullptr: admitted
    };
    const Case cases[] = {
        {99 * kMiB, {101 * kMiB, "cgroup"}, nullptr},
        {100 * kMiB, {101 * kMiB + 100 * kMiB / 256 - 1, "cgroup"},
         "Not enough memory for the mesh file big.obj: reading it needs about 102 MiB besides what is loaded "
         "already, and this process could use about 102 MiB more (a cgroup memory limit); close other programs or "
         "raise the memory limit"},
        {0, {0, "system"},
         "Not enough memory for the mesh file big.obj: reading it needs about 1 MiB besides what is loaded already, "
         "and this process could use about 0 MiB more (the system's free memory); close other programs or raise the "
         "memory limit"},
        {~uint64_t(0), {kr::kNoLimit, "system"}, nullptr},
    };
    for (const Case& c : cases) {
        std::optional<kr::OutOfMemory> refused;
        try {
            kr::refuse_mesh_read_beyond_room(path, c.need, c.room);
        } catch (const kr::OutOfMemory& e) {
            refused = e;
        }
        SCOPED_TRACE(std::to_string(c.need) + " bytes in a room of " + std::to_string(c.room.bytes));
        ASSERT_EQ(refused.has_value(), c.refusal != nullptr);
        if (!refused) continue;
        EXPECT_STREQ(refused->what(), c.refusal);
        EXPECT_EQ(refused->where, 0);
        EXPECT_EQ(refused->needed_bytes, c.need + reserve(c.need));
        EXPECT_EQ(refused->limit_bytes, c.room.bytes);
    }
}

TEST(ReadAdmission, APathThatIsNoRegularFileIsNamedAsTheLoaderNamesIt) {
    const kr::test::TempDir dir;
    const fs::path folder = dir.path / "meshes.obj";
    fs::create_directories(folder);
    std::string within, plain;
    try {
        kr::load_mesh_within_room(folder, {});
    } catch (const kr::Error& e) {
        within = e.what();
    }
    try {
        kr::load_mesh(folder, {});
    } catch (const kr::Error& e) {
        plain = e.what();
    }
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(within, plain);
}

}  // namespace
