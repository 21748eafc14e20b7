// The mesh operations of `korrin serve` end to end, with this test as the client: meshes sent
// from sections it creates and from its own memory, file loads through the mesh cache, the
// release fence, cancellation, previews and the memory replies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_mesh_fixture.h"
#include "mesh/krm.h"
#include "mesh/mesh_load.h"
#include "serve_client.h"
#include "service/build_mesh.h"
#include "service/mesh_preview.h"
#include "support/another_user.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using test::Arena;
using test::object_json;
using namespace std::chrono_literals;

// A client section holding `bytes`, removed with the test.
struct ClientSection {
    // The name as a request carries it. The leading slash that shm_open takes is added at each
    // call, so the service sees the bare form.
    std::string name;
    // With `size` left at 0 the section is as long as `bytes`. A larger `size` leaves a tail that
    // ftruncate fills with zeros, and empty `bytes` with a size gives an all-zero section for the
    // service to write into. The process id in the name keeps two test runs on one machine from
    // opening each other's sections.
    ClientSection(const std::string& tag, const std::vector<unsigned char>& bytes, uint64_t size = 0)
        : name("korrin-test-" + tag + "-" + std::to_string(::getpid())) {
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size ? size : bytes.size())), 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
    }
    // Closing the descriptor in the constructor leaves the section in place; it is this unlink
    // that takes the name away. The object must therefore outlive every request that names it.
    ~ClientSection() { ::shm_unlink(("/" + name).c_str()); }
    // Opens the section again by name, so the bytes come from the shared memory and not from
    // anything this object remembers. A section shorter than `size` gives a short pread and fails
    // the expectation.
    std::vector<unsigned char> read(size_t size) const {
        std::vector<unsigned char> out(size);
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
        EXPECT_EQ(::pread(fd, out.data(), size, 0), static_cast<ssize_t>(size));
        ::close(fd);
        return out;
    }
};

// Gives each test a folder of its own and the helpers for talking to a service. A test starts the
// service through ServeClient, writes requests as single JSON lines and reads the replies as
// lines. The JSON type keeps its keys in insertion order, so the tests that compare a whole dumped
// reply check the order of its fields as well as their values.
class Service : public ::testing::Test {
protected:
    // All tests of one run share this path, because it depends only on the process id. They stay
    // apart because TearDown removes the folder with all that is in it.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korrin-mesh-ex-" + std::to_string(::getpid()));
    void SetUp() override {
        std::filesystem::create_directories(dir);
        // The services started here keep their default mesh cache inside the test's folder.
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Takes the very next line as the answer, which holds only when no other output is pending. A
    // request with progress sends event lines first, so those tests use send and next on their
    // own.
    static json reply(test::ServeClient& client, const json& request) {
        client.send(request.dump());
        return next(client);
    }
    // An empty line means that the service gave no more output. The failure is recorded with the
    // service's end state and a null value is returned, so that a loop can stop on is_null instead
    // of parsing nothing.
    static json next(test::ServeClient& client) {
        const std::string line = client.next_line();
        EXPECT_FALSE(line.empty()) << "no line: the service " << client.end_state();
        return line.empty() ? json() : json::parse(line);
    }
    // A grid of quads in an OBJ file: two objects, A and B, of rows x 100 quads each.
    std::string write_obj(const std::string& name, int rows) const {
        const std::string path = (dir / name).string();
        std::ofstream out(path);
        for (int object = 0; object < 2; ++object) {
            out << "o " << (object == 0 ? "A" : "B") << "\n";
            // OBJ vertex numbers run through the whole file and do not restart at an object. With
            // 10 rows object A has 11 x 101 = 1111 vertices, so the faces of B start from base
            // 1111, and its first corner is vertex 1112.
            const int base = object * (rows + 1) * 101;
            for (int y = 0; y <= rows; ++y)
                for (int x = 0; x <= 100; ++x) out << "v " << x << " " << y + object * 1000 << " 0\n";
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < 100; ++x) {
                    // The + 1 is there because OBJ counts vertices from 1. The vertex above v is v
                    // + 101, as a row of 100 quads has 101 points, so the first face of A is 1 2
                    // 103 102.
                    const int v = base + y * 101 + x + 1;
                    out << "f " << v << " " << v + 1 << " " << v + 102 << " " << v + 101 << "\n";
                }
        }
        return path;
    }
};

