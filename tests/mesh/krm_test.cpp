/*
 * Exercises the .krm mesh file format from both sides: meshes are written with write_krm, read
 * back with read_krm, and compared bit for bit or against an exact error text. Damaged input is
 * made by writing a good file, loading it as raw bytes, patching known offsets and handing the
 * result to the reader. The offset constants therefore tie small_mesh, the patch helper and the
 * damage tables together, and a change to any of them shifts the others. Other tests use a mesh
 * large enough to span several chunks, to show that results do not depend on the thread count.
 */
#include "mesh/krm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>
#include <unistd.h>

#include "core/error.h"
#include "support/mesh_invariants.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// A scratch directory that lives as long as one test. The path joins the process id and the
// running test's name, so tests running in parallel processes do not collide. Construct it only
// inside a test body, because current_test_info() is null elsewhere, and pass it by reference,
// because a copy would delete the directory when it goes out of scope.
struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / ("korrin_krm_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed earlier may have left a directory under the same process id and
        // test name. Its files would upset tests that count directory entries.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// Binary mode and the stream buffer iterator keep each byte as it is, with no whitespace skipped.
// A file that cannot be opened yields an empty string rather than an error.
Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Opening truncates the file, so a shorter damaged copy keeps no tail of the previous one. The
// temporary stream closes at the end of the statement, which means the bytes are in the file
// before the caller reads it.
void spill(const fs::path& p, const Bytes& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Overwrites sizeof(T) bytes in host byte order. Callers spell out T because it sets the width of
// the patch: a plain 0 is an int and would change just 4 bytes of an 8-byte count.
template <typename T>
void poke(Bytes& b, size_t at, T value) {
    // A fatal assertion leaves only this function, so after a bad offset the caller goes on with
    // the bytes unpatched and the test is marked as failed.
    ASSERT_LE(at + sizeof value, b.size());
    // The offsets need not be aligned for T. The material count of the table test, for instance,
    // is 8 bytes wide and sits at offset 250, so the value is copied instead of stored through a
    // cast pointer.
    std::memcpy(b.data() + at, &value, sizeof value);
}

// The smallest mesh that still covers the cases of interest: corners with and without a uv or
// normal (-1 stands for none), uvs that a float cannot hold exactly, unit normals, and one
// triangle in each of two objects. The counts (4 positions, 2 uvs, 2 normals, 2 triangles, 2
// one-letter names) are built into the offset constants and into the expected messages.
kr::Mesh small_mesh() {
    kr::Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
    m.uvs = {{0.1, 0.2}, {0.30000000000000004, 1.0 / 3.0}};
    m.normals = {{0, 0, 1}, {0.6f, 0.8f, 0}};
    m.triangles = {{{{0, 0, 0}, {1, 1, -1}, {2, -1, 1}}, 0}, {{{0, -1, -1}, {2, 0, 0}, {3, 1, 1}}, 1}};
    m.objects = {"a", "b"};
    return m;
}

// Turns a thrown kr::Error into its text so that callers can compare whole messages. The fixed
// text for a call that succeeds matches no expected message, so a missing error fails the
// comparison. Exceptions of unrelated types pass through to the test framework.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "no error";
}

// Header offsets of the counts and of the first arrays of small_mesh written with flags 1.
constexpr size_t kVersion = 8, kFlags = 12, kP = 16, kU = 24, kN = 32, kF = 40, kO = 48;
// With small_mesh the arrays start at 56, 104, 136, 160 and 240. A position or normal takes 12
// bytes, a uv 16 as two doubles, and a triangle 40: three corners of position, uv and normal index
// at 12 bytes each, then the object index at offset 36. Narrow uvs would move everything from
// kNormals on.
constexpr size_t kPositions = 56, kUvs = kPositions + 4 * 12, kNormals = kUvs + 2 * 16,
                 kTriangles = kNormals + 2 * 12, kNames = kTriangles + 2 * 40;

// One damaged copy of a good file per case, each read must fail with its reason.
struct Damage {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* reason;
};

// Each case starts from a fresh copy of the base, so damage does not add up. The comparison covers
// the whole message, including the path in front of the reason, and therefore also fixes which of
// several possible errors is reported.
void expect_reasons(const Folder& dir, const Bytes& base, const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = base;
        c.damage(bytes);
        const fs::path file = dir.path / "bad.krm";
        spill(file, bytes);
        EXPECT_EQ(error_of([&] { kr::read_krm(file, 1); }), file.string() + ": " + c.reason);
    }
}

