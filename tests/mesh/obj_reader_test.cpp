/*
 * Checks that OBJ text becomes the expected mesh, and that bad input is refused with an exact
 * message. Most of the tests write a file into a scratch folder, call read_obj with options for
 * threads, quads, memory limit or progress, and compare the mesh, the report or the thrown error.
 * The memory tests rely on an order in the reader: it counts lines and estimates its need before
 * it parses numbers, so a refusal comes ahead of a syntax error. Larger generated files make sure
 * that splitting the text into pieces for several threads changes neither the mesh nor the error
 * reported.
 */
#include "mesh/obj_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/mesh_load.h"
#include "obj_test_files.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

using ObjReader = test::ScratchFolder;

// "p/t/n p/t/n p/t/n@object" per triangle, 0-based, "-" for a missing index.
std::string describe(const Mesh& mesh) {
    std::string out;
    for (const Triangle& t : mesh.triangles) {
        if (!out.empty()) out += ' ';
        for (int k = 0; k < 3; ++k) {
            // Corners are written in stored order, so rotated corners or a reversed winding give
            // another text.
            const Corner& c = t.corners[k];
            if (k) out += ',';
            out += std::to_string(c.position) + '/' + (c.uv < 0 ? "-" : std::to_string(c.uv)) + '/' +
                   (c.normal < 0 ? "-" : std::to_string(c.normal));
        }
        out += '@' + std::to_string(t.object);
    }
    return out;
}

ObjReadOptions threads(int n) {
    ObjReadOptions o;
    o.threads = n;
    return o;
}