// Sends the same arrays by two ways and compares both hashes with a mesh built in this process. In
// a section the arrays are found by offsets from its start, hence base 0; in process memory by
// absolute addresses, hence the address of the arena's first byte.
TEST_F(Service, SectionAndProcessLoadsBuildTheSameMeshAsTheBuilder) {
    test::ServeClient client(KORRIN_BINARY, {});
    int id = 1;
    for (const std::string shape : {"quad", "cube", "pentagon"}) {
        Arena arena;
        const ObjectDesc o = shape == "quad" ? test::quad(arena) : shape == "cube" ? test::cube(arena) : test::pentagon(arena);
        const test::BytesSource bytes(arena.bytes);
        const uint64_t expected = mesh_hash(build_mesh({o}, bytes, 1));
        const ClientSection section(shape, arena.bytes);
        const json shm = reply(client, {{"id", id++}, {"op", "mesh.load_shm"}, {"key", shape + "-shm"},
                                        {"section", section.name}, {"size", arena.bytes.size()},
                                        {"objects", {object_json(o, 0)}}, {"hash", true}});
        ASSERT_TRUE(shm.at("ok")) << shm.dump();
        EXPECT_EQ(shm.at("hash"), expected) << shape;
        // A face of n corners gives n - 2 triangles, which sums to corners - 2 x faces: a quad
        // gives 4 - 2 = 2, a pentagon 5 - 2 = 3.
        EXPECT_EQ(shm.at("triangles"), o.corners - 2 * o.faces);
        // The pid is this test's own, since the service reads only from its parent process. The
        // token is an opaque number that comes back in the reply and again in cache.status.
        const json process = reply(client, {{"id", id++}, {"op", "mesh.load_process"}, {"key", shape + "-mem"},
                                            {"pid", ::getpid()}, {"token", 7},
                                            {"objects", {object_json(o, reinterpret_cast<uint64_t>(arena.bytes.data()))}},
                                            {"hash", true}});
        ASSERT_TRUE(process.at("ok")) << process.dump();
        EXPECT_EQ(process.at("hash"), expected) << shape;
        EXPECT_EQ(process.at("token"), 7);
    }
    const json status = reply(client, {{"id", id++}, {"op", "cache.status"}});
    EXPECT_EQ(status.at("meshes").size(), 6u);
    // The list is in key order, not load order: the quad was loaded first, yet cube-mem comes
    // before cube-shm, the pentagon and the quad.
    EXPECT_EQ(status.at("meshes").at(0).at("key"), "cube-mem");
    EXPECT_EQ(status.at("meshes").at(0).at("token"), 7);
    EXPECT_EQ(status.at("krc").at("files"), 0);  // client meshes never enter the mesh cache
}

TEST_F(Service, ManyDistinctMaterialNamesLoadAtOnce) {
    test::ServeClient client(KORRIN_BINARY, {});
    Arena arena;
    ObjectDesc quad = test::quad(arena);
    const test::BytesSource plain(arena.bytes);
    // The expected mesh is built from the plain quad, before the material array joins the arena.
    // Its names and triangle materials are then filled in by hand, so the expectation doesn't rest
    // on the name handling under test.
    Mesh expected = build_mesh({quad}, plain, 1);
    // Each name a slot of its own; the face takes the last one.
    constexpr int kNames = 200000;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("material." + std::to_string(i));
    quad.materials = names;
    // One entry for the one face, pointing at the last slot, 199999. An index into a shortened or
    // reordered name list would change the hash.
    quad.material_index = arena.put(std::vector<int>{kNames - 1}, 1);
    expected.materials = names;
    expected.triangle_materials.assign(expected.triangles.size(), kNames - 1);
    // The section copies the arena when it is constructed, so it has to come after the put above;
    // made earlier, it would lack the material indices that the request refers to.
    const ClientSection section("materials", arena.bytes);
    json object = object_json(quad, 0);
    object["materials"] = names;
    object["material_index"] = test::ref_json(*quad.material_index, 0);
    const json answer = reply(client, {{"id", 1}, {"op", "mesh.load_shm"}, {"key", "k"}, {"section", section.name},
                                       {"size", arena.bytes.size()}, {"objects", {object}}, {"hash", true}});
    ASSERT_TRUE(answer.at("ok")) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer.at("hash"), mesh_hash(expected));
    // How long the names take (searched one by one, most of a minute) is bench/service_mesh_load's
    // figure.
}