// Besides the messages, this fixes the order of the checks. A bare 56-byte header with a face
// count of 0 is reported as having no faces, not as truncated, and a bad position is reported
// ahead of a bad normal.
TEST(Krm, CorruptHeadersAndBodiesGiveTheirReasons) {
    Folder dir;
    const fs::path good = dir.path / "good.krm";
    kr::write_krm(good, small_mesh(), kr::kKrmDoubleUvs);
    const Bytes base = slurp(good);
    const float inf = std::numeric_limits<float>::infinity();
    // Limits are tested on both sides. A count of 2147483647 passes the limit and fails on the
    // file size, while 2147483648 is refused as such. A name length of 60000 is allowed but runs
    // past the file, whereas 65537 is too long in itself. Index cases use the first value past the
    // end, such as uv 2 of 2, and -2 because -1 is a legal "none". The tiny normal squares to
    // 1e-40, below the smallest normal float.
    const std::vector<Damage> cases = {
        {"55 bytes", [](Bytes& b) { b.resize(55); }, "the file is truncated"},
        {"no faces before the size test", [](Bytes& b) { b.resize(56), poke<uint64_t>(b, kF, 0); }, "mesh has no faces"},
        {"no objects", [](Bytes& b) { poke<uint64_t>(b, kO, 0); }, "mesh has no objects"},
        {"bad magic", [](Bytes& b) { b[6] = '2'; }, "not a korrin mesh (.krm)"},
        {"version 2", [](Bytes& b) { poke<uint32_t>(b, kVersion, 2); }, "unsupported .krm version 2"},
        {"flags 16", [](Bytes& b) { poke<uint32_t>(b, kFlags, 17); }, "unsupported .krm flags 17"},
        {"count at the limit", [](Bytes& b) { poke<uint64_t>(b, kN, 2147483647); }, "the file is truncated"},
        {"count past the limit", [](Bytes& b) { poke<uint64_t>(b, kU, 2147483648); }, "too many elements"},
        {"huge counts everywhere", [](Bytes& b) { for (size_t at : {kP, kU, kN, kF, kO}) poke<uint64_t>(b, at, 2147483647); },
         "the file is truncated"},
        {"cut inside the names", [](Bytes& b) { b.resize(b.size() - 1); }, "the file is truncated"},
        {"name longer than the file", [](Bytes& b) { poke<uint32_t>(b, kNames, 60000); }, "the file is truncated"},
        {"name too long", [](Bytes& b) { poke<uint32_t>(b, kNames, 65537); }, "object name too long"},
        {"infinite position", [&](Bytes& b) { poke<float>(b, kPositions + 3 * 12 + 4, inf); }, "position 3 is not finite"},
        {"NaN uv", [](Bytes& b) { poke<double>(b, kUvs + 16, std::nan("")); }, "uv 1 is not finite"},
        {"zero normal", [](Bytes& b) { poke<float>(b, kNormals + 8, 0.0f); }, "normal 0 has no direction"},
        {"tiny normal", [](Bytes& b) { poke<float>(b, kNormals + 8, 0.0f), poke<float>(b, kNormals, 1e-20f); },
         "normal 0 has no direction"},
        {"position before normal",
         [&](Bytes& b) { poke<float>(b, kNormals + 8, 0.0f), poke<float>(b, kPositions + 12, -inf); },
         "position 1 is not finite"},
        {"uv index -2", [](Bytes& b) { poke<int32_t>(b, kTriangles + 40 + 4, -2); }, "triangle 1 has an index out of range"},
        {"uv index past the end", [](Bytes& b) { poke<int32_t>(b, kTriangles + 4, 2); }, "triangle 0 has an index out of range"},
        {"normal index past the end", [](Bytes& b) { poke<int32_t>(b, kTriangles + 8, 2); }, "triangle 0 has an index out of range"},
        {"position index past the end", [](Bytes& b) { poke<uint32_t>(b, kTriangles + 40 + 24, 4); },
         "triangle 1 has an index out of range"},
        {"object index past the end", [](Bytes& b) { poke<uint32_t>(b, kTriangles + 40 + 36, 2); },
         "triangle 1 has an index out of range"},
        {"duplicate names", [](Bytes& b) { b[kNames + 5 + 4] = 'a'; }, "duplicate object name 'a'"},
    };
    expect_reasons(dir, base, cases);
}

