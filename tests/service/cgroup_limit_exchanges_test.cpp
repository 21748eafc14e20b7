// `korrin serve` inside a memory-limited cgroup whose limit is set on the parent group: a bake,
// mesh-maps or transfer job whose fixed need passes the room ends in an "out_of_memory" error
// event instead of the kernel ending the service with SIGKILL, and the service goes on: a job
// that fits runs and hello is answered. So do jobs and queries that list one mesh many times or
// ask for many rays or samples. Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <regex>

#include "client_mesh_fixture.h"
#include "image/krt.h"
#include "kept_meshes_fill.h"
#include "maps_fixture.h"
#include "mesh/krm.h"
#include "pipeline/bake_need.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/preview.h"
#include "service/requests.h"
#include "support/crafted_files.h"
#include "support/limited_cgroup.h"
#include "support/process_status.h"

namespace kr::service::test {
namespace {

class CgroupLimitJob : public MapsJob {};

TEST_F(CgroupLimitJob, JobsBeyondTheRoomAreRefusedAndTheServiceGoesOn) {
    const kr::test::LimitedCgroup group(300ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    tex::ImageData texture(4, 4, 3, tex::ComponentType::u8);
    png::write_file(dir / "in.png", texture.view());
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    load(client, 2, "high", high);

    // At 8192 x 8192 the maps alone pass 300 MB, whatever the meshes.
    const std::vector<std::string> transfer_settings{
        "--mode", "m2m", "--size", "8192", "--texture", (dir / "in.png").string(), "--out", (dir / "t.png").string()};
    const json refused[] = {
        {{"id", 3}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "8192"}},
         {"outputs", {{"normal", (dir / "n.exr").string()}}}},
        {{"id", 4}, {"op", "meshmaps"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "8192"}},
         {"outputs", {{"ao", (dir / "ao.exr").string()}}}},
        {{"id", 5}, {"op", "transfer"}, {"target", {"low"}}, {"source", {"high"}}, {"settings", transfer_settings}},
    };
    for (const json& request : refused) {
        const std::vector<json> events = run_job(client, request);
        ASSERT_FALSE(events.empty()) << request.dump();
        const json& last = events.back();
        EXPECT_EQ(member(last, "event"), "error") << last.dump();
        EXPECT_EQ(member(last, "code"), "out_of_memory") << last.dump();
        EXPECT_EQ(member(last, "out_of_memory"), "host") << last.dump();
        EXPECT_TRUE(last.value("message", "").starts_with("Not enough memory for ")) << last.dump();
        // The room left is named by what sets it, as the commands name it: no limit of its own.
        EXPECT_NE(last.value("message", "").find("this process could use about "), std::string::npos) << last.dump();
        EXPECT_NE(last.value("message", "").find(" MiB more (a cgroup memory limit)"), std::string::npos) << last.dump();
        EXPECT_EQ(last.value("message", "").find("the limit is"), std::string::npos) << last.dump();
    }
    for (const char* name : {"n.exr", "ao.exr", "t.png"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;

    const std::vector<json> fits = run_job(client, meshmaps(6, {"high"}, {"--size", "64"}, "small"));
    ASSERT_FALSE(fits.empty());
    EXPECT_EQ(member(fits.back(), "event"), "done") << fits.back().dump();
    EXPECT_EQ(reply(client, {{"id", 7}, {"op", "hello"}})["ok"], true);
}

// Files whose read would take far more than their size: a .krm of four million four-byte object
// names and an OBJ of two million `o` lines (each read needs some 400 MB), and as the normal map
// of a job a 64 x 64 PNG whose image data inflates to 512 MiB. Each used to get the service
// ended by the kernel; each is refused, the meshes with "out_of_memory" before their arrays
// exist, the map as soon as its inflation passes its rows, and the service goes on.
TEST_F(CgroupLimitJob, FilesThatReadPastTheRoomAreRefusedAndTheServiceGoesOn) {
    const kr::test::LimitedCgroup group(300ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    kr::test::write_names_krm(dir / "names.krm", 4000000, 0);
    kr::test::write_names_obj(dir / "names.obj", 2000000, [](uint32_t i) {
        char line[40];
        std::snprintf(line, sizeof line, "o name_%016u\n", i);
        return std::string(line);
    });
    kr::test::write_inflating_png(dir / "bomb.png", 64, 64, uint64_t(512) << 20);
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    for (const char* name : {"names.krm", "names.obj"}) {
        const json answer =
            reply(client, {{"id", 2}, {"op", "mesh.load_file"}, {"key", "n"}, {"path", (dir / name).string()}});
        EXPECT_EQ(member(answer, "ok"), false) << answer.dump();
        EXPECT_EQ(member(answer, "code"), "out_of_memory") << answer.dump();
        EXPECT_TRUE(answer.value("error", "").starts_with(std::string("Not enough memory for the mesh file ") + name))
            << answer.dump();
    }
    const std::vector<json> events = run_job(
        client, {{"id", 3},
                 {"op", "meshmaps"},
                 {"low", {"low"}},
                 {"settings", {"--size", "32", "--low-as-high", "--normal-map", (dir / "bomb.png").string()}},
                 {"outputs", {{"ao", (dir / "ao.exr").string()}}}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(member(events.back(), "event"), "error") << events.back().dump();
    EXPECT_NE(events.back().value("message", "").find("bomb.png: PNG: the image data inflates to more than the 12352 "
                                                       "bytes of the image's rows"),
              std::string::npos)
        << events.back().dump();
    EXPECT_FALSE(std::filesystem::exists(dir / "ao.exr"));
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "hello"}})["ok"], true);
}

// The number right after `before` in `text`, or 0.
uint64_t number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

TEST_F(CgroupLimitJob, ATransferJustBelowItsNeedIsRefusedAndJustAboveFinishes) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const kr::test::LimitedCgroup group(4096 * kMiB);
    if (!group.made()) GTEST_SKIP() << group.reason();
    tex::ImageData texture(4, 4, 4, tex::ComponentType::u8);
    png::write_file(dir / "in.png", texture.view());
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    // The first hello probes the GPU, whose drivers stay in the service: sent first, as a client
    // sends it, so that the hellos after the refusals only show that the service answers.
    ASSERT_EQ(member(reply(client, {{"id", 0}, {"op", "hello"}}), "ok"), true);
    load(client, 1, "low", low);
    // The low square is its own source; its PNG output is counted at the encoder's worst case
    // on one task, the least the writer takes.
    const json transfer = {{"op", "transfer"},
                           {"target", {"low"}},
                           {"source", {"low"}},
                           {"settings",
                            {"--mode", "m2m", "--size", "2048", "--backend", "cpu", "--threads", "2", "--texture",
                             (dir / "in.png").string(), "--out", (dir / "t.png").string()}}};
    const auto run_at = [&](int id, uint64_t limit) {
        EXPECT_TRUE(group.set_limit(limit));
        json request = transfer;
        request["id"] = id;
        const std::vector<json> events = run_job(client, request);
        return events.empty() ? json() : events.back();
    };
    // A first run with room to spare leaves the service holding what it keeps between jobs (the
    // merged source and its scene), charged to the group from then on.
    const json first = run_at(2, 4096 * kMiB);
    ASSERT_EQ(member(first, "event"), "done") << first.dump();
    std::filesystem::remove(dir / "t.png");
    // The need, and what the service holds besides it (the limit less the room), at a limit
    // far below it.
    constexpr uint64_t kSmall = 48 * kMiB;
    const json probe = run_at(7, kSmall);
    ASSERT_EQ(member(probe, "code"), "out_of_memory") << probe.dump();
    const std::string text = probe.value("cause", "");  // the job's own refusal, with the room it saw
    const uint64_t need = number_after(text, "it needs about ") * kMiB;
    const uint64_t room = number_after(text, "this process could use about ") * kMiB;
    ASSERT_GT(need, 0u) << text;
    ASSERT_LT(room, kSmall) << text;
    const uint64_t held = kSmall - room;

