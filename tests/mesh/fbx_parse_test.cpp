// The FBX reader on broken and hostile files: truncation anywhere, lying array lengths,
// decompression bombs, nesting past the limit, cycles, old versions and memory limits. Every
// one must end in the reader's message, never in a crash or an allocation past the limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "core/error.h"
#include "fbx_fixture.h"
#include "mesh/fbx.h"
#include "mesh/fbx_scene.h"
#include "support/mesh_invariants.h"

namespace fs = std::filesystem;
using namespace kr::test::fbx;

namespace {

const TempFolder& temp_folder() {
    static const TempFolder folder("korrin-fbx-parse");
    return folder;
}

const fs::path& temp_dir() { return temp_folder().path; }

std::string path_of(const std::string& bytes, const std::string& file = "scene.fbx") {
    return write_file(temp_dir() / file, bytes).string();
}

// "ok" for a read that returns a valid mesh, else the message. Read from memory: the
// truncation test reads thousands of files.
std::string outcome(const std::string& bytes, kr::ObjReadOptions options = {}) {
    std::string copy = bytes;
    std::FILE* file = copy.empty() ? std::fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
    if (file == nullptr) return "cannot open the bytes";
    try {
        const kr::Mesh m = kr::fbx::read_stream(file, bytes.size(), "scene.fbx", options, nullptr);
        std::fclose(file);
        const std::string violation = kr::test::mesh_invariant_violation(m);
        return violation.empty() ? "ok" : "invalid mesh: " + violation;
    } catch (const kr::Error& e) {
        std::fclose(file);
        return e.what();
    }
}

// A zlib stream of n zero bytes, made without holding them.
std::string deflated_zeros(uint64_t n) {
    static const std::vector<unsigned char> chunk(1u << 20, 0);
    z_stream z{};
    deflateInit(&z, 1);
    std::string out;
    unsigned char buffer[1 << 16];
    for (uint64_t left = n;;) {
        const uInt take = left < chunk.size() ? static_cast<uInt>(left) : static_cast<uInt>(chunk.size());
        z.next_in = const_cast<unsigned char*>(chunk.data());
        z.avail_in = take;
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    return out;
}

std::string cannot_read(const std::string& why) { return "cannot read the FBX file scene.fbx: " + why; }

Scene quad_scene(std::vector<FNode> extra_geometry_children = {}) {
    Scene s;
    s.settings = {int_prop("UpAxis", 1)};
    FNode g = geometry(20, "Quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, -4},
                       {layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})});
    for (FNode& c : extra_geometry_children) g.children.push_back(std::move(c));
    s.objects = {model(10, "Quad"), std::move(g)};
    s.connections = {oo(10, 0), oo(20, 10)};
    return s;
}

// The same quad in an FBX 6 file.
Scene6 quad_scene6() {
    Scene6 s;
    s.settings = {int_prop60("UpAxis", 1)};
    s.objects = {mesh_model6("Quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, -4},
                             {layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})})};
    s.connections = {connect6("Model", "Quad", "Model", "Scene")};
    return s;
}

// The quad scene with its Vertices array written as these raw bytes.
std::string with_vertices(const std::string& array_bytes, uint32_t version = 7400) {
    Scene s = quad_scene();
    s.objects[1].children[0].values = {raw(array_bytes)};
    return s.binary(version);
}

std::string array_header(char type, uint32_t count, uint32_t encoding, uint32_t stored) {
    std::string h(1, type);
    put<uint32_t>(h, count);
    put<uint32_t>(h, encoding);
    put<uint32_t>(h, stored);
    return h;
}

