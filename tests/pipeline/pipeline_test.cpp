#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/staged_file.h"
#include "pipeline/budget_overrun.h"
#include "pipeline/pipeline.h"
#include "pipeline/tracer_setup.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

void add_quad(kr::Mesh& m, float x0, float x1, double u0, double u1, double v0, double v1, uint32_t object) {
    const uint32_t p = static_cast<uint32_t>(m.positions.size());
    const int32_t t = static_cast<int32_t>(m.uvs.size());
    m.positions.insert(m.positions.end(), {{x0, 0, 0}, {x1, 0, 0}, {x1, 1, 0}, {x0, 1, 0}});
    m.uvs.insert(m.uvs.end(), {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}});
    for (const auto& tri : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
        kr::Triangle tr;
        for (int k = 0; k < 3; ++k) tr.corners[k] = {p + tri[k], t + tri[k], -1};
        tr.object = object;
        m.triangles.push_back(tr);
    }
}

// Island A (UV 0.1..0.4) lies over the high quad; island B (UV 0.6..0.9) lies far away from
// it, so no ray from B hits anything.
struct TwoIslands {
    kr::Mesh low, high;
    kr::pipeline::Options options;
    TwoIslands() {
        low.objects = {"low"};
        add_quad(low, 0, 1, 0.1, 0.4, 0.1, 0.4, 0);
        add_quad(low, 50, 51, 0.6, 0.9, 0.6, 0.9, 0);
        high.objects = {"high"};
        add_quad(high, -1, 2, 0, 1, 0, 1, 0);
        high.positions[high.positions.size() - 1].y = 2;
        high.positions[high.positions.size() - 2].y = 2;
        high.positions[high.positions.size() - 3].y = -1;
        high.positions[high.positions.size() - 4].y = -1;
        options.settings.width = options.settings.height = 32;
        options.settings.relative_scale = 0;
        options.settings.front = options.settings.rear = 0.5f;
        options.dilation = 2;
    }
};

bool written(const kr::MapU16& map, int x, int y) {
    const uint16_t* c = &map.codes[(size_t(y) * map.width + x) * 3];
    return (c[0] | c[1] | c[2]) != 0;
}

}  // namespace

#include "image/png.h"

namespace {

// The padded map as it was written (the region hook only sees it before padding).
kr::MapU16 read_png_map(const fs::path& path) {
    const kr::tex::ImageData image = kr::png::read_file(path);
    kr::MapU16 map(image.width, image.height, image.channels);
    std::copy_n(reinterpret_cast<const uint16_t*>(image.bytes.data()), map.codes.size(), map.codes.begin());
    return map;
}

fs::path temp_file(const std::string& name) {
    return fs::temp_directory_path() / ("korrin_pipeline_" + std::to_string(kr::platform::process_id()) + "_" + name);
}

TEST(BakePipeline, MissFillAndAGutterOfTheAskedWidthAroundBothIslands) {
    TwoIslands scene;
    const fs::path out = temp_file("normal.png");
    kr::pipeline::Outputs outputs;
    outputs.out_normal = out;
    std::vector<std::string> phases;
    kr::pipeline::Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    const kr::pipeline::Report r =
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, hooks, nullptr);
    EXPECT_EQ(phases, (std::vector<std::string>{"bvh", "bake", "padding", "write"}));
    EXPECT_GT(r.coverage_filled, 0u);
    EXPECT_EQ(r.coverage_texels, r.coverage_hits + r.coverage_filled);
    const kr::MapU16 map = read_png_map(out);
    fs::remove(out);