    const uint64_t below_limit = held + need - 8 * kMiB;
    const json below = run_at(3, below_limit);
    EXPECT_EQ(member(below, "event"), "error") << below.dump();
    ASSERT_EQ(member(below, "code"), "out_of_memory") << below.dump();
    EXPECT_FALSE(std::filesystem::exists(dir / "t.png"));
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "hello"}})["ok"], true);

    // What the service holds moves by some MiB between jobs (file pages the tight limits pushed
    // out come back), so "just above" leaves it that much more.
    const json above = run_at(5, held + need + 24 * kMiB);
    EXPECT_EQ(member(above, "event"), "done") << above.dump();
    EXPECT_TRUE(std::filesystem::exists(dir / "t.png")) << above.dump();
    EXPECT_EQ(reply(client, {{"id", 6}, {"op", "hello"}})["ok"], true);
}


// Bake jobs at limits around their need, in one service whose group's limit moves between the
// jobs: each ends in "done" or an "out_of_memory" error, never with the service ended by the
// kernel, and the service answers on; from a little above the need that the refusals state,
// the job finishes. (The room a refused job saw held caches that the refusal releases, so the
// exact limit of the first refusal is not pinned down.) A PNG output peaks in the padding and
// the writer.
TEST_F(CgroupLimitJob, BakeNearItsNeedIsRefusedOrFinishedNeverKilled) {
    constexpr uint64_t kMiB = uint64_t(1) << 20, kMarginMiB = 6;
    uint64_t limit = 48;
    const kr::test::LimitedCgroup group(256 * kMiB);
    if (!group.made()) GTEST_SKIP() << group.reason();
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    // The first hello probes the GPU, whose drivers stay in the service: sent first, as a client
    // sends it, so that the hellos after the refusals only show that the service answers.
    ASSERT_EQ(member(reply(client, {{"id", 0}, {"op", "hello"}}), "ok"), true);
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::filesystem::path out = dir / "near.png";
    int id = 3;
    const auto bake = [&](uint64_t limit_mib) -> json {
        EXPECT_TRUE(group.set_limit(limit_mib * kMiB));
        const std::vector<json> events =
            run_job(client, {{"id", id++}, {"op", "bake"}, {"low", {"low"}}, {"high", {"high"}},
                             {"settings", {"--size", "2048", "--threads", "2"}}, {"outputs", {{"normal", out.string()}}}});
        EXPECT_EQ(reply(client, {{"id", id++}, {"op", "hello"}})["ok"], true) << limit_mib << " MiB";
        return events.empty() ? json{} : events.back();
    };

    // The job's early check and the bake's own admission each state their need and the room
    // they saw; the job is admitted from the larger of the limits they imply. The service words
    // the bake's refusal with the room it measured; the early check gives it in its fields.
    const std::regex refusal(R"(it needs about (\d+) MiB besides the meshes, and this process could use about (\d+) MiB)");
    uint64_t admitted_from = 0;
    for (int probes = 0; probes < 4; ++probes) {
        const json probe = bake(limit);
        if (member(probe, "event") == "done") break;
        ASSERT_EQ(member(probe, "code"), "out_of_memory") << probe.dump();
        const std::string message = probe.value("message", "");
        std::smatch m;
        if (std::regex_search(message, m, refusal))
            admitted_from = limit - std::stoull(m[2]) + std::stoull(m[1]);
        else if (probe.contains("available_mb") && probe.contains("need_mb"))
            admitted_from = limit - probe.at("available_mb").get<uint64_t>() + probe.at("need_mb").get<uint64_t>();
        ASSERT_GT(admitted_from, limit) << probe.dump();
        limit = admitted_from + 1;
    }

    for (const uint64_t below : {admitted_from - 24, admitted_from - 16, admitted_from - 8}) {
        const json last = bake(below);
        if (member(last, "event") == "done") continue;
        EXPECT_EQ(member(last, "event"), "error") << below << " MiB: " << last.dump();
        EXPECT_EQ(member(last, "code"), "out_of_memory") << below << " MiB: " << last.dump();
    }
    std::filesystem::remove(out);
    const json above = bake(admitted_from + kMarginMiB);
    EXPECT_EQ(member(above, "event"), "done") << above.dump();
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A bake's admitted need stays promised while it runs: a request line read meanwhile whose need
// fits the room the group has left, but not the room the bake's promise leaves, is refused for
// memory, the bake finishes, and once it has ended the same line is read and served. The group
// holds the service, the bake's need and a margin smaller than the line's need.
TEST_F(CgroupLimitJob, ALineReadWhileABakeRunsIsAdmittedAgainstWhatTheBakeHasYetToTake) {
    constexpr uint64_t kMiB = uint64_t(1) << 20, kMargin = 128 * kMiB;
    const kr::test::LimitedCgroup group(uint64_t{2} << 30);
    if (!group.made()) GTEST_SKIP() << group.reason();
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    const std::filesystem::path out = dir / "promised.png";
    // Sixteen rays a texel keep the bake's rays going for seconds: the line must be read while they
    // run, and on a loaded machine a bake of one ray a texel was over before the line was scanned.
    const std::vector<std::string> settings{"--size", "2048", "--aa", "4", "--threads", "2"};
    pipeline::Outputs outputs;
    outputs.out_normal = out;
    const uint64_t bake_need = pipeline::normal_bake_need(pipeline::parse_settings(settings), outputs, 2, 8, false);
    // One-letter keys: a line of a few MiB whose value tree needs the margin and an eighth of the bake.
    const auto keys_line = [](size_t keys) {
        std::string text = R"({"id":5,"op":"mesh.release","keys":["a")";
        for (size_t i = 1; i < keys; ++i) text += R"(,"a")";
        return text + "]}";
    };
    const auto need_of = [](const std::string& text) {
        const RequestScan scan = scan_request(text);
        return scan.tree_bytes + scan.record_bytes;
    };
    const uint64_t per_key = (need_of(keys_line(200000)) - need_of(keys_line(100000))) / 100000;
    const std::string line = keys_line((kMargin + bake_need / 8) / per_key + 1);
    ASSERT_GT(need_of(line), kMargin + bake_need / 8);
    const uint64_t resident = kr::test::status_bytes(client.pid(), "VmRSS:");
    ASSERT_GT(resident, 0u);
    ASSERT_TRUE(group.set_limit(resident + bake_need + kMargin));

    client.send(json{{"id", 3},
                     {"op", "bake"},
                     {"low", {"low"}},
                     {"high", {"high"}},
                     {"settings", settings},
                     {"outputs", {{"normal", out.string()}}}}
                    .dump());
    ASSERT_EQ(next(client)["queued"], true);
    // The bake has been admitted once its rays start.
    for (json e = next(client); !(e["event"] == "phase" && e["phase"] == "bake"); e = next(client))
        ASSERT_NE(e["event"], "error") << e.dump();
    client.send(line);
    json refused, last;
    while (refused.is_null() || last.is_null()) {
        const json e = next(client);
        ASSERT_FALSE(e.is_null());
        if (member(e, "id") == 5) refused = e;
        else if (member(e, "event") == "done" || member(e, "event") == "error") last = e;
    }
    EXPECT_EQ(refused["ok"], false) << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["code"], "out_of_memory") << refused.dump().substr(0, 300);
    EXPECT_EQ(last["event"], "done") << last.dump();
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(reply(client, {{"id", 4}, {"op", "hello"}})["ok"], true);
    // The map's pages, written back, leave the group's room at once when they are reclaimed.
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::close(fd);
    // Alone, the line fits.
    client.send(line);
    const json served = next(client);
    EXPECT_EQ(member(served, "ok"), true) << served.dump().substr(0, 300);
}