TEST_F(Service, PreviewWritesTheDrawableLayout) {
    test::ServeClient client(KORRIN_BINARY, {});
    Arena arena;
    const ObjectDesc o = test::pentagon(arena);
    const ClientSection input("preview-in", arena.bytes);
    ASSERT_TRUE(reply(client, {{"id", 1}, {"op", "mesh.load_shm"}, {"key", "p"}, {"section", input.name},
                               {"size", arena.bytes.size()}, {"objects", {object_json(o, 0)}}})["ok"]);
    // Three triangles of 12 bytes each and two 12-byte records for each of the 5 positions: (3 +
    // 10) x 12 = 156.
    const uint64_t bytes = (3 + 2 * 5) * 12;
    const ClientSection output("preview-out", {}, bytes);
    // The size must match exactly, so even one byte too few is refused although the section itself
    // is large enough. The same section then serves the good request.
    const json wrong = reply(client, {{"id", 2}, {"op", "mesh.preview"}, {"key", "p"}, {"section", output.name},
                                      {"size", bytes - 1}});
    EXPECT_EQ(wrong.at("error"), "mesh.preview: the section must hold exactly 156 bytes, not 155");
    const json done = reply(client, {{"id", 3}, {"op", "mesh.preview"}, {"key", "p"}, {"section", output.name},
                                     {"size", bytes}});
    EXPECT_EQ(done.dump(), R"({"id":3,"ok":true,"key":"p","positions":5,"triangles":3,"bytes":156})");
    const test::BytesSource source(arena.bytes);
    std::vector<unsigned char> expected(bytes);
    // The service's bytes are compared with what write_preview makes here from the same
    // description, so this shows that the two agree. The single coordinate read below ties the
    // layout to a known value.
    write_preview(build_mesh({o}, source, 1), expected.data(), 1);
    EXPECT_EQ(output.read(bytes), expected);
    float x;
    // The positions come first at 12 bytes each, so byte 12 is the x of position 1. It is copied
    // out because a byte buffer may not be read through a float pointer.
    std::memcpy(&x, expected.data() + 12, 4);
    EXPECT_EQ(x, 2.0f);  // position 1 as sent
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "mesh.preview"}, {"key", "none"}, {"section", output.name},
                             {"size", bytes}})["error"],
              "mesh.preview: unknown mesh key \"none\"");
}