// Covers the optional material and block tables behind the object names. A count can be within the
// limit and still be impossible: 2000000000 names need at least 4 bytes each for their lengths,
// far more than this small file holds, so the reader has to answer with truncation.
TEST(Krm, TablesAreCheckedAgainstTheFileBeforeAnythingIsReserved) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.materials = {"m0", "m1"};
    mesh.triangle_materials = {1, 0};
    mesh.blocks = {"blk"};
    mesh.object_blocks = {0, 0};
    const fs::path good = dir.path / "good.krm";
    kr::write_krm(good, mesh, 15);
    const Bytes base = slurp(good);
    // flags 15: f64 UVs, so the names start where they do above; "a" and "b" take 5 bytes each.
    const size_t materials = kNames + 10, material_indices = materials + 8 + 2 * 6;
    // A table is an 8-byte count, then names with a 4-byte length each, then 4-byte indices. Here
    // the materials start at 250, their indices at 270, the blocks at 278 and the block indices at
    // 293, and the file ends at 301. Cutting at block_indices + 6 leaves the second block index
    // half there.
    const size_t blocks = material_indices + 8, block_indices = blocks + 8 + 4 + 3;
    const std::vector<Damage> cases = {
        {"material count 0", [&](Bytes& b) { poke<uint64_t>(b, materials, 0); }, "bad material count 0"},
        {"material count past the limit", [&](Bytes& b) { poke<uint64_t>(b, materials, 2147483648); },
         "bad material count 2147483648"},
        {"material count lies", [&](Bytes& b) { poke<uint64_t>(b, materials, 2000000000); }, "the file is truncated"},
        {"material name too long", [&](Bytes& b) { poke<uint32_t>(b, materials + 8, 70000); }, "material name too long"},
        {"material index out of range", [&](Bytes& b) { poke<uint32_t>(b, material_indices + 4, 2); },
         "triangle 1 has a material index out of range"},
        {"block count 0", [&](Bytes& b) { poke<uint64_t>(b, blocks, 0); }, "bad block count 0"},
        {"block count lies", [&](Bytes& b) { poke<uint64_t>(b, blocks, 2147483647); }, "the file is truncated"},
        {"block name too long", [&](Bytes& b) { poke<uint32_t>(b, blocks + 8, 65537); }, "block name too long"},
        {"block index out of range", [&](Bytes& b) { poke<uint32_t>(b, block_indices + 4, 1); },
         "an object has a block index out of range"},
        {"block table cut", [&](Bytes& b) { b.resize(block_indices + 6); }, "the file is truncated"},
    };
    expect_reasons(dir, base, cases);
}

// With parallel validation, a later chunk may find its bad element before an earlier one does, yet
// the message must name the lowest index. The test also relies on the writer accepting NaN
// positions and object indices out of range, since the damaged meshes go through write_krm.
TEST(Krm, LowestBadIndexWinsWhateverTheThreadCount) {
    Folder dir;
    kr::Mesh mesh;
    const uint32_t count = 200000;  // four validation chunks
    for (uint32_t i = 0; i < count; ++i) {
        mesh.positions.push_back({float(i), 0, 0});
        mesh.triangles.push_back({{{i, -1, -1}, {i, -1, -1}, {i, -1, -1}}, 0});
    }
    mesh.objects = {"o"};
    const float nan = std::nanf("");
    struct Case {
        std::vector<uint32_t> bad_positions, bad_triangles;
        const char* reason;
    };
    // With chunks of 65536 elements, 70000 lies in the second chunk, 131072 opens the third and
    // 199999 is in the fourth. Triangle 65536 is the first of its chunk, right before another bad
    // one. The last case shows that positions come before triangles whatever the index: position
    // 190000 wins over triangle 3.
    const std::vector<Case> cases = {
        {{70000, 5}, {}, "position 5 is not finite"},
        {{199999, 131072, 70000}, {}, "position 70000 is not finite"},
        {{}, {150000, 65536, 65537}, "triangle 65536 has an index out of range"},
        {{190000}, {3}, "position 190000 is not finite"},
    };
    for (const Case& c : cases) {
        kr::Mesh damaged = mesh;
        for (uint32_t i : c.bad_positions) damaged.positions[i].y = nan;
        for (uint32_t i : c.bad_triangles) damaged.triangles[i].object = 1;
        const fs::path file = dir.path / "big.krm";
        kr::write_krm(file, damaged, 3);
        for (int threads : {1, 8}) {
            SCOPED_TRACE(testing::Message() << c.reason << ", threads " << threads);
            EXPECT_EQ(error_of([&] { kr::read_krm(file, threads); }), file.string() + ": " + c.reason);
        }
    }
}