// A square of n x n quads over [0, 1] x [0, 1] at height z, with UVs, as an OBJ file.
void write_grid(const std::filesystem::path& path, int n, double z) {
    std::ofstream out(path);
    out << "o grid\n";
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) out << "v " << double(x) / n << ' ' << double(y) / n << ' ' << z << '\n';
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) out << "vt " << double(x) / n << ' ' << double(y) / n << '\n';
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x + 1, b = a + 1, c = a + n + 2, d = a + n + 1;
            out << "f " << a << '/' << a << ' ' << b << '/' << b << ' ' << c << '/' << c << '\n';
            out << "f " << a << '/' << a << ' ' << c << '/' << c << ' ' << d << '/' << d << '\n';
        }
}

// A client section of `count` records that repeat `pattern` (whole records of six floats), or
// of `count` bytes of 0xAB when the pattern is empty; written by this process, so its pages are
// charged here and not to the service's group.
class RecordSection {
public:
    RecordSection(const std::string& tag, uint64_t count, const std::vector<float>& pattern, uint64_t record_bytes)
        : name_("korrin-cg-" + tag + "-" + std::to_string(::getpid())), size_(count * record_bytes) {
        const int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        std::vector<char> block;
        if (pattern.empty()) block.assign(size_t{1} << 20, char(0xAB));
        while (!pattern.empty() && block.size() < (size_t{1} << 20))
            block.insert(block.end(), reinterpret_cast<const char*>(pattern.data()),
                         reinterpret_cast<const char*>(pattern.data() + pattern.size()));
        for (uint64_t at = 0; at < size_; at += block.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size_ - at));
            EXPECT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        }
        ::close(fd);
    }
    ~RecordSection() { ::shm_unlink(("/" + name_).c_str()); }
    RecordSection(const RecordSection&) = delete;
    RecordSection& operator=(const RecordSection&) = delete;
    json at() const { return json{{"section", name_}, {"size", size_}}; }
    template <typename T>
    std::vector<T> get() const {
        std::vector<T> out(size_ / sizeof(T));
        const int fd = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
        EXPECT_EQ(::pread(fd, out.data(), size_, 0), static_cast<ssize_t>(size_));
        ::close(fd);
        return out;
    }

private:
    std::string name_;
    uint64_t size_;
};

// A square of n x n quads at height 0 without UVs or normals, as a .krm file: 2 n^2 triangles.
void write_plain_grid(const std::filesystem::path& path, uint32_t n) {
    Mesh m;
    m.positions.reserve(size_t(n + 1) * (n + 1));
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x) m.positions.push_back({float(x) / n, float(y) / n, 0});
    m.triangles.reserve(size_t(2) * n * n);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            m.triangles.push_back(Triangle{{{a, -1, -1}, {b, -1, -1}, {c, -1, -1}}, 0});
            m.triangles.push_back(Triangle{{{a, -1, -1}, {c, -1, -1}, {d, -1, -1}}, 0});
        }
    m.objects = {"plain"};
    write_krm(path, m, 0);
}