    // Left of each island (first texel column 3 for u 0.1 and 19 for u 0.6 at 32 texels) the
    // gutter is 2 texels wide; a second pass that counted the first pass's padding as data
    // would widen it to 4 around the baked island.
    for (const auto& [y, island_x] : {std::pair{32 - 8, 3}, std::pair{32 - 24, 19}}) {
        EXPECT_TRUE(written(map, island_x, y)) << "row " << y;
        EXPECT_TRUE(written(map, island_x - 2, y)) << "row " << y;
        EXPECT_FALSE(written(map, island_x - 3, y)) << "row " << y;
    }
    // The filled island holds the flat normal.
    const uint16_t* flat = &map.codes[(size_t(32 - 24) * 32 + 24) * 3];
    EXPECT_EQ(flat[0], 32768);
    EXPECT_EQ(flat[1], 32768);
    EXPECT_EQ(flat[2], 65535);
}

TEST(BakePipeline, RingWithoutDilationPadsNothingButStillFills) {
    TwoIslands scene;
    scene.options.dilation = 0;
    const kr::pipeline::Report r =
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, {}, nullptr, {}, nullptr);
    EXPECT_EQ(r.texels_padded, 0u);
    EXPECT_GT(r.coverage_filled, 0u);
}

TEST(BakePipeline, HandedInTracerSetupSkipsTheBvhPhase) {
    TwoIslands scene;
    kr::pipeline::TracerSetup setup;
    setup.tracer = kr::make_embree_tracer(scene.high, {}, nullptr);
    setup.backend = "handed in";
    kr::pipeline::Resources resources;
    resources.tracer_setup = &setup;
    std::vector<std::string> phases;
    kr::pipeline::Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    std::string started;
    hooks.started = [&](const std::string& b) { started = b; };
    const kr::pipeline::Report r =
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, {}, nullptr, hooks, &resources);
    EXPECT_EQ(phases, (std::vector<std::string>{"bake", "padding", "write"}));
    EXPECT_EQ(started, "handed in");
    EXPECT_EQ(r.backend, "handed in");
    EXPECT_EQ(r.bvh_seconds, 0.0);
    EXPECT_EQ(r.unmatched_low_objects, 0u);
    EXPECT_GT(r.hits, 0u);
}

// The tile bake has nothing to shrink under a short budget, and the meshes, the scene and the
// maps never shrink: a budget below what the process holds is reported, in MB, never kept
// silently. The maps are those of a bake without a budget.
TEST(BakePipeline, ABudgetTheBakeCannotKeepIsReported) {
    TwoIslands scene;
    const kr::pipeline::Report unlimited =
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, {}, nullptr, {}, nullptr);
    const struct {
        bool given;
        uint64_t mb;          // --memory-budget-mb
        uint64_t default_mb;  // the caller's default
        bool over;
    } cases[] = {
        {true, 1, 0, true},
        {false, 0, 1, true},        // the caller's default budget counts the same
        {true, 1048576, 1, false},  // 1 TiB given: it overrides the caller's 1 MiB
        {false, 0, 0, false},       // automatic: the memory in use plus half the free memory
    };
    for (const auto& c : cases) {
        scene.options.memory_budget_given = c.given;
        scene.options.memory_budget_mb = c.mb;
        kr::pipeline::Hooks hooks;
        hooks.default_budget_mb = c.default_mb;
        std::vector<kr::MemoryNotice> seen;
        hooks.notice = [&seen](const kr::MemoryNotice& n) { seen.push_back(n); };
        const kr::pipeline::Report r =
            kr::pipeline::run_bake(scene.low, scene.high, scene.options, {}, nullptr, hooks, nullptr);
        EXPECT_EQ(r.texels_valid, unlimited.texels_valid);
        if (!c.over) {
            EXPECT_TRUE(r.notices.empty()) << c.mb;
            continue;
        }
        ASSERT_EQ(r.notices.size(), 1u);
        const kr::MemoryNotice& n = r.notices[0];
        EXPECT_EQ(n.stage, "normal");
        EXPECT_EQ(n.reason, "over_budget");
        EXPECT_EQ(n.from, 1u);
        EXPECT_GT(n.to, 1u);
        EXPECT_LE(n.to, (std::max(kr::private_bytes(), kr::peak_private_bytes()) >> 20) + 1) << "the bytes held, in MB";
        EXPECT_EQ(r.budget_mb, 1u);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].reason, "over_budget");
    }
}