// The name reported is the earliest in the file that occurs again, not the one whose repeat is met
// first. In b, a, a, b the second a comes before the second b, but b is reported because its first
// use is at index 0. A check that stops at the first name already seen would say a.
TEST(Krm, ObjectNameDuplicatesNameTheFirstRepeatedInFileOrder) {
    Folder dir;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"a", "b", "a"}, "a"}, {{"b", "a", "a", "b"}, "b"}, {{"", "x", ""}, ""}};
    for (const auto& [names, first] : cases) {
        kr::Mesh mesh = small_mesh();
        mesh.objects = names;
        const fs::path file = dir.path / "dup.krm";
        kr::write_krm(file, mesh, 3);
        EXPECT_EQ(error_of([&] { kr::read_krm(file, 2); }), file.string() + ": duplicate object name '" + first + "'");
    }
}

// Compares memory instead of values because -0.0f == 0.0f holds, so a lost sign would go unnoticed
// with EXPECT_EQ on floats.
void expect_same_bits(const void* a, const void* b, size_t bytes) { EXPECT_EQ(std::memcmp(a, b, bytes), 0); }

// Under both flags the reader must hand back the arrays unchanged, down to the sign of a zero and
// a normal that is off unit length by rounding only. The sizes are asserted first because the byte
// comparisons take their length from the original mesh and would otherwise read past a shorter
// result.
TEST(Krm, RoundTripIsBitExactWithDoubleUvsAndUnitNormals) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.normals[1] = {0.6f, 0.8f, 1e-7f};  // not quite unit: the promise keeps it as it is
    mesh.positions[2].x = -0.0f;
    mesh.materials = {"m"};  // tables without their flags are not written
    mesh.triangle_materials = {0, 0};
    const fs::path file = dir.path / "m.krm";
    kr::write_krm(file, mesh, kr::kKrmDoubleUvs | kr::kKrmUnitNormals);
    const kr::Mesh back = kr::read_krm(file, 0);
    EXPECT_MESH_VALID(back);
    ASSERT_EQ(back.positions.size(), mesh.positions.size());
    ASSERT_EQ(back.uvs.size(), mesh.uvs.size());
    ASSERT_EQ(back.normals.size(), mesh.normals.size());
    ASSERT_EQ(back.triangles.size(), mesh.triangles.size());
    expect_same_bits(back.positions.data(), mesh.positions.data(), 12 * mesh.positions.size());
    expect_same_bits(back.uvs.data(), mesh.uvs.data(), 16 * mesh.uvs.size());
    expect_same_bits(back.normals.data(), mesh.normals.data(), 12 * mesh.normals.size());
    expect_same_bits(back.triangles.data(), mesh.triangles.data(), 40 * mesh.triangles.size());
    EXPECT_EQ(back.objects, mesh.objects);
    EXPECT_TRUE(back.materials.empty() && back.triangle_materials.empty() && back.blocks.empty());

    // Bytes after the last section are never read.
    Bytes bytes = slurp(file);
    spill(file, bytes + "trailing garbage");
    const kr::Mesh again = kr::read_krm(file, 1);
    expect_same_bits(again.normals.data(), mesh.normals.data(), 12 * mesh.normals.size());
}

// Without flags the uvs are stored as floats and widened on reading, so 0.30000000000000004 comes
// back as the nearest float and not as the original double. Normals are scaled to unit length.
TEST(Krm, NarrowUvsRoundAndNormalsAreRenormalised) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.normals[1] = {3, 4, 0};
    const fs::path file = dir.path / "m.krm";
    kr::write_krm(file, mesh, 0);
    const kr::Mesh back = kr::read_krm(file, 1);
    for (size_t i = 0; i < mesh.uvs.size(); ++i) {
        EXPECT_EQ(back.uvs[i].u, double(float(mesh.uvs[i].u)));
        EXPECT_EQ(back.uvs[i].v, double(float(mesh.uvs[i].v)));
    }
    // The expected values multiply by the reciprocal of the length instead of dividing by it. The
    // two can round differently in the last bit, and the comparison is exact.
    const float r = 1.0f / 5.0f;
    EXPECT_EQ(back.normals[1].x, 3.0f * r);
    EXPECT_EQ(back.normals[1].y, 4.0f * r);
    EXPECT_EQ(back.normals[1].z, 0.0f);

}