// Requests that list one kept mesh many times, ask for many rays or samples, or take small files
// that stand for much more, in one service whose group's limit is set for each: each is refused
// with "out_of_memory" or done, the service answers a hello after it, and what must fit is done.
// The grids hold 20,000 triangles and 10,201 positions, so one listing's merged arrays alone take at least 40 x 20,000 + 12 x 10,201
// = 922,412 bytes, and 400 listings 368,964,800 bytes, past a 300 MiB (314,572,800-byte) group
// whatever else the service holds: those rows must be refused. The rows of 8,000,000 rays and
// 6,000,000 samples took 200 MB and 144 MB of the group for their copies before they were read
// in parts; their hits and distances must equal those of the same records asked a few at a time.
// A transfer that binds or rasters by material reads the OBJ of a kept mesh again for its
// material names: one line naming library "a" four million times (8 MB; some 180 bytes a naming
// got the service ended at 256 MiB) is one library, and the job is done; a line naming a million
// libraries once each is refused by that read's own count. An FBX whose hundred thousand arrays
// each state a billion elements is loaded as its honest twin is.
TEST_F(CgroupLimitJob, RepeatedKeysAndLargeCountsAreRefusedOrDoneNeverKilled) {
    const kr::test::LimitedCgroup group(300ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    write_grid(dir / "grid_low.obj", 100, 0);
    write_grid(dir / "grid_high.obj", 100, 0.005);
    tex::ImageData texture(4, 4, 3, tex::ComponentType::u8);
    png::write_file(dir / "in.png", texture.view());
    kr::test::write_library_line_objs(dir);
    kr::test::write_counted_arrays_fbx(dir / "lying.fbx", 100000, "999999999");
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    load(client, 1, "l", (dir / "grid_low.obj").string());
    load(client, 2, "h", (dir / "grid_high.obj").string());
    load(client, 3, "line", (dir / "line.obj").string());
    load(client, 4, "distinct", (dir / "distinct.obj").string());
    // Stacked lows: a map-wide triangle given 50,000 times, a grid of 1,568 triangles to be listed
    // 300 times, and a plane just above both.
    kr::test::write_map_wide_copies(dir / "stacked.obj", 50000);
    kr::test::write_repeated_grid(dir / "grid1568.obj", 28, 1);
    kr::test::write_plane_above(dir / "plane.obj", 0.01f);
    load(client, 90, "stacked", (dir / "stacked.obj").string());
    load(client, 91, "g", (dir / "grid1568.obj").string());
    load(client, 92, "plane", (dir / "plane.obj").string());

    // Three records each: a ray that meets the high grid, one that leaves it, one beyond t_max;
    // a sample under the grid, one above it, one beside it.
    const std::vector<float> rays{0.5f, 0.5f, 1, 0, 0, -1, 0.5f, 0.5f, 1, 0, 0, 1, 0.25f, 0.5f, 4, 0, 0, -1};
    const std::vector<float> samples{0.5f, 0.5f, -0.01f, 0, 0, 1, 0.3f, 0.6f, 0.09f, 0, 0, 1, 3, 3, 0, 0, 0, 1};
    const uint64_t many_rays = 8000000, many_samples = 6000000;
    const RecordSection ray_part("rays3", 3, rays, 24), hit_part("hits3", 3, {}, 1);
    const RecordSection ray_all("rays", many_rays, rays, 24), hit_all("hits", many_rays, {}, 1);
    const RecordSection sample_part("samples3", 3, samples, 24), fields_part("fields3", 3, {}, 8);
    const RecordSection sample_all("samples", many_samples, samples, 24), fields_all("fields", many_samples, {}, 8);
    const RecordSection low_miss("low-miss", 400 * 10201, {}, 1), outside("outside", 400 * 20000, {}, 1),
        offsets("offsets", 10201, {}, 4), low_hits("low-hits", 10201, {}, 8);

    const auto keys = [](const char* key, int n) { return std::vector<std::string>(size_t(n), key); };
    const auto rays_hit = [](const std::vector<std::string>& high, uint64_t count, const RecordSection& in,
                             const RecordSection& out) {
        return json{{"op", "rays.hit"}, {"high", high}, {"count", count}, {"t_max", 2.0}, {"rays", in.at()},
                    {"hits", out.at()}};
    };
    const auto fields = [&](uint64_t count, const RecordSection& in, const RecordSection& out) {
        json section = in.at();
        section["count"] = count;
        return json{{"op", "cage.fields"},
                    {"low", {"l"}},
                    {"high", {"h"}},
                    {"relative_scale", false},
                    {"max_distance", 0.5},
                    {"samples", section},
                    {"outputs",
                     {{"high_offset", offsets.at()}, {"low_hits", low_hits.at()}, {"sample_hits", out.at()}}}};
    };
    const auto cage_check = [&](int lows) {
        json miss = low_miss.at(), out = outside.at();
        miss["size"] = 10201 * uint64_t(lows);
        out["size"] = 20000;
        return json{{"op", "cage.check"}, {"low", keys("l", lows)}, {"high", {"h"}},
                    {"outputs", {{"low_miss", miss}, {"high_outside", out}}}};
    };
    const auto settings = [&](const std::string& out) {
        return std::vector<std::string>{"--mode", "m2m", "--size", "64", "--texture", (dir / "in.png").string(),
                                        "--out", (dir / out).string()};
    };
    const auto maps = [&](const std::string& out) { return json{{"ao", (dir / out).string()}}; };
    // The settings with `option` M after the texture, which a binding follows.
    const auto with = [](std::vector<std::string> list, const char* option) {
        const auto texture = std::find(list.begin(), list.end(), "--texture");
        list.insert(texture + 2, {option, "M"});
        return list;
    };

    // Client sections the service writes into, none of whose pages the client wrote: previews of
    // 16384 x 16384 (1 GiB) and 8192 x 8192 (256 MiB) pixels, which got the service ended by the
    // kernel at 512 and 256 MiB, and ordinary ones: the maps of a bake at 64 and a preview of
    // 512 x 512, a mesh-maps output and a transfer's texel file (64 x 64 x 3 bytes).
    const uint64_t transfer_bytes = krt_file_bytes(tex::ImageData(64, 64, 3, tex::ComponentType::u8).view());
    const ClientShm huge_preview("preview-16384", pipeline::preview_section_bytes(16384, 16384)),
        large_preview("preview-8192", pipeline::preview_section_bytes(8192, 8192)),
        small_preview("preview-512", pipeline::preview_section_bytes(512, 512)),
        normal_section("normal-64", 64 * 64 * 16), opacity_section("opacity-64", 64 * 64 * 16),
        ao_section("ao-64", 64 * 64 * 16), transfer_section("transfer-out", transfer_bytes);
    const auto bake_into = [&](const ClientShm& preview, int side, json outputs) {
        return json{{"op", "bake"},
                    {"low", {"l"}},
                    {"high", {"h"}},
                    {"settings", {"--size", "64"}},
                    {"outputs", outputs},
                    {"preview", {{"section", preview.name()}, {"width", side}, {"height", side}}}};
    };
    const json normal_file = {{"normal", (dir / "n-preview.exr").string()}};
    // A mesh of 2,000,000 triangles (92 MB kept) whose mesh.preview takes its section's 48 MB of
    // pages beside the copy it writes and the normals (108 MB in all), which got the service
    // ended at 160 MiB; the grid's preview fits there.
    write_plain_grid(dir / "large.krm", 1000);
    const ClientShm large_mesh_preview("mesh-preview-large", (2000000 + 2 * 1002001) * 12),
        grid_preview("mesh-preview-grid", (20000 + 2 * 10201) * 12);
    // A quad with colours, polygroups and materials, sent as a client sends it. Merged with the
    // large mesh, which has none of them, every triangle gets all three (180 MB of merged arrays),
    // where the transfer's admission counted each mesh's own arrays (92 MB).
    Arena arena;
    ObjectDesc rich = quad(arena, "Rich");
    const ArrayRef colors = arena.put(std::vector<float>(12, 0.5f), 3);
    const ArrayRef polygroups = arena.put(std::vector<int32_t>{3}, 1);
    const ArrayRef material_index = arena.put(std::vector<int32_t>{0}, 1);
    const ClientShm rich_section("rich", arena.bytes);
    json rich_object = object_json(rich, 0);
    rich_object["colors"] = ref_json(colors, 0);
    rich_object["polygroups"] = ref_json(polygroups, 0);
    rich_object["materials"] = {"paint"};
    rich_object["material_index"] = ref_json(material_index, 0);

    enum class Expect { refused, done };
    struct Row {
        const char* what;
        uint64_t limit_mib;
        json request;
        Expect expect;
    };
    const std::vector<Row> rows = {
        {"scene.prepare, high x 400", 300,
         {{"op", "scene.prepare"}, {"low", {"l"}}, {"high", keys("h", 400)}, {"settings", {"--size", "64"}}},
         Expect::refused},
        {"bake, low x 400", 300,
         {{"op", "bake"}, {"low", keys("l", 400)}, {"high", {"h"}}, {"settings", {"--size", "64"}},
          {"outputs", {{"normal", (dir / "n400.exr").string()}}}},
         Expect::refused},
        {"meshmaps, low x 400", 300,
         {{"op", "meshmaps"}, {"low", keys("l", 400)}, {"high", {"h"}}, {"settings", {"--size", "64"}},
          {"outputs", maps("ao400.exr")}},
         Expect::refused},
        {"meshmaps, high x 400", 300,
         {{"op", "meshmaps"}, {"low", {"l"}}, {"high", keys("h", 400)}, {"settings", {"--size", "64"}},
          {"outputs", maps("ao400h.exr")}},
         Expect::refused},
        {"transfer, source x 400", 300,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", keys("h", 400)}, {"settings", settings("s400.png")}},
         Expect::refused},
        {"transfer, target x 400", 300,
         {{"op", "transfer"}, {"target", keys("l", 400)}, {"source", {"h"}}, {"settings", settings("t400.png")}},
         Expect::refused},
        {"rays.hit, high x 400", 300, rays_hit(keys("h", 400), 3, ray_part, hit_part), Expect::refused},
        {"cage.check, low x 400", 300, cage_check(400), Expect::refused},
        // The same shapes naming their meshes a few times fit.
        {"scene.prepare, high x 3", 300,
         {{"op", "scene.prepare"}, {"low", keys("l", 2)}, {"high", keys("h", 3)}, {"settings", {"--size", "64"}}},
         Expect::done},
        {"bake, low x 3", 300,
         {{"op", "bake"}, {"low", keys("l", 3)}, {"high", keys("h", 2)}, {"settings", {"--size", "64"}},
          {"outputs", {{"normal", (dir / "n3.exr").string()}}}},
         Expect::done},
        {"meshmaps, low x 3", 300,
         {{"op", "meshmaps"}, {"low", keys("l", 3)}, {"high", keys("h", 2)}, {"settings", {"--size", "64"}},
          {"outputs", maps("ao3.exr")}},
         Expect::done},
        {"transfer, target x 2 and source x 3", 300,
         {{"op", "transfer"}, {"target", keys("l", 2)}, {"source", keys("h", 3)}, {"settings", settings("t3.png")}},
         Expect::done},
        {"rays.hit, high x 3", 300, rays_hit(keys("h", 3), 3, ray_part, hit_part), Expect::done},
        {"cage.check, low x 3", 300, cage_check(3), Expect::done},
        {"rays.hit, 8,000,000 rays", 200, rays_hit({"h"}, many_rays, ray_all, hit_all), Expect::done},
        {"rays.hit, 3 rays", 200, rays_hit({"h"}, 3, ray_part, hit_part), Expect::done},
        {"cage.fields, 6,000,000 samples", 200, fields(many_samples, sample_all, fields_all), Expect::done},
        {"cage.fields, 3 samples", 200, fields(3, sample_part, fields_part), Expect::done},
        {"transfer, a source naming one library four million times, bound by material", 256,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", {"line"}},
          {"settings", with(settings("bound.png"), "--bind-material")}},
         Expect::done},
        {"transfer, a target naming one library four million times, rastered by material", 256,
         {{"op", "transfer"}, {"target", {"line"}}, {"source", {"h"}},
          {"settings", with(settings("rastered.png"), "--raster-material")}},
         Expect::done},
        {"transfer, a source naming a million libraries, bound by material", 256,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", {"distinct"}},
          {"settings", with(settings("distinct.png"), "--bind-material")}},
         Expect::refused},
        {"mesh.load_file, an FBX whose array counts lie", 128,
         {{"op", "mesh.load_file"}, {"key", "lying"}, {"path", (dir / "lying.fbx").string()}}, Expect::done},

        // Sections the client never wrote, and a side that merges into more than its meshes.
        {"bake, a 16384 x 16384 preview", 300, bake_into(huge_preview, 16384, normal_file), Expect::refused},
        {"bake, an 8192 x 8192 preview", 200, bake_into(large_preview, 8192, normal_file), Expect::refused},
        {"bake, a 512 x 512 preview and both maps into sections", 200,
         bake_into(small_preview, 512, {{"normal", normal_section.at()}, {"opacity", opacity_section.at()}}),
         Expect::done},
        {"meshmaps, ao into a section", 200,
         {{"op", "meshmaps"}, {"low", {"l"}}, {"high", {"h"}}, {"settings", {"--size", "64"}},
          {"outputs", {{"ao", ao_section.at()}}}},
         Expect::done},
        {"transfer, into a section", 200,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", {"h"}},
          {"settings", {"--mode", "m2m", "--size", "64", "--texture", (dir / "in.png").string(), "--out",
                        "shm:" + transfer_section.name() + ":" + std::to_string(transfer_bytes)}}},
         Expect::done},
        {"mesh.load_file, 2,000,000 triangles", 300,
         {{"op", "mesh.load_file"}, {"key", "large"}, {"path", (dir / "large.krm").string()}}, Expect::done},
        {"mesh.preview of the 2,000,000 triangles", 160,
         {{"op", "mesh.preview"}, {"key", "large"}, {"section", large_mesh_preview.name()},
          {"size", (2000000 + 2 * 1002001) * 12}},
         Expect::refused},
        {"mesh.preview of the grid", 160,
         {{"op", "mesh.preview"}, {"key", "l"}, {"section", grid_preview.name()}, {"size", (20000 + 2 * 10201) * 12}},
         Expect::done},
        {"mesh.load_shm, a quad with colours, polygroups and materials", 300,
         {{"op", "mesh.load_shm"}, {"key", "rich"}, {"section", rich_section.name()}, {"size", arena.bytes.size()},
          {"objects", {rich_object}}},
         Expect::done},
        {"transfer, source the rich quad and the large mesh", 250,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", {"rich", "large"}}, {"settings", settings("mixed.png")}},
         Expect::refused},
        {"transfer, source the rich quad and the grid", 250,
         {{"op", "transfer"}, {"target", {"l"}}, {"source", {"rich", "h"}}, {"settings", settings("mixed-grid.png")}},
         Expect::done},
        {"mesh.release of the large mesh", 300, {{"op", "mesh.release"}, {"keys", {"large"}}}, Expect::done},

        // Stacked lows. The UV raster references each of 50,000 map-wide copies from each of its
        // 4,096 cells at 512 x 512: 819 MB, past the group whatever else the service holds; at
        // 64 x 64, 12.8 MB. The grid listed 300 times (470,400 triangles on the same UVs) is
        // merged and prepared within 360 MiB, but the stacked-triangle probe then traces seven
        // rays of 84 bytes for each triangle, 277 MB at once, where the service was ended by
        // the kernel; it peaks near 410 MB.
        {"bake, 50,000 stacked copies at 512", 300,
         {{"op", "bake"}, {"low", {"stacked"}}, {"high", {"plane"}}, {"settings", {"--size", "512"}},
          {"outputs", {{"normal", (dir / "stacked512.exr").string()}}}},
         Expect::refused},
        {"meshmaps, 50,000 stacked copies at 512", 300,
         {{"op", "meshmaps"}, {"low", {"stacked"}}, {"high", {"plane"}}, {"settings", {"--size", "512"}},
          {"outputs", maps("stacked512ao.exr")}},
         Expect::refused},
        {"bake, 50,000 stacked copies at 64", 300,
         {{"op", "bake"}, {"low", {"stacked"}}, {"high", {"plane"}}, {"settings", {"--size", "64"}},
          {"outputs", {{"normal", (dir / "stacked64.exr").string()}}}},
         Expect::done},
        {"meshmaps, 50,000 stacked copies at 64", 300,
         {{"op", "meshmaps"}, {"low", {"stacked"}}, {"high", {"plane"}}, {"settings", {"--size", "64"}},
          {"outputs", maps("stacked64ao.exr")}},
         Expect::done},
        {"bake, a grid listed 300 times", 360,
         {{"op", "bake"}, {"low", keys("g", 300)}, {"high", {"plane"}}, {"settings", {"--size", "64"}},
          {"outputs", {{"normal", (dir / "g300.exr").string()}}}},
         Expect::refused},
        {"bake, a grid listed 300 times, in a larger group", 700,
         {{"op", "bake"}, {"low", keys("g", 300)}, {"high", {"plane"}}, {"settings", {"--size", "64"}},
          {"outputs", {{"normal", (dir / "g300.exr").string()}}}},
         Expect::done},
    };
    int64_t id = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(group.set_limit(row.limit_mib << 20));
        json request = row.request;
        request["id"] = id++;
        const std::string op = request["op"];
        const bool job = op == "bake" || op == "scene.prepare" || op == "meshmaps" || op == "transfer";
        json last;
        if (job) {
            const std::vector<json> events = run_job(client, request);
            last = events.empty() ? json() : events.back();
        } else {
            last = reply(client, request);
        }
        ASSERT_TRUE(last.is_object()) << "the service ended";
            if (row.expect == Expect::refused) {
            EXPECT_EQ(member(last, "code"), "out_of_memory") << last.dump().substr(0, 400);
            const std::string message = last.value(job ? "message" : "error", "");
            EXPECT_NE(message.find("Not enough memory for "), std::string::npos) << message;
        } else {
            EXPECT_TRUE(member(last, "event") == "done" || member(last, "ok") == true) << last.dump().substr(0, 400);
        }
        EXPECT_EQ(reply(client, {{"id", id++}, {"op", "hello"}})["ok"], true);
        // What a row kept (scenes, merged meshes) goes before the next row measures its room.
        EXPECT_EQ(reply(client, {{"id", id++}, {"op", "memory.trim"}})["ok"], true);
    }

    // The records read in parts give what they give asked alone: every third ray meets the grid.
    const std::vector<unsigned char> three = hit_part.get<unsigned char>();
    EXPECT_EQ(three, (std::vector<unsigned char>{1, 0, 0}));
    const std::vector<unsigned char> hits = hit_all.get<unsigned char>();
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < many_rays; ++i) wrong += hits[i] != three[i % 3];
    EXPECT_EQ(wrong, 0u);
    const std::vector<float> alone = fields_part.get<float>();
    EXPECT_TRUE(std::isfinite(alone[0]) && std::isfinite(alone[3])) << alone[0] << ' ' << alone[3];
    const std::vector<float> distances = fields_all.get<float>();
    wrong = 0;
    for (uint64_t i = 0; i < 2 * many_samples; ++i)
        wrong += std::memcmp(&distances[i], &alone[i % 6], sizeof(float)) != 0;
    EXPECT_EQ(wrong, 0u);
}

