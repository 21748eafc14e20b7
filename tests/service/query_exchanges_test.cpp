// The mesh queries of `korrin serve` end to end, with this test as the client: meshes loaded
// from files, rays, samples and outputs in sections it creates.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_client.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A client section of `size` bytes, each set to `fill`; removed with the test.
struct ClientSection {
    // Holds the bare name, as requests carry it; the leading slash that shm_open wants is added at
    // each call. The process id keeps sections of test runs going on at the same time apart.
    std::string name;
    size_t size;
    ClientSection(const std::string& tag, size_t size_, unsigned char fill = 0xAB)
        : name("korrin-q-" + tag + "-" + std::to_string(::getpid())), size(size_) {
        // O_TRUNC empties a section of the same name left behind by an aborted run. The descriptor
        // is closed again below, since the object lives on under its name until the destructor
        // unlinks it.
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        // The default fill 0xAB is neither 0 nor 1, so a flag byte the service did not write
        // stands out when the section is compared.
        const std::vector<unsigned char> bytes(size, fill);
        if (size > 0) {
            EXPECT_EQ(::pwrite(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
        }
        ::close(fd);
    }
    ~ClientSection() { ::shm_unlink(("/" + name).c_str()); }
    template <typename T>
    void put(const std::vector<T>& values) const {
        // Opens the section by name again, as another process would, and writes from its start.
        // Nothing here compares the length with `size`: shorter data leaves the old tail in place,
        // and the caller has to see that the values fit.
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
        EXPECT_EQ(::pwrite(fd, values.data(), values.size() * sizeof(T), 0),
                  static_cast<ssize_t>(values.size() * sizeof(T)));
        ::close(fd);
    }
    template <typename T>
    std::vector<T> get() const {
        // `size` must be a multiple of sizeof(T): the vector holds whole elements while pread is
        // asked for the full `size` bytes. A section of 200 bytes gives 50 floats.
        std::vector<T> out(size / sizeof(T));
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
        EXPECT_EQ(::pread(fd, out.data(), size, 0), static_cast<ssize_t>(size));
        ::close(fd);
        return out;
    }
    // The object a request uses to point at a section; the service compares this size with the
    // exact one it needs.
    json at() const { return json{{"section", name}, {"size", size}}; }
};

// Gives a test its own directory for mesh files and the service's cache, and the helpers to write
// a plane, load it and exchange one request for one answer.
class Queries : public ::testing::Test {
protected:
    // Tests within one process share this path, so the removal in TearDown is what gives the next
    // test an empty directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korrin-q-" + std::to_string(::getpid()));
    test::ServeClient* client = nullptr;
    int next_id = 1;

    void SetUp() override {
        // Both steps must come before the test body, where the client is created: the cache
        // location has to be in the environment by then.
        std::filesystem::create_directories(dir);
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Sends one line and waits for one line, so requests and answers alternate and the answer read
    // belongs to the request just sent; its id is not compared. The request is taken by value, so
    // that the id goes into a copy and a const request can be asked again.
    json ask(test::ServeClient& c, json request) {
        request["id"] = next_id++;
        c.send(request.dump());
        const std::string line = c.next_line();
        // An empty line means that no answer came. Reporting the service's end state and returning
        // a null value avoids a parse exception, which would hide the cause.
        EXPECT_FALSE(line.empty()) << "no line: the service " << c.end_state();
        return line.empty() ? json() : json::parse(line);
    }

    // A square of n x n quads from -half to +half at height z, facing +z unless `down`.
    std::string plane(const std::string& name, int n, double half, double z, bool down = false) {
        const std::string path = (dir / (name + ".obj")).string();
        std::ofstream out(path);
        // Nine significant digits are enough to bring a float back exactly; the stream's default
        // of six would move the vertices.
        out.precision(9);
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) out << "v " << -half + 2 * half * x / n << " " << -half + 2 * half * y / n << " " << z << "\n";
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // OBJ indices start at 1 and a row has n + 1 vertices. For n = 4 the first quad is
                // a = 1, b = 2, c = 7, d = 6, counter-clockwise seen from +z.
                const int a = y * (n + 1) + x + 1, b = a + 1, c = a + n + 2, d = a + n + 1;
                // Going round the same quad the other way turns its normal to -z.
                if (down) out << "f " << a << " " << d << " " << c << " " << b << "\n";
                else out << "f " << a << " " << b << " " << c << " " << d << "\n";
            }
        return path;
    }
    // A refused load is reported with the whole answer but does not stop the test; later requests
    // naming the key would then fail too.
    json load(test::ServeClient& c, const std::string& key, const std::string& path) {
        const json r = ask(c, {{"op", "mesh.load_file"}, {"key", key}, {"path", path}});
        EXPECT_TRUE(r.at("ok")) << r.dump();
        return r;
    }
};

TEST_F(Queries, CageCheckFlagsPlanesAndChecksEverySizeFirst) {
    test::ServeClient c(KORRIN_BINARY, {});
    load(c, "low", plane("low", 4, 1, 0));      // 25 positions
    // The high planes reach a little beyond the low one, so no ray runs exactly along an outer
    // edge, and every high triangle's centre lies over the low plane.
    load(c, "near", plane("near", 5, 1.05, 0.005));  // 50 triangles
    // The outermost quads run from -1.05 to -0.63, so the centres of their triangles lie no
    // further out than -1.05 + 0.42 / 3 = -0.91, within the low plane's -1 to 1.
    load(c, "far", plane("far", 5, 1.05, 0.02));
    // One byte per low position, 5 x 5 = 25, and one per high triangle, 5 x 5 x 2 = 50.
    const ClientSection low_miss("lm", 25), high_outside("ho", 50);
    // Reuses the two sections for each case, so they must be read before the next check. With
    // relative_scale off, front and rear are plain distances and the reported scale is 1.
    auto check = [&](const char* high, double front, double rear) {
        return ask(c, {{"op", "cage.check"}, {"low", {"low"}}, {"high", {high}}, {"front", front}, {"rear", rear},
                       {"relative_scale", false},
                       {"outputs", {{"low_miss", low_miss.at()}, {"high_outside", high_outside.at()}}}});
    };
    // Both planes are flat and parallel, so one flag holds for a whole case: it is the expected
    // byte everywhere and, times 25 or 50, the expected count.
    struct Case {
        const char* high;
        double front, rear;
        unsigned char flag;
    };
    // The gap of 0.005 lies within 0.01, the gap of 0.02 does not, and with both distances at zero
    // even 0.005 is too far. This last case leaves ones in both sections, which the checks on
    // refused requests below rely on.
    for (const Case& k : {Case{"near", 0.01, 0.01, 0}, Case{"far", 0.01, 0.01, 1}, Case{"near", 0, 0, 1}}) {
        const json r = check(k.high, k.front, k.rear);
        ASSERT_TRUE(r.at("ok")) << r.dump();
        EXPECT_EQ(r.at("low_vertices"), 25);
        EXPECT_EQ(r.at("low_missed"), 25 * k.flag);
        EXPECT_EQ(r.at("high_triangles"), 50);
        EXPECT_EQ(r.at("high_outside"), 50 * k.flag);
        EXPECT_EQ(r.at("scale"), 1.0);
        EXPECT_EQ(low_miss.get<unsigned char>(), std::vector<unsigned char>(25, k.flag)) << k.high;
        EXPECT_EQ(high_outside.get<unsigned char>(), std::vector<unsigned char>(50, k.flag)) << k.high;
    }

    // One wrong size: nothing is written to either section.
    const ClientSection small("small", 24, 0xEE), untouched("untouched", 50, 0xEE);
    // The 50 bytes of `untouched` suit high_outside but not low_miss, so just the first output is
    // wrong here.
    json r = ask(c, {{"op", "cage.check"}, {"low", {"low"}}, {"high", {"near"}}, {"relative_scale", false},
                     {"outputs", {{"low_miss", untouched.at()}, {"high_outside", untouched.at()}}}});
    EXPECT_EQ(r["error"], "cage.check: low_miss: the section must hold exactly 25 bytes, not 50");
    // Now low_miss has the right size and the later output is wrong. Writing the first result
    // before checking the second size would show as a change in low_miss.
    r = ask(c, {{"op", "cage.check"}, {"low", {"low"}}, {"high", {"near"}}, {"relative_scale", false},
                {"outputs", {{"low_miss", low_miss.at()}, {"high_outside", small.at()}}}});
    EXPECT_EQ(r["error"], "cage.check: high_outside: the section must hold exactly 50 bytes, not 24");
    EXPECT_EQ(low_miss.get<unsigned char>(), std::vector<unsigned char>(25, 1));  // still the last answer
    EXPECT_EQ(untouched.get<unsigned char>(), std::vector<unsigned char>(50, 0xEE));
    r = ask(c, {{"op", "cage.check"}, {"low", {"nope"}}, {"high", {"near"}},
                {"outputs", {{"low_miss", low_miss.at()}, {"high_outside", high_outside.at()}}}});
    EXPECT_EQ(r["error"], "cage.check: unknown mesh key \"nope\"");
}

TEST_F(Queries, RaysHitInTwoChunksAndTheSceneGoesWithItsMeshes) {
    test::ServeClient c(KORRIN_BINARY, {});
    load(c, "high", plane("high", 4, 1, 0));
    // One more than 4096, which leaves a single ray for the second chunk.
    const uint64_t count = 4097;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> rays;
    std::vector<unsigned char> expected;
    for (uint64_t i = 0; i < count; ++i) {
        // Sweeps x from -0.9 to 0.9, inside the plane's -1 to 1. As 97 and 7 share no factor, the
        // kinds of ray below do not stay tied to particular places.
        const float x = -0.9f + 1.8f * static_cast<float>(i % 97) / 96.0f;
        // Remainders 0 to 2 are invalid rays (no direction, a NaN, an infinite origin) that must
        // count as misses without failing the request. 3 points away, 4 starts too far off, and 5
        // and 6 hit at distance 1.
        switch (i % 7) {
            case 0: rays.insert(rays.end(), {x, 0.3f, 1, 0, 0, 0}), expected.push_back(0); break;
            case 1: rays.insert(rays.end(), {x, 0.3f, 1, nan, 0, -1}), expected.push_back(0); break;
            case 2: rays.insert(rays.end(), {x, inf, 1, 0, 0, -1}), expected.push_back(0); break;
            case 3: rays.insert(rays.end(), {x, 0.3f, 1, 0, 0, 1}), expected.push_back(0); break;
            case 4: rays.insert(rays.end(), {x, 0.3f, 3, 0, 0, -1}), expected.push_back(0); break;  // beyond t_max
            default: rays.insert(rays.end(), {x, 0.3f, 1, 0, 0, -4}), expected.push_back(1); break;
        }
    }
    // The last ray, alone in the second chunk, hits.
    std::copy_n(std::vector<float>{0.5f, 0.5f, 1, 0, 0, -1}.begin(), 6, rays.end() - 6);
    // Index 4096 has remainder 1, so a NaN ray and a 0 were pushed for it; ray and expected byte
    // have to be replaced together.
    expected.back() = 1;
    // A ray takes six floats, origin then direction, so 24 bytes; a hit takes one byte.
    const ClientSection ray_section("rays", count * 24), hit_section("hits", count);
    ray_section.put(rays);
    const json request{{"op", "rays.hit"}, {"high", {"high"}}, {"count", count}, {"t_max", 2.0},
                       {"rays", ray_section.at()}, {"hits", hit_section.at()}};
    json r = ask(c, request);
    ASSERT_TRUE(r["ok"]) << r.dump();
    // 4095 rays make 585 rounds of seven with two hits each, and the replaced last ray adds one:
    // 1170 + 1 = 1171.
    const uint64_t hits = static_cast<uint64_t>(std::count(expected.begin(), expected.end(), 1));
    EXPECT_EQ(r["count"], count);
    EXPECT_EQ(r["hits"], hits);
    EXPECT_EQ(hit_section.get<unsigned char>(), expected);

    // The kept scene is released by memory.trim, and by releasing its mesh.
    EXPECT_EQ(ask(c, {{"op", "memory.trim"}})["scenes_released"], 1);
    EXPECT_EQ(ask(c, {{"op", "memory.trim"}})["scenes_released"], 0);
    // The trims above left no scene, so this query builds one again; without it the release below
    // would have nothing to drop.
    ASSERT_TRUE(ask(c, request)["ok"]);
    ASSERT_TRUE(ask(c, {{"op", "mesh.release"}, {"keys", {"high"}}})["ok"]);
    // Zero here shows that releasing the mesh had already dropped the scene built from it.
    EXPECT_EQ(ask(c, {{"op", "memory.trim"}})["scenes_released"], 0);
    EXPECT_EQ(ask(c, request)["error"], "rays.hit: unknown mesh key \"high\"");
}

TEST_F(Queries, RepeatedKeysAreAdmittedBeforeTheyAreMerged) {
    test::ServeClient c(KORRIN_BINARY, {"--memory-budget-mb", "64"});
    // 20,000 triangles: one copy fits the budget easily, sixty do not.
    load(c, "high", plane("high", 100, 1, 0));
    // Sixty times one key stands for 1,200,000 triangles once merged, though the store holds just
    // 20,000. The need has to be worked out from the list as given, before merging.
    const std::vector<std::string> sixty(60, "high");
    // The plane has 101 x 101 = 10201 positions and 20,000 triangles. Sizes are exact, so that
    // memory is the one reason left to refuse a request.
    const ClientSection rays("rays", 24), hits("hits", 1), flags("flags", 10201), outside("outside", 20000),
        offsets("offsets", 4 * 10201), low_hits("low-hits", 8 * 10201);
    rays.put(std::vector<float>{0, 0, 1, 0, 0, -1});
    const json cage_outputs{{"low_miss", flags.at()}, {"high_outside", outside.at()}};
    const json field_outputs{{"high_offset", offsets.at()}, {"low_hits", low_hits.at()}};
    // The long list appears as the high side of rays.hit and cage.fields and as the low side of
    // cage.check, which covers merging on both sides.
    const std::vector<json> refused = {
        {{"op", "rays.hit"}, {"high", sixty}, {"count", 1}, {"t_max", 2.0}, {"rays", rays.at()}, {"hits", hits.at()}},
        {{"op", "cage.check"}, {"low", sixty}, {"high", {"high"}}, {"outputs", cage_outputs}},
        {{"op", "cage.fields"}, {"low", {"high"}}, {"high", sixty}, {"outputs", field_outputs}},
    };
    for (const json& request : refused) {
        const json r = ask(c, request);
        const std::string op = request.at("op");
        EXPECT_FALSE(r.at("ok")) << r.dump();
        // rfind with position 0 matches only at the start, so this is a prefix test; the amount
        // that follows in the message is left open. A missing error reads as empty text and fails
        // here without an exception.
        EXPECT_EQ(r.value("error", "").rfind(op + ": Not enough memory for the merged meshes of the query: it needs about ", 0),
                  0u)
            << r.dump();
        EXPECT_EQ(r.at("code"), "out_of_memory");
        EXPECT_EQ(r.at("out_of_memory"), "host");
        EXPECT_EQ(r.at("limit_mb"), 64);
        EXPECT_GT(r.at("need_mb").get<uint64_t>(), 64u);
    }
    EXPECT_EQ(hits.get<unsigned char>(), std::vector<unsigned char>{0xAB});  // nothing written
    // The service goes on, and the same query naming its mesh once runs.
    json once = refused[0];
    // Changes just the key list of the refused request, so the repetition alone accounts for the
    // refusal.
    once["high"] = {"high"};
    const json r = ask(c, once);
    ASSERT_TRUE(r.at("ok")) << r.dump();
    EXPECT_EQ(r.at("hits"), 1);
}

TEST_F(Queries, CageFieldsAboveAndBelowAPlane) {
    test::ServeClient c(KORRIN_BINARY, {});
    load(c, "low", plane("low", 4, 1, 0));  // 25 positions
    load(c, "above", plane("above", 3, 0.9, 0.01));  // 16 positions
    load(c, "below", plane("below", 3, 0.9, -0.01));
    load(c, "away", plane("away", 3, 0.9, 0.5));
    // An inward-facing sheet under the outer shell.
    load(c, "sheet", plane("sheet", 2, 2, 0.01, true));
    load(c, "shell", plane("shell", 2, 2, 0.03));
    // One float per high position, two per low position and two per sample; a sample itself is six
    // floats, position then normal.
    const ClientSection offsets("off", 16 * 4), low_hits("lh", 25 * 8), samples("s", 2 * 24), sample_hits("sh", 2 * 8);
    // Both samples sit at the same point and differ only in the normal, which is zero in the
    // second.
    samples.put(std::vector<float>{0.1f, 0.1f, 0, 0, 0, 1, 0.1f, 0.1f, 0, 0, 0, 0});
    // The offset section is a parameter because its size follows the high meshes' position count.
    // low_hits and sample_hits are shared, so a call overwrites what the one before it left there.
    auto fields = [&](std::vector<std::string> high, double distance, const ClientSection& off) {
        return ask(c, {{"op", "cage.fields"}, {"low", {"low"}}, {"high", high}, {"max_distance", distance},
                       {"relative_scale", false}, {"samples", {{"section", samples.name}, {"size", 48}, {"count", 2}}},
                       {"outputs", {{"high_offset", off.at()}, {"low_hits", low_hits.at()}, {"sample_hits", sample_hits.at()}}}});
    };
    // The offset carries a sign: positive for a high plane on the side the low normal points to,
    // negative for one behind it.
    for (const auto& [key, h] : {std::pair<const char*, float>{"above", 0.01f}, {"below", -0.01f}}) {
        const json r = fields({key}, 0.1, offsets);
        ASSERT_TRUE(r.at("ok")) << r.dump();
        EXPECT_EQ(r.at("high_positions"), 16);
        EXPECT_EQ(r.at("high_far"), 0);
        EXPECT_EQ(r.at("low_positions"), 25);
        // The low positions lie 0.5 apart. The 3 x 3 inner ones are under the high plane, which
        // reaches 0.9; the other 25 - 9 = 16 have a coordinate of -1 or 1.
        EXPECT_EQ(r.at("low_missed"), 16);  // the rim lies beside the smaller high plane
        EXPECT_EQ(r.at("samples"), 2);
        EXPECT_EQ(r.at("max_distance"), 0.1);
        for (const float v : offsets.get<float>()) EXPECT_NEAR(v, h, 1e-6f) << key;
        const std::vector<float> hits = low_hits.get<float>();
        // The centre is position 2 * 5 + 2 = 12, so its pair is floats 24 and 25: first the
        // distance along the normal, then the distance against it. Both are positive, and infinity
        // means nothing was found that way.
        const float centre[2] = {hits[24], hits[25]};
        EXPECT_NEAR(h > 0 ? centre[0] : centre[1], std::abs(h), 1e-6f) << key;
        EXPECT_TRUE(std::isinf(h > 0 ? centre[1] : centre[0])) << key;
        EXPECT_TRUE(std::isinf(sample_hits.get<float>()[2]));  // the sample without a normal
    }
    // The plane at 0.5 is beyond the search distance of 0.1. The request still succeeds, with its
    // 16 positions counted as far and their offsets infinite.
    json r = fields({"away"}, 0.1, offsets);
    EXPECT_EQ(r["high_far"], 16);
    EXPECT_EQ(offsets.get<float>(), std::vector<float>(16, std::numeric_limits<float>::infinity()));

    // Two meshes of 3 x 3 positions each, merged: 18 floats.
    const ClientSection shell_offsets("so", 18 * 4);
    r = fields({"sheet", "shell"}, 0.25, shell_offsets);
    ASSERT_TRUE(r["ok"]) << r.dump();
    // The sheet at 0.01 faces down towards the low plane and is passed over; the distance reported
    // is that of the shell, which faces up.
    EXPECT_NEAR(low_hits.get<float>()[24], 0.03f, 1e-6f);   // stepped past the sheet
    EXPECT_NEAR(sample_hits.get<float>()[0], 0.03f, 1e-6f);

    // Sizes are checked before anything is computed or written.
    const ClientSection wrong("wrong", 15 * 4, 0xEE);
    // Replaces the last answer with a marker, so that even rewriting the same values would be
    // noticed. 15 floats are offered for 16 positions, 60 bytes against 64.
    low_hits.put(std::vector<unsigned char>(200, 0xEE));
    r = fields({"above"}, 0.1, wrong);
    EXPECT_EQ(r["error"], "cage.fields: high_offset: the section must hold exactly 64 bytes, not 60");
    EXPECT_EQ(low_hits.get<unsigned char>(), std::vector<unsigned char>(200, 0xEE));
    EXPECT_EQ(sample_hits.get<float>()[0], 0.03f);

    // A search distance that overflows once scaled is refused.
    const std::string huge = (dir / "huge.obj").string();
    // The coordinates fit a float, whose largest value is about 3.4e38, but the width of 6e38 does
    // not, and times 1e6 it is far out of range. The temporary stream closes at the end of the
    // statement, before the mesh is loaded.
    std::ofstream(huge) << "v -3e38 0 0\nv 3e38 0 0\nv 0 3e38 0\nf 1 2 3\n";
    load(c, "huge", huge);
    const ClientSection huge_offsets("ho", 3 * 4);
    r = ask(c, {{"op", "cage.fields"}, {"low", {"low"}}, {"high", {"huge"}}, {"max_distance", 1e6},
                {"outputs", {{"high_offset", huge_offsets.at()}, {"low_hits", low_hits.at()}}}});
    EXPECT_EQ(r["error"], "cage.fields: max_distance is out of range");
}

TEST_F(Queries, MeshLodLevelsCacheAndSection) {
    test::ServeClient c(KORRIN_BINARY, {});
    // 10 x 5 quads: 100 triangles.
    const std::string path = (dir / "grid.obj").string();
    {
        // The extra scope closes the stream, so the file is complete when it is loaded.
        std::ofstream out(path);
        for (int y = 0; y <= 5; ++y)
            for (int x = 0; x <= 10; ++x) out << "v " << x << " " << y << " " << 0.01 * ((x * 7 + y * 3) % 5) << "\n";
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 10; ++x) {
                // A row has 11 vertices, so the first quad is 1, 2, 13, 12.
                const int a = y * 11 + x + 1;
                out << "f " << a << " " << a + 1 << " " << a + 12 << " " << a + 11 << "\n";
            }
    }
    load(c, "grid", path);
    json r = ask(c, {{"op", "mesh.lod"}, {"key", "grid"}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["triangles"], 100);
    // Without target_tris there is one level, aimed at a quarter of the 100 triangles.
    ASSERT_EQ(r["levels"].size(), 1u);
    EXPECT_EQ(r["levels"][0]["target"], 25);
    EXPECT_EQ(r["levels"][0]["offset"], 0);
    EXPECT_EQ(r["cached"], false);
    EXPECT_EQ(r["written"], false);
    // The target is an upper bound, so the real count is read from the answer. This first call
    // names no section and serves to learn the size, 12 bytes per triangle for three 32-bit
    // indices.
    const uint64_t triangles = r["levels"][0]["triangles"];
    EXPECT_GT(triangles, 0u);
    EXPECT_LE(triangles, 25u);
    EXPECT_EQ(r["bytes"], triangles * 12);

    // The second call, with a section of just that size, gets the indices of the level already
    // made.
    const ClientSection out("lod", triangles * 12);
    json again = ask(c, {{"op", "mesh.lod"}, {"key", "grid"}, {"section", out.name}, {"size", out.size}});
    EXPECT_EQ(again["cached"], true);
    EXPECT_EQ(again["written"], true);
    EXPECT_EQ(again["levels"], r["levels"]);
    // The indices refer to positions of the loaded grid, 11 x 6 = 66 of them.
    for (const uint32_t index : out.get<uint32_t>()) EXPECT_LT(index, 66u);

    // A different max_error must not be answered from the result kept for the default settings.
    EXPECT_EQ(ask(c, {{"op", "mesh.lod"}, {"key", "grid"}, {"max_error", 0.2}})["cached"], false);
    // 500 is more than the mesh has and 50 is named twice, so a single level remains.
    EXPECT_EQ(ask(c, {{"op", "mesh.lod"}, {"key", "grid"}, {"target_tris", {500, 50, 50}}})["levels"].size(), 1u);
    // Four bytes too many, one index, are refused as well: the size must match and not merely
    // suffice.
    r = ask(c, {{"op", "mesh.lod"}, {"key", "grid"}, {"section", out.name}, {"size", out.size + 4}});
    EXPECT_EQ(r["error"], "mesh.lod: the section must hold exactly " + std::to_string(triangles * 12) + " bytes, not " +
                              std::to_string(out.size + 4));

    const std::string point = (dir / "point.obj").string();
    // Four positions at one point load without an error but span a box of size zero, which
    // mesh.lod refuses.
    std::ofstream(point) << "v 1 1 1\nv 1 1 1\nv 1 1 1\nv 1 1 1\nf 1 2 3\nf 1 3 4\nf 1 2 4\nf 2 3 4\nf 1 2 3\n";
    load(c, "point", point);
    EXPECT_EQ(ask(c, {{"op", "mesh.lod"}, {"key", "point"}})["error"], "mesh.lod: the mesh has no extent");
    const std::string three = (dir / "three.obj").string();
    // A quarter of three triangles is less than one. That is no error: the answer has an empty
    // list of levels and zero bytes.
    std::ofstream(three) << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\nf 2 4 3\n";
    load(c, "three", three);
    r = ask(c, {{"op", "mesh.lod"}, {"key", "three"}});
    EXPECT_EQ(r["levels"], json::array());
    EXPECT_EQ(r["bytes"], 0);
    EXPECT_EQ(ask(c, {{"op", "mesh.lod"}, {"key", "none"}})["error"], "mesh.lod: unknown mesh key \"none\"");
}

}  // namespace
}  // namespace kr::service
