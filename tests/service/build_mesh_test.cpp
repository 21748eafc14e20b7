/*
 * Feeds build_mesh object descriptions whose arrays lie in an Arena's bytes, and checks the exact
 * BuildError text of each bad description and the contents of the meshes that good ones give. A
 * test fills the arena, changes the ObjectDesc that points into it, and then wraps the bytes in a
 * source which build_mesh reads. Two sources that claim an address space of bytes let huge counts
 * pass the range checks without the memory behind them. The thread count varies between the calls,
 * since neither errors nor results may depend on it.
 */
#include "service/build_mesh.h"

#include <functional>

#include <gtest/gtest.h>

#include "client_mesh_fixture.h"

namespace kr::service {
namespace {

using test::Arena;
using test::BytesSource;

struct FailureRow {
    // The label is printed only when a row fails; it tells the rows apart, as most of them name
    // the object Quad.
    const char* label;
    // Applied to a list holding one valid quad, so that the change is the row's one reason to
    // fail. It may append arrays to the arena, replace the object or empty the list.
    std::function<void(Arena&, std::vector<ObjectDesc>&)> change;
    std::string object, field, text;
};

std::vector<float> floats(size_t count, float value) { return std::vector<float>(count, value); }

TEST(BuildMesh, EveryRuleFailsWithItsObjectFieldAndText) {
    // One above the largest accepted count, 2^31 - 1.
    const uint64_t huge = uint64_t{1} << 31;
    const std::vector<FailureRow> rows = {
        {"no objects", [](Arena&, auto& o) { o.clear(); }, "", "objects", "no objects"},
        {"counts", [&](Arena&, auto& o) { o[0].corners = huge; }, "Quad", "counts",
         "more than 2^31 - 1 vertices, corners or faces"},
        {"long name", [](Arena&, auto& o) { o[0].name.assign(65537, 'n'); }, std::string(65537, 'n'), "name",
         "longer than 65536 bytes"},
        {"duplicate", [](Arena& a, auto& o) { o.push_back(test::quad(a)); }, "Quad", "name",
         "duplicate object name (read_krm rejects it)"},
        {"positions count", [](Arena&, auto& o) { o[0].positions.count = 3; }, "Quad", "positions",
         "count 3 does not match vertices (4)"},
        {"misaligned at", [](Arena&, auto& o) { o[0].positions.at += 2; }, "Quad", "positions",
         "at 2 is not a multiple of 4"},
        {"overflowing at", [](Arena&, auto& o) { o[0].corner_verts.at = ~uint64_t{0} - 7; }, "Quad", "corner_verts",
         "at + count * 4 overflows"},
        {"past the end", [](Arena& a, auto& o) { o[0].normals.at = a.bytes.size() - 40; }, "Quad", "normals",
         "ends at byte " + std::string("@END+8") + ", past the end of the source (@END bytes)"},
        {"face_starts count", [](Arena&, auto& o) { o[0].face_starts.count = 3; }, "Quad", "face_starts",
         "count 3 is neither faces nor faces + 1 (1)"},
        {"normals domain", [](Arena&, auto& o) { o[0].normals_domain = NormalsDomain::face; }, "Quad", "normals",
         "count 4 does not match faces (FACE) (1)"},
        {"ngon alone", [](Arena& a, auto& o) { o[0].ngon_faces = a.put(std::vector<int>{0}, 1); }, "Quad",
         "ngon_triangles", "ngon_triangles and ngon_faces come together"},
        {"ngon bound", [](Arena& a, auto& o) {
             // The two n-gon arrays must agree with each other for this row to reach its own rule,
             // so both count 5 while the quad has 4 corners.
             o[0].ngon_triangles = ArrayRef{0, 5};
             o[0].ngon_faces = a.put(std::vector<int>(5, 0), 1);
         }, "Quad", "ngon_triangles", "count 5 is more than the corners (4)"},
        {"material name", [](Arena&, auto& o) { o[0].materials = std::vector<std::string>{"A", std::string(65537, 'm')}; },
         "Quad", "materials", "a name is longer than 65536 bytes"},
        {"material_index count", [](Arena& a, auto& o) {
             o[0].materials = std::vector<std::string>{"A"};
             // Two indices for the quad's single face.
             o[0].material_index = a.put(std::vector<int>{0, 0}, 1);
         }, "Quad", "material_index", "count 2 does not match faces (1)"},
        {"last start", [](Arena& a, auto& o) { o[0].face_starts = a.put(std::vector<int>{0, 5}, 1); }, "Quad",
         "face_starts", "the last entry 5 is not corners (4)"},
        {"first start", [](Arena& a, auto& o) {
             // Two triangles make a list of two starts the form with one entry per face and no
             // closing entry, so the rule on the last entry does not come into play.
             o[0] = test::make_object(a, "Quad", floats(12, 0), {{0, 1, 2}, {0, 2, 3}});
             o[0].face_starts = a.put(std::vector<int>{1, 3}, 1);
         }, "Quad", "face_starts", "starts at 1, not 0"},
        {"face size", [](Arena& a, auto& o) {
             o[0] = test::make_object(a, "Quad", floats(12, 0), {{0, 1, 2}, {0, 2, 3}});
             // Face 0 takes corners 0 to 3, and face 1 starts at 4, where the corners end. The
             // corner count and that of corner_verts drop from 6 to 4 together, or their mismatch
             // would be reported instead.
             o[0].face_starts = a.put(std::vector<int>{0, 4}, 1);
             o[0].corners = 4;
             o[0].corner_verts.count = 4;
         }, "Quad", "face_starts", "face 1 has 0 corners (at least 3)"},
        {"face sizes in 64 bits", [](Arena& a, auto& o) {
             o[0] = test::make_object(a, "Quad", floats(12, 0), {{0, 1, 2}, {0, 2, 3}});
             o[0].corners = 5;
             o[0].faces = 3;
             o[0].corner_verts = a.put(std::vector<int>{0, 1, 2, 3, 0}, 1);
             // In 32 bits the size of face 1, -2147483647 - 2147483646, wraps to 3 and would pass
             // for a triangle. The closing entry 5 equals the corners, so only the starts in
             // between are wrong.
             o[0].face_starts = a.put(std::vector<int>{0, 2147483646, -2147483647, 5}, 1);
         }, "Quad", "face_starts", "face 1 starts at 2147483646, outside 0 .. 5"},
        {"no faces", [](Arena& a, auto& o) { o[0] = test::make_object(a, "Empty", {}, {}); }, "Empty", "face_starts",
         "the objects have no faces"},
        {"position overflow", [](Arena&, auto& o) { o[0].matrix[3] = 4e38; }, "Quad",
         "positions", "position 0 is not finite in world space"},
        {"tiny normal", [](Arena&, auto& o) {
             // A unit normal scaled by 1e-25 still fits a float32, but its squared length, 1e-50,
             // is below the smallest float32 and becomes 0, which leaves nothing to normalize by.
             o[0].normal_matrix = {1e-25, 0, 0, 0, 1e-25, 0, 0, 0, 1e-25};
         }, "Quad", "normals", "normal 0 has no direction in float32"},
        {"uv not finite", [](Arena& a, auto& o) {
             std::vector<float> t(8, 0.5f);
             // Float 5 is the second component of UV 2, so the message counts UVs and not floats.
             t[5] = std::numeric_limits<float>::infinity();
             o[0].uvs = a.put(t, 2);
         }, "Quad", "uvs", "uv 2 is not finite"},
        {"corner vertex", [](Arena& a, auto& o) { o[0].corner_verts = a.put(std::vector<int>{0, 1, -2, 4}, 1); },
         "Quad", "corner_verts", "corner 2 names vertex -2 of 4"},
        {"ngon missing", [](Arena& a, auto& o) {
             o[0] = test::pentagon(a);
             // Both arrays go, since dropping one alone would fail the rule that they come
             // together.
             o[0].ngon_triangles.reset();
             o[0].ngon_faces.reset();
         }, "Penta", "ngon_triangles", "missing: a face has more than four corners"},
        {"ngon face", [](Arena& a, auto& o) {
             o[0] = test::pentagon(a);
             // The pentagon is face 0, the only one, so the middle entry names a face that does
             // not exist.
             o[0].ngon_faces = a.put(std::vector<int>{0, 1, 0}, 1);
         }, "Penta", "ngon_faces", "entry 1 names face 1 of 1"},
        {"ngon too few", [](Arena& a, auto& o) {
             o[0] = test::pentagon(a);
             // Five corners need three triangles; these two leave corner 4 uncovered.
             o[0].ngon_triangles = a.put(std::vector<int>{0, 1, 2, 0, 2, 3}, 3);
             o[0].ngon_faces = a.put(std::vector<int>{0, 0}, 1);
         }, "Penta", "ngon_triangles", "face 0 has 2 triangles, expected (corners - 2) = 3"},
        {"ngon too many", [](Arena& a, auto& o) {
             o[0] = test::pentagon(a);
             o[0].ngon_triangles = a.put(std::vector<int>{0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 1, 4}, 3);
             o[0].ngon_faces = a.put(std::vector<int>{0, 0, 0, 0}, 1);
         }, "Penta", "ngon_triangles", "face 0 has more than (corners - 2) = 3 triangles"},
        {"ngon corner", [](Arena& a, auto& o) {
             o[0] = test::pentagon(a);
             // Corners are numbered within the object, 0 to 4 here. The bad one is in the second
             // triangle, hence entry 1.
             o[0].ngon_triangles = a.put(std::vector<int>{0, 1, 2, 0, 2, 5, 0, 3, 4}, 3);
         }, "Penta", "ngon_triangles", "entry 1: corner 5 of 5"},
    };
    for (const FailureRow& row : rows) {
        // A fresh arena for each row keeps one row's appended arrays out of the next row's
        // offsets.
        Arena arena;
        std::vector<ObjectDesc> objects{test::quad(arena)};
        row.change(arena, objects);
        // Made after the change, so that the source covers the arrays the change appended.
        const BytesSource source(arena.bytes);
        std::string text = row.text;
        // The longer mark goes first, because replacing @END would also match inside @END+8 and
        // leave a stray "+8". The 8 comes from four normals of 12 bytes, 48 in all, starting 40
        // bytes before the end.
        for (size_t at; (at = text.find("@END+8")) != std::string::npos;)
            text.replace(at, 6, std::to_string(arena.bytes.size() + 8));
        for (size_t at; (at = text.find("@END")) != std::string::npos;)
            text.replace(at, 4, std::to_string(arena.bytes.size()));
        try {
            build_mesh(objects, source, 4);
            ADD_FAILURE() << row.label << ": built";
        } catch (const BuildError& e) {
            EXPECT_EQ(e.object, row.object) << row.label;
            EXPECT_EQ(e.field, row.field) << row.label;
            // The whole message is compared, so the prefix is held even where no object is at
            // fault: the empty list gives "object '', objects: no objects".
            EXPECT_EQ(std::string(e.what()), "object '" + row.object + "', " + row.field + ": " + text) << row.label;
        }
    }
}

// A source as large as a process's address space: only overflow can fail a range check.
struct Unbounded : ArraySource {
    void read(uint64_t, uint64_t, unsigned char*) const override { throw SourceError("read"); }
    // No range that fits in 64 bits can end past this size.
    uint64_t size() const override { return ~uint64_t{0}; }
};

// Bytes of an arena at the start of an address-space-sized source, zeros after them.
struct Sparse : ArraySource {
    // Held by reference, so the arena must outlive the source.
    const std::vector<unsigned char>& bytes;
    explicit Sparse(const std::vector<unsigned char>& b) : bytes(b) {}
    void read(uint64_t offset, uint64_t size, unsigned char* out) const override {
        // The zeros let an array with a huge count be read at any offset without storing it.
        for (uint64_t i = 0; i < size; ++i) out[i] = offset + i < bytes.size() ? bytes[offset + i] : 0;
    }
    uint64_t size() const override { return ~uint64_t{0}; }
};

// Each object alone stays within the limit for one object; the sum with its copy passes it, as
// 2^30 + 2^30 = 2^31 does. The error names B, the object that takes the total over.
TEST(BuildMesh, TotalsOverAllObjectsAreCapped) {
    const struct {
        const char* label;
        std::function<void(Arena&, ObjectDesc&)> change;
        std::string message;
    } rows[] = {
        {"positions", [](Arena&, ObjectDesc& o) { o.vertices = o.positions.count = o.normals.count = uint64_t{1} << 30; },
         "object 'B', positions: more than 2^31 - 1 positions in all objects"},
        {"uvs", [](Arena&, ObjectDesc& o) { o.corners = o.corner_verts.count = o.uvs->count = uint64_t{1} << 30; },
         "object 'B', uvs: more than 2^31 - 1 UVs in all objects"},
        {"normals", [](Arena&, ObjectDesc& o) {
             // One normal per face ties the normals to the faces, so positions and UVs stay small
             // and their caps are not met first. The starts must then count as many entries as
             // there are faces.
             o.faces = o.normals.count = uint64_t{1} << 30;
             o.normals_domain = NormalsDomain::face;
             o.face_starts.count = o.faces;
         }, "object 'B', normals: more than 2^31 - 1 normals in all objects"},
        {"triangles", [](Arena& a, ObjectDesc& o) {
             o.corners = o.corner_verts.count = o.uvs->count = 0x7fffffff;
             // Without this the UV total would pass its own cap and be reported in place of the
             // triangles.
             o.uvs.reset();
             o.faces = 2;
             // An object's triangles are its corners less two per face: 2147483647 - 4 =
             // 2147483643, which fits alone but not twice. The cap is reported before the n-gon
             // arrays that such faces lack.
             o.face_starts = a.put(std::vector<int>{0, 1 << 30, 0x7fffffff}, 1);
         }, "object 'B', face_starts: more than 2^31 - 1 triangles in all objects"},
    };
    for (const auto& row : rows) {
        Arena arena;
        ObjectDesc a = test::quad(arena, "A");
        row.change(arena, a);
        ObjectDesc b = a;
        // Names must be unique; the arrays themselves may be shared by both objects.
        b.name = "B";
        try {
            build_mesh({a, b}, Sparse(arena.bytes), 2);
            ADD_FAILURE() << row.label;
        } catch (const BuildError& e) {
            EXPECT_EQ(std::string(e.what()), row.message) << row.label;
        }
    }
}

// With several threads a later chunk can fail before an earlier one, yet the error must be the one
// a single thread would meet first.
TEST(BuildMesh, ReportsTheLowestFailingElementWhateverTheThreads) {
    Arena arena;
    const uint64_t corners = 300000;  // several chunks of 65536
    std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<int> verts(corners, 0), starts;
    for (uint64_t c = 0; c < corners; ++c) verts[c] = static_cast<int>(c % 3);
    for (uint64_t f = 0; f < corners / 3; ++f) starts.push_back(static_cast<int>(3 * f));
    verts[250000] = 7;
    // The lowest of the three bad corners lies in the second chunk; 200000 and 250000 both lie in
    // the fourth. They are set out of order, and only this one may be reported.
    verts[70000] = -1;
    verts[200000] = 9;
    ObjectDesc o = test::make_object(arena, "Big", positions, {{0, 1, 2}});
    o.corners = corners;
    // One start per face and no closing entry, so the last face ends at the corner count.
    o.faces = corners / 3;
    o.corner_verts = arena.put(verts, 1);
    o.face_starts = arena.put(starts, 1);
    const BytesSource source(arena.bytes);
    for (const int threads : {1, 3, 8}) {
        try {
            build_mesh({o}, source, threads);
            ADD_FAILURE() << "built";
        } catch (const BuildError& e) {
            EXPECT_EQ(std::string(e.what()), "object 'Big', corner_verts: corner 70000 names vertex -1 of 3");
        }
    }
}

TEST(BuildMesh, ReadFailuresCarryTheSourceMessageUnderTheField) {
    Arena arena;
    std::vector<ObjectDesc> objects{test::quad(arena)};
    struct Failing : BytesSource {
        using BytesSource::BytesSource;
        // The size is still the arena's, so the range checks pass and the first read fails. That
        // read is of face_starts, which is why the error carries this field.
        void read(uint64_t, uint64_t, unsigned char*) const override { throw SourceError("the source broke"); }
    } source(arena.bytes);
    try {
        build_mesh(objects, source, 2);
        ADD_FAILURE();
    } catch (const BuildError& e) {
        EXPECT_EQ(std::string(e.what()), "object 'Quad', face_starts: the source broke");
    }
}

TEST(BuildMesh, QuadsPentagonsAndObjectsInOrder) {
    Arena arena;
    // An object without faces is accepted between others that have some, and keeps its place in
    // the object list, so the pentagon is object 2.
    std::vector<ObjectDesc> objects{test::quad(arena), test::make_object(arena, "Nothing", {}, {}), test::pentagon(arena)};
    const BytesSource source(arena.bytes);
    const Mesh mesh = build_mesh(objects, source, 3);
    ASSERT_EQ(mesh.triangles.size(), 5u);
    EXPECT_EQ(mesh.objects, (std::vector<std::string>{"Quad", "Nothing", "Penta"}));
    // The quad is split along the diagonal from corner 1 to corner 3.
    const uint32_t quad[2][3] = {{0, 1, 3}, {1, 2, 3}};
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(mesh.triangles[t].corners[k].position, quad[t][k]);
            EXPECT_EQ(mesh.triangles[t].corners[k].uv, static_cast<int32_t>(quad[t][k]));
        }
    EXPECT_EQ(mesh.triangles[2].object, 2u);
    EXPECT_EQ(mesh.triangles[2].corners[1].position, 5u);  // the pentagon's vertices follow the quad's
    EXPECT_EQ(mesh.triangles[4].corners[2].uv, 4 + 4);      // its UVs follow the quad's corners
    EXPECT_EQ(mesh.positions.size(), 9u);
    EXPECT_EQ(mesh.uvs.size(), 9u);
    EXPECT_TRUE(mesh.materials.empty());
    EXPECT_TRUE(mesh.match_names.empty());
}

TEST(BuildMesh, MirrorZeroNormalsMaterialsAndOptionalArrays) {
    Arena arena;
    ObjectDesc a = test::quad(arena, "A");
    // Maps x to 5 - x: the matrix is stored by rows, with the translation in its fourth column,
    // and its negative determinant makes it a mirror.
    a.matrix = {-1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    a.normals = arena.put(std::vector<float>{0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 3);
    a.materials = std::vector<std::string>{"Skin", "Cloth", "Eye"};
    a.material_index = arena.put(std::vector<int>{9}, 1);
    a.colors = arena.put(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, 3);
    // One object with a match name is enough for the mesh to list one for each object; B and C
    // fall back to their own names.
    a.match = "a_high";
    ObjectDesc b = test::cube(arena, "B");
    // B has no material list, so its indices, even the negative one, are not looked up.
    b.material_index = arena.put(std::vector<int>{-5, 0, 0, 0, 0, 0}, 1);
    b.polygroups = arena.put(std::vector<int>{1, 2, 3, 4, 5, 6}, 1);
    ObjectDesc c = test::quad(arena, "C");
    c.materials = std::vector<std::string>{"Skin"};
    const BytesSource source(arena.bytes);
    const Mesh mesh = build_mesh({a, b, c}, source, 2);

    // A mirror swaps corners 1 and 2 (and their colours); normals keep their direction.
    EXPECT_EQ(mesh.triangles[0].corners[1].position, 3u);
    // The quad's first triangle, 0 1 3, becomes 0 3 1.
    EXPECT_EQ(mesh.triangles[0].corners[2].position, 1u);
    EXPECT_FLOAT_EQ(mesh.positions[1].x, 4.0f);
    EXPECT_FLOAT_EQ(mesh.corner_colors[1].z, 1.0f);  // colour of corner 3
    EXPECT_EQ(mesh.triangles[0].corners[0].normal, -1);  // normal 0 was (0, 0, 0)
    // The zero normal is dropped, so the first one stored is the quad's second.
    EXPECT_FLOAT_EQ(mesh.normals[0].z, 1.0f);
    // Materials are merged by name in order of first use, and the empty name takes a slot of its
    // own.
    EXPECT_EQ(mesh.materials, (std::vector<std::string>{"Skin", "Cloth", "Eye", ""}));
    EXPECT_EQ(mesh.triangle_materials[0], 2u);   // 9 clamps to the last slot
    EXPECT_EQ(mesh.triangle_materials[2], 3u);   // B has no list: the "" material
    EXPECT_EQ(mesh.triangle_materials[14], 0u);  // C shares "Skin"
    // A has no polygroups and gets 0. B's twelve triangles are 2 to 13, two for each face, so
    // triangle 13 belongs to its sixth face.
    EXPECT_EQ(mesh.polygroups[0], 0u);
    EXPECT_EQ(mesh.polygroups[2], 1u);
    EXPECT_EQ(mesh.polygroups[13], 6u);
    EXPECT_EQ(mesh.corner_colors.size(), 3u * 16);
    // The last triangle is C's; an object without colours is filled with black once another object
    // has some.
    EXPECT_FLOAT_EQ(mesh.corner_colors[3 * 15].x, 0.0f);
    EXPECT_EQ(mesh.match_names, (std::vector<std::string>{"a_high", "B", "C"}));
}

TEST(BuildMesh, AdmissionSeesTheWholeNeedBeforeAnythingIsRead) {
    Arena arena;
    ObjectDesc o = test::quad(arena);
    // A description that passes every range check of a process source but asks for a huge build.
    o.vertices = o.corners = 2000000000;
    // Two billion is still below 2^31 - 1, so the count rules pass. The arrays may all start at
    // byte 0, since overlapping ranges are accepted.
    o.positions = {0, o.vertices};
    o.corner_verts = {0, o.corners};
    o.normals = {0, o.vertices};
    o.uvs = ArrayRef{0, o.corners};
    const Unbounded source;
    uint64_t seen = 0;
    EXPECT_THROW(build_mesh({o}, source, 2,
                            [&](uint64_t need) {
                                // Keeps the figure before refusing; the exception thrown here ends
                                // the build and reaches the caller.
                                seen = need;
                                throw Error("refused");
                            }),
                 Error);
    // At least 40 bytes for each of the two billion elements, 80 billion in all, which a 32-bit
    // sum could not hold. Had a read come first, it would have thrown and left the figure at 0.
    EXPECT_GT(seen, uint64_t{2000000000} * 40);
}

}  // namespace
}  // namespace kr::service