TEST(FbxParse, EveryTruncationFailsCleanly) {
    const Scene s = quad_scene();
    struct Form {
        const char* what;
        std::string bytes;
        size_t complete;  // the shortest prefix that holds every record
    };
    std::vector<Form> forms;
    for (uint32_t version : {7400u, 7500u}) {
        for (bool compress : {false, true}) {
            std::string b = s.binary(version, compress);
            // Without the closing null record and the footer, the top level simply ends.
            forms.push_back({"binary", b, b.size() - (version >= 7500 ? 25 : 13) - 16});
        }
    }
    const std::string ascii = s.ascii();
    forms.push_back({"ascii", ascii, ascii.rfind('}') + 1});
    // An FBX 6 model needs no connection to hang under the scene's root: the records up to
    // the connections make a whole file.
    const std::string binary6 = quad_scene6().binary(6100);
    forms.push_back({"binary 6100", binary6, binary6.find("\x0b" "Connections") - 12});
    const std::string ascii6 = quad_scene6().ascii(6100);
    forms.push_back({"ascii 6100", ascii6, ascii6.rfind('}', ascii6.find("Connections:")) + 1});
    for (const Form& f : forms) {
        ASSERT_EQ(outcome(f.bytes), "ok") << f.what;
        for (size_t n = 0; n < f.complete; ++n) {
            const std::string result = outcome(f.bytes.substr(0, n));
            ASSERT_TRUE(result != "ok" && result.rfind("invalid", 0) != 0) << f.what << " cut at " << n << ": " << result;
        }
        EXPECT_EQ(outcome(f.bytes.substr(0, f.complete)), "ok") << f.what;
    }
    // Cuts inside a record say so.
    const std::string& b = forms[0].bytes;
    EXPECT_EQ(outcome(b.substr(0, b.find("Vertices") + 20)), cannot_read("the file is truncated"));
    EXPECT_EQ(outcome(ascii.substr(0, ascii.find("Vertices") + 20)), cannot_read("the file is truncated"));
}

TEST(FbxParse, ArrayLengthsThatLieAreRefused) {
    std::vector<double> twelve = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::string plain(reinterpret_cast<const char*>(twelve.data()), 96);
    const std::string packed = deflate_bytes(twelve.data(), 96);
    struct Case {
        const char* what;
        std::string array;
        std::string want;
    };
    const Case cases[] = {
        {"uncompressed count above its data", array_header('d', 13, 0, 96) + plain, "an array's length does not match its data"},
        {"uncompressed count below its data", array_header('d', 11, 0, 96) + plain, "an array's length does not match its data"},
        {"stored length past the record", array_header('d', 12, 0, 1000) + plain, "a record's properties run past its end"},
        {"compressed count above its data", array_header('d', 13, 1, packed.size()) + packed,
         "a compressed array is broken or does not match its length"},
        {"compressed count below its data", array_header('d', 11, 1, packed.size()) + packed,
         "a compressed array is broken or does not match its length"},
        {"compressed data that is not zlib", array_header('d', 12, 1, 96) + plain,
         "a compressed array is broken or does not match its length"},
        {"claims beyond deflate's reach", array_header('d', 0xFFFFFFFFu, 1, packed.size()) + packed,
         "a compressed array claims more data than it can hold"},
        {"unknown encoding", array_header('d', 12, 7, 96) + plain, "an array uses the unknown encoding 7"},
        {"unknown property type", std::string("Z") + plain, "a property has the unknown type code 90"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(with_vertices(c.array)), cannot_read(c.want)) << c.what;
    }
    EXPECT_EQ(outcome(with_vertices(array_header('d', 12, 1, packed.size()) + packed)), "ok");
    EXPECT_EQ(outcome(with_vertices(array_header('d', 12, 0, 96) + plain, 7500)), "ok");
}