// mesh.load_shm of one triangle under ever new keys of 208 bytes, as an add-on that sends each
// part of a scene apart: each kept mesh holds about a kilobyte (its node, key and record, its
// arrays in their heap blocks), some fifty times its arrays' bytes. Counted, the loads are
// answered "out_of_memory" once the group's room is gone, where the kernel ended the service
// with every kept mesh; the service answers the next lines and still holds what it kept.
TEST_F(CgroupLimitJob, ManySmallKeptMeshesAreRefusedOnceTheRoomIsGoneNeverKilled) {
    const kr::test::LimitedCgroup group(256ull << 20);
    if (!group.made()) GTEST_SKIP() << group.reason();
    Arena arena;
    const ObjectDesc triangle = make_object(arena, "tri", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {{0, 1, 2}});
    const ClientShm section("many", arena.bytes);
    const auto load_line = [&](int64_t id, const std::string& key) {
        return json{{"id", id},
                    {"op", "mesh.load_shm"},
                    {"key", key},
                    {"section", section.name()},
                    {"size", arena.bytes.size()},
                    {"objects", {object_json(triangle, 0)}}}
            .dump();
    };
    const auto key_of = [](int64_t id) {
        std::string key = "part." + std::to_string(id) + ".";
        return key.append(208 - key.size(), 'k');
    };
    ServeClient client(KORRIN_BINARY, {});
    ASSERT_TRUE(group.join(client.pid()));
    ASSERT_EQ(reply(client, {{"id", 1}, {"op", "hello"}})["ok"], true);
    client.send(load_line(2, "first"));
    ASSERT_EQ(member(next(client), "ok"), true);
    // Room for thousands of such meshes beside what the service holds now.
    ASSERT_TRUE(group.set_limit(group.usage_bytes() + (12ull << 20)));

    constexpr int kBatch = 100;
    int64_t id = 3, kept = 0, refusals = 0;
    while (refusals == 0 && kept < 200000) {
        for (int k = 0; k < kBatch; ++k) client.send(load_line(id + k, key_of(id + k)));
        for (int k = 0; k < kBatch; ++k) {
            const json answer = next(client);
            ASSERT_FALSE(answer.is_null()) << "the service ended after " << kept << " loads";
            if (member(answer, "ok") == true) {
                ++kept;
                continue;
            }
            EXPECT_EQ(member(answer, "code"), "out_of_memory") << answer.dump();
            // Refused while the service still has room to go on, not once the group is full.
            if (refusals++ == 0) {
                EXPECT_GE(member(answer, "available_mb"), 1) << answer.dump();
            }
        }
        id += kBatch;
    }
    ASSERT_GT(refusals, 0) << kept << " loads kept and none refused";
    EXPECT_GT(kept, 1000);
    // Further loads are refused or kept as the room allows, each answered; then a hello, and
    // the release of the first mesh, which the service still holds.
    for (int k = 0; k < kBatch; ++k) client.send(load_line(id + k, key_of(id + k)));
    for (int k = 0; k < kBatch; ++k) {
        const json answer = next(client);
        ASSERT_FALSE(answer.is_null()) << "the service ended after its first refusal";
        if (member(answer, "ok") != true) {
            EXPECT_EQ(member(answer, "code"), "out_of_memory") << answer.dump();
        }
    }
    EXPECT_EQ(member(reply(client, {{"id", 1}, {"op", "hello"}}), "ok"), true);
    const json released = reply(client, {{"id", 2}, {"op", "mesh.release"}, {"keys", {"first", key_of(3)}}});
    EXPECT_EQ(member(released, "released"), json({"first", key_of(3)})) << released.dump().substr(0, 300);
}