TEST_F(ObjReader, FacesAndIndexForms) {
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // Expected indices are 0-based. -1 is the latest element above the face: with three vertices
    // it gives 2, and after a fourth v line the same text gives 3. In "+1 +-1 2" the sign pair
    // reads as -1, hence index 2 in the middle.
    struct Case {
        const char* what;
        std::string text;
        const char* triangles;
    } cases[] = {
        {"v/t, v//n and v/ corners", three + "vt 0 0\nvt 1 1\nvn 0 0 1\nvn 0 1 0\nvn 1 0 0\nf 1/2 2//3 3/\n",
         "0/1/-,1/-/2,2/-/-@0"},
        {"v/t/n corners", three + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n", "0/0/0,1/0/0,2/0/0@0"},
        {"negative indices in reverse file order", three + "f -1 -2 -3\n", "2/-/-,1/-/-,0/-/-@0"},
        {"negative indices count only elements above the face",
         three + "f -1 -2 -3\nv 1 1 0\nf -1 -2 -3\n", "2/-/-,1/-/-,0/-/-@0 3/-/-,2/-/-,1/-/-@0"},
        {"one plus and one minus sign", three + "f +1 +-1 2\n", "0/-/-,2/-/-,1/-/-@0"},
        {"quad split along the second-fourth diagonal", three + "v 1 1 0\nf 1 2 3 4\n",
         "0/-/-,1/-/-,3/-/-@0 1/-/-,2/-/-,3/-/-@0"},
        {"a comment ends the corners", three + "v 1 1 0\nf 1 2 3 # 4\n", "0/-/-,1/-/-,2/-/-@0"},
        {"other statements are ignored", three + "usemtl m\ns 1\nl 1 2\nf 1 2 3\nvp 1\n", "0/-/-,1/-/-,2/-/-@0"},
        {"CR LF, tabs and a last line without line feed", "v 0 0 0\r\nv\t1 0 0\r\nv 0 1 0\r\nf\t1 2 3",
         "0/-/-,1/-/-,2/-/-@0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjReadReport report;
        const Mesh mesh = read_obj(write("m.obj", c.text), threads(2), &report);
        EXPECT_EQ(describe(mesh), c.triangles);
        EXPECT_MESH_VALID(mesh);
    }
}

TEST_F(ObjReader, ComponentValues) {
    const Mesh mesh = read_obj(write("m.obj",
                                     "v 1e-50 -2.5 +3 7\n"  // underflow reads as zero, a fourth value is ignored
                                     "v 1. -.5 2E2\nv 0 1 0\n"
                                     "vt 0.5\nvt 0.25 +0.75 0.9\n"
                                     "vn 0 3 4\nvn -2 0 0 # comment\n"
                                     "f 1/1/1 2/2/2 3/2/1\n"),
                               {}, nullptr);
    ASSERT_EQ(mesh.positions.size(), 3u);
    EXPECT_EQ(mesh.positions[0].x, 0.0f);
    EXPECT_EQ(mesh.positions[0].y, -2.5f);
    EXPECT_EQ(mesh.positions[0].z, 3.0f);
    EXPECT_EQ(mesh.positions[1].x, 1.0f);
    EXPECT_EQ(mesh.positions[1].y, -0.5f);
    EXPECT_EQ(mesh.positions[1].z, 200.0f);
    ASSERT_EQ(mesh.uvs.size(), 2u);
    EXPECT_EQ(mesh.uvs[0].u, 0.5);
    // A vt line with one number gets 0 for v; numbers past the second are ignored.
    EXPECT_EQ(mesh.uvs[0].v, 0.0);
    EXPECT_EQ(mesh.uvs[1].u, 0.25);
    EXPECT_EQ(mesh.uvs[1].v, 0.75);
    ASSERT_EQ(mesh.normals.size(), 2u);
    // Normals are scaled to unit length on reading: (0, 3, 4) has length 5, which gives 0.6 and
    // 0.8.
    EXPECT_FLOAT_EQ(mesh.normals[0].y, 0.6f);
    EXPECT_FLOAT_EQ(mesh.normals[0].z, 0.8f);
    EXPECT_EQ(mesh.normals[1].x, -1.0f);
    EXPECT_MESH_VALID(mesh);
}

// Every component must equal the standard library's correctly rounded conversion, whatever
// shortcut the reader takes for common decimals.
TEST_F(ObjReader, ComponentsMatchTheStandardConversion) {
    // Picked around the limits of float and double: 16777217 is 2^24 + 1, halfway between two
    // floats, 3.4028235e38 is the largest float, 1e-45 rounds to the smallest one above zero, and
    // 4503599627370497 is 2^52 + 1. Others have more digits than a double can hold.
    std::vector<std::string> tokens = {"0.1", "-0.1", "0.3", "1.0000001", "9999999", "16777217", "0.0000001",
                                       "-0", "-0.000000", "123456.7", "3.4028235e38", "1e-45", "7.038531e-26",
                                       "0.333333333333333333333", "1.5e+3", "-2.5E-3", "12345678.9", "0.100000001",
                                       "1.00000005960464477539", "4503599627370497", "0.1234567890123456789"};
    // The fixed seed gives the same tokens on each run. The values are whole numbers of up to a
    // million in size, divided by a power of two up to 2^23 and printed with 0 to 11 decimals.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        const int decimals = static_cast<int>(rng() % 12);
        const double x = std::ldexp(static_cast<double>(rng() % 2000000) - 1000000.0, -static_cast<int>(rng() % 24));
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
        tokens.emplace_back(buf, r.ptr);
    }
    std::string text;
    // Each token is read twice, as the float x of a position and as the double v of a uv. Both
    // need a test, because rounding to double first and to float afterwards can miss the nearest
    // float.
    for (const std::string& t : tokens) text += "v " + t + " 0 0\nvt 0 " + t + "\n";
    text += "f 1 2 3\n";
    const Mesh mesh = read_obj(write("numbers.obj", text), {}, nullptr);
    ASSERT_EQ(mesh.positions.size(), tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        float f = 0;
        double d = 0;
        std::from_chars(t.data(), t.data() + t.size(), f);
        std::from_chars(t.data(), t.data() + t.size(), d);
        // Bits are compared because == takes -0 and 0 as equal, and the sign of "-0" must survive.
        EXPECT_EQ(std::bit_cast<uint32_t>(mesh.positions[i].x), std::bit_cast<uint32_t>(f)) << t;
        EXPECT_EQ(std::bit_cast<uint64_t>(mesh.uvs[i].v), std::bit_cast<uint64_t>(d)) << t;
    }
}

TEST_F(ObjReader, ObjectsAndBlocks) {
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::vector<std::string> objects, blocks;
        std::vector<uint32_t> object_blocks;
        const char* triangle_objects;  // one digit per triangle
    } cases[] = {
        {"no name statement", "m.obj", tri + "f 1 2 3\n", {"default"}, {}, {}, "0"},
        {"face before the first o", "m.obj", tri + "f 1 2 3\no  Named one \r\nf 1 2 3\n", {"default", "Named one"},
         {}, {}, "01"},
        {"an empty name is default", "m.obj", tri + "f 1 2 3\no\nf 1 2 3\no B\nf 1 2 3\n", {"default", "B"}, {}, {},
         "001"},
        {"a name without faces stays", "m.obj", tri + "o A\no B\nf 1 2 3\no A\nf 1 2 3\n", {"A", "B"}, {}, {}, "10"},
        {"o names blocks when the file has groups", "m.obj",
         tri + "o Alpha\ng Beta\nf 1 2 3\no Gamma\ng Beta\nf 1 2 3\nf 1 2 3\n", {"Alpha", "Beta", "Gamma", "Beta"},
         {"Alpha", "Gamma"}, {0, 0, 1, 1}, "133"},
        {"a group before any o takes the file's stem as block", "part.v2.obj", tri + "g G\nf 1 2 3\no O\ng G\nf 1 2 3\n",
         {"G", "O", "G"}, {"part.v2", "O"}, {0, 1, 1}, "02"},
        {"a face before any name with groups", "scan.obj", tri + "f 1 2 3\ng G\nf 1 2 3\n", {"default", "G"}, {"scan"},
         {0, 0}, "01"},
    };
    // Once a file has groups, an o names a block as well as an object, and a g names an object
    // inside the current block. In the Alpha and Gamma case this makes Alpha 0, Beta 1, Gamma 2
    // and a second Beta 3, since the same group name in another block is another object; the three
    // faces go to 1, 3 and 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Mesh mesh = read_obj(write(c.file, c.text), {}, nullptr);
        EXPECT_EQ(mesh.objects, c.objects);
        EXPECT_EQ(mesh.blocks, c.blocks);
        EXPECT_EQ(mesh.object_blocks, c.object_blocks);
        std::string objects;
        for (const Triangle& t : mesh.triangles) objects += std::to_string(t.object);
        EXPECT_EQ(objects, c.triangle_objects);
        EXPECT_MESH_VALID(mesh);
    }
}