// An ASCII array's count is a hint: an array is given room for it a piece at a time, never
// beyond what the rest of the file could hold (eight bytes for every two characters), and keeps
// no spare room once closed. So arrays whose counts lie, however many, read at the smallest
// limit their honest twins read at (the quad scene with extra arrays in its geometry, the limit
// found in steps of 128 KiB), short arrays with nothing more and long ones with at most what
// the rest of the file could hold.
TEST(FbxParse, AsciiArraysWhoseCountsLieReadAsTheirHonestTwinsRead) {
    const auto with_arrays = [](const std::string& arrays) {
        std::string text = quad_scene().ascii();
        text.insert(text.find("Vertices:"), arrays);
        return text;
    };
    const auto repeated = [](int times, const std::string& count, const std::string& values) {
        std::string out;
        for (int i = 0; i < times; ++i) out.append("\t\tExtra: *").append(count).append(" {\n a: ").append(values).append("\n}\n");
        return out;
    };
    const auto numbers = [](int n) {
        std::string out = "1";
        for (int i = 2; i <= n; ++i) out.append(",").append(std::to_string(i % 1000));
        return out;
    };
    struct Row {
        const char* what;
        std::string lying, honest;
        bool long_arrays;  // beyond the first piece of room an array is given
    } rows[] = {
        {"twenty thousand arrays of one value", repeated(20000, "999999999", "1"), repeated(20000, "1", "1"), false},
        {"arrays that turn to doubles", repeated(5000, "999999999", "1,2.5"), repeated(5000, "2", "1,2.5"), false},
        {"a long array", repeated(1, "4000000000", numbers(100000)), repeated(1, "100000", numbers(100000)), true},
        {"ten long arrays", repeated(10, "4000000000", numbers(10000)), repeated(10, "10000", numbers(10000)), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string honest = with_arrays(row.honest), lying = with_arrays(row.lying);
        kr::ObjReadOptions options;
        for (options.memory_limit_bytes = 128u << 10; outcome(honest, options) != "ok";)
            options.memory_limit_bytes += 128u << 10;
        ASSERT_LT(options.memory_limit_bytes, uint64_t{64} << 20);
        if (row.long_arrays) options.memory_limit_bytes += 4 * lying.size();
        EXPECT_EQ(outcome(lying, options), "ok") << options.memory_limit_bytes << " bytes";
    }
}

TEST(FbxParse, DecompressionBombStopsAtTheMemoryLimit) {
    // 64 MiB of zeros deflate to about 64 KiB; the array is refused before it is inflated.
    const uint32_t count = 8u << 20;
    const std::string packed = deflated_zeros(uint64_t{count} * 8);
    const std::string bytes = with_vertices(array_header('d', count, 1, static_cast<uint32_t>(packed.size())) + packed);
    kr::ObjReadOptions options;
    options.memory_limit_bytes = 16u << 20;
    try {
        kr::read_fbx(path_of(bytes), options, nullptr);
        FAIL() << "no error";
    } catch (const kr::OutOfMemory& e) {
        EXPECT_EQ(e.kind, kr::kErrorHostOutOfMemory);
        EXPECT_EQ(e.limit_bytes, 16u << 20);
        EXPECT_GT(e.needed_bytes, uint64_t{64} << 20);
        EXPECT_EQ(std::string(e.what()), "the mesh file scene.fbx needs about 65 MB; the limit is 16 MB");
    }
}

// A binary record holding one compressed array of `count` doubles inflated from zeros.
FNode bomb_record(const std::string& name, uint32_t count) {
    static std::map<uint32_t, std::string> made;
    if (!made.count(count)) made[count] = deflated_zeros(uint64_t{count} * 8);
    const std::string& packed = made[count];
    return FNode{name, {raw(array_header('d', count, 1, static_cast<uint32_t>(packed.size())) + packed)}, {}};
}

TEST(FbxParse, ArraysTheReaderNeverTakesAreNotInflated) {
    // 128 MiB of zeros in a record the mesh reader never reads, under a 16 MiB limit: the array
    // is skipped, packed, and the mesh reads. FBX 6 and 7 share the binary parser.
    const uint32_t count = 16u << 20;
    kr::ObjReadOptions options;
    options.memory_limit_bytes = 16u << 20;
    struct Case {
        const char* where;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        Scene6 s = quad_scene6();
        s.objects[0].children.push_back(bomb_record("Extra", count));
        cases.push_back({"6100, in the mesh model", s.binary(6100)});
    }
    {
        Scene6 s = quad_scene6();
        s.objects[0].children.push_back(FNode{"LayerElementSmoothing", {i32(0)}, {bomb_record("Smoothing", count)}});
        cases.push_back({"6100, in a layer the reader does not take", s.binary(6100)});
    }
    {
        Scene6 s = quad_scene6();
        s.objects.push_back(FNode{"Model", {name("Model", "Light"), str("Light")}, {bomb_record("Vertices", count)}});
        cases.push_back({"6100, as the vertices of a model that is no mesh", s.binary(6100)});
    }
    {
        std::vector<FNode> top = quad_scene6().nodes(6100);
        top.push_back(bomb_record("Extra", count));
        cases.push_back({"6100, at the top level", to_binary(top, 6100, true)});
    }
    {
        Scene s = quad_scene({bomb_record("Extra", count)});
        cases.push_back({"7400, in the geometry", s.binary(7400)});
    }
    {
        Scene s = quad_scene();
        s.objects.push_back(FNode{"Geometry", {i64(30), name("Geometry", "Blend"), str("Shape")}, {bomb_record("Vertices", count)}});
        cases.push_back({"7500, as the vertices of a shape", s.binary(7500)});
    }
    for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes, options), "ok") << c.where;
}