// The notice is for a budget someone gave, against what the process held while the bake ran:
// its peak when the bake raised it (the write's file and the padding's scratch are gone by the
// end), else what it holds at the end.
TEST(BakePipeline, TheOverBudgetNoticeIsForAGivenBudgetAndTheBakesPeak) {
    constexpr uint64_t MiB = 1048576;
    const auto budget_of = [](uint64_t mb, bool automatic) {
        kr::MemoryBudget budget = mb == 0 ? kr::MemoryBudget() : kr::MemoryBudget::create(mb, 1);
        budget.automatic = automatic;  // as from_limits leaves a budget derived from the free memory
        return budget;
    };
    const struct {
        const char* what;
        uint64_t budget_mb;  // 0: no limit
        bool automatic;
        uint64_t private_now, peak_before, peak_now;
        uint64_t held_mb;  // 0: no notice
    } cases[] = {
        {"private bytes over a given budget", 22, false, 30 * MiB, 40 * MiB, 40 * MiB, 30},
        {"the peak the bake raised, private bytes within", 201, false, 186 * MiB, 150 * MiB, 216 * MiB, 216},
        {"held rounded up to the MB", 22, false, 22 * MiB + 1, 30 * MiB, 30 * MiB, 23},
        {"exactly the budget is kept", 22, false, 20 * MiB, 10 * MiB, 22 * MiB, 0},
        {"a peak set before the bake is not the bake's", 201, false, 186 * MiB, 216 * MiB, 216 * MiB, 0},
        {"a budget derived from 10 MB of free memory", 22, true, 30 * MiB, 20 * MiB, 40 * MiB, 0},
        {"no budget", 0, true, 30 * MiB, 20 * MiB, 40 * MiB, 0},
    };
    for (const auto& c : cases) {
        const kr::MemoryBudget budget = budget_of(c.budget_mb, c.automatic);
        const std::optional<kr::MemoryNotice> notice =
            kr::pipeline::budget_overrun_notice(budget, c.private_now, c.peak_before, c.peak_now);
        ASSERT_EQ(notice.has_value(), c.held_mb != 0) << c.what;
        if (!notice) continue;
        EXPECT_EQ(notice->stage, "normal") << c.what;
        EXPECT_EQ(notice->reason, "over_budget") << c.what;
        EXPECT_EQ(notice->from, c.budget_mb) << c.what;
        EXPECT_EQ(notice->to, c.held_mb) << c.what;
    }
}

TEST(BakePipeline, CancelDuringPaddingWritesNothing) {
    TwoIslands scene;
    const fs::path out = temp_file("cancelled.exr");
    fs::remove(out);
    std::atomic<bool> cancel{false};
    kr::pipeline::Hooks hooks;
    hooks.cancel = &cancel;
    hooks.phase = [&](std::string_view p) {
        if (p == "padding") cancel = true;
    };
    kr::pipeline::Outputs outputs;
    outputs.out_normal = out;
    EXPECT_THROW(kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, hooks, nullptr),
                 kr::Cancelled);
    EXPECT_FALSE(fs::exists(out));
}

TEST(BakePipeline, SectionSizesAreCheckedBeforeAnythingRuns) {
    TwoIslands scene;
    const std::string name = "korrin_pipeline_test_" + std::to_string(kr::platform::process_id());
    const uint64_t needed = 32 * 32 * 16;
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(needed)), 0);
    std::vector<std::string> phases;
    kr::pipeline::Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    kr::pipeline::Outputs outputs;
    outputs.normal_section = name;
    outputs.normal_section_bytes = needed - 1;
    try {
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, hooks, nullptr);
        ADD_FAILURE();
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()), "the section " + name + " has 16383 bytes; the maps need 16384");
    }
    EXPECT_TRUE(phases.empty());

    outputs.normal_section_bytes = needed;
    kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, hooks, nullptr);
    float first[4];
    ASSERT_EQ(::pread(fd, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
    EXPECT_EQ(first[3], 1.0f);  // alpha of the first texel written
}

}  // namespace