// Each row sends one faulty description and checks the message together with the object and field
// it blames. The section faults belong to no object, so their object is empty and the field is
// "section".
TEST_F(Service, RefusalsOfClientMeshes) {
    test::ServeClient client(KORRIN_BINARY, {});
    Arena arena;
    const ObjectDesc quad = test::quad(arena);
    const ClientSection section("refusals", arena.bytes);
    const uint64_t base = reinterpret_cast<uint64_t>(arena.bytes.data());
    const long page = ::sysconf(_SC_PAGESIZE);
    // Mapping a page and giving it back yields an address that the kernel could hand out but that
    // has nothing behind it.
    void* hole = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::munmap(hole, page);
    const uint64_t unmapped = reinterpret_cast<uint64_t>(hole);
    char range[64];
    // The quad's 4 positions take 4 x 12 = 48 bytes, which is the range the failed read must name.
    std::snprintf(range, sizeof range, "0x%llx to 0x%llx", static_cast<unsigned long long>(unmapped),
                  static_cast<unsigned long long>(unmapped + 48));

    // Builds an objects array with the quad in it after `change` has spoiled one value. The offset
    // is 0 for sections and `base` for process memory, so that the other arrays stay readable.
    auto with = [&](const std::function<void(json&)>& change, uint64_t offset) {
        json o = object_json(quad, offset);
        change(o);
        return json::array({o});
    };
    // The requests carry no id here; the loop over the rows adds one to each.
    auto shm = [&](const std::string& name, uint64_t size, const json& objects) {
        return json{{"op", "mesh.load_shm"}, {"key", "k"}, {"section", name}, {"size", size}, {"objects", objects}};
    };
    auto memory = [&](const json& objects) {
        return json{{"op", "mesh.load_process"}, {"key", "k"}, {"pid", ::getpid()}, {"objects", objects}};
    };
    const auto same = [](json&) {};
    const struct {
        const char* label;
        json request;
        std::string error, object, field;
    } rows[] = {
        {"section smaller than declared", shm(section.name, 8192, with(same, 0)),
         "object '', section: the section '" + section.name + "' holds " + std::to_string(arena.bytes.size()) +
             " bytes, fewer than the declared size 8192",
         "", "section"},
        {"arrays past the declared size", shm(section.name, 64, with(same, 0)),
         "object 'Quad', face_starts: ends at byte 68, past the end of the source (64 bytes)", "Quad", "face_starts"},
        {"missing section", shm("korrin-test-missing", 64, with(same, 0)),
         "object '', section: cannot open the section 'korrin-test-missing': No such file or directory (errno 2)", "",
         "section"},
        {"dot dot", shm("..", 64, with(same, 0)),
         "object '', section: cannot open the section '..': a section name is 1 to 254 bytes, without '/', and not "
         "'.' or '..'",
         "", "section"},
        {"misaligned at", shm(section.name, arena.bytes.size(), with([](json& o) { o["positions"]["at"] = 2; }, 0)),
         "object 'Quad', positions: at 2 is not a multiple of 4", "Quad", "positions"},
        {"overflowing at", memory(with([](json& o) { o["normals"]["at"] = ~uint64_t{0} - 23; }, base)),
         "object 'Quad', normals: at + count * 12 overflows", "Quad", "normals"},
        {"unmapped address", memory(with([&](json& o) { o["positions"]["at"] = unmapped; }, base)),
         "object 'Quad', positions: cannot read bytes " + std::string(range) + " of process " +
             std::to_string(::getpid()) + ": Bad address (errno 14); 0 of 48 bytes copied",
         "Quad", "positions"},
    };
    int id = 10;
    for (const auto& row : rows) {
        json request = row.request;
        request["id"] = id;
        const json answer = reply(client, request);
        EXPECT_EQ(answer.at("id"), id) << row.label;
        EXPECT_EQ(answer.at("error"), row.error) << row.label;
        EXPECT_EQ(answer.at("object"), row.object) << row.label;
        EXPECT_EQ(answer.at("field"), row.field) << row.label;
        ++id;
    }
    // Another process is refused on the reading thread and nothing is posted: the next reply is hello's.
    json other = memory(with(same, base));
    other["id"] = 90;
    other["pid"] = 1;
    EXPECT_EQ(reply(client, other).dump(),
              R"x({"id":90,"ok":false,"error":"mesh.load_process: pid must be the parent process (--parent-pid)"})x");
    EXPECT_EQ(reply(client, {{"id", 91}, {"op", "hello"}})["id"], 91);
    // All the refused loads used the key "k"; none of them may leave a mesh behind.
    EXPECT_EQ(reply(client, {{"id", 92}, {"op", "cache.status"}})["meshes"].size(), 0u);
}