TEST_F(ObjReader, MalformedLinesNameTheLine) {
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // Longer than the 32 characters of a token that a message quotes before it ends in "...".
    const std::string long_token(40, '7');
    struct Case {
        std::string text;
        int line;
        std::string message;
        // 1 rejects quads and larger polygons alike; the default 0 splits them.
        uint32_t quads = 0;
    } cases[] = {
        {"f 1 2 3\n", 1, "vertex index out of range: 1"},
        {three + "f 1 2 4\n", 4, "vertex index out of range: 4"},
        {three + "f -4 1 2\n", 4, "vertex index out of range: -4"},
        {three + "f 0 1 2\n", 4, "invalid vertex index '0'"},
        {three + "f -0 1 2\n", 4, "invalid vertex index '-0'"},
        {three + "f /1 1 2\n", 4, "invalid vertex index ''"},
        {three + "f -+1 1 2\n", 4, "invalid vertex index '-+1'"},
        {three + "f 1x 1 2\n", 4, "invalid vertex index '1x'"},
        {three + "f 9223372036854775808 1 2\n", 4, "invalid vertex index '9223372036854775808'"},
        {three + "f -9223372036854775808 1 2\n", 4, "vertex index out of range: -9223372036854775808"},
        {three + "f 1/1 2 3\n", 4, "texture coordinate index out of range: 1"},
        {three + "vt 0 0\nf 1/a 2 3\n", 5, "invalid texture coordinate index 'a'"},
        {three + "vn 0 0 1\nf 1//1/1 2 3\n", 5, "invalid normal index '1/1'"},
        {three + "f 1 2\n", 4, "face with fewer than three corners"},
        {three + "f\n", 4, "face with fewer than three corners"},
        {"v 1 2\n", 1, "missing vertex position component"},
        {"v 1 2 # 3\n", 1, "missing vertex position component"},
        {"vt\n", 1, "missing texture coordinate component"},
        {"vn 1 0\n", 1, "missing normal component"},
        {"vn 0 0 0\n", 1, "zero-length normal"},
        {"vn 1e-30 0 0\n", 1, "zero-length normal"},
        {"vn 1e30 0 0\n", 1, "zero-length normal"},
        {"v nan 0 0\n", 1, "invalid vertex position component 'nan'"},
        {"v 0 inf 0\n", 1, "invalid vertex position component 'inf'"},
        {"v 0 0 1e39\n", 1, "invalid vertex position component '1e39'"},
        {"v 0 0 ++1\n", 1, "invalid vertex position component '++1'"},
        {"v 0x10 0 0\n", 1, "invalid vertex position component '0x10'"},
        {"v 1,5 0 0\n", 1, "invalid vertex position component '1,5'"},
        {"vt 0.5 1e400\n", 1, "invalid texture coordinate component '1e400'"},
        {"vt 1e39 0\n", 1, "invalid texture coordinate component '1e39'"},
        {"vt 0 -3.5e38\n", 1, "invalid texture coordinate component '-3.5e38'"},
        {"vt nan\n", 1, "invalid texture coordinate component 'nan'"},
        // Bytes of a corrupt file reach the terminal escaped; UTF-8 text stays as it is.
        {"v 1 \x1b[2Jx\x7f 0\n", 1, "invalid vertex position component '\\x1b[2Jx\\x7f'"},
        {"v 1 \xff\xc3\xa9 0\n", 1, "invalid vertex position component '\\xff\xc3\xa9'"},
        {three + "f 1 2 3\x01\n", 4, "invalid vertex index '3\\x01'"},
        {"v " + long_token + "x 0 0\n", 1, "invalid vertex position component '" + std::string(32, '7') + "...'"},
        {three + "f 1 2 " + std::string(39, '0') + "4\n", 4, "vertex index out of range: " + std::string(32, '0') + "..."},
        {three + "f 1 2 " + long_token + "\n", 4, "invalid vertex index '" + std::string(32, '7') + "...'"},
        {three + "v 1 1 0\nf 1 2 3 4\n", 5, "quad face, but quads are set to be rejected; triangulate the mesh before export",
         1},
        {three + "v 1 1 0\nv 2 2 0\nf 1 2 3 4 5\n", 6,
         "face with 5 corners, but polygons are set to be rejected; triangulate the mesh before export", 1},
        {three + "f 1 2 3\nf 1 2\nf 9 9 9\n", 5, "face with fewer than three corners"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::filesystem::path path = write("bad.obj", c.text);
        ObjReadOptions options;
        options.quads = c.quads;
        // Starts with nonzero values so that a report cleared or filled in before the error would
        // show in the check of lines below.
        ObjReadReport report{7, 7, 7, 7};
        try {
            read_obj(path, options, &report);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + ":" + std::to_string(c.line) + ": " + c.message);
            EXPECT_EQ(e.kind, kErrorGeneral);
        }
        EXPECT_EQ(report.lines, 7u) << "the report is written only on success";
    }
}

