/*
 * Checks the second pass over an OBJ file, which adds materials, their colours and vertex colours
 * to a mesh that read_obj has already made from the same file. Tests write OBJ and MTL files into
 * a scratch folder, read the mesh first and then call read_obj_attributes for the plain result or
 * attach_obj_attributes to store it in the mesh. The global operator new and delete are replaced
 * for the whole program to keep a live count and a peak, and heap_peak_of uses these to compare
 * the pass's memory limit with what the heap held.
 */
#include "mesh/obj_attributes.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/obj_reader.h"
#include "obj_test_files.h"
#include "support/mesh_invariants.h"

// What this process holds on the heap through new and delete, and the most it held since the
// last reset, each block as glibc sizes it: what a pass holds at its peak, measured apart from
// the pass's own count.
namespace {
std::atomic<uint64_t> g_heap_live{0}, g_heap_peak{0};

// malloc_usable_size leaves out the 8-byte header glibc keeps with each block on 64-bit systems,
// so it is added back. p must still be allocated when this is called.
uint64_t block_of(void* p) { return malloc_usable_size(p) + 8; }
}  // namespace

void* operator new(size_t n) {
    // operator new may not return null even for size 0, while malloc(0) may, and that would be
    // taken for exhausted memory below.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const uint64_t live = g_heap_live.fetch_add(block_of(p), std::memory_order_relaxed) + block_of(p);
    uint64_t peak = g_heap_peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into peak, so the loop ends once this count is
    // stored or another thread has recorded one at least as high.
    while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read before free, as the block can't be asked about afterwards.
    g_heap_live.fetch_sub(block_of(p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kr {
namespace {

using ObjAttributesTest = test::ScratchFolder;

// The most the heap held during body() beyond what it held before.
template <class Body>
uint64_t heap_peak_of(Body&& body) {
    // The peak restarts at what is live now, so the difference covers what body adds and can't go
    // below zero. Blocks that body leaves allocated count as well, and so would those of another
    // thread running meanwhile.
    const uint64_t before = g_heap_live.load();
    g_heap_peak.store(before);
    body();
    return g_heap_peak.load() - before;
}

// Vertices 1 to 4 are a unit square; 5 and 6 let a test write a face of six corners.
const std::string kSquare = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 2 0\nv 3 1 0\n";

std::vector<float> flatten(const std::vector<Vec3f>& v) {
    std::vector<float> out;
    for (const Vec3f& c : v) out.insert(out.end(), {c.x, c.y, c.z});
    return out;
}

TEST_F(ObjAttributesTest, MaterialRunsFollowTheReadersTriangles) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> materials;
        std::vector<uint32_t> triangle_materials;
    } cases[] = {
        {"no usemtl", kSquare + "f 1 2 3\nf 1 2 3 4\n", {"default"}, {0, 0, 0}},
        {"faces before the first usemtl, then default named again",
         kSquare + "f 1 2 3\nusemtl  Red Paint # r\r\nf 1 2 3 4\nusemtl default\nf 1 2 3 4 5 6\nusemtl Red Paint # r\nf 1 2 3\n",
         {"default", "Red Paint # r"}, {0, 1, 1, 0, 0, 0, 0, 1}},
        {"an empty usemtl is a material of its own", kSquare + "usemtl\nf 1 2 3\nusemtl B\nf 1 2 3\n", {"", "B"}, {0, 1}},
        {"a comment after the corners", kSquare + "usemtl A\nf 1 2 3 4 # 5 6\n", {"A"}, {0, 0}},
    };
    // A face of n corners fills n - 2 entries. In the second case the triangle gives 0, the quad 1
    // 1, the hexagon 0 0 0 0 and the last triangle 1; default keeps the index 0 it got from the
    // first face when a statement names it later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = write("m.obj", c.text);
        Mesh mesh = read_obj(path, {}, nullptr);
        const ObjAttributes a = read_obj_attributes(path, mesh);
        EXPECT_EQ(a.materials, c.materials);
        EXPECT_EQ(a.triangle_materials, c.triangle_materials);
        EXPECT_TRUE(a.vertex_colors.empty());
        EXPECT_EQ(flatten(a.material_colors), std::vector<float>(3 * c.materials.size(), 0.8f));

        attach_obj_attributes(mesh, path);
        EXPECT_EQ(mesh.materials, c.materials);
        EXPECT_EQ(mesh.triangle_materials, c.triangle_materials);
        EXPECT_MESH_VALID(mesh);
    }
}

TEST_F(ObjAttributesTest, VertexColours) {
    struct Case {
        std::string vertices;
        std::vector<float> colors;
    } cases[] = {
        {"v 1 2 3 0.5 0.5 0.5\nv 4 5 6\nv 0 0 1 1 0.25 +1\n", {0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}},
        {"v 1 2 3 1\nv 4 5 6 1 # 0 0 0\nv 0 0 1 2 3 4 5\n", {0, 0, 0, 0, 0, 0, 2, 3, 4}},
        {"v 1 2 3\nv 4 5 6 1\nv 0 0 1 0.1 0.2\n", {}},
        {"v 1 2 3 -1 7 inf\nv 4 5 6\nv 0 0 1\n", {-1, 7, std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 0, 0}},
    };
    // A colour needs three plain numbers after the position. With fewer, or with a comment sign or
    // a plus sign among them, the vertex gets black, and numbers past the third are dropped. If no
    // vertex has a colour the list stays empty, as in the third case. Values aren't clamped, as
    // -1, 7 and inf show.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertices);
        const std::filesystem::path path = write("c.obj", c.vertices + "f 1 2 3\n");
        const ObjAttributes a = read_obj_attributes(path, read_obj(path, {}, nullptr));
        EXPECT_EQ(flatten(a.vertex_colors), c.colors);
    }
}

TEST_F(ObjAttributesTest, LibrariesAreReadOnlyBesideTheFile) {
    write("obj/a.mtl", "newmtl A\nKd 1 0 0\nnewmtl  Twice \nKd 0.1 0.1 0.1\nnewmtl Bad\nKd 1 x 0\nnewmtl Short\nKd 1 0\n");
    write("obj/sub/b.mtl", "# second library\r\nnewmtl Twice\r\nKd 0 0 1\r\nnewmtl NoColour\r\nKd\r\n");
    write("shared.mtl", "newmtl Shared\nKd 0 1 0\n");
    write("obj/sub/c.mtl", "Kd 0.5 0.5 0.5\nnewmtl\nKd 0.5 0.5 0.5\n");
    // On the first line ../shared.mtl and the two absolute names lead out of the OBJ's folder and
    // aren't read, so Shared stays grey although its file exists. On the second line the backslash
    // counts as a separator and # ends the names.
    const std::string text = kSquare +
                             "mtllib a.mtl ../shared.mtl C:/lib/a.mtl /etc/a.mtl sub/../a.mtl\n"
                             "mtllib sub\\b.mtl sub/c.mtl missing.mtl sub # b.mtl\n"
                             "usemtl A\nf 1 2 3\nusemtl Twice\nf 1 2 3\nusemtl Shared\nf 1 2 3\nusemtl Bad\nf 1 2 3\n"
                             "usemtl Short\nf 1 2 3\nusemtl NoColour\nf 1 2 3\nusemtl Unknown\nf 1 2 3\n";
    const std::filesystem::path path = write("obj/m.obj", text);
    const ObjAttributes a = read_obj_attributes(path, read_obj(path, {}, nullptr));
    const std::filesystem::path obj = folder_ / "obj";
    // Each library once, where it was last named: a.mtl as sub/../a.mtl.
    const std::vector<std::filesystem::path> libraries = {obj / "a.mtl", obj / "sub/b.mtl", obj / "sub/c.mtl",
                                                          obj / "missing.mtl", obj / "sub"};
    // missing.mtl and the folder sub can't be read as libraries, yet they are listed and cause no
    // error.
    EXPECT_EQ(a.material_libraries, libraries);
    EXPECT_EQ(a.materials,
              (std::vector<std::string>{"A", "Twice", "Shared", "Bad", "Short", "NoColour", "Unknown"}));
    const float g = 0.8f;
    // Twice takes its blue from sub/b.mtl, which is named after a.mtl. Bad, Short and NoColour
    // have no complete Kd, so they get the same 0.8 grey as Unknown.
    EXPECT_EQ(flatten(a.material_colors),
              (std::vector<float>{1, 0, 0, 0, 0, 1, g, g, g, g, g, g, g, g, g, g, g, g, g, g, g}));
}

// The bytes this process has read through system calls so far (Linux's rchar).
uint64_t bytes_read_so_far() {
    // Each line here is a key with its colon and a number, so >> can read them in pairs. rchar
    // also counts reads served from the page cache, so a repeated read of a library shows.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A library's colours replace those of the libraries before it, so what counts is the order of
// each library's last naming; every library is read once however often it is named.
TEST_F(ObjAttributesTest, ALibraryNamedAgainIsReadOnceAndKeepsItsLastPlace) {
    write("red.mtl", "newmtl M\nKd 1 0 0\nnewmtl Red\nKd 1 0 0\n");
    write("blue.mtl", "newmtl M\nKd 0 0 1\n");
    // A 4 MB library: read for each of its 100 namings, it would take 400 MB of reads.
    std::string large;
    while (large.size() < (4u << 20)) large += "newmtl filler" + std::to_string(large.size()) + "\nKd 0.5 0.5 0.5\n";
    write("large.mtl", large + "newmtl M\nKd 0 1 0\n");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += i % 2 == 0 ? " large.mtl" : " ./large.mtl";
    struct Case {
        std::string names;
        std::vector<float> m;                // the colour of material M
        std::vector<std::string> libraries;  // the libraries as read, in order
    } cases[] = {
        {"red.mtl blue.mtl", {0, 0, 1}, {"red.mtl", "blue.mtl"}},
        {"red.mtl blue.mtl red.mtl", {1, 0, 0}, {"blue.mtl", "red.mtl"}},
        {"red.mtl blue.mtl ./red.mtl blue.mtl", {0, 0, 1}, {"red.mtl", "blue.mtl"}},
        {"blue.mtl red.mtl sub/../blue.mtl red.mtl blue.mtl", {0, 0, 1}, {"red.mtl", "blue.mtl"}},
        {"red.mtl" + hundred + " blue.mtl", {0, 0, 1}, {"red.mtl", "large.mtl", "blue.mtl"}},
        {"blue.mtl" + hundred, {0, 1, 0}, {"blue.mtl", "large.mtl"}},
    };
    // In the fourth case blue.mtl is named first, third and last, red.mtl second and fourth.
    // Ordered by last naming red comes before blue, so M, which both define, ends up blue.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        const std::filesystem::path path = write("m.obj", kSquare + "mtllib " + c.names + "\nusemtl M\nf 1 2 3\n");
        const Mesh mesh = read_obj(path, {}, nullptr);
        const uint64_t before = bytes_read_so_far();
        const ObjAttributes a = read_obj_attributes(path, mesh);
        // The bound is about 12 MB: room for the OBJ and one read of the 4 MB library, far below a
        // read for each naming.
        EXPECT_LT(bytes_read_so_far() - before, 3 * large.size());
        EXPECT_EQ(flatten(a.material_colors), c.m);
        std::vector<std::filesystem::path> libraries;
        for (const std::string& name : c.libraries) libraries.push_back(folder_ / name);
        EXPECT_EQ(a.material_libraries, libraries);
    }
}

TEST_F(ObjAttributesTest, ASetCancelFlagStopsTheRead) {
    write("a.mtl", "newmtl M\nKd 1 0 0\n");
    // A file that is one line of names is stopped along the line: every name here climbs out of
    // the folder, so no library is looked up after it to look at the flag.
    std::string outside = "mtllib";
    for (int i = 0; i < 50000; ++i) outside += " ../x" + std::to_string(i) + ".mtl";
    const struct Case {
        std::string text;
        std::vector<float> m;  // the colour of material M
    } cases[] = {
        {kSquare + "mtllib a.mtl\nusemtl M\nf 1 2 3\n", {1, 0, 0}},
        {outside + "\n" + kSquare + "usemtl M\nf 1 2 3\n", {0.8f, 0.8f, 0.8f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const std::filesystem::path path = write("m.obj", c.text);
        Mesh mesh = read_obj(path, {}, nullptr);
        const std::atomic<bool> stop{true}, go{false};
        EXPECT_THROW(read_obj_attributes(path, mesh, &stop), Cancelled);
        EXPECT_THROW(attach_obj_attributes(mesh, path, &stop), Cancelled);
        // The cancelled call has put nothing into the mesh, so the same mesh can be attached to
        // again with the other flag.
        EXPECT_TRUE(mesh.materials.empty());
        attach_obj_attributes(mesh, path, &go);
        EXPECT_EQ(mesh.materials, std::vector<std::string>{"M"});
        EXPECT_EQ(flatten(read_obj_attributes(path, mesh, &go).material_colors), c.m);
    }
}

// The pass counts what it holds before it allocates it: names of materials and libraries that a
// few bytes of file make into strings, map entries and paths, and the libraries' text. Each file
// is read without a limit, with the heap's peak measured; at half that peak the read is refused
// stating a need no lower than the peak, and at a quarter above it the read finishes.
TEST_F(ObjAttributesTest, WhatThePassHoldsIsCountedBeforeItIsAllocated) {
    const auto line_of = [](const char* key, int n, const auto& name) {
        std::string text = key;
        for (int i = 0; i < n; ++i) {
            text += ' ';
            text += name(i);
        }
        return text + "\n";
    };
    const auto numbered = [](const char* format) {
        return [format](int i) {
            char name[64];
            std::snprintf(name, sizeof name, format, i);
            return std::string(name);
        };
    };
    std::string materials, long_materials;
    // Short names such as m19999 fit inside a libstdc++ string while the long ones each need a
    // heap block, so the two cases weigh differently in the count.
    for (int i = 0; i < 20000; ++i) {
        materials += "usemtl m" + std::to_string(i) + "\n";
        long_materials += "usemtl a material name of some length " + std::to_string(i) + "\n";
    }
    std::string large;
    while (large.size() < (1u << 20)) large += "newmtl filler" + std::to_string(large.size()) + "\nKd 0.5 0.5 0.5\n";
    write("a", "newmtl M\nKd 1 0 0\n");
    write("big.mtl", large);
    struct Case {
        const char* what;
        std::string text;  // before the square and its face
    } cases[] = {
        {"one library named half a million times", line_of("mtllib", 500000, [](int) { return std::string("a"); })},
        {"thirty thousand libraries on one line", line_of("mtllib", 30000, numbered("lib%06d.mtl"))},
        {"libraries in folders of their own, with long names",
         line_of("mtllib", 20000, numbered("folder_%06d/a library of a longer name.mtl"))},
        {"names that climb out, and names of one library written apart",
         line_of("mtllib", 20000, numbered("../x%d.mtl")) + line_of("mtllib", 20000, numbered("./sub/../n%d"))},
        {"twenty thousand materials", materials},
        {"twenty thousand materials with long names", long_materials},
        {"a library of a megabyte", "mtllib big.mtl\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = write("m.obj", c.text + kSquare + "usemtl M\nf 1 2 3\n");
        const Mesh mesh = read_obj(path, {}, nullptr);
        ObjAttributes unlimited;
        // The result lives outside the measured call, so its memory belongs to the peak and its
        // content can be compared with the limited read below.
        const uint64_t peak = heap_peak_of([&] { unlimited = read_obj_attributes(path, mesh); });
        try {
            read_obj_attributes(path, mesh, nullptr, peak / 2);
            ADD_FAILURE() << "read at half its peak of " << peak << " bytes";
        } catch (const OutOfMemory& e) {
            EXPECT_GE(e.needed_bytes, peak);
            EXPECT_EQ(e.limit_bytes, peak / 2);
            EXPECT_EQ(std::string(e.what()).rfind("the materials of the mesh file m.obj need about ", 0), 0u) << e.what();
        }
        // Together with the refusal above this brackets the pass's own count: it may not state
        // less than the heap held, nor pass the measured peak by more than a quarter.
        const ObjAttributes fits = read_obj_attributes(path, mesh, nullptr, peak + peak / 4);
        EXPECT_EQ(fits.materials, unlimited.materials);
        EXPECT_EQ(fits.material_libraries, unlimited.material_libraries);
        EXPECT_EQ(flatten(fits.material_colors), flatten(unlimited.material_colors));
    }
}

TEST_F(ObjAttributesTest, Failures) {
    const std::filesystem::path path = write("m.obj", kSquare + "f 1 2 3\n");
    const std::filesystem::path other = write("other.obj", kSquare + "f 1 2 3 4\n");
    const std::filesystem::path missing = folder_ / "gone.obj";
    struct Case {
        std::filesystem::path path;
        Mesh mesh;
        std::string message;
    } cases[] = {
        {path, read_obj(other, {}, nullptr), "OBJ attributes do not match the mesh read from " + path.string()},
        {other, read_obj(write("fewer.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"), {}, nullptr),
         "OBJ attributes do not match the mesh read from " + other.string()},
        {missing, read_obj(path, {}, nullptr), "cannot open " + missing.string() + ": No such file or directory (errno 2)"},
        {folder_, read_obj(path, {}, nullptr), "cannot open " + folder_.string() + " (not a regular file)"},
    };
    // First a file of one triangle meets a mesh of two. In the second case both have two
    // triangles, but the file has six vertices and the mesh four, so comparing triangle counts
    // alone would miss it.
    for (Case& c : cases) {
        try {
            attach_obj_attributes(c.mesh, c.path);
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(c.mesh.materials.empty()) << "a failed attach leaves the mesh as it was";
    }
}

}  // namespace
}  // namespace kr