// Follows one file through a parse, the store, and two reads from the cache, then loads a part of
// it. The hashes tie the cached mesh to the parsed one, and "source" tells which way a reply was
// made.
TEST_F(Service, FileLoadsThroughTheCacheWithObjectsAndUp) {
    const std::string path = write_obj("grid.obj", 10);
    const std::string cache = (dir / "cache").string();
    test::ServeClient client(KORRIN_BINARY, {"--cache-dir", cache});
    const json first = reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "g"}, {"path", path}, {"hash", true}});
    ASSERT_TRUE(first.at("ok")) << first.dump();
    EXPECT_EQ(first.at("source"), "obj");
    // Two objects of 10 x 100 quads are 2000 quads, and so 4000 triangles.
    EXPECT_EQ(first.at("triangles"), 4000);
    // The cache entry is written on the background worker after the reply, below normal priority
    // in a service below normal priority: beside a loaded machine that can take many seconds.
    bool written = false;
    for (const auto until = std::chrono::steady_clock::now() + 120s; !written && std::chrono::steady_clock::now() < until;) {
        std::error_code error;
        // The folder may not exist yet. With an error code the iterator is then simply at its end,
        // where the form without one would throw and end the test.
        for (const auto& entry : std::filesystem::directory_iterator(cache, error))
            if (entry.path().extension() == ".key") written = true;
        if (!written) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written);
    const json second = reply(client, {{"id", 2}, {"op", "mesh.load_file"}, {"key", "g"}, {"path", path}, {"hash", true}});
    EXPECT_EQ(second.at("source"), "krc");
    EXPECT_EQ(second.at("hash"), first.at("hash"));
    // From the cache no file is read, yet a load with progress gets its first report at once and
    // its last one, in the file's bytes, before the reply.
    client.send(json{{"id", 20}, {"op", "mesh.load_file"}, {"key", "g"}, {"path", path}, {"progress", true}}.dump());
    const uint64_t size = std::filesystem::file_size(path);
    for (const uint64_t bytes : {uint64_t{0}, size})
        EXPECT_EQ(next(client).dump(),
                  json({{"event", "load_progress"}, {"job", 20}, {"bytes", bytes}, {"total", size}}).dump());
    const json third = next(client);
    EXPECT_EQ(third.at("id"), 20);
    EXPECT_EQ(third.at("source"), "krc");

    // Object B alone has 10 x 100 x 2 = 2000 triangles on 11 rows of 101 points, so A's positions
    // must be gone as well. The file has no texture coordinates, so asking for them gives 0
    // uv_triangles and no error.
    const json selected = reply(client, {{"id", 3}, {"op", "mesh.load_file"}, {"key", "b"}, {"path", path},
                                         {"objects", {"B"}}, {"up", "Y"}, {"uvs", true}});
    ASSERT_TRUE(selected.at("ok")) << selected.dump();
    EXPECT_EQ(selected.at("triangles"), 2000);
    EXPECT_EQ(selected.at("positions"), 11 * 101);
    EXPECT_EQ(selected.at("transformed"), true);
    EXPECT_EQ(selected.at("objects"), json::array({"B"}));
    EXPECT_EQ(selected.at("uv_triangles"), 0);
    const json status = reply(client, {{"id", 4}, {"op", "cache.status"}});
    EXPECT_EQ(status.at("krc").at("dir"), cache);
    EXPECT_GE(status.at("krc").at("files"), 1);
    const json missing = reply(client, {{"id", 5}, {"op", "mesh.load_file"}, {"key", "b"}, {"path", path},
                                        {"objects", {"C"}}});
    EXPECT_EQ(missing.at("error"), "the file has no object named \"C\"");

    const std::string fifo = (dir / "pipe.obj").string();
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so a service that simply opened the path would hang and this reply would not come.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(reply(client, {{"id", 6}, {"op", "mesh.objects"}, {"path", fifo}})["error"],
              "not a mesh file (not a regular file): " + fifo);
    const json objects = reply(client, {{"id", 7}, {"op", "mesh.objects"}, {"path", path}});
    EXPECT_EQ(objects.at("objects").at(1).dump(), R"({"name":"B","triangles":2000,"uv_triangles":0})");
}