// A file may promise unit normals and hold others: every consumer of a mesh relies on unit
// normals, so those are normalised as in a file without the promise, while normals of unit
// length up to single-precision rounding are kept bit for bit.
TEST(Krm, NormalsThatBreakTheUnitPromiseAreNormalised) {
    Folder dir;
    const fs::path file = dir.path / "m.krm";
    // The large and small lengths stay within float range when squared: 1e19 gives 1e38, under the
    // maximum of about 3.4e38, and 1e-18 gives 1e-36, still a normal float. The last two cases
    // bracket the tolerance: a z of 1e-7 adds 1e-14 to the squared length and is kept, a z of 0.01
    // makes it 1.0001 and the normal is rescaled.
    const struct Case {
        kr::Vec3f normal;
        kr::Vec3f read;
    } cases[] = {
        {{3, 4, 0}, {3 * (1 / 5.0f), 4 * (1 / 5.0f), 0}},
        {{0, 0, 5}, {0, 0, 1}},
        {{0, 0, 1e19f}, {0, 0, 1}},
        {{0, 0, 1e-18f}, {0, 0, 1}},
        {{0.6f, 0.8f, 1e-7f}, {0.6f, 0.8f, 1e-7f}},
        {{0.6f, 0.8f, 0.01f}, {0.6f * (1 / std::sqrt(1.0001f)), 0.8f * (1 / std::sqrt(1.0001f)), 0.01f * (1 / std::sqrt(1.0001f))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.normal.x << " " << c.normal.y << " " << c.normal.z);
        kr::Mesh mesh = small_mesh();
        mesh.normals[1] = c.normal;
        kr::write_krm(file, mesh, kr::kKrmDoubleUvs | kr::kKrmUnitNormals);
        const kr::Vec3f back = kr::read_krm(file, 1).normals[1];
        EXPECT_EQ(back.x, c.read.x);
        EXPECT_EQ(back.y, c.read.y);
        EXPECT_EQ(back.z, c.read.z);
    }
}

// Arrays of unequal lengths spread over several chunks end inside different chunks; the
// names and tables behind them cross the reader's buffer, and one name fills it exactly.
kr::Mesh several_chunk_mesh() {
    kr::Mesh m;
    // At 65536 elements per chunk these lengths give 3 chunks of positions, 2 of uvs, 4 of normals
    // and 3 of triangles. The index formulas below take remainders by these counts, so the mesh
    // stays valid if a count changes.
    const uint32_t P = 140000, U = 70001, N = 200000, F = 150000, O = 3000;
    for (uint32_t i = 0; i < P; ++i) m.positions.push_back({float(i) * 0.37f, -float(i), 1.0f / float(i + 1)});
    for (uint32_t i = 0; i < U; ++i) m.uvs.push_back({double(i) / 3.0, 1.0 - double(i) / 7.0});
    // The squared length is at least 1 + 4 = 5, so no normal is zero or already of unit length.
    // The expected values of the chunk test depend on that.
    for (uint32_t i = 0; i < N; ++i) m.normals.push_back({float(1 + i % 7), 2.0f, -float(i % 5)});
    for (uint32_t i = 0; i < F; ++i) {
        const int32_t uv = i % 3 == 0 ? -1 : int32_t(i % U), normal = int32_t((i * 7) % N);
        m.triangles.push_back({{{i % P, uv, normal}, {(i + 1) % P, -1, normal}, {(i * 13) % P, uv, -1}}, i % O});
    }
    for (uint32_t i = 0; i < O; ++i) m.objects.push_back("object " + std::to_string(i) + std::string(i % 61, '.'));
    // 65536 bytes is the longest name the format accepts; one more is refused by writer and reader
    // alike.
    m.objects[1234].assign(65536, 'n');
    m.materials = {"a", "b", "c"};
    for (uint32_t i = 0; i < F; ++i) m.triangle_materials.push_back(i % 3);
    m.blocks = {"x", "y"};
    for (uint32_t i = 0; i < O; ++i) m.object_blocks.push_back(i % 2);
    return m;
}

// The index of the first element whose bytes differ (-1 for none), so a failure shows where a
// chunk went wrong.
template <typename T>
int64_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    // Different sizes report the shorter length, the first index that only one of the arrays has.
    // The result is then never -1, so a missing tail cannot pass as equal.
    if (a.size() != b.size()) return int64_t(std::min(a.size(), b.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return int64_t(i);
    }
    return -1;
}

// Compares the result for each thread count with values computed here, not only with each other,
// so an error common to all thread counts shows up too. Flags 15 and 12 both keep the material and
// block tables but differ in uv width and in the promise of unit normals.
TEST(Krm, SeveralChunksReadTheSameOnAnyThreadCount) {
    Folder dir;
    const kr::Mesh mesh = several_chunk_mesh();
    const fs::path file = dir.path / "big.krm";
    for (uint32_t flags : {15u, 12u}) {
        kr::write_krm(file, mesh, flags);
        kr::Mesh expected = mesh;
        if (!(flags & kr::kKrmDoubleUvs)) {
            // Through a float array in two loops: GCC 12's vectoriser folds a narrowing and
            // widening of both members of a two-double struct in one loop into a plain copy.
            std::vector<float> narrow;
            for (const kr::Vec2d& uv : mesh.uvs) narrow.insert(narrow.end(), {float(uv.u), float(uv.v)});
            for (size_t i = 0; i < expected.uvs.size(); ++i) expected.uvs[i] = {narrow[2 * i], narrow[2 * i + 1]};
        }
        // None of these normals has unit length, so a promise of unit normals keeps none of them.
        for (kr::Vec3f& n : expected.normals) {
            // This has to follow the reader's arithmetic step by step, reciprocal first and then
            // three products, because the results are compared by their bytes.
            const float r = 1.0f / std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            n = {n.x * r, n.y * r, n.z * r};
        }
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", threads " << threads);
            const kr::Mesh back = kr::read_krm(file, threads);
            EXPECT_EQ(first_difference(back.positions, expected.positions), -1);
            EXPECT_EQ(first_difference(back.uvs, expected.uvs), -1);
            EXPECT_EQ(first_difference(back.normals, expected.normals), -1);
            EXPECT_EQ(first_difference(back.triangles, expected.triangles), -1);
            EXPECT_EQ(back.objects, expected.objects);
            EXPECT_EQ(back.materials, expected.materials);
            EXPECT_EQ(back.triangle_materials, expected.triangle_materials);
            EXPECT_EQ(back.blocks, expected.blocks);
            EXPECT_EQ(back.object_blocks, expected.object_blocks);
        }
    }
}