namespace {

// A folder of its own per test, for looking at every file a bake leaves behind.
struct OutFolder {
    fs::path path = temp_file(::testing::UnitTest::GetInstance()->current_test_info()->name());
    OutFolder() {
        fs::remove_all(path);
        fs::create_directories(path);
        std::ofstream(path / "n.png") << "old normal";
        std::ofstream(path / "o.exr") << "old opacity";
    }
    ~OutFolder() { fs::remove_all(path); }
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(path)) n.insert(e.path().filename().string());
        return n;
    }
    std::string text(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    kr::pipeline::Outputs outputs() const {
        kr::pipeline::Outputs o;
        o.out_normal = path / "n.png";
        o.out_opacity = path / "o.exr";
        return o;
    }
};

// A far vertex makes relative distances too large for any ray: refused before the tracer is
// built, with nothing written.
TEST(BakePipeline, RaysBeyondTheTracersRangeAreRefusedBeforeTheTracerIsBuilt) {
    TwoIslands scene;
    OutFolder dir;
    scene.options.settings.relative_scale = 1;
    scene.high.positions.push_back({1e38f, 0, 0});
    std::vector<std::string> phases;
    kr::pipeline::Hooks hooks;
    hooks.phase = [&](std::string_view p) { phases.emplace_back(p); };
    try {
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, dir.outputs(), nullptr, hooks, nullptr);
        ADD_FAILURE() << "baked";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the high mesh has a coordinate of 9.99999968e+37 (position 4)", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(phases.empty());
    EXPECT_EQ(dir.text("n.png"), "old normal");
}

// The Normal map is finished before the Opacity map is written, but it replaces its target only
// once both are: a cancellation or a failure in between leaves the old pair and no temporary.
TEST(BakePipeline, MapsReplaceTheirTargetsTogetherOrNotAtAll) {
    TwoIslands scene;
    {
        OutFolder dir;
        std::atomic<bool> cancel{false};
        kr::pipeline::Hooks hooks;
        hooks.cancel = &cancel;
        hooks.phase = [&](std::string_view p) {
            if (p == "write") cancel = true;
        };
        EXPECT_THROW(kr::pipeline::run_bake(scene.low, scene.high, scene.options, dir.outputs(), nullptr, hooks, nullptr),
                     kr::Cancelled);
        EXPECT_EQ(dir.text("n.png"), "old normal");
        EXPECT_EQ(dir.text("o.exr"), "old opacity");
        EXPECT_EQ(dir.names(), (std::set<std::string>{"n.png", "o.exr"}));
    }
    {
        OutFolder dir;
        kr::pipeline::Outputs outputs = dir.outputs();
        outputs.out_opacity = dir.path / "folder.exr";
        fs::create_directory(outputs.out_opacity);
        EXPECT_THROW(kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, {}, nullptr),
                     kr::Error);
        EXPECT_EQ(dir.text("n.png"), "old normal");
        EXPECT_EQ(dir.names(), (std::set<std::string>{"folder.exr", "n.png", "o.exr"}));
    }
    {
        // A caller's staging set: nothing is replaced before the caller commits the whole run.
        OutFolder dir;
        kr::StagedFiles staged;
        kr::pipeline::Outputs outputs = dir.outputs();
        outputs.staged = &staged;
        kr::pipeline::run_bake(scene.low, scene.high, scene.options, outputs, nullptr, {}, nullptr);
        EXPECT_EQ(dir.text("n.png"), "old normal");
        EXPECT_EQ(dir.text("o.exr"), "old opacity");
        staged.commit_all();
        EXPECT_EQ(read_png_map(dir.path / "n.png").width, 32);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"n.png", "o.exr"}));
        EXPECT_NE(dir.text("o.exr"), "old opacity");
    }
}

}  // namespace