// The service's cache folder keeps the outputs' link rule too: through a link another user
// planted in a sticky folder, nothing is made where the link points; loads read their files.
TEST_F(Service, ACacheFolderReachedThroughAPlantedLinkIsNotMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    const std::string path = write_obj("grid.obj", 10);
    const std::filesystem::path sticky = dir / "S";
    std::filesystem::create_directories(sticky);
    std::filesystem::create_directories(dir / "target");
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    std::filesystem::create_symlink(dir / "target", sticky / "link");
    ASSERT_NO_FATAL_FAILURE(kr::test::give_away(sticky / "link"));
    {
        // The link lies in the middle of the path and the folders behind it don't exist, so the
        // service would have to create them through the link. Creating even "deep" would leave
        // something in the target.
        test::ServeClient client(KORRIN_BINARY, {"--cache-dir", (sticky / "link" / "deep" / "cache").string()});
        for (int id = 1; id <= 2; ++id) {
            const json load = reply(client, {{"id", id}, {"op", "mesh.load_file"}, {"key", "g"}, {"path", path}});
            ASSERT_TRUE(load.at("ok")) << load.dump();
            // The second load would say "krc" if the first one had been stored, so "obj" twice
            // shows that the cache was not used, and that a load does not fail because of it.
            EXPECT_EQ(load.at("source"), "obj");
        }
        // The store is tried on the background worker after the reply; shutdown ends the service
        // once its work is done. Its answer is the very next line: the store's warning on
        // standard error once flushed the reply writer's buffer from the background thread, and
        // the load's reply went out twice.
        EXPECT_EQ(reply(client, {{"id", 3}, {"op", "shutdown"}})["bye"], true);
    }
    // Checked after the shutdown reply and the client's end, when no background store can still be
    // running and make a folder late.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
}