// The writer sums the bytes it writes and the reader the bytes it reads: the same value for
// every layout and thread count, and another one for a file damaged in ways the reader itself
// accepts (the mesh cache relies on it to refuse such files).
TEST(Krm, ChecksumsOfWriterAndReaderAgreeAndTellDamagedFiles) {
    Folder dir;
    const kr::Mesh mesh = several_chunk_mesh();
    const fs::path file = dir.path / "big.krm";
    for (uint32_t flags : {15u, 12u, 3u}) {
        SCOPED_TRACE(flags);
        uint64_t written = 0;
        kr::write_krm(file, mesh, flags, &written);
        for (int threads : {1, 3, 8}) {
            // Starts from a value other than the initial one of written, so the check fails if
            // neither call stores a checksum.
            uint64_t read = 1;
            kr::read_krm(file, threads, &read);
            EXPECT_EQ(read, written) << threads;
        }
        const Bytes good = slurp(file);
        // Position 65535 starts at 56 + 65535 * 12 = 786476. Its bytes 10 and 11 are the upper
        // half of z, and the next two bytes begin position 65536 in the following chunk. Flipping
        // the lowest bit of each keeps the coordinates finite, so the reader has no reason to
        // refuse them.
        const size_t chunk_edge = kPositions + 65535 * 12 + 10;  // 4 bytes across two chunks
        // With the block flag set, the file ends in 3000 block indices of 4 bytes, so this is the
        // lowest byte of the first one. Flipping it turns block 0 into block 1, which is in range.
        // With flags 3 there are no tables and the offset falls among the object names.
        const size_t tables = good.size() - 4 * 3000;            // inside the last object name or block table
        struct Case {
            const char* name;
            std::function<void(Bytes&)> damage;
        };
        // The swap exchanges positions 0 and 2 and leaves the set of stored values as it was, so a
        // sum that ignores where the bytes stand would miss it.
        const std::vector<Case> cases = {
            {"4 bytes across a chunk edge", [&](Bytes& b) { for (size_t i = 0; i < 4; ++i) b[chunk_edge + i] ^= 0x01; }},
            {"two positions swapped", [&](Bytes& b) { std::swap_ranges(b.begin() + kPositions, b.begin() + kPositions + 12,
                                                                       b.begin() + kPositions + 24); }},
            {"one byte of the tables", [&](Bytes& b) { b[tables] ^= 0x01; }},
        };
        for (const Case& c : cases) {
            Bytes damaged = good;
            c.damage(damaged);
            spill(file, damaged);
            // Starting from the good checksum makes the final check fail if the reader leaves the
            // value untouched.
            uint64_t read = written;
            try {
                kr::read_krm(file, 2, &read);
            } catch (const kr::Error& e) {
                ADD_FAILURE() << c.name << ": the reader refused the file: " << e.what();
            }
            EXPECT_NE(read, written) << c.name;
        }
    }
}