TEST(FbxParse, InflatingALargeArrayCanBeCancelled) {
    // The file is read in one piece; only the inflation of the 64 MiB the vertices declare can
    // ask again, and the second question is answered with a cancel.
    const uint32_t count = 8u << 20;
    auto load = [](const std::string& bytes) {
        std::string copy = bytes;
        std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
        kr::loader::CountingAllocator pool(0);
        int calls = 0;
        kr::fbx::LoadOptions options;
        options.allocator = &pool;
        options.file_size_estimate = bytes.size();
        options.progress.interval_bytes = 16u << 20;
        options.progress.user = &calls;
        options.progress.fn = [](void* user, uint64_t, uint64_t) { return ++*static_cast<int*>(user) == 1; };
        kr::fbx::LoadError error;
        const bool loaded = kr::fbx::load_scene(file, options, error) != nullptr;
        std::fclose(file);
        EXPECT_EQ(pool.used.load(), 0u);  // the scene, zlib's state and the array all went back
        return std::make_pair(loaded ? kr::fbx::ErrorType::kNone : error.type, calls);
    };
    Scene6 used = quad_scene6();
    used.objects[0].children[3] = bomb_record("Vertices", count);
    EXPECT_EQ(load(used.binary(6100)), std::make_pair(kr::fbx::ErrorType::kCancelled, 2));
    Scene s = quad_scene();
    s.objects[1].children[0] = bomb_record("Vertices", count);
    EXPECT_EQ(load(s.binary(7500)), std::make_pair(kr::fbx::ErrorType::kCancelled, 2));
    // The same array in a record the reader never reads is not inflated: nothing to cancel.
    Scene6 unused = quad_scene6();
    unused.objects[0].children.push_back(bomb_record("Extra", count));
    EXPECT_EQ(load(unused.binary(6100)), std::make_pair(kr::fbx::ErrorType::kNone, 1));
}

// A death test's child runs the test again, files and folder included, and leaves by _Exit.
[[noreturn]] void exit_child(int code) {
    temp_folder().remove();
    std::_Exit(code);
}

// Reads the file with no read limit under an address-space limit 128 MiB above what the
// process holds, and exits: 0 when the read is refused with the room and a need above
// `min_needed`, else a code naming what happened instead. For a child process only.
[[noreturn]] void read_under_address_limit(const std::string& path, uint64_t min_needed) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long vm_kib = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %llu kB", &vm_kib) == 1) break;
    }
    if (status != nullptr) std::fclose(status);
    const rlimit limit{(vm_kib << 10) + (128ull << 20), RLIM_INFINITY};
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) exit_child(2);
    try {
        kr::read_fbx(path, {}, nullptr);
    } catch (const kr::OutOfMemory& e) {
        const bool admitted = e.needed_bytes > min_needed && e.limit_bytes <= (uint64_t{128} << 20);
        std::fprintf(stderr, "%s\n", e.what());
        exit_child(admitted ? 0 : 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        exit_child(4);
    }
    exit_child(5);
}

