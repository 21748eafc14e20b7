// The outputs of the service's bake, mesh-maps and transfer jobs are checked before any work as
// the commands check theirs: an output named twice, a section used twice, an output over a kept
// mesh's file or an input of the job (also spelled through a folder not made yet), an output
// inside another's file, over a pipe or a device or a file marked read-only, a file named for an
// image format the job does not write, and a bake that writes nothing (neither a map nor a preview) are each
// refused with one error, and every file stays as it was.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/krt.h"
#include "maps_fixture.h"
#include "serve_client.h"
#include "support/deep_folder.h"
#include "support/scoped_env.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;
using test::file_bytes;
using test::last_of;
using test::member;
using test::TransferJob;

// What the folder holds besides sub-folders: each file's bytes, or the kind of a special file
// (a pipe is never opened: reading it would block).
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) continue;
        if (entry.is_fifo()) files[name] = "<pipe>";
        else if (entry.is_character_file()) files[name] = "<device>";
        else {
            const std::vector<char> bytes = file_bytes(entry.path());
            files[name].assign(bytes.begin(), bytes.end());
        }
    }
    return files;
}

TEST_F(TransferJob, OutputsThatWouldLoseOrReplaceFilesAreRefused) {
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A device node of the test's own; where making one is not allowed, the system's null device
    // serves as a path that must be refused and stay as it is.
    std::string device = (dir / "null").string();
    if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) device = "/dev/null";
    const std::string kept = (dir / "kept.exr").string();
    std::ofstream(kept) << "an earlier map";
    // Maps and texel files their owner marked read-only, as a version-control workspace marks
    // what is not checked out: kept, whoever runs the service.
    const auto read_only = [&](const char* name) {
        const std::string path = (dir / name).string();
        std::ofstream(path) << "kept " << name;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
        return path;
    };
    const std::string ro_png = read_only("ro.png"), ro_exr = read_only("ro.exr"), ro_krt = read_only("ro.krt");
    const std::string ro_mask = read_only("ro-mask.png");
    const auto refused_read_only = [](const std::string& path) {
        return "cannot create " + path + ": the existing file is read-only";
    };

    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    load(client, 3, "target", target);
    load(client, 4, "source", source);
    // A mesh turned as it was read stands for its file no longer, but the file is still the user's.
    const std::string turned = (dir / "turned.obj").string();
    std::filesystem::copy_file(low, turned);
    ASSERT_TRUE(reply(client, {{"id", 5}, {"op", "mesh.load_file"}, {"key", "turned"}, {"path", turned}, {"up", "Y"}})["ok"]);

    const json bake_keys = {{"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "16"}}};
    const json maps_keys = {{"op", "meshmaps"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "16"}}};
    const auto with = [](json request, const json& members) {
        request.update(members);
        return request;
    };
    const auto transfer = [&](const std::vector<std::string>& tail) {
        std::vector<std::string> s{"--mode", "m2m", "--size", "16", "--backend", "cpu", "--texture",
                                   (dir / "in.png").string()};
        s.insert(s.end(), tail.begin(), tail.end());
        return json{{"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}}, {"settings", s}};
    };
    const json section = {{"section", "korrin-never-" + std::to_string(::getpid())}, {"size", 16 * 16 * 16}};
    const std::string png = (dir / "in.png").string();
    const std::string out = (dir / "out.png").string();
    const std::string tga = (dir / "never.tga").string();
    const std::string tif = (dir / "never.tif").string();
    const std::string exr = (dir / "never.exr").string();
    const std::string folder_name = (dir / "new").string();

    struct Case {
        json request;
        std::string message;
    };
    const Case cases[] = {
        {with(bake_keys, {{"outputs", {{"normal", kept}, {"opacity", kept}}}}),
         "outputs.opacity and outputs.normal name the same file: " + kept},
        {with(bake_keys, {{"outputs", {{"normal", section}, {"opacity", section}}}}),
         "outputs.opacity and outputs.normal name the same section: " + section.at("section").get<std::string>()},
        {with(bake_keys, {{"outputs", {{"normal", section}}},
                          {"preview", {{"section", section.at("section")}, {"width", 8}, {"height", 8}}}}),
         "preview and outputs.normal name the same section: " + section.at("section").get<std::string>()},
        {with(bake_keys, {{"outputs", {{"normal", low}}}}), "outputs.normal and mesh \"low\" name the same file: " + low},
        {with(bake_keys, {{"outputs", {{"opacity", high}}}}),
         "outputs.opacity and mesh \"high\" name the same file: " + high},
        {with(bake_keys, {{"outputs", {{"normal", turned}}}}),
         "outputs.normal and mesh \"turned\" name the same file: " + turned},
        {with(bake_keys, {{"outputs", {{"normal", fifo}}}}), "outputs.normal names " + fifo + ", which is not a regular file"},
        {with(bake_keys, {{"outputs", {{"normal", device}}}}),
         "outputs.normal names " + device + ", which is not a regular file"},
        {with(bake_keys, {{"outputs", {{"normal", dir.string()}}}}),
         "outputs.normal names " + dir.string() + ", which is not a regular file"},
        {with(maps_keys, {{"outputs", {{"ao", kept}, {"height", kept}}}}),
         "outputs.height and outputs.ao name the same file: " + kept},
        {with(maps_keys, {{"outputs", {{"ao", section}, {"height", section}}}}),
         "outputs.height and outputs.ao name the same section: " + section.at("section").get<std::string>()},
        {with(maps_keys, {{"outputs", {{"ao", source}}}}), "outputs.ao and mesh \"source\" name the same file: " + source},
        {with(maps_keys, {{"outputs", {{"position", device}}}}),
         "outputs.position names " + device + ", which is not a regular file"},
        {with(maps_keys, {{"settings", {"--size", "16", "--low-as-high", "--normal-map", kept}},
                          {"high", json::array()},
                          {"outputs", {{"curvature", kept}}}}),
         "outputs.curvature and --normal-map name the same file: " + kept},
        {transfer({"--out", out, "--texture", png, "--out", out}), "--out and --out name the same file: " + out},
        {transfer({"--out", out, "--out-mask", out}), "--out-mask and --out name the same file: " + out},
        {transfer({"--out", png}), "--out and --texture name the same file: " + png},
        {transfer({"--out", target}), "--out and mesh \"target\" name the same file: " + target},
        {transfer({"--out", fifo}), "--out names " + fifo + ", which is not a regular file"},
        {with(bake_keys, {{"outputs", {{"normal", ro_png}}}}), refused_read_only(ro_png)},
        {with(bake_keys, {{"outputs", {{"normal", out}, {"opacity", ro_exr}}}}), refused_read_only(ro_exr)},
        {with(maps_keys, {{"outputs", {{"ao", ro_exr}}}}), refused_read_only(ro_exr)},
        {transfer({"--out", ro_png}), refused_read_only(ro_png)},
        {transfer({"--out", ro_krt}), refused_read_only(ro_krt)},
        {transfer({"--out", out, "--out-mask", ro_mask}), refused_read_only(ro_mask)},
        // Files named for an image format the job does not write.
        {with(bake_keys, {{"outputs", {{"normal", tga}}}}),
         tga + ": maps are written as float32 EXR or 16-bit PNG files, not TGA"},
        {with(maps_keys, {{"outputs", {{"ao", tif}}}}), tif + ": mesh maps are written as float32 EXR files, not TIFF"},
        {transfer({"--out", exr}), exr + ": transfer outputs are written as PNG or .krt texel files, not EXR"},
        {transfer({"--out", out, "--out-mask", tga}),
         tga + ": transfer outputs are written as PNG or .krt texel files, not TGA"},
        // Paths only a folder can have.
        {with(bake_keys, {{"outputs", {{"normal", folder_name + "/"}}}}),
         "outputs.normal names " + folder_name + "/: the output path has no file name"},
        {with(maps_keys, {{"outputs", {{"ao", folder_name + "/sub/."}}}}),
         "outputs.ao names " + folder_name + "/sub/.: the output path has no file name"},
        {transfer({"--out", folder_name + "/.."}), "--out names " + folder_name + "/..: the output path has no file name"},
        // Places reached through a folder that does not exist yet, "new/.." being the job's folder
        // once "new" is made.
        {with(bake_keys, {{"outputs", {{"normal", folder_name + "/../low.obj"}}}}),
         "outputs.normal and mesh \"low\" name the same file: " + folder_name + "/../low.obj"},
        {with(maps_keys, {{"outputs", {{"ao", folder_name + "/a.exr"}, {"height", folder_name + "/s/../a.exr"}}}}),
         "outputs.height and outputs.ao name the same file: " + folder_name + "/s/../a.exr"},
        {transfer({"--out", folder_name + "/../in.png"}),
         "--out and --texture name the same file: " + folder_name + "/../in.png"},
        {with(bake_keys, {{"outputs", {{"normal", folder_name + "/n.png"}, {"opacity", folder_name}}}}),
         "outputs.normal names " + folder_name +
             "/n.png, which passes through the file that outputs.opacity names: " + folder_name},
    };
    const std::map<std::string, std::string> before = snapshot(dir);
    int64_t id = 10;
    for (const Case& c : cases) {
        json request = c.request;
        request["id"] = ++id;
        const std::vector<json> events = run_job(client, request);
        ASSERT_FALSE(events.empty()) << request.dump();
        const json& final_event = events.back();
        EXPECT_EQ(final_event.at("event"), "error") << request.dump();
        EXPECT_EQ(final_event.at("message"), c.message) << request.dump();
        // Refused before any preparation: the job touched nothing.
        EXPECT_EQ(final_event.at("process_memory").at("caches_released"), "no") << final_event.dump();
    }
    // A bake whose outputs name nothing is refused as it is read, unless it has a preview to
    // write: the interactive preview bakes for the preview alone and writes no file.
    const json empty = reply(client, with(bake_keys, {{"id", 99}, {"outputs", json::object()}}));
    EXPECT_EQ(empty.dump(), R"({"id":99,"ok":false,"error":"bake: outputs: needs at least one map"})");
    const std::string preview = "korrin-preview-only-" + std::to_string(::getpid());
    const int preview_fd = ::shm_open(("/" + preview).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(preview_fd, 0);
    ASSERT_EQ(::ftruncate(preview_fd, 64 + 8 * 8 * 4), 0);
    const std::vector<json> previewed =
        run_job(client, with(bake_keys, {{"id", 100}, {"outputs", json::object()},
                                         {"preview", {{"section", preview}, {"width", 8}, {"height", 8}}}}));
    ::shm_unlink(("/" + preview).c_str());
    ASSERT_FALSE(previewed.empty());
    EXPECT_EQ(previewed.back().at("event"), "done") << previewed.back().dump();
    EXPECT_EQ(previewed.back().at("outputs").dump(), R"({"normal":null,"opacity":null})");
    bool announced = false;
    for (const json& e : previewed) announced = announced || e.at("event") == "preview";
    EXPECT_TRUE(announced);
    // The section holds a finished frame: the header's sequence even and past the empty start,
    // and the texels the low mesh covers baked into opaque pixels.
    std::vector<uint8_t> frame(64 + 8 * 8 * 4);
    ASSERT_EQ(::pread(preview_fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    ::close(preview_fd);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "KRPV");
    const uint32_t sequence = frame[12] | frame[13] << 8 | frame[14] << 16 | uint32_t(frame[15]) << 24;
    EXPECT_GT(sequence, 0u);
    EXPECT_EQ(sequence % 2, 0u);
    size_t opaque = 0;
    for (size_t p = 64; p < frame.size(); p += 4) opaque += frame[p + 3] == 255;
    EXPECT_GT(opaque, 0u);
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_FALSE(std::filesystem::exists(folder_name));
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
}

// A client section of `size` bytes, unlinked when the test is done with it.
class ClientSection {
public:
    ClientSection(std::string name, uint64_t size) : name_(std::move(name)) {
        const int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << name_;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << name_;
        fd_ = fd;
    }
    ~ClientSection() {
        ::close(fd_);
        ::shm_unlink(("/" + name_).c_str());
    }
    ClientSection(const ClientSection&) = delete;
    ClientSection& operator=(const ClientSection&) = delete;
    const std::string& name() const { return name_; }
    std::string head(size_t bytes) const {
        std::string text(bytes, '\0');
        const ssize_t n = ::pread(fd_, text.data(), bytes, 0);
        text.resize(n > 0 ? size_t(n) : 0);
        return text;
    }

private:
    std::string name_;
    int fd_ = -1;
};

// A section too small for its map (or a preview larger than its sink takes) is refused with the
// job's other outputs, before any work, by each kind of job: the job's only phase is "prepare", nothing of the service's is released, and
// the next bake reuses the scene the first one kept. A transfer's section must hold exactly its
// texel file (32 bytes of header and the texels, the output taking its texture's 3 u8 channels,
// a mask one), so one byte more is refused too, and a PNG file cannot hold float texels.
// Sections of the right size are written. Maps of 16 x 16 texels take 16 x 16 x 16 bytes.
TEST_F(TransferJob, ASectionTooSmallForItsMapIsRefusedBeforeAnyWorkAndTheKeptSceneStays) {
    test::ServeClient client(KORRIN_BINARY, {});
    load(client, 1, "low", low);
    load(client, 2, "high", high);
    load(client, 3, "target", target);
    load(client, 4, "source", source);
    const std::string tag = "korrin-small-" + std::to_string(::getpid()) + "-";
    const uint64_t map_bytes = 16 * 16 * 16, texels = 32 + 16 * 16 * 3, mask = 32 + 16 * 16;
    const ClientSection short_map(tag + "short-map", map_bytes - 1), whole_map(tag + "whole-map", map_bytes);
    const ClientSection short_texels(tag + "short-texels", texels - 1), long_texels(tag + "long-texels", texels + 1);
    const ClientSection whole_texels(tag + "whole-texels", texels), short_mask(tag + "short-mask", mask - 1);
    const ClientSection whole_mask(tag + "whole-mask", mask);
    const auto section = [](const ClientSection& s, uint64_t size) { return json{{"section", s.name()}, {"size", size}}; };
    const auto shm = [](const ClientSection& s, uint64_t size) { return "shm:" + s.name() + ":" + std::to_string(size); };
    const json bake = {{"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "16"}}};
    const json maps = {{"op", "meshmaps"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "16"}}};
    const auto with = [](json request, const json& members) {
        request.update(members);
        return request;
    };
    const std::string file_out = (dir / "t.png").string();
    const std::string floats = (dir / "floats.krt").string();
    kr::write_krt(floats, kr::tex::ImageData(8, 8, 3, kr::tex::ComponentType::f32).view());
    const auto transfer = [&](const std::vector<std::string>& outputs, const std::string& texture = "") {
        std::vector<std::string> s{"--mode", "m2m", "--size", "16", "--backend", "cpu", "--texture",
                                   texture.empty() ? (dir / "in.png").string() : texture};
        s.insert(s.end(), outputs.begin(), outputs.end());
        return json{{"op", "transfer"}, {"target", {"target"}}, {"source", {"source"}}, {"settings", s}};
    };
    int64_t id = 10;
    // The next bake's answer on the kept scene.
    const auto next_bake_scene = [&] {
        const std::vector<json> events =
            run_job(client, with(bake, {{"id", ++id}, {"outputs", {{"normal", (dir / "n.exr").string()}}}}));
        return member(member(last_of(events), "cache"), "scene");
    };
    EXPECT_EQ(next_bake_scene(), "built");

    const std::string too_small = "the section " + short_map.name() + " has " + std::to_string(map_bytes - 1) +
                                  " bytes; the maps need " + std::to_string(map_bytes);
    const auto not_exactly = [&](const std::string& out, uint64_t need, uint64_t size) {
        return out + ": .krt: the destination must hold exactly " + std::to_string(need) + " bytes, not " +
               std::to_string(size);
    };
    struct Case {
        const char* name;
        json request;
        std::string message;
    };
    const std::vector<Case> refused = {
        {"a bake's Normal map", with(bake, {{"outputs", {{"normal", section(short_map, map_bytes - 1)}}}}), too_small},
        {"a bake's preview larger than its sink takes",
         with(bake, {{"outputs", {{"normal", (dir / "n.exr").string()}}},
                     {"preview", {{"section", whole_map.name()}, {"width", 16385}, {"height", 1}}}}),
         "the preview size must be 1 to 16384 pixels per side"},
        {"a bake's Opacity map",
         with(bake, {{"outputs", {{"normal", (dir / "n.exr").string()}, {"opacity", section(short_map, map_bytes - 1)}}}}),
         too_small},
        {"a mesh map", with(maps, {{"outputs", {{"ao", section(short_map, map_bytes - 1)}}}}), too_small},
        // Before the keys are looked up: the outputs are the first thing a mesh-maps job checks.
        {"a mesh map of a job whose low key is unknown",
         with(maps, {{"low", {"nothing-kept"}}, {"outputs", {{"ao", section(short_map, map_bytes - 1)}}}}), too_small},
        {"a transfer output", transfer({"--out", shm(short_texels, texels - 1)}),
         not_exactly(shm(short_texels, texels - 1), texels, texels - 1)},
        {"a transfer output one byte larger", transfer({"--out", shm(long_texels, texels + 1)}),
         not_exactly(shm(long_texels, texels + 1), texels, texels + 1)},
        {"a transfer mask", transfer({"--out", file_out, "--out-mask", shm(short_mask, mask - 1)}),
         not_exactly(shm(short_mask, mask - 1), mask, mask - 1)},
        // A PNG file holds no float texels: the output takes its texture's.
        {"a PNG output of a float texture", transfer({"--out", file_out}, floats),
         file_out + ": PNG stores 8- or 16-bit integer texels only, not f32"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        request["id"] = ++id;
        const std::vector<json> events = run_job(client, request);
        const json final_event = last_of(events);
        EXPECT_EQ(member(final_event, "event"), "error") << final_event.dump();
        EXPECT_EQ(member(final_event, "message"), c.message);
        EXPECT_EQ(values_of(events, "phase", "phase"), std::vector<std::string>{"prepare"});
        EXPECT_EQ(member(member(final_event, "process_memory"), "caches_released"), "no") << final_event.dump();
        EXPECT_EQ(next_bake_scene(), "hit");
    }
    EXPECT_FALSE(std::filesystem::exists(file_out));

    const std::vector<Case> written = {
        {"a bake's Normal map", with(bake, {{"outputs", {{"normal", section(whole_map, map_bytes)}}}}), ""},
        {"a mesh map", with(maps, {{"outputs", {{"ao", section(whole_map, map_bytes)}}}}), ""},
        {"a transfer output and its mask",
         transfer({"--out", shm(whole_texels, texels), "--out-mask", shm(whole_mask, mask)}), ""},
    };
    for (const Case& c : written) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        request["id"] = ++id;
        const json final_event = last_of(run_job(client, request));
        EXPECT_EQ(member(final_event, "event"), "done") << final_event.dump();
    }
    EXPECT_EQ(whole_texels.head(6), "KRTEX1");
    EXPECT_EQ(whole_mask.head(6), "KRTEX1");
    EXPECT_EQ(next_bake_scene(), "hit");
}

// A bake job's outputs placed as the commands place theirs. The service runs in a folder whose
// absolute name is 4,060 characters long, with a link of 60 characters ("L…" to "sub/d") and the
// low mesh kept from "sub/low.obj": "L…/../a.png" is "sub/a.png" although the absolute name of
// "L…" passes the system's limit on a path. Then a link planted while a job works, between its
// output check and its writers (the service stops there for the test): "X" is missing at the
// check, so "X/../low.obj" is a new file, and "X" made a link to "sub/d" would put the Normal
// map on the kept mesh's file. Truth is the files as they stand after each job.
TEST_F(TransferJob, BakeOutputsPastTheLengthLimitAndALinkPlantedWhileTheJobWorks) {
    namespace fs = std::filesystem;
    const fs::path deep = kr::test::make_deep_folder(dir, 4060);
    const std::string link(60, 'L');
    std::optional<test::ServeClient> client, stopping;
    {
        const kr::test::InFolder in(deep);
        fs::create_directories("sub/d");
        fs::copy_file(low, "sub/low.obj");
        fs::create_directory_symlink("sub/d", link);
        client.emplace(KORRIN_BINARY, std::vector<std::string>{});
        kr::test::ScopedEnv env;
        env.set("KORRIN_STOP_AFTER_OUTPUT_CHECK", "1");
        stopping.emplace(KORRIN_BINARY, std::vector<std::string>{});
    }
    const std::vector<char> kept = file_bytes(deep / "sub" / "low.obj");
    const json bake = {{"op", "bake"}, {"low", {"low"}}, {"high", {"high"}}, {"settings", {"--size", "16"}}};
    const auto with_outputs = [&](int64_t id, const json& outputs) {
        json request = bake;
        request["id"] = id;
        request["outputs"] = outputs;
        return request;
    };
    load(*client, 1, "low", "sub/low.obj");
    load(*client, 2, "high", high);
    struct Refused {
        json outputs;
        std::string message;
    };
    const std::vector<Refused> refused = {
        {{{"normal", link + "/../a.png"}, {"opacity", "sub/a.png"}},
         "outputs.opacity and outputs.normal name the same file: sub/a.png"},
        {{{"normal", link + "/../low.obj"}}, "outputs.normal and mesh \"low\" name the same file: " + link + "/../low.obj"},
    };
    int64_t id = 10;
    for (const Refused& r : refused) {
        const std::vector<json> events = run_job(*client, with_outputs(++id, r.outputs));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("event"), "error") << events.back().dump();
        EXPECT_EQ(events.back().at("message"), r.message);
        EXPECT_EQ(std::distance(fs::directory_iterator(deep / "sub"), fs::directory_iterator()), 2);
        EXPECT_TRUE(fs::is_empty(deep / "sub" / "d"));
    }
    const std::vector<json> both =
        run_job(*client, with_outputs(++id, {{"normal", link + "/../b.png"}, {"opacity", "b.png"}}));
    ASSERT_FALSE(both.empty());
    EXPECT_EQ(both.back().at("event"), "done") << both.back().dump();
    const std::vector<char> normal = file_bytes(deep / "sub" / "b.png"), opacity = file_bytes(deep / "b.png");
    EXPECT_FALSE(normal.empty());
    EXPECT_FALSE(opacity.empty());
    EXPECT_NE(normal, opacity);

    load(*stopping, 1, "low", "sub/low.obj");
    load(*stopping, 2, "high", high);
    // Also new folders to be made, with a folder made at the first name and a link put in it to
    // "sub/d" where the next was to be made: nothing is made through it.
    struct Planted {
        const char* name;
        std::string output;
        void (*plant)(const fs::path& deep);
        std::string final_event;
    };
    const std::vector<Planted> planted = {
        {"a link where a new folder was to be made", "X/../low.obj",
         [](const fs::path& deep) { fs::create_directory_symlink("sub/d", deep / "X"); }, "error"},
        {"nothing planted", "X/../low.obj", nullptr, "done"},
        {"a link below a folder made where a new one was to be made", "n1/n2/n3/n.png",
         [](const fs::path& deep) {
             fs::create_directory(deep / "n1");
             fs::create_directory_symlink("../sub/d", deep / "n1" / "n2");
         },
         "error"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        const json request = with_outputs(++id, {{"normal", p.output}});
        stopping->send(request.dump());
        // The service stops itself once the job's outputs are checked. A service that never
        // stops fails the test rather than holding it.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(stopping->pid(), &status, WUNTRACED | WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            ::usleep(1000);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the service did not stop after the output check";
        if (p.plant) p.plant(deep);
        ::kill(stopping->pid(), SIGCONT);
        EXPECT_EQ(next(*stopping)["queued"], true);
        const std::vector<json> events = events_until_final(*stopping, id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("event"), p.final_event) << events.back().dump();
        if (p.plant) {
            EXPECT_EQ(events.back().at("message"), "outputs.normal names " + p.output +
                                                              ", whose place moved after the outputs were checked: "
                                                              "a folder or a link on its way was changed; nothing "
                                                              "was written");
            EXPECT_FALSE(fs::exists(deep / "low.obj"));
            fs::remove(deep / "X");
            fs::remove_all(deep / "n1");
        } else {
            EXPECT_FALSE(file_bytes(deep / "low.obj").empty());
            fs::remove(deep / "low.obj");
        }
        EXPECT_TRUE(fs::is_empty(deep / "sub" / "d"));
        EXPECT_EQ(file_bytes(deep / "sub" / "low.obj"), kept);
        EXPECT_EQ(file_bytes(deep / "sub" / "b.png"), normal);
        EXPECT_EQ(std::distance(fs::directory_iterator(deep / "sub"), fs::directory_iterator()), 3);
    }
}

}  // namespace
}  // namespace kr::service