TEST_F(ObjReader, FilesThatAreNotMeshes) {
    const std::filesystem::path empty = write("empty.obj", "");
    // Vertices alone don't make a mesh, and a face behind a comment sign isn't counted.
    const std::filesystem::path no_faces = write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n# f 1 2 3\n");
    const std::filesystem::path missing = folder_ / "missing.obj";
    struct Case {
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {empty, "mesh has no faces: " + empty.string()},
        {no_faces, "mesh has no faces: " + no_faces.string()},
        {missing, "cannot open mesh file: " + missing.string() + ": No such file or directory (errno 2)"},
        {folder_, "cannot open mesh file: " + folder_.string() + ": Is a directory (errno 21)"},
    };
    // The numbers 2 and 21 in the messages are ENOENT and EISDIR as Linux defines them.
    for (const Case& c : cases) {
        try {
            read_obj(c.path, {}, nullptr);
            ADD_FAILURE() << c.path << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(ObjReader, QuadModeAndReportCounters) {
    ObjReadReport report;
    const Mesh mesh = read_obj(write("m.obj",
                                     "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 2 0\n\n# comment\n"
                                     "f 1 2 3 4\nf 1 2 3\nf 1 2 3 4 5\nf 1 2 3 4\n"),
                               {}, &report);
    EXPECT_EQ(mesh.triangles.size(), 2u + 1u + 3u + 2u);
    // Blank and comment lines count too: five vertices, one blank, one comment and four faces. The
    // pentagon is a polygon with 5 - 2 = 3 triangles and isn't counted among the split quads.
    EXPECT_EQ(report.lines, 11u);
    EXPECT_EQ(report.quads_split, 2u);
    EXPECT_EQ(report.polygons, 1u);
    // Any value other than 1 splits quads.
    ObjReadOptions options;
    options.quads = 2;
    EXPECT_EQ(read_obj(write("q.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"), options, nullptr)
                  .triangles.size(),
              2u);
}

// Signed area of a triangle in the z = 0 plane.
double area_z(const Mesh& m, const Triangle& t) {
    const Vec3f& a = m.positions[t.corners[0].position];
    const Vec3f& b = m.positions[t.corners[1].position];
    const Vec3f& c = m.positions[t.corners[2].position];
    // Positive for counter-clockwise corners: (0, 0), (1, 0), (0, 1) gives 0.5. The coordinates
    // are widened to double before subtracting, so float rounding can't change the sign.
    return 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x));
}

TEST_F(ObjReader, PolygonsAreTriangulatedInsideTheirOutline) {
    // An L-shaped hexagon starting next to its reflex corner: a fan from the first corner would
    // put a clockwise triangle outside the outline. UVs and normals must follow their corners.
    const std::string text =
        "v 2 1 0\nv 1 1 0\nv 1 2 0\nv 0 2 0\nv 0 0 0\nv 2 0 0\nvn 0 0 1\n"
        "vt 2 1\nvt 1 1\nvt 1 2\nvt 0 2\nvt 0 0\nvt 2 0\n"
        "f 1 2 3\no L\nf 1/1/1 2/2/1 3/3/1 4/4/1 5/5/1 6/6/1\nf 1 2 3\n";
    ObjReadReport report;
    const Mesh mesh = read_obj(write("l.obj", text), {}, &report);
    ASSERT_EQ(mesh.triangles.size(), 1u + 4u + 1u);
    EXPECT_EQ(report.polygons, 1u);
    EXPECT_EQ(report.polygons_inexact, 0u);
    double area = 0;
    // Triangles 0 and 5 come from the plain faces around the polygon, so the four in between are
    // its own. That triangle 5 follows directly shows that later faces were moved along by the
    // right count.
    for (size_t i = 1; i <= 4; ++i) {
        const Triangle& t = mesh.triangles[i];
        EXPECT_EQ(t.object, 1u);
        // The sum alone proves little. A fan from the first corner has signed areas -0.5, 0.5, 2
        // and 1, which also add up to 3, the area of the 2 x 2 square less its missing corner; the
        // sign of each triangle is what tells the two apart.
        EXPECT_GE(area_z(mesh, t), 0.0) << "triangle " << i;
        area += area_z(mesh, t);
        for (const Corner& c : t.corners) {
            // The polygon pairs equal v and vt numbers at each corner, so a uv index that differs
            // from the position index means corners were mixed up.
            EXPECT_EQ(c.uv, static_cast<int32_t>(c.position));
            EXPECT_EQ(c.normal, 0);
        }
    }
    EXPECT_DOUBLE_EQ(area, 3.0);
    EXPECT_EQ(mesh.triangles[5].object, 1u);
    EXPECT_MESH_VALID(mesh);
}

TEST_F(ObjReader, CrLfReadsLikeLf) {
    const std::string lf =
        "# header\nmtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\n"
        "o First\nf 1/1/1 2/2/1 3/1/1 4/2/1\ng G\nf -1 -2 -3";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ObjReadReport a, b;
    const Mesh ma = read_obj(write("lf.obj", lf), {}, &a);
    const Mesh mb = read_obj(write("lf/lf.obj", crlf), {}, &b);  // same stem for the block name
    EXPECT_EQ(mesh_hash(ma), mesh_hash(mb));
    // The last line has no line feed and is counted all the same.
    EXPECT_EQ(a.lines, 13u);
    EXPECT_EQ(b.lines, a.lines);
    EXPECT_EQ(describe(ma), describe(mb));
}

TEST_F(ObjReader, MemoryEstimateRefusesBeforeParsing) {
    // 1 triangle, 4 position lines, no UVs/normals/polygons: 16 x 5 + size + 12 x 4 bytes.
    const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nv bad\n";
    const std::filesystem::path path = write("sub/big.obj", text);
    ObjReadOptions options;
    // One byte below the need. "v bad" is among the 4 position lines, because the estimate counts
    // lines and doesn't look at their numbers.
    options.memory_limit_bytes = 80 + text.size() + 48 - 1;
    try {
        read_obj(path, options, nullptr);
        ADD_FAILURE() << "no refusal";
    } catch (const OutOfMemory& e) {
        // The need is rounded up to a whole megabyte and the limit down, so two sizes below 1 MB
        // read as 1 and 0. This message names the file without its folder, unlike the syntax
        // errors.
        EXPECT_EQ(std::string(e.what()), "the mesh file big.obj gives 1 triangles and needs about 1 MB; the limit is 0 MB");
        EXPECT_EQ(e.where, 0);
        EXPECT_EQ(e.kind, kErrorHostOutOfMemory);
        EXPECT_EQ(e.needed_bytes, 80 + text.size() + 48);
        EXPECT_EQ(e.limit_bytes, options.memory_limit_bytes);
    }
    // At the limit the file is parsed, and then its syntax error shows.
    options.memory_limit_bytes += 1;
    try {
        read_obj(path, options, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ":5: invalid vertex position component 'bad'");
    }
}

// Name statements count in the estimate before the naming pass builds anything from them: the
// statements' list (24 bytes a statement, the list of one piece doubling from one), the object
// each selects (4); for every name, "default" included, an entry in the objects' map (a node of
// at most 64 bytes and 24 of buckets) and its place in the mesh's list (n strings of 32 bytes in
// bit_ceil(n) places, and half as many more while the list moves into a larger block). With
// groups every `o` statement may name a block too, with an entry and a place of its own, and
// every object has its block's index (4 bytes, as the list). Then the heap blocks glibc gives
// names of more than 15 bytes, (length + 1 + 8) rounded up to 16: a key and a copy of every
// name (the key 4 bytes longer with groups), and a key and a copy of every block's name.
TEST_F(ObjReader, NameStatementsCountInTheMemoryEstimate) {
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    // Adding 15 before the division rounds up to 16: a name of 100 bytes needs 109 and takes 112,
    // while one of 15 stays inside the string and takes nothing.
    const auto heap = [](uint64_t length) -> uint64_t { return length > 15 ? (length + 1 + 8 + 15) / 16 * 16 : 0; };
    struct Statement {
        uint64_t length;
        bool o;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Statement> statements;
        bool groups;
    };
    const Case cases[] = {
        {"no names", tri, {}, false},
        {"three objects", "o Alpha\no Beta\n" + tri + "o Gamma\n", {{5, true}, {4, true}, {5, true}}, false},
        {"a long name", "o " + std::string(100, 'n') + "\n" + tri, {{100, true}}, false},
        {"a name of 12 bytes, 16 as a key", "o twelve_bytes\ng g\n" + tri, {{12, true}, {1, false}}, true},
        {"objects and groups", "o Alpha\ng Beta\n" + tri + "g Gamma\n", {{5, true}, {4, false}, {5, false}}, true},
        {"long groups", "g " + std::string(40, 'g') + "\n" + tri + "o " + std::string(20, 'o') + "\n",
         {{40, false}, {20, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = write("names.obj", c.text);
        // 1 triangle (80 bytes), 3 positions (36) and the text, as for a file without names.
        uint64_t need = 80 + 36 + c.text.size();
        const uint64_t n = c.statements.size();
        if (n != 0) {
            // One block is counted beforehand for the one named after the file's stem, even where
            // an o statement comes first and the stem is never used.
            uint64_t blocks = 1;
            for (const Statement& s : c.statements) blocks += s.o ? 1 : 0;
            // For three short names: 24 * 4 + 4 * 3 + 88 * 4 + 48 * 4 = 652 bytes. The 48 is a
            // string of 32 bytes and half as much again for the move into a larger block.
            need += 24 * std::bit_ceil(n) + 4 * n + (64 + 24) * (n + 1) + 48 * std::bit_ceil(n + 1);
            // The 6 is a block index of 4 bytes with the same extra half for the move.
            if (c.groups) need += (64 + 24) * blocks + 48 * std::bit_ceil(blocks) + 6 * std::bit_ceil(n + 1);
            for (const Statement& s : c.statements) {
                need += c.groups ? heap(s.length + 4) + heap(s.length) : 2 * heap(s.length);
                if (c.groups && s.o) need += 2 * heap(s.length);
            }
        }
        ObjReadOptions options;
        // Refused one byte below the need and read at exactly the need, so the formula is held to
        // the byte: a change in what the reader counts for names has to be made here too.
        options.memory_limit_bytes = need - 1;
        try {
            read_obj(path, options, nullptr);
            ADD_FAILURE() << "no refusal";
        } catch (const OutOfMemory& e) {
            EXPECT_EQ(e.needed_bytes, need);
            EXPECT_EQ(e.limit_bytes, need - 1);
        }
        options.memory_limit_bytes = need;
        EXPECT_EQ(read_obj(path, options, nullptr).triangles.size(), 1u);
    }
}

// Statements of a few bytes each would hold several times the file in their list alone before
// any estimate: the list grows only within what the limit leaves beside the file, and a file
// that passes it is refused with at least what was refused. Read without a limit, the same
// file gives its two objects.
TEST_F(ObjReader, NameStatementsBeyondTheLimitAreRefusedWhileCounted) {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    for (int i = 0; i < 200000; ++i) text += "o a\n";
    const std::filesystem::path path = write("many.obj", text);
    for (const int n : {1, 4}) {
        SCOPED_TRACE(n);
        ObjReadOptions options = threads(n);
        // At 24 bytes for each 4-byte line the list would grow to six times the text or more. The
        // 64 KiB left beside the text hold about 2,700 of the 200,000 statements, so the refusal
        // has to come while they are still being counted.
        options.memory_limit_bytes = text.size() + (64 << 10);
        try {
            read_obj(path, options, nullptr);
            ADD_FAILURE() << "no refusal";
        } catch (const OutOfMemory& e) {
            EXPECT_GT(e.needed_bytes, options.memory_limit_bytes);
            EXPECT_EQ(e.limit_bytes, options.memory_limit_bytes);
            EXPECT_EQ(std::string(e.what()).rfind("the mesh file many.obj gives 1 triangles and needs about ", 0), 0u)
                << e.what();
        }
    }
    const Mesh mesh = read_obj(path, threads(4), nullptr);
    // The face stands before the first o, hence default; naming the same object again adds no
    // second entry.
    EXPECT_EQ(mesh.objects, (std::vector<std::string>{"default", "a"}));
}

TEST_F(ObjReader, CountsBeyondTheIndexRangeAreRefused) {
    // This is 2^31 - 1, the largest value of int32_t, the type of a corner's uv and normal
    // indices. Each row below passes it in a single count, and calling the check directly avoids
    // writing a file of that size.
    const uint64_t max = 2147483647;
    EXPECT_NO_THROW(check_obj_counts("m.obj", max, max, max, max));
    const uint64_t counts[4][4] = {{max + 1, 3, 0, 0}, {1, max + 1, 0, 0}, {1, 3, max + 1, 0}, {1, 3, 0, max + 1}};
    for (const auto& c : counts) {
        try {
            check_obj_counts("m.obj", c[0], c[1], c[2], c[3]);
            ADD_FAILURE() << "no refusal";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "the mesh file m.obj is too large (" + std::to_string(c[0]) + " triangles, " +
                                                 std::to_string(c[1]) + " positions, " + std::to_string(c[2]) +
                                                 " texture coordinates, " + std::to_string(c[3]) + " normals)");
        }
    }
}

TEST_F(ObjReader, ProgressHookCancels) {
    const std::filesystem::path path = write("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ObjReadOptions options;
    options.progress = [&](uint64_t done, uint64_t total) {
        calls.emplace_back(done, total);
        return true;
    };
    read_obj(path, options, nullptr);
    // A file this small reports just twice, before the first byte and after the last.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, size}, {size, size}};
    EXPECT_EQ(calls, expected);

    for (size_t cancel_at : {0u, 1u}) {
        size_t n = 0;
        // n++ yields the number of the call before counting it, so the hook returns false at the
        // first call or at the second. The second comes when all bytes are done, and cancelling
        // must work even then.
        options.progress = [&](uint64_t, uint64_t) { return n++ != cancel_at; };
        try {
            read_obj(path, options, nullptr);
            ADD_FAILURE() << "not cancelled";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, kErrorCancelled);
            EXPECT_STREQ(e.what(), "cancelled");
        }
    }
}

// A file of several 1 MiB pieces whose objects, groups, negative indices and polygons cross
// piece boundaries.
std::string large_file(size_t bytes) {
    std::string s = "mtllib x.mtl\n";
    size_t v = 0;
    int object = 0;
    while (s.size() < bytes) {
        // A round writes six vertices, a uv and a normal, then a triangle, a quad and a hexagon
        // that reach back to them with negative indices. Where a piece starts inside a round,
        // these can be resolved only with the element counts of the pieces before it.
        for (int k = 0; k < 6; ++k, ++v)
            s += "v " + std::to_string(v % 97) + ".5 " + std::to_string(k) + " " + std::to_string(v % 13) + "\n";
        s += "vt 0.25 0.5\nvn 0 0 1\n";
        s += "f -1/-1/-1 -2/-1/-1 -3/-1/-1\n";
        s += "f -6 -5 -4 -3\n";
        s += "f -1//-1 -2//-1 -3//-1 -4//-1 -5//-1 -6//-1\n";
        // v grows by 6 a round, so a name statement comes after every 100 rounds. One in three is
        // an o, the others are g, and the numbers repeat after seven, so old names return and must
        // be matched to existing objects.
        if (v % 600 == 0) {
            s += (object % 3 == 0 ? "o Block" : "g Group") + std::to_string(object % 7) + "\n";
            ++object;
        }
    }
    return s;
}

TEST_F(ObjReader, PiecesGiveTheSameMeshAtAnyThreadCount) {
    const std::filesystem::path path = write("big.obj", large_file(5u << 20));
    ObjReadReport r1, r8;
    const Mesh m1 = read_obj(path, threads(1), &r1);
    const Mesh m8 = read_obj(path, threads(8), &r8);
    EXPECT_EQ(mesh_hash(m1), mesh_hash(m8));
    EXPECT_EQ(describe(m1), describe(m8));
    EXPECT_EQ(m1.objects, m8.objects);
    EXPECT_EQ(m1.object_blocks, m8.object_blocks);
    EXPECT_EQ(r1.lines, r8.lines);
    EXPECT_EQ(r1.quads_split, r8.quads_split);
    EXPECT_EQ(r1.polygons, r8.polygons);
    EXPECT_GT(r1.polygons, 1000u);
    // Each round has one quad and one hexagon. The single triangle and the quad's two make 3, the
    // hexagon makes 4.
    EXPECT_EQ(m1.triangles.size(), r1.quads_split * 3 + r1.polygons * 4);
    // Faces before the first name put the file's stem first. The o statements are numbers 0, 3, 6,
    // 9, 12, 15 and 18, which modulo 7 give 0, 3, 6, 2, 5, 1 and 4.
    EXPECT_EQ(m1.blocks, (std::vector<std::string>{"big", "Block0", "Block3", "Block6", "Block2", "Block5", "Block1", "Block4"}));
    EXPECT_MESH_VALID(m8);
}

TEST_F(ObjReader, FirstFailingLineWinsAtAnyThreadCount) {
    std::string text = large_file(5u << 20);
    auto line_start = [&text](size_t line) {  // 1-based
        size_t at = 0;
        // Each step moves past one line feed. The line has to exist: when find returns npos,
        // adding 1 wraps to 0 and the search starts over from the top.
        for (size_t i = 1; i < line; ++i) at = text.find('\n', at) + 1;
        return at;
    };
    // A late error in the fourth mebibyte, then an early one on line 10: both replace whole lines.
    const size_t late_at = text.find('\n', 4u << 20) + 1;
    size_t late_line = 1;
    for (size_t i = 0; i < late_at; ++i) late_line += text[i] == '\n';
    // The old line is cut up to and including its line feed, so the lines after it keep their
    // numbers.
    const std::string late_text = text.substr(0, late_at) + "f 1 2\n" + text.substr(text.find('\n', late_at) + 1);
    const std::filesystem::path late = write("late.obj", late_text);
    text = late_text;
    const size_t early_at = line_start(10);
    text = text.substr(0, early_at) + "vn 0 0 0\n" + text.substr(text.find('\n', early_at) + 1);
    const std::filesystem::path both = write("both.obj", text);
    for (int n : {1, 8}) {
        SCOPED_TRACE(n);
        try {
            read_obj(both, threads(n), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), both.string() + ":10: zero-length normal");
        }
        try {
            read_obj(late, threads(n), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      late.string() + ":" + std::to_string(late_line) + ": face with fewer than three corners");
        }
    }
}

}  // namespace
}  // namespace kr