TEST(FbxParse, DeclaredArraysAreAdmittedAgainstTheMemoryRoom) {
    // Without a read limit the room is what the process can still take; an address-space limit
    // 128 MiB above what it holds makes that small. The 256 MiB the vertices declare are refused
    // with the room before anything is allocated, not met by a failing allocation; so are
    // 24 meshes of 8 MiB each, which no single array would give away.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scene6 one = quad_scene6();
    one.objects[0].children[3] = bomb_record("Vertices", 32u << 20);
    const std::string large = path_of(one.binary(6100), "bomb.fbx");
    EXPECT_EXIT(read_under_address_limit(large, uint64_t{256} << 20), ::testing::ExitedWithCode(0),
                "the mesh file bomb.fbx needs about 25[6-9] MB; this process could use about [0-9]+ MB more");
    Scene6 many = quad_scene6();
    for (int k = 1; k < 24; ++k) {
        many.objects.push_back(many.objects[0]);
        many.objects.back().values[0] = name("Model", "Quad" + std::to_string(k));
    }
    for (FNode& model : many.objects) model.children[3] = bomb_record("Vertices", 1u << 20);
    const std::string several = path_of(many.binary(6100), "bombs.fbx");
    EXPECT_EXIT(read_under_address_limit(several, uint64_t{64} << 20), ::testing::ExitedWithCode(0),
                "the mesh file bombs.fbx needs about [0-9]+ MB; this process could use about [0-9]+ MB more");
}

TEST(FbxParse, Fbx6ListsWithABadTokenAreRefused) {
    // A plain list is read as an array is: a token in it that is not a number refuses the file
    // instead of cutting the list short or dropping the record.
    const std::vector<double> vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<int32_t> polygons = {0, 1, 2, -4, 0, 2, -4};
    auto list = [](const auto& values, size_t at, const std::string& token) {
        std::string out;
        for (size_t k = 0; k < values.size(); ++k) {
            if (k) out += ',';
            out += k == at ? token : std::to_string(values[k]);
        }
        return out;
    };
    Scene6 s = quad_scene6();
    s.objects[0].children[4].values = {ints(polygons)};
    const std::string good = s.ascii(6100);
    std::string plain_vertices, plain_polygons;
    ascii_plain_list(plain_vertices, vertices);
    ascii_plain_list(plain_polygons, polygons);
    ASSERT_NE(good.find(plain_vertices), std::string::npos);
    ASSERT_NE(good.find(plain_polygons), std::string::npos);
    ASSERT_EQ(outcome(good), "ok");
    struct Case {
        bool in_vertices;  // else in PolygonVertexIndex
        size_t at;
        const char* token;
        const char* want = "an array holds a value that is not a number";
    };
    const char* const empty_vertex = "the list of Vertices holds an empty entry (two commas in a row)";
    const char* const empty_corner = "the list of PolygonVertexIndex holds an empty entry (two commas in a row)";
    const Case cases[] = {
        {true, 11, "x"},         {true, 5, "1.0.0"},     {true, 5, "\"1.0\""}, {true, 0, "x"},
        {true, 1, "x"},          {true, 6, "*1 { a: 1 }"}, {true, 11, "1e"},   {false, 4, "5x"},
        {false, 3, "-4-"},       {false, 0, "\"0\""},   {false, 6, "Y"},
        {true, 5, "", empty_vertex}, {true, 1, "", empty_vertex}, {false, 4, "", empty_corner},  // "0,,1"
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        const std::string& plain = c.in_vertices ? plain_vertices : plain_polygons;
        const std::string bad = c.in_vertices ? list(vertices, c.at, c.token) : list(polygons, c.at, c.token);
        bytes.replace(bytes.find(plain), plain.size(), bad);
        EXPECT_EQ(outcome(bytes), cannot_read(c.want)) << (c.in_vertices ? "Vertices: " : "PolygonVertexIndex: ") << bad;
    }
    // A list in a record the reader does not take is a list all the same.
    std::string edges = good;
    edges.insert(edges.find("\t\tVertices: "), "\t\tEdges: 0,1,x,3\n");
    EXPECT_EQ(outcome(edges), cannot_read("an array holds a value that is not a number"));
    // So is an empty entry inside a "*N { a: ... }" array.
    const std::string arrays = quad_scene().ascii(7400);
    const size_t a = arrays.find("a: ", arrays.find("Vertices"));
    ASSERT_NE(a, std::string::npos);
    std::string empty_entry = arrays;
    empty_entry.replace(empty_entry.find(',', a), 1, ",,");
    EXPECT_EQ(outcome(arrays), "ok");
    EXPECT_EQ(outcome(empty_entry), cannot_read(empty_vertex));
}

