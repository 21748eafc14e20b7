// Requests that allocate before any figure admits what they take, in a service whose group kept
// meshes fill to a few MiB of room: an OBJ file read whole before its load is admitted (also
// when only its objects are listed), request lines held whole before they are read, and the
// queries whose scenes and results outgrew their figures (rays.hit of two million rays,
// cage.fields of a quarter million samples, against a high of 63,368 triangles). Each
// used to end the service with every kept mesh. Each is now answered (refused with
// "out_of_memory" where it does not fit), and the service lists every kept mesh after it.
// Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "kept_meshes_fill.h"
#include "maps_fixture.h"
#include "support/limited_cgroup.h"

namespace kr::service::test {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGroup = 96 * kMiB;

// An OBJ grid of 2 n^2 triangles with UVs: about 40 bytes a triangle in the file.
void write_grid_obj(const std::filesystem::path& path, int n) {
    std::ofstream out(path);
    char line[96];
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            std::snprintf(line, sizeof line, "v %.6f %.6f 0\n", double(i) / n, double(j) / n);
            out << line;
        }
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            std::snprintf(line, sizeof line, "vt %.6f %.6f\n", double(i) / n, double(j) / n);
            out << line;
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i + 1, b = a + 1, c = a + n + 2, d = a + n + 1;
            std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d\nf %d/%d %d/%d %d/%d\n", a, a, b, b, c, c, a, a,
                          c, c, d, d);
            out << line;
        }
}

// A mesh.release line of at least `bytes`: keys of 1,000 bytes that name no mesh.
std::string long_line(int64_t id, uint64_t bytes) {
    std::string keys;
    keys.reserve(bytes + 2048);
    for (uint64_t k = 0; keys.size() < bytes; ++k) {
        if (!keys.empty()) keys += ',';
        keys += "\"" + std::string(1000, 'x') + std::to_string(k) + "\"";
    }
    return R"({"id":)" + std::to_string(id) + R"(,"op":"mesh.release","keys":[)" + keys + "]}";
}

enum class Ask { load_file, objects, line, rays, fields };

struct Row {
    const char* name;      // the test's name
    const char* what;
    Ask ask;
    uint64_t room_mib;     // what the kept meshes leave of the group
    uint64_t line_mib = 0;  // the request line's size, for Ask::line
};

const Row kRows[] = {
    {"LoadFileTenMiBLeft", "mesh.load_file of an OBJ of 16 MB, the mesh cache empty, 10 MiB left", Ask::load_file,
     10},
    {"LoadFileFourteenMiBLeft", "mesh.load_file of an OBJ of 16 MB, the mesh cache empty, 14 MiB left",
     Ask::load_file, 14},
    {"ObjectsOfTheFile", "mesh.objects of the same file, 10 MiB left", Ask::objects, 10},
    {"LineOf16MiB", "a request line of 16 MiB, 12 MiB left", Ask::line, 12, 16},
    {"LineOf32MiB", "a request line of 32 MiB, 21 MiB left", Ask::line, 21, 32},
    {"LineOf60MiB", "a request line of 60 MiB, 21 MiB left", Ask::line, 21, 60},
    {"RaysFifteenMiBLeft", "rays.hit of 2,097,152 rays, 15 MiB left", Ask::rays, 15},
    {"RaysSixteenMiBLeft", "rays.hit of 2,097,152 rays, 16 MiB left", Ask::rays, 16},
    {"FieldsFifteenMiBLeft", "cage.fields of 262,144 samples, 15 MiB left", Ask::fields, 15},
    {"FieldsSixteenMiBLeft", "cage.fields of 262,144 samples, 16 MiB left", Ask::fields, 16},
};

constexpr int kHighSide = 179;  // 63,368 triangles, as many as the reported high
constexpr int kLowSide = 21;
constexpr uint64_t kRays = 2097152;
constexpr uint64_t kSamples = 262144;