// Two blocks are listed but both objects use the second, so an unused table entry has to survive,
// and indices that are not simply 0, 1 in order show that the stored values are read.
TEST(Krm, BothTablesSurviveWithAllFlags) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.materials = {"", "steel"};
    mesh.triangle_materials = {1, 0};
    mesh.blocks = {"x", "y"};
    mesh.object_blocks = {1, 1};
    const fs::path file = dir.path / "m.krm";
    kr::write_krm(file, mesh, 15);
    const kr::Mesh back = kr::read_krm(file, 1);
    EXPECT_MESH_VALID(back);
    EXPECT_EQ(back.materials, mesh.materials);
    EXPECT_EQ(back.triangle_materials, mesh.triangle_materials);
    EXPECT_EQ(back.blocks, mesh.blocks);
    EXPECT_EQ(back.object_blocks, mesh.object_blocks);
}

// krm_file_bytes, which the mesh cache counts before it writes an entry a tmpfs keeps in
// memory, against the files written with every flag the cache and the format take.
TEST(Krm, TheFileSizeIsKnownFromTheMesh) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.objects = {"a", "a longer object name"};
    mesh.materials = {"", "steel"};
    mesh.triangle_materials = {1, 0};
    mesh.blocks = {"x", "y z"};
    mesh.object_blocks = {1, 0};
    for (const uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u, 11u, 15u}) {
        SCOPED_TRACE(flags);
        const fs::path file = dir.path / "m.krm";
        kr::write_krm(file, mesh, flags);
        EXPECT_EQ(kr::krm_file_bytes(mesh, flags), fs::file_size(file));
    }
}