TEST(FbxParse, RecordsThatOverrunTheirParentAreRefused) {
    const std::string good = quad_scene().binary(7400);
    // A 32-bit record header is end offset, property count, property bytes, name length.
    const size_t vertices = good.find("\x08Vertices") - 12;
    auto patched = [&](size_t field, uint32_t value) {
        std::string b = good;
        std::memcpy(b.data() + vertices + 4 * field, &value, 4);
        return b;
    };
    uint32_t end;
    std::memcpy(&end, good.data() + vertices, 4);
    EXPECT_EQ(outcome(patched(0, 0x7FFFFFF0u)), cannot_read("a record runs past its parent"));
    EXPECT_EQ(outcome(patched(0, static_cast<uint32_t>(vertices + 5))), cannot_read("a record runs past its parent"));
    EXPECT_EQ(outcome(patched(1, 2)), cannot_read("a record's properties run past its end"));
    EXPECT_EQ(outcome(patched(2, 5)), cannot_read("a record's properties run past its end"));
    EXPECT_EQ(outcome(patched(1, 0x7FFFFFFFu)), cannot_read("a record's properties run past its end"));
}

TEST(FbxParse, NestingIsLimitedTo256Levels) {
    auto chain = [](int depth) {
        FNode n{"Leaf", {i32(1)}, {}};
        for (int k = 1; k < depth; ++k) n = FNode{"Level", {}, {std::move(n)}};
        return n;
    };
    const std::string deep = "the FBX file scene.fbx nests its nodes more than 256 deep";
    for (int depth : {256, 257}) {
        Scene s = quad_scene();
        std::vector<FNode> top = s.nodes(7400);
        top.push_back(chain(depth));
        const std::string want = depth > 256 ? deep : "ok";
        EXPECT_EQ(outcome(to_binary(top, 7400, false)), want) << depth;
        EXPECT_EQ(outcome(to_ascii(top, 7400)), want) << depth;
    }
    // Scene nodes: a chain of models under the root.
    for (int depth : {256, 257}) {
        Scene s = quad_scene();
        s.connections = {oo(20, 10), oo(10, 0)};
        for (int k = 1; k < depth; ++k) {
            s.objects.push_back(model(100 + k, "Link" + std::to_string(k)));
            s.connections.push_back(oo(100 + k, k == 1 ? 10 : 100 + k - 1));
        }
        // Give the deepest link the mesh as well.
        s.connections.push_back(oo(20, depth == 1 ? 10 : 100 + depth - 1));
        EXPECT_EQ(outcome(s.binary(7500)), depth > 256 ? deep : "ok") << depth;
    }
}

TEST(FbxParse, ConnectionCyclesAreRefused) {
    Scene s = quad_scene();
    s.objects.push_back(model(11, "Other"));
    s.connections = {oo(20, 10), oo(10, 11), oo(11, 10)};
    EXPECT_EQ(outcome(s.ascii()), cannot_read("its node hierarchy forms a cycle"));
    // A node connected to itself is simply not its own parent.
    Scene self = quad_scene();
    self.connections.push_back(oo(10, 10));
    EXPECT_EQ(outcome(self.ascii()), "ok");
}