// Rays (or samples) as the queries read them, six floats each: an origin over the unit square
// and a direction along z.
std::vector<unsigned char> ray_section_bytes(uint64_t count, float z, float dz) {
    std::vector<float> rays(6 * count, 0.0f);
    for (uint64_t i = 0; i < count; ++i) {
        rays[6 * i] = float(i % 1000) / 1000.0f;
        rays[6 * i + 1] = float(i / 1000 % 1000) / 1000.0f;
        rays[6 * i + 2] = z;
        rays[6 * i + 5] = dz;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(rays.data());
    return {bytes, bytes + rays.size() * sizeof(float)};
}

class FullGroupRequest : public MapsJob, public ::testing::WithParamInterface<Row> {
protected:
    // Loads grids by mesh.load_shm until the group has no more than `room` left.
    static void fill_to_room(ServeClient& client, const kr::test::LimitedCgroup& group, uint64_t room,
                             int64_t& id, std::vector<std::string>& kept) {
        Arena arena;
        const ObjectDesc object = grid_object(arena, 60);
        const ClientShm section("guard", arena.bytes);
        while (group.usage_bytes() + room < kGroup) {
            const std::string key = padded_key(id, 0);
            const json answer = reply(client, {{"id", id},
                                               {"op", "mesh.load_shm"},
                                               {"key", key},
                                               {"section", section.name()},
                                               {"size", arena.bytes.size()},
                                               {"objects", {object_json(object, 0)}}});
            ++id;
            ASSERT_EQ(member(answer, "ok"), true) << "filling stopped: " << answer.dump();
            kept.push_back(key);
        }
    }
};

TEST_P(FullGroupRequest, IsAnsweredAndTheMeshesStay) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.what);
    const kr::test::LimitedCgroup group(kGroup);
    if (!group.made()) GTEST_SKIP() << group.reason();
    const std::filesystem::path obj = dir / "grid.obj";
    if (row.ask == Ask::load_file || row.ask == Ask::objects) write_grid_obj(obj, 400);  // 320,000 triangles, 16 MB
    ServeClient client(KORRIN_BINARY, {"--threads", "2", "--cache-dir", (dir / "mesh-cache").string()});
    ASSERT_TRUE(group.join(client.pid()));
    int64_t id = 1;
    std::vector<std::string> kept;
    // The queries' meshes are kept before the others fill the group.
    const bool query = row.ask == Ask::rays || row.ask == Ask::fields;
    Arena high_arena, low_arena;
    const ObjectDesc high_object = grid_object(high_arena, kHighSide);
    const ObjectDesc low_object = grid_object(low_arena, kLowSide);
    const ClientShm high_section("qhigh", high_arena.bytes), low_section("qlow", low_arena.bytes);
    if (query) {
        for (const auto& [key, section, arena, object] :
             {std::tuple{"high", &high_section, &high_arena, &high_object},
              std::tuple{"low", &low_section, &low_arena, &low_object}}) {
            const json loaded = reply(client, {{"id", id++},
                                               {"op", "mesh.load_shm"},
                                               {"key", key},
                                               {"section", section->name()},
                                               {"size", arena->bytes.size()},
                                               {"objects", {object_json(*object, 0)}}});
            ASSERT_EQ(member(loaded, "ok"), true) << loaded.dump();
            kept.push_back(key);
        }
    }
    const uint64_t count = row.ask == Ask::rays ? kRays : kSamples;
    const ClientShm rays("qrays", query ? ray_section_bytes(count, row.ask == Ask::rays ? 1.0f : 0.05f,
                                                            row.ask == Ask::rays ? -1.0f : 1.0f)
                                        : std::vector<unsigned char>(1));
    const uint64_t high_positions = uint64_t(kHighSide) * kHighSide, low_positions = uint64_t(kLowSide) * kLowSide;
    const ClientShm hits("qhits", row.ask == Ask::rays ? kRays : 1), high_offset("qoffset", 4 * high_positions),
        low_hits("qlowhits", 8 * low_positions), sample_hits("qsamplehits", query ? 8 * kSamples : 1);
    fill_to_room(client, group, row.room_mib * kMiB, id, kept);
    if (HasFatalFailure()) return;
    ASSERT_GT(kept.size(), 20u);

    const int64_t asked = id++;
    switch (row.ask) {
        case Ask::load_file:
            client.send(json{{"id", asked}, {"op", "mesh.load_file"}, {"key", "big"}, {"path", obj.string()}}.dump());
            break;
        case Ask::objects:
            client.send(json{{"id", asked}, {"op", "mesh.objects"}, {"path", obj.string()}}.dump());
            break;
        case Ask::line:
            client.send(long_line(asked, row.line_mib * kMiB));
            break;
        case Ask::rays:
            client.send(json{{"id", asked}, {"op", "rays.hit"}, {"high", {"high"}}, {"count", kRays},
                             {"t_max", 10}, {"rays", rays.at()}, {"hits", hits.at()}}
                            .dump());
            break;
        case Ask::fields:
            client.send(json{{"id", asked},
                             {"op", "cage.fields"},
                             {"low", {"low"}},
                             {"high", {"high"}},
                             {"samples", {{"count", kSamples}, {"section", rays.name()}, {"size", 24 * kSamples}}},
                             {"outputs",
                              {{"high_offset", high_offset.at()},
                               {"low_hits", low_hits.at()},
                               {"sample_hits", sample_hits.at()}}}}
                            .dump());
            break;
    }
    const json answer = next(client);
    ASSERT_TRUE(answered_or_refused(answer, asked)) << "the service " << client.end_state() << ": "
                                                    << answer.dump().substr(0, 400);
    const json status = reply(client, {{"id", id++}, {"op", "cache.status"}});
    ASSERT_EQ(member(status, "ok"), true) << "the service " << client.end_state();
    EXPECT_GE(listed_meshes(status), kept.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, FullGroupRequest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kr::service::test