// cache.status keeps that rule too: behind a link another user planted it counts nothing of what
// the link points at, and says why the folder is not used; behind the caller's own link it counts.
TEST_F(Service, CacheStatusReadsNothingThroughAPlantedLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link to another user";
    const std::filesystem::path sticky = dir / "S", target = dir / "target";
    std::filesystem::create_directories(target);
    // Named as the cache names an entry's two files: 4 and 3 bytes.
    std::ofstream(target / "0123456789abcdef.krc") << "body";
    std::ofstream(target / "0123456789abcdef.key") << "key";
    std::filesystem::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string folder = (sticky / "cache").string();
    const std::string refused = "the mesh cache folder " + folder + " is not used: the link " + folder +
                                " belongs to another user and lies in a world-writable sticky folder, where such a "
                                "link is not followed";
    struct Row {
        const char* what;
        bool planted;
        json krc;
    };
    const Row rows[] = {
        {"the caller's own link", false, {{"dir", folder}, {"bytes", 7}, {"files", 2}}},
        {"another user's link", true, {{"dir", folder}, {"bytes", 0}, {"files", 0}, {"warning", refused}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Removes the link itself and not the folder it points at, so the two files stay for the
        // next row. In the first row there is nothing to remove, which is not an error.
        std::filesystem::remove(sticky / "cache");
        std::filesystem::create_symlink(target, sticky / "cache");
        if (row.planted) {
            ASSERT_NO_FATAL_FAILURE(kr::test::give_away(sticky / "cache"));
        }
        test::ServeClient client(KORRIN_BINARY, {"--cache-dir", folder});
        // The whole object is compared, so the first row also shows that no "warning" field
        // appears when the folder is used.
        EXPECT_EQ(reply(client, {{"id", 1}, {"op", "cache.status"}})["krc"].dump(), row.krc.dump());
    }
}

TEST_F(Service, ObjectListsAreCutByTheirWrittenNames) {
    // 3,000 objects named by 200 control bytes each: 600 kB raw, 3.6 MB as written.
    const std::filesystem::path path = dir / "control_names.obj";
    {
        std::ofstream out(path, std::ios::binary);
        out << "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
        for (int i = 0; i < 3000; ++i) out << "o " << std::string(200, '\x01') << i << "\nf 1 2 3\n";
    }
    test::ServeClient client(KORRIN_BINARY, {});
    const json objects = reply(client, {{"id", 1}, {"op", "mesh.objects"}, {"path", path.string()}});
    ASSERT_TRUE(objects.at("ok")) << objects.dump().substr(0, 200);
    EXPECT_EQ(objects.at("truncated"), true);
    // The total still counts every object in the file, so a client can tell how many names were
    // left out.
    EXPECT_EQ(objects.at("objects_total"), 3000);
    const size_t kept = objects.at("objects").size();
    EXPECT_GT(kept, 0u);
    // The names kept must fit 512 KiB as written: at 1200 characters each that is at most 436.
    // Counted as raw bytes, about 2600 would pass and the line would grow to some 3 MB.
    EXPECT_LE(kept * 6 * 200, 524288u);
    EXPECT_EQ(objects.at("objects").at(0).at("name"), std::string(200, '\x01') + "0");
}

TEST_F(Service, ReleaseDuringALoadAndCancelOfAQueuedLoad) {
    // 600,000 triangles, so that the first load is still under way when the lines after it are
    // read.
    const std::string big = write_obj("big.obj", 1500);
    test::ServeClient client(KORRIN_BINARY, {});
    // Sent together: the release is read while the load is queued or running.
    client.send(json{{"id", 1}, {"op", "mesh.load_file"}, {"key", "big"}, {"path", big}, {"progress", true}}.dump() +
                "\n" + json{{"id", 2}, {"op", "mesh.release"}, {"keys", {"big", "other"}}}.dump() + "\n" +
                json{{"id", 3}, {"op", "mesh.load_file"}, {"key", "q"}, {"path", big}, {"progress", true}}.dump() +
                "\n" + json{{"id", 4}, {"op", "cancel"}, {"job", 3}}.dump());
    std::map<int, json> replies;
    // Replies are gathered by id because their order is not fixed: the release and the cancel may
    // be answered before the loads, with progress events in between. If the service ends early,
    // the null line stops the loop and the checks below fail on the entries that never came.
    while (replies.size() < 4) {
        const json line = next(client);
        if (line.is_null()) break;
        if (line.contains("event")) {
            EXPECT_EQ(line.at("event"), "load_progress");
            continue;
        }
        replies[line.at("id").get<int>()] = line;
    }
    // The list is empty because the load had not yet kept anything under "big". The release still
    // counts against that load, which must drop its mesh when it finishes.
    EXPECT_EQ(replies[2].dump(), R"({"id":2,"ok":true,"released":[]})");
    EXPECT_EQ(replies[1]["error"], "mesh.load_file: the key was released while the mesh loaded; nothing was kept");
    EXPECT_EQ(replies[1]["code"], "released");
    EXPECT_EQ(replies[4].dump(), R"({"id":4,"ok":true,"cancelling":true})");
    EXPECT_EQ(replies[3]["error"], "mesh.load_file: cancelled");
    EXPECT_EQ(replies[3]["code"], "cancelled");
    EXPECT_EQ(reply(client, {{"id", 5}, {"op", "cache.status"}})["meshes"].size(), 0u);
}

// A .krm file reads into arrays of its own size: its header, not 1.7 times the file, is what the
// budget must hold before the read.
TEST_F(Service, AKrmFileIsAdmittedWithWhatItsHeaderCounts) {
    const std::filesystem::path krm = dir / "grid.krm";
    write_krm(krm, load_mesh(write_obj("grid.obj", 40), {}), kKrmDoubleUvs);
    const double size = static_cast<double>(std::filesystem::file_size(krm));
    // These two conditions make the test mean something: 1.7 times the file is over the 1 MB
    // budget while the file itself is under it. If the grid's size changes, they fail before the
    // load can pass for the wrong reason.
    ASSERT_GT(size * 1.7, 1048576.0);
    ASSERT_LT(size, 1048576.0);
    test::ServeClient client(KORRIN_BINARY, {"--memory-budget-mb", "1"});
    const json loaded = reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "k"}, {"path", krm.string()}});
    EXPECT_EQ(loaded.at("ok"), true) << loaded.dump();
    EXPECT_EQ(loaded.at("source"), "krm");
}