TEST(FbxParse, OnlyFbx6AndLaterAreRead) {
    const Scene s = quad_scene();
    const Scene6 s6 = quad_scene6();
    for (uint32_t version : {6000u, 6100u}) {
        EXPECT_EQ(outcome(s6.binary(version)), "ok") << version;
        EXPECT_EQ(outcome(s6.ascii(static_cast<int>(version))), "ok") << version;
    }
    EXPECT_EQ(outcome(s.ascii(7000)), "ok");
    const std::string old = cannot_read("it is FBX version 5800; only FBX 6 (version 6000) and later can be read");
    EXPECT_EQ(outcome(s6.binary(5800)), old);
    EXPECT_EQ(outcome(s6.ascii(5800)), old);
    // The version, not the records, decides which object model is read: an FBX 7 scene
    // labelled 6100 holds no FBX 6 mesh.
    EXPECT_EQ(outcome(s.binary(6100)), "the mesh file scene.fbx has no triangles");
    // Without the header record the first comment names the version.
    std::string no_header = s.ascii(7300);
    no_header.erase(no_header.find("FBXHeaderExtension"), no_header.find("GlobalSettings") - no_header.find("FBXHeaderExtension"));
    EXPECT_EQ(outcome(no_header), "ok");
    no_header.replace(no_header.find("7.3.0"), 5, "5.0.0");
    EXPECT_EQ(outcome(no_header), cannot_read("it is FBX version 5000; only FBX 6 (version 6000) and later can be read"));
    std::string no_header6 = s6.ascii(6100);
    no_header6.erase(no_header6.find("FBXHeaderExtension"), no_header6.find("Definitions") - no_header6.find("FBXHeaderExtension"));
    EXPECT_EQ(outcome(no_header6), "ok");
}

TEST(FbxParse, TextThatIsNotFbx) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"hello world", "a record name is not followed by ':'"},
        {"Objects: {\n", "the file is truncated"},
        {"Objects: }\n", "a '}' closes nothing"},
        {"Objects: \"open\n", "the file is truncated"},
        {"A: *3 { a: 1,x,3 }\n", "an array holds a value that is not a number"},
        {"A: *3 { b: 1,2,3 }\n", "an array has no 'a:' list"},
        {"{}", "a record starts with the unexpected character '{'"},
        {"", "it is not an FBX file (it names no FBX version)"},
        {std::string("Kaydara FBX Binary  \0\x1a\0", 23), "the file is truncated"},
        {std::string("Kaydara FBX Binary\0\0\0\x1a\0\x1c\0\0", 27), "it is not a binary FBX file"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), cannot_read(c.want)) << c.bytes;
}

TEST(FbxParse, FilesThatCannotBeOpened) {
    const fs::path missing = temp_dir() / "missing.fbx";
    try {
        kr::read_fbx(missing, {}, nullptr);
        FAIL() << "no error";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open mesh file: " + missing.string() + ": No such file or directory (errno 2)");
    }
    EXPECT_THROW(kr::list_fbx_objects(temp_dir(), {}), kr::Error);
}

TEST(FbxParse, TheParseIsCountedAgainstTheLimit) {
    // A file that parses within 1 MiB but whose single array, the normals the reader takes,
    // needs more than the limit allows.
    Scene s = quad_scene();
    FNode& normals = s.objects[1].children[2].children[3];
    ASSERT_EQ(normals.name, "Normals");
    normals.values = {doubles(std::vector<double>(300000, 1.0))};
    kr::ObjReadOptions options;
    options.memory_limit_bytes = 2u << 20;
    EXPECT_EQ(outcome(s.binary(7500, true), options), "the mesh file scene.fbx needs about 3 MB; the limit is 2 MB");
    options.memory_limit_bytes = 8u << 20;
    EXPECT_EQ(outcome(s.binary(7500, true), options), "ok");
}

}  // namespace