// With a memory limit the reader refuses a file whose read would pass it before it reads the
// arrays, with the need krm_read_bytes tells (the names and their index included); at the need
// the file reads. A thousand object names of 20 bytes and material and block tables.
TEST(Krm, AReadPastTheMemoryLimitIsRefusedBeforeItIsRead) {
    Folder dir;
    kr::Mesh mesh = small_mesh();
    mesh.objects.clear();
    // The names are longer than the 15 characters that libstdc++ keeps inside a string object, so
    // each one needs a heap block, which the estimate below counts.
    for (int i = 0; i < 1000; ++i) mesh.objects.push_back("object_name_" + std::to_string(100000000 + i));
    // Points at the last of the 1000 names, the highest index that is still valid.
    for (kr::Triangle& t : mesh.triangles) t.object = 999;
    mesh.materials = {"", "steel"};
    mesh.triangle_materials.assign(mesh.triangles.size(), 1);
    mesh.blocks = {"x"};
    mesh.object_blocks.assign(1000, 0);
    const fs::path file = dir.path / "names.krm";
    kr::write_krm(file, mesh, 15);
    // The limits are taken from this value on both sides: need - 1 must be refused and need itself
    // accepted, so the limit is inclusive.
    const uint64_t need = kr::krm_read_bytes(file);
    // Each name is a 32-byte string with a 32-byte heap block and an entry of 64 in the index.
    EXPECT_GE(need, fs::file_size(file) + 1000 * (32 + 32 + 64));
    try {
        kr::read_krm(file, 1, nullptr, -1, need - 1);
        ADD_FAILURE() << "no refusal";
    } catch (const kr::OutOfMemory& e) {
        EXPECT_EQ(e.where, 0);
        EXPECT_EQ(e.needed_bytes, need);
        EXPECT_EQ(e.limit_bytes, need - 1);
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test. The text after "about" is left open.
        EXPECT_EQ(std::string(e.what()).rfind("the mesh file names.krm gives " +
                                                  std::to_string(mesh.triangles.size()) + " triangles and needs about ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(kr::read_krm(file, 1, nullptr, -1, need).objects, mesh.objects);
}

// Flags, counts, name lengths and table indices are checked before any file is created. For each
// refused mesh the old content must still be there and the directory must hold exactly one entry,
// which also rules out a leftover temporary file.
TEST(Krm, WriterRefusesBeforeTouchingTheDisk) {
    Folder dir;
    const fs::path file = dir.path / "m.krm";
    spill(file, "old");
    auto with = [](auto change) {
        kr::Mesh m = small_mesh();
        change(m);
        return m;
    };
    struct Case {
        const char* name;
        kr::Mesh mesh;
        uint32_t flags;
        const char* reason;
    };
    // Each mesh breaks one rule for the flags it is written with. A table needs both parts at full
    // length: one material index for two triangles is reported like a missing table. The index
    // cases use 1 with a single entry, the first value out of range.
    const std::vector<Case> cases = {
        {"flags 16", small_mesh(), 16, "unsupported .krm flags 16"},
        {"no faces", with([](kr::Mesh& m) { m.triangles.clear(); }), 0, "mesh has no faces"},
        {"no objects", with([](kr::Mesh& m) { m.objects.clear(); }), 0, "mesh has no objects"},
        {"long object name", with([](kr::Mesh& m) { m.objects[0].assign(65537, 'x'); }), 0, "object name too long"},
        {"materials missing", small_mesh(), kr::kKrmMaterials,
         "kKrmMaterials needs a material table and one material per triangle"},
        {"material per triangle missing", with([](kr::Mesh& m) { m.materials = {"m"}, m.triangle_materials = {0}; }),
         kr::kKrmMaterials, "kKrmMaterials needs a material table and one material per triangle"},
        {"material index", with([](kr::Mesh& m) { m.materials = {"m"}, m.triangle_materials = {0, 1}; }),
         kr::kKrmMaterials, "a triangle has a material index out of range"},
        {"blocks missing", small_mesh(), kr::kKrmBlocks, "kKrmBlocks needs a block table and one block per object"},
        {"block index", with([](kr::Mesh& m) { m.blocks = {"b"}, m.object_blocks = {0, 1}; }), kr::kKrmBlocks,
         "an object has a block index out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { kr::write_krm(file, c.mesh, c.flags); }), file.string() + ": " + c.reason);
        EXPECT_EQ(slurp(file), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
    // A folder that does not exist fails at the temporary file and leaves nothing behind.
    const fs::path nowhere = dir.path / "missing" / "m.krm";
    EXPECT_NE(error_of([&] { kr::write_krm(nowhere, small_mesh(), 3); }).find("could not create the temporary file"),
              std::string::npos);
}

// The probe goes by content, not by extension: a mesh saved as real.obj is recognised. A file that
// ends after 7 bytes, a missing file and a directory all give false instead of an error, while
// read_krm reports the last two with the system's reason.
TEST(Krm, MagicProbeAndUnopenableFiles) {
    Folder dir;
    const fs::path seven = dir.path / "seven.krm", real = dir.path / "real.obj";
    spill(seven, Bytes("KRMESH1", 7));
    kr::write_krm(real, small_mesh(), 3);
    EXPECT_FALSE(kr::is_krm_file(seven));
    EXPECT_FALSE(kr::is_krm_file(dir.path / "missing.krm"));
    EXPECT_FALSE(kr::is_krm_file(dir.path));
    EXPECT_TRUE(kr::is_krm_file(real));
    EXPECT_EQ(error_of([&] { kr::read_krm(dir.path / "missing.krm", 1); }),
              "cannot open mesh file: " + (dir.path / "missing.krm").string() + ": No such file or directory (errno 2)");
    // On Linux a directory can be opened for reading and fails only when it is read, so this
    // message needs more than a check of the open call. The texts and numbers expected here are
    // the Linux ones.
    EXPECT_EQ(error_of([&] { kr::read_krm(dir.path, 1); }),
              "cannot open mesh file: " + dir.path.string() + ": Is a directory (errno 21)");
}

}  // namespace