TEST_F(Service, MemoryBudgetEstimateAndTrim) {
    const std::string path = write_obj("budget.obj", 200);
    const uint64_t need = static_cast<uint64_t>(static_cast<double>(std::filesystem::file_size(path)) * 1.7);
    // Rounded up to whole megabytes of 1048576 bytes, so a need of one byte over 1 MB is reported
    // as 2.
    const uint64_t need_mb = (need + 1048575) / 1048576;
    test::ServeClient client(KORRIN_BINARY, {"--memory-budget-mb", "1"});
    const json refused = reply(client, {{"id", 1}, {"op", "mesh.load_file"}, {"key", "k"}, {"path", path}});
    EXPECT_EQ(refused.dump(), R"({"id":1,"ok":false,"error":"Not enough memory for the mesh file budget.obj: it needs about )" +
                                  std::to_string(need_mb) +
                                  R"x( MB; the limit is 1 MB (the memory budget)","code":"out_of_memory","out_of_memory":"host","need_mb":)x" +
                                  std::to_string(need_mb) + R"(,"limit_mb":1})");
    Arena arena;
    const ObjectDesc quad = test::quad(arena);
    // A description that asks for a huge build is refused before anything is allocated or read.
    ObjectDesc huge = quad;
    // The counts agree with one another and stay below 2^31, so nothing but the size is wrong with
    // the description. The arrays still point into the small arena: a service that read before it
    // checked the budget would answer with a read error instead.
    huge.vertices = huge.corners = huge.positions.count = huge.corner_verts.count = huge.normals.count =
        huge.uvs->count = 2000000000;
    const uint64_t huge_mb = (build_need_bytes({huge}) + 1048575) / 1048576;
    const json big = reply(client, {{"id", 8}, {"op", "mesh.load_process"}, {"key", "h"}, {"pid", ::getpid()},
                                    {"objects", {object_json(huge, reinterpret_cast<uint64_t>(arena.bytes.data()))}}});
    EXPECT_EQ(big.dump(), R"x({"id":8,"ok":false,"error":"Not enough memory for the mesh sent from Blender: it needs about )x" +
                              std::to_string(huge_mb) +
                              R"x( MB; the limit is 1 MB (the memory budget)","code":"out_of_memory","out_of_memory":"host","need_mb":)x" +
                              std::to_string(huge_mb) + R"x(,"limit_mb":1})x");
    // The quad fits even the 1 MB budget. It is loaded here so that the estimate by key below has
    // a mesh to count.
    ASSERT_TRUE(reply(client, {{"id", 2}, {"op", "mesh.load_process"}, {"key", "q"}, {"pid", ::getpid()},
                               {"objects", {object_json(quad, reinterpret_cast<uint64_t>(arena.bytes.data()))}}})["ok"]);
    const json estimate = reply(client, {{"id", 3}, {"op", "memory.estimate"}, {"high_triangles", 1000000},
                                         {"size", 4096}, {"maps", {"normal"}}});
    ASSERT_TRUE(estimate.at("ok")) << estimate.dump();
    EXPECT_EQ(estimate.at("need_mb"), 528);
    // Only the normal map is asked for, so its share is the whole need; the mesh maps report 0 and
    // the transfer field is left out.
    EXPECT_EQ(estimate.at("normal_mb"), 528);
    EXPECT_EQ(estimate.at("meshmaps_mb"), 0);
    EXPECT_FALSE(estimate.contains("transfer_mb"));
    EXPECT_EQ(estimate.at("fits"), false);  // the 1 MB budget
    const json by_key = reply(client, {{"id", 6}, {"op", "memory.estimate"}, {"high", {"q"}}, {"size", 64},
                                       {"maps", {"ao", "id"}}, {"antialias", 4}});
    EXPECT_EQ(by_key.at("high_triangles"), 2);
    // 560 + 106,496 = 107,056 bytes, rounded up to 1 MB. The 2 triangles come from the mesh loaded
    // under "q" and the 4096 from 64 x 64 pixels.
    EXPECT_EQ(by_key.at("meshmaps_mb"), 1);  // 280 x 2 + 26 x 4096 bytes
    const json unknown = reply(client, {{"id", 4}, {"op", "memory.estimate"}, {"high", {"zz"}}, {"size", 64}, {"maps", {"ao"}}});
    EXPECT_EQ(unknown.at("error"), "internal error: memory.estimate: unknown mesh key \"zz\"");
    const json trim = reply(client, {{"id", 5}, {"op", "memory.trim"}, {"caches", false}});
    EXPECT_EQ(trim.at("caches_released"), false);
    EXPECT_EQ(trim.at("scenes_released"), 0);
    // Only its presence is checked, because the amount of private memory differs from run to run.
    EXPECT_TRUE(trim.contains("private_mb_after"));
}

}  // namespace
}  // namespace kr::service