// A group filled with kept meshes by mesh.load_shm up to the loads' own refusal, then the
// requests that take memory of their own: the first hello (which probes the GPU: its Vulkan
// drivers take some 14 MiB of the process's own, and the pages of their libraries it maps),
// cache.status, memory.estimate and a small bake. The first hello got the service ended by the
// kernel with every kept mesh, and so did cache.status among thousands of small meshes, whose
// list it built whole before its cut. Each is answered, done or refused with "out_of_memory" (the
// hello's probe where a Vulkan loader is found), and the service keeps every mesh; once meshes
// are released, and the group has room for the probe's libraries and a quarter more, the
// hello refused before is answered with the probe.
TEST_F(CgroupLimitJob, RequestsInAGroupFullOfKeptMeshesAreAnsweredAndTheMeshesStay) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    struct Row {
        const char* what;
        int side;          // vertices along a side of each kept grid; 2 for one triangle
        size_t key_bytes;  // each key padded to this length
        uint64_t group_mib;
        const char* section;
    };
    const Row rows[] = {{"grids of 6,962 triangles", 60, 0, 96, "full-60"},
                        {"grids of 1,682 triangles", 30, 0, 96, "full-30"},
                        {"one triangle under keys of 208 bytes", 2, 208, 16, "full-2"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const kr::test::LimitedCgroup group(row.group_mib * kMiB);
        if (!group.made()) GTEST_SKIP() << group.reason();
        Arena arena;
        const ObjectDesc object = grid_object(arena, row.side);
        const ClientShm section(row.section, arena.bytes);
        const auto key = [&](int64_t k) { return padded_key(k, row.key_bytes); };
        ServeClient client(KORRIN_BINARY, {"--threads", "2"});
        ASSERT_TRUE(group.join(client.pid()));
        int64_t id = 1;
        std::vector<std::string> kept;
        fill_until_refused(client, section, arena.bytes.size(), object, key, id, kept);
        if (HasFatalFailure()) return;
        ASSERT_GT(kept.size(), 20u);

        const json hello = reply(client, {{"id", id}, {"op", "hello"}});
        ASSERT_TRUE(answered_or_refused(hello, id)) << "the service " << client.end_state() << ": " << hello.dump();
        const bool probe_refused = member(hello, "ok") != true;
        if (probe_refused) {
            EXPECT_TRUE(hello.value("error", "").starts_with("hello: Not enough memory for probing the GPU: "))
                << hello.dump();
            EXPECT_GT(member(hello, "need_mb"), member(hello, "available_mb")) << hello.dump();
        }
        const json status = reply(client, {{"id", ++id}, {"op", "cache.status"}});
        ASSERT_EQ(member(status, "ok"), true)
            << "the service " << client.end_state() << ": " << status.dump().substr(0, 300);
        EXPECT_EQ(listed_meshes(status), kept.size());
        const json estimate = reply(
            client, {{"id", ++id}, {"op", "memory.estimate"}, {"high", {kept[0]}}, {"size", 64}, {"maps", {"normal"}}});
        ASSERT_TRUE(answered_or_refused(estimate, id))
            << "the service " << client.end_state() << ": " << estimate.dump();
        const std::vector<json> job = run_job(client, {{"id", ++id},
                                                       {"op", "bake"},
                                                       {"low", {kept[0]}},
                                                       {"high", {kept[1]}},
                                                       {"settings", {"--size", "64"}},
                                                       {"outputs", {{"normal", (dir / "small.png").string()}}}});
        ASSERT_FALSE(job.empty()) << "the service " << client.end_state();
        EXPECT_TRUE(answered_or_refused(job.back(), id)) << job.back().dump();
        const json after = reply(client, {{"id", ++id}, {"op", "cache.status"}});
        ASSERT_EQ(member(after, "ok"), true) << "the service " << client.end_state();
        EXPECT_EQ(listed_meshes(after), kept.size());

        // Room for the probe once meshes go: the hello refused for it is answered, with the GPU.
        if (!probe_refused) continue;
        for (size_t from = 2; from < kept.size(); from += 500) {
            const std::vector<std::string> keys(kept.begin() + from, kept.begin() + std::min(kept.size(), from + 500));
            EXPECT_EQ(member(reply(client, {{"id", ++id}, {"op", "mesh.release"}, {"keys", keys}}), "ok"), true);
        }
        EXPECT_EQ(member(reply(client, {{"id", ++id}, {"op", "memory.trim"}}), "ok"), true);
        ASSERT_TRUE(group.set_limit(group.usage_bytes() + 66 * kMiB));
        const json again = reply(client, {{"id", ++id}, {"op", "hello"}});
        EXPECT_EQ(member(again, "ok"), true) << again.dump();
        EXPECT_TRUE(member(again, "gpu").is_object()) << again.dump();
    }
}

// mesh.lod of a grid of 2,000,000 triangles (1,002,001 positions) holds some 150 MB besides the
// kept grid while its parts and its whole step run on two threads, where it took nothing into
// account and got the service ended by the kernel with every kept mesh. In a group with 60 MiB
// of room it is refused with "out_of_memory" before the step that does not fit allocates, the
// service answers the next lines and still holds the grid, and with room for what it counts and
// more the same request is answered.
TEST_F(CgroupLimitJob, ALevelOfDetailBeyondTheRoomIsRefusedAndTheServiceGoesOn) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const kr::test::LimitedCgroup group(1024 * kMiB);
    if (!group.made()) GTEST_SKIP() << group.reason();
    write_plain_grid(dir / "large.krm", 1000);
    ServeClient client(KORRIN_BINARY, {"--threads", "2"});
    ASSERT_TRUE(group.join(client.pid()));
    // The first hello probes the GPU, whose drivers stay in the service: sent first, as a client
    // sends it, so that the hellos after the refusals only show that the service answers.
    ASSERT_EQ(member(reply(client, {{"id", 0}, {"op", "hello"}}), "ok"), true);
    load(client, 1, "grid", (dir / "large.krm").string());
    const json lod = {{"op", "mesh.lod"}, {"key", "grid"}, {"target_tris", {1000}}};
    const auto ask = [&](int64_t id) {
        json request = lod;
        request["id"] = id;
        return reply(client, request);
    };

    ASSERT_TRUE(group.set_limit(group.usage_bytes() + 60 * kMiB));
    const json refused = ask(2);
    EXPECT_EQ(member(refused, "ok"), false) << refused.dump();
    EXPECT_EQ(member(refused, "code"), "out_of_memory") << refused.dump();
    EXPECT_TRUE(refused.value("error", "").starts_with("mesh.lod: Not enough memory for the levels of detail: "))
        << refused.dump();
    EXPECT_GT(member(refused, "need_mb"), member(refused, "available_mb")) << refused.dump();
    EXPECT_EQ(member(reply(client, {{"id", 3}, {"op", "hello"}}), "ok"), true);

    ASSERT_TRUE(group.set_limit(group.usage_bytes() + 400 * kMiB));
    const json answered = ask(4);
    ASSERT_EQ(member(answered, "ok"), true) << answered.dump();
    EXPECT_EQ(member(answered, "triangles"), 2000000);
    EXPECT_LE(answered["levels"][0]["triangles"].get<uint64_t>(), 2000u) << answered.dump();
    EXPECT_EQ(member(reply(client, {{"id", 5}, {"op", "hello"}}), "ok"), true);
}

}  // namespace
}  // namespace kr::service::test
