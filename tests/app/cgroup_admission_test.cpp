// The transfer and the mesh maps inside a memory-limited cgroup, at limits just below and just
// above the need their refusal states: below, they are refused before any work (exit 1, no
// output); above, they finish, never ended by the kernel; and what they state is no more than a
// third above what they really held. The transfer's PNG output is noise, so its encoder
// holds the most it ever can; the texture alone takes about 96 MiB to read, which the second
// transfer's small output leaves as the largest part of its need, as does a small low-as-high
// mesh-maps bake that takes it as its normal map (or a small EXR of a large image), and a larger
// one whose curvature rays read it resampled to the bake's raster; so is a palette texture's,
// read by a process whose heap keeps the blocks it frees. An image whose data inflates far past
// its rows is refused as its inflation passes them. Skipped where the machine does not let the
// test make a cgroup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/png.h"
#include "support/crafted_files.h"
#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

constexpr uint64_t kMiB = uint64_t(1) << 20;

struct GroupRun {
    kr::test::Outcome outcome;
    uint64_t peak = 0;         // what the group held at most, page cache included; 0 when unknown
    uint64_t traced_peak = 0;  // the process's own resident peak once it has written, 0 when untraced
};

// The largest resident peak a memory trace recorded (its last line's, as the peak only grows).
uint64_t traced_peak_bytes(const fs::path& trace) {
    std::ifstream in(trace);
    uint64_t peak = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" peak_mb=");
        if (at != std::string::npos) peak = std::max<uint64_t>(peak, std::stoull(line.substr(at + 9)) * kMiB);
    }
    return peak;
}

// The heap glibc's allocator keeps once it has freed a block of 17 MiB: smaller blocks come from
// it, and up to 34 MiB of them freed at its top stay with the process. Blocks a decode frees
// then stay beside those it takes next (a run reading the sample monkey pair's low mesh first
// was ended by the kernel in one run of two or three).
const std::string kHeapKeepsBlocks =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=17825792:glibc.malloc.trim_threshold=35651584";

// A run in a group of its own, with `env` (VAR=value assignments); with a `trace` path it also
// writes its memory trace there.
GroupRun run_in_group(uint64_t limit, const std::string& args, const fs::path& trace = {},
                      const std::string& env = {}) {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) return {};
    GroupRun r;
    if (!trace.empty()) fs::remove(trace);
    r.outcome = kr::test::run_korrin(
        args, group.join_shell() + " " + env + (trace.empty() ? "" : " KORRIN_MEMTRACE=" + quoted(trace)));
    r.peak = group.peak_bytes();
    if (!trace.empty()) r.traced_peak = traced_peak_bytes(trace);
    return r;
}

// The decimal number right after `before` in `text`, or 0.
uint64_t number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

// A side x side EXR of three half channels of zeros, ZIP-compressed: a file of a few tens of
// kilobytes whose image takes 12 bytes a texel once read.
void write_zero_exr(const fs::path& path, uint32_t side) {
    std::string out;
    const auto u32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto str = [&out](const char* text) { out.append(text).push_back('\0'); };
    u32(20000630), u32(2);
    str("channels"), str("chlist"), u32(3 * 18 + 1);
    for (const char* name : {"B", "G", "R"}) str(name), u32(1), u32(0), u32(1), u32(1);
    out.push_back('\0');
    str("compression"), str("compression"), u32(1), out.push_back(3);
    str("dataWindow"), str("box2i"), u32(16), u32(0), u32(0), u32(side - 1), u32(side - 1);
    out.push_back('\0');
    // Zeros as ZIP stores them: byte differences plus 128 after the first byte.
    std::vector<uint8_t> stored(16 * side * 3 * 2, 128);
    stored[0] = 0;
    uLongf packed_size = compressBound(static_cast<uLong>(stored.size()));
    std::vector<uint8_t> packed(packed_size);
    compress(packed.data(), &packed_size, stored.data(), static_cast<uLong>(stored.size()));
    const uint64_t chunks = side / 16, first = out.size() + 8 * chunks;
    for (uint64_t k = 0; k < chunks; ++k) {
        const uint64_t at = first + k * (8 + packed_size);
        out.append(reinterpret_cast<const char*>(&at), 8);
    }
    for (uint64_t k = 0; k < chunks; ++k) {
        u32(static_cast<uint32_t>(16 * k)), u32(static_cast<uint32_t>(packed_size));
        out.append(reinterpret_cast<const char*>(packed.data()), packed_size);
    }
    std::ofstream(path, std::ios::binary) << out;
}

TEST(CgroupAdmission, RunsJustAboveTheirStatedNeedFinishAndJustBelowAreRefused) {
    {
        // Each run makes a group of its own, of the same name; this one only asks whether it can.
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_admission");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::tex::ImageData noise(2048, 2048, 4, kr::tex::ComponentType::u16);
    uint32_t state = 12345;
    for (uint8_t& b : noise.bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    kr::png::write_file(dir.path() / "noise.png", noise.view());
    write_zero_exr(dir.path() / "zeros.exr", 2048);
    kr::test::write_palette_png(dir.path() / "palette.png", 4096, false);
    kr::test::write_palette_png(dir.path() / "palette_alpha.png", 4096, true);
    kr::png::write_file(dir.path() / "tiny.png", kr::tex::ImageData(16, 16, 4, kr::tex::ComponentType::u8).view());
    const std::string low = quoted(pair.low), high = quoted(pair.high);
    const auto small_transfer = [&](const char* texture, const char* output) {
        return "transfer --mode m2m --target " + low + " --high " + low +
               " --size 256 --filter nearest --backend cpu --threads 2 --texture " + quoted(dir.path() / texture) +
               " --out " + quoted(dir.path() / output);
    };

    struct Case {
        const char* name;
        std::string args;
        fs::path output;
        const char* subject;
        uint64_t small;  // a limit far below the need that still lets the inputs be read
        std::string env = {};
    };
    const Case cases[] = {
        // The low sphere is its own source: its UVs read the texture where the rays land, texel
        // for texel, so the output is noise as well.
        {"transfer to PNG", "transfer --mode m2m --target " + low + " --high " + low +
                                " --size 2048 --filter nearest --backend cpu --threads 2 --texture " +
                                quoted(dir.path() / "noise.png") + " --out " + quoted(dir.path() / "t.png"),
         dir.path() / "t.png", "Not enough memory for the texture transfer: it needs about ", 110 * kMiB},
        // A small output of the same texture: the texture's decode, its file, joined image data
        // and inflated rows held at once, is the largest part of the need, and it is admitted
        // before the texture is read, so a limit far below it is a refusal and never a kill.
        {"transfer of a large texture", small_transfer("noise.png", "s.png"), dir.path() / "s.png",
         "Not enough memory for the texture transfer: it needs about ", 30 * kMiB},
        // Palettes the decoder makes RGB and RGBA of, three and four times the file: the
        // heap kept the decoder's freed buffers under the image, and the run was ended by the
        // kernel in groups it was admitted to.
        {"transfer of a palette texture", small_transfer("palette.png", "p.png"), dir.path() / "p.png",
         "Not enough memory for the texture transfer: it needs about ", 30 * kMiB, kHeapKeepsBlocks},
        {"transfer of a palette texture with alpha", small_transfer("palette_alpha.png", "pa.png"),
         dir.path() / "pa.png", "Not enough memory for the texture transfer: it needs about ", 30 * kMiB,
         kHeapKeepsBlocks},
        // The same palette read where the sphere's UVs lie in a UDIM tile of its own, and as a
        // normal map, whose read is most of the bake's need.
        {"transfer of a palette source tile",
         "transfer --mode m2m --target " + low + " --high " + low +
             " --size 256 --filter nearest --backend cpu --threads 2 --texture " + quoted(dir.path() / "tiny.png") +
             " --source-tile 1001=" + quoted(dir.path() / "palette_alpha.png") + " --out " +
             quoted(dir.path() / "pt.png"),
         dir.path() / "pt.png", "Not enough memory for the texture transfer: it needs about ", 30 * kMiB,
         kHeapKeepsBlocks},
        {"mesh maps with a palette normal map",
         "meshmaps --low " + low + " --low-as-high --normal-map " + quoted(dir.path() / "palette_alpha.png") +
             " --size 256 --threads 2 --ao-rays 2 --out-ao " + quoted(dir.path() / "lah_pal.exr"),
         dir.path() / "lah_pal.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB,
         kHeapKeepsBlocks},
        {"mesh maps AO", "meshmaps --low " + low + " --high " + high +
                             " --size 1024 --threads 2 --ao-rays 2 --out-ao " + quoted(dir.path() / "ao.exr"),
         dir.path() / "ao.exr", "Not enough memory for the mesh maps: they need about ", 32 * kMiB},
        // The noise texture as the low sphere's normal map: its read is most of the need.
        {"mesh maps with a large normal map", "meshmaps --low " + low + " --low-as-high --normal-map " +
                                                  quoted(dir.path() / "noise.png") +
                                                  " --size 256 --threads 2 --ao-rays 2 --out-ao " +
                                                  quoted(dir.path() / "lah.exr"),
         dir.path() / "lah.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB},
        // An EXR normal map of a few tens of kilobytes whose image takes 48 MiB: its header
        // tells the read's need as a PNG's does.
        {"mesh maps with a small EXR of a large normal map", "meshmaps --low " + low +
                                                                 " --low-as-high --normal-map " +
                                                                 quoted(dir.path() / "zeros.exr") +
                                                                 " --size 256 --threads 2 --ao-rays 2 --out-ao " +
                                                                 quoted(dir.path() / "lah_exr.exr"),
         dir.path() / "lah_exr.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB},
        // Curvature by rays reads the normal map resampled to the bake's raster, a float image
        // as large as the map's own, which stays beside it for the whole bake.
        {"mesh maps with curvature rays through a large normal map",
         "meshmaps --low " + low + " --low-as-high --normal-map " + quoted(dir.path() / "noise.png") +
             " --size 2048 --threads 2 --ao-rays 1 --curvature-rays 1 --out-ao " + quoted(dir.path() / "lah_ao.exr") +
             " --out-curvature " + quoted(dir.path() / "lah_cv.exr"),
         dir.path() / "lah_cv.exr", "Not enough memory for the mesh maps: they need about ", 30 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The need and the room at a limit far below it; what the process held before it asked
        // is the limit less the room. That varies from run to run on a busy machine (the input
        // files' pages read into the group among it), so it is taken from two refusals: the
        // least held for the row below and the measure against the peak, the most for the row
        // above.
        uint64_t need = 0, held = UINT64_MAX, most_held = 0;
        for (int probe = 0; probe < 2; ++probe) {
            const GroupRun small = run_in_group(c.small, c.args, {}, c.env);
            ASSERT_EQ(small.outcome.code, 1) << small.outcome.err;
            need = number_after(small.outcome.err, c.subject) * kMiB;
            const uint64_t room = number_after(small.outcome.err, "this process could use about ") * kMiB;
            ASSERT_GT(need, 0u) << small.outcome.err;
            ASSERT_LT(room, c.small) << small.outcome.err;
            held = std::min(held, c.small - room);
            most_held = std::max(most_held, c.small - room);
        }

        const GroupRun below = run_in_group(held + need - 8 * kMiB, c.args, {}, c.env);
        EXPECT_EQ(below.outcome.code, 1) << below.outcome.err;  // -1: ended by a signal
        EXPECT_NE(below.outcome.err.find(c.subject), std::string::npos) << below.outcome.err;
        EXPECT_FALSE(fs::exists(c.output));

        const GroupRun above = run_in_group(most_held + need + 8 * kMiB, c.args, dir.path() / "memtrace.txt", c.env);
        EXPECT_EQ(above.outcome.code, 0) << above.outcome.err;
        EXPECT_TRUE(fs::exists(c.output));
        fs::remove(c.output);
        // There the run takes its smallest form, and what it held at most is its real need: a
        // limit a third above that must be admitted. The group's peak also holds the page cache
        // of the files the run read and wrote; the process's own peak, traced once it has
        // written, holds none, but holds shared libraries' pages another group was charged
        // for. The smaller of the two is the measure.
        EXPECT_GT(above.traced_peak, 0u) << "the run wrote no memory trace";
        const uint64_t peak = above.peak != 0 ? std::min(above.peak, above.traced_peak) : above.traced_peak;
        EXPECT_LE(held + need, peak / 3 * 4)
            << "group peak " << above.peak / kMiB << " MiB, process peak " << above.traced_peak / kMiB << " MiB";
    }
}

// Transfers in a group a quarter above the most their own group held without a limit, that
// group's peak being the measure: small mesh-to-mesh and UV-to-UV transfers at 1024 of a texture
// of noise (whose PNG output holds all its writer's bound) finish, where a fixed 32 MiB of
// working memory refused them up to about 150 % of it. A mesh-to-mesh transfer onto a grid of a
// quarter of a million triangles, whose preparation for rays is most of what it holds, is
// refused with its message in a group a tenth below its peak, where that fixed figure let it
// start and the kernel ended it, and finishes a quarter above it, where the stacked triangles'
// search counted that preparation again beside the one the group held.
// A smooth texture's PNG outputs deflate to little, so their writers' tasks hold their rows and
// tables alone: UV-to-UV transfers of one onto two deflate chunks at 1024 and onto five with a
// mask at 2048 were refused up to 150 % of their peak while the writers were counted at every
// task's worst. Half the peak of the one at 2048 is below what it holds whatever its writers
// do (its 16 MiB output, its mask and flags of written texels, 4 MiB each, and the padding's
// 8 MiB of flags): refused.
// A UV-to-UV transfer at 4096 of a 2048 texture of noise, whose 64 MiB output the writer used
// to copy whole beside the blocks the heap kept of the padding, was admitted at 60 % of its
// peak and ended by the kernel as it started writing: below its peak it is refused or
// finishes, never ended. A mesh-to-mesh transfer at 512 onto the high sphere, whose band of
// rays and the high's tracer are most of what it holds, was refused a quarter above its peak
// where the texture's decode left blocks in the heap that the need counted as held. Small
// mesh-to-mesh transfers of 4096² palette textures, which their decode is most of, finish a
// quarter above their peak, where the heap's kept decode buffers ended them.
TEST(CgroupAdmission, TransfersAreAdmittedAQuarterAboveTheirPeakAndRefusedBelowIt) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_transfer_peaks");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::test::write_grid_obj(dir / "grid.obj", 354);
    kr::tex::ImageData noise(1024, 1024, 3, kr::tex::ComponentType::u8);
    uint32_t state = 2024;
    for (uint8_t& b : noise.bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    kr::png::write_file(dir / "noise.png", noise.view());
    kr::tex::ImageData noise_2048(2048, 2048, 4, kr::tex::ComponentType::u8);
    for (uint8_t& b : noise_2048.bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    kr::png::write_file(dir / "noise_2048.png", noise_2048.view());
    kr::tex::ImageData smooth(512, 512, 4, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < smooth.bytes.size(); ++i) smooth.bytes[i] = static_cast<uint8_t>(i / 4 % 512 / 2 + i % 4);
    kr::png::write_file(dir / "smooth.png", smooth.view());
    kr::test::write_palette_png(dir / "palette.png", 4096, false);
    kr::test::write_palette_png(dir / "palette_alpha.png", 4096, true);
    const std::string low = quoted(pair.low), texture = " --texture " + quoted(dir / "noise.png");
    const std::string texture_2048 = " --texture " + quoted(dir / "noise_2048.png");
    const std::string smooth_texture = " --texture " + quoted(dir / "smooth.png");
    const std::string uv2uv = "--mode uv2uv --target " + low + " --source-uvs " + low;
    const fs::path out = dir / "t.png", mask = dir / "m.png";
    enum class Ends { finished, refused, either };  // either: refused or finished, never by a signal
    struct Row {
        const char* name;
        std::string args;
        uint64_t percent;  // of the peak without a limit
        Ends ends;
        bool mask = false;  // the output's mask is written too
        std::string env = {};
    };
    const std::string uv2uv_4096 = uv2uv + " --size 4096" + texture_2048;
    const std::string m2m_onto_high =
        "--mode m2m --target " + low + " --high " + quoted(pair.high) + " --size 512" + texture;
    const auto m2m_of = [&](const char* file) {
        return "--mode m2m --target " + low + " --high " + low + " --size 256 --texture " + quoted(dir / file);
    };
    const Row rows[] = {
        {"mesh to mesh", "--mode m2m --target " + low + " --high " + low + " --size 1024" + texture, 125,
         Ends::finished},
        {"UV to UV", uv2uv + " --size 1024" + texture, 125, Ends::finished},
        {"mesh to mesh onto a large target",
         "--mode m2m --target " + quoted(dir / "grid.obj") + " --high " + low + " --size 256" + texture, 90,
         Ends::refused},
        {"mesh to mesh onto a large target, above its peak",
         "--mode m2m --target " + quoted(dir / "grid.obj") + " --high " + low + " --size 256" + texture, 125,
         Ends::finished},
        {"UV to UV of a smooth texture at 1024", uv2uv + " --size 1024" + smooth_texture, 125, Ends::finished},
        {"UV to UV of a smooth texture at 2048 with a mask", uv2uv + " --size 2048" + smooth_texture, 125,
         Ends::finished, true},
        {"UV to UV of a smooth texture at 2048 with a mask, at half its peak", uv2uv + " --size 2048" + smooth_texture,
         50, Ends::refused, true},
        {"UV to UV at 4096 of a 2048 texture, at 60 % of its peak", uv2uv_4096, 60, Ends::either},
        {"UV to UV at 4096 of a 2048 texture, at 80 % of its peak", uv2uv_4096, 80, Ends::either},
        {"UV to UV at 4096 of a 2048 texture", uv2uv_4096, 125, Ends::finished},
        {"mesh to mesh at 512 onto the high sphere", m2m_onto_high, 125, Ends::finished},
        {"mesh to mesh of a palette texture", m2m_of("palette.png"), 125, Ends::finished, false, kHeapKeepsBlocks},
        {"mesh to mesh of a palette texture with alpha", m2m_of("palette_alpha.png"), 125, Ends::finished, false,
         kHeapKeepsBlocks},
    };
    std::map<std::string, uint64_t> peaks;  // by the arguments, each measured once
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string args = "transfer " + row.args + " --filter nearest --backend cpu --threads 2 --out " +
                                 quoted(out) + (row.mask ? " --out-mask " + quoted(mask) : "");
        uint64_t& peak = peaks[row.env + args];
        if (peak == 0) {
            const GroupRun free_run = run_in_group(uint64_t(1) << 30, args, {}, row.env);
            ASSERT_EQ(free_run.outcome.code, 0) << free_run.outcome.err;
            ASSERT_GT(free_run.peak, 0u);
            peak = free_run.peak;
        }
        fs::remove(out);
        fs::remove(mask);

        const GroupRun r = run_in_group(peak / 100 * row.percent, args, {}, row.env);
        SCOPED_TRACE("peak " + std::to_string(peak >> 20) + " MiB\n" + r.outcome.err);
        const bool refused = r.outcome.code == 1;
        if (row.ends == Ends::finished || (row.ends == Ends::either && !refused)) {
            EXPECT_EQ(r.outcome.code, 0);  // -1: ended by a signal
            EXPECT_TRUE(fs::exists(out));
        } else {
            EXPECT_EQ(r.outcome.code, 1);
            EXPECT_NE(r.outcome.err.find("Not enough memory for the texture transfer"), std::string::npos);
            EXPECT_FALSE(fs::exists(out) || fs::exists(mask));
        }
        fs::remove(out);
        fs::remove(mask);
    }
}

// The texture of a transfer and the normal map of a mesh-maps job, a 64 x 64 PNG whose image
// data inflates to 512 MiB: refused as soon as its inflation passes the image's rows, in a
// group of 256 MiB that held a few tens of them, where the run used to be ended by the kernel
// (it peaked at 532 MB without a limit).
TEST(CgroupAdmission, AnImageWhoseDataInflatesPastItsRowsIsRefusedAtOnce) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_inflation");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::test::write_inflating_png(dir.path() / "bomb.png", 64, 64, uint64_t(512) << 20);
    ASSERT_LT(fs::file_size(dir.path() / "bomb.png"), 1u << 20);
    const std::string low = quoted(pair.low), bomb = quoted(dir.path() / "bomb.png");
    const struct {
        const char* name;
        std::string args;
        fs::path output;
    } runs[] = {
        {"transfer", "transfer --mode m2m --target " + low + " --high " + low +
                         " --size 64 --backend cpu --threads 2 --texture " + bomb + " --out " +
                         quoted(dir.path() / "t.png"),
         dir.path() / "t.png"},
        {"mesh maps", "meshmaps --low " + low + " --low-as-high --normal-map " + bomb +
                          " --size 64 --threads 2 --ao-rays 2 --out-ao " + quoted(dir.path() / "ao.exr"),
         dir.path() / "ao.exr"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const GroupRun r = run_in_group(256 * kMiB, run.args);
        EXPECT_EQ(r.outcome.code, 1) << r.outcome.err;  // -1: ended by a signal
        EXPECT_NE(r.outcome.err.find("bomb.png: PNG: the image data inflates to more than the 12352 bytes of the "
                                     "image's rows"),
                  std::string::npos)
            << r.outcome.err;
        EXPECT_FALSE(fs::exists(run.output));
        if (r.peak != 0) {
            EXPECT_LT(r.peak, 128 * kMiB);
        }
    }
}

// The meshmaps command's noise image, read before anything else in a group of 64 MiB: a
// 16384 x 16384 PNG of a few hundred kilobytes whose image takes 256 MiB is refused by its size
// from its header, and a 256 x 256 PNG whose 96 MB file is image data of empty blocks is refused
// as it would read that whole, both before the image is decoded; each was read whole (the
// first decoded) and ended by the kernel.
TEST(CgroupAdmission, ANoiseImageIsRefusedBeforeItIsDecoded) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_noise");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const std::vector<uint8_t> large = kr::test::png_of_zeros(16384, 16384, 8, 0, false, uint64_t(16384) * 16385);
    std::ofstream(dir / "large.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
    kr::test::write_padded_png(dir / "padded.png", 256, 96'000'000);
    const struct {
        const char* file;
        int code;
        std::string message;
    } rows[] = {
        {"large.png", 2, "korrin: --noise needs an 8- or 16-bit 256 x 256 PNG"},
        {"padded.png", 1, "korrin: Not enough memory for reading the noise image: it needs about "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const GroupRun r = run_in_group(64 * kMiB, "meshmaps --low " + quoted(pair.low) +
                                                       " --low-as-high --size 64 --threads 2 --ao-rays 2 --noise " +
                                                       quoted(dir / row.file) + " --out-ao " + quoted(dir / "ao.exr"));
        EXPECT_EQ(r.outcome.code, row.code) << r.outcome.err;  // -1: ended by a signal
        EXPECT_EQ(r.outcome.err.rfind(row.message, 0), 0u) << r.outcome.err;
        EXPECT_FALSE(fs::exists(dir / "ao.exr"));
        if (r.peak != 0) {
            EXPECT_LT(r.peak, 32 * kMiB);
        }
    }
}

// Low (and transfer target) meshes that stack their triangles, each run in a group of its own:
// refused with the message or finished, never ended by the kernel. The map-wide triangle given 50,000 times is a
// 1 MB file whose UV raster at 512 x 512 references it from every one of the 4,096 cells: 819 MB
// of references, past the 512 MiB group whatever else the run holds, where the run was ended by
// the kernel; at 64 x 64 it needs 12.8 MB of them and peaks near 80 MB, where lists of the
// stacked triangles per row took 819 MB. The grid given 300 times (117,600 triangles on the same
// UVs) is read and prepared within 96 MiB, but its stacked-triangle probe traces seven rays for
// each (69 MB of them), where the Normal bake, the mesh maps and the transfer onto it were ended
// by the kernel; the mesh maps were ended below the 56 MB its preparation holds while it is
// built, which their admission did not count; at 125 % of its peak without a limit each
// finishes. The ordinary sphere pair finishes at the same limits.
TEST(CgroupAdmission, StackedLowsAreRefusedOrFinishedNeverKilled) {
    {
        const kr::test::LimitedCgroup probe(64 * kMiB);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_stacked");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    kr::test::write_map_wide_copies(dir.path() / "stacked.obj", 50000);
    kr::test::write_plane_above(dir.path() / "plane.obj", 0.01f);
    kr::test::write_repeated_grid(dir.path() / "grid300.obj", 14, 300);
    const fs::path out = dir.path() / "out.exr";
    const auto bake = [&](const fs::path& low, const fs::path& high, int size) {
        return "--low " + quoted(low) + " --high " + quoted(high) + " --size " + std::to_string(size) +
               " --threads 2 --out-normal " + quoted(out);
    };
    const auto maps = [&](const fs::path& low, const fs::path& high, int size) {
        return "meshmaps --low " + quoted(low) + " --high " + quoted(high) + " --size " + std::to_string(size) +
               " --threads 2 --ao-rays 2 --out-ao " + quoted(out);
    };
    const auto transfer = [&](const fs::path& target, int size) {
        return "transfer --mode uv2uv --target " + quoted(target) + " --source-uvs " + quoted(target) + " --size " +
               std::to_string(size) + " --threads 2 --texture " + quoted(dir.path() / "grey.png") + " --out " +
               quoted(dir.path() / "out.png");
    };
    const auto transfer_m2m = [&](const fs::path& target, const fs::path& high, int size) {
        return "transfer --mode m2m --target " + quoted(target) + " --high " + quoted(high) + " --size " +
               std::to_string(size) + " --threads 2 --texture " + quoted(dir.path() / "grey.png") + " --out " +
               quoted(dir.path() / "out.png");
    };
    kr::png::write_file(dir.path() / "grey.png", kr::tex::ImageData(4, 4, 3, kr::tex::ComponentType::u8).view());
    const fs::path stacked = dir.path() / "stacked.obj", plane = dir.path() / "plane.obj";
    const fs::path grid = dir.path() / "grid300.obj";

    constexpr uint64_t kAtPeak = 0;  // 125 % of the run's own peak without a limit
    const char* normal = "Not enough memory for the Normal bake: it needs about ";
    const char* mesh_maps = "Not enough memory for the mesh maps: they need about ";
    struct Row {
        const char* name;
        std::string args;
        uint64_t limit_mib;
        const char* refusal;  // null: the run must finish
    };
    const Row rows[] = {
        {"Normal bake, 50,000 stacked copies at 512", bake(stacked, plane, 512), 512, normal},
        {"mesh maps, 50,000 stacked copies at 512", maps(stacked, plane, 512), 512, mesh_maps},
        {"Normal bake, 50,000 stacked copies at 64", bake(stacked, plane, 64), 256, nullptr},
        {"mesh maps, 50,000 stacked copies at 64", maps(stacked, plane, 64), 256, nullptr},
        {"transfer, 50,000 stacked copies at 512", transfer(stacked, 512), 512,
         "Not enough memory for the texture transfer: it needs about "},
        {"transfer, 50,000 stacked copies at 64", transfer(stacked, 64), 256, nullptr},
        {"Normal bake, a grid given 300 times", bake(grid, plane, 128), 96, normal},
        {"mesh maps, a grid given 300 times", maps(grid, plane, 128), 96, mesh_maps},
        // Below what preparing that low holds (56 MB while it is built).
        {"mesh maps, a grid given 300 times, in a smaller group", maps(grid, plane, 128), 48, mesh_maps},
        {"transfer, a grid given 300 times", transfer_m2m(grid, plane, 128), 96,
         "Not enough memory for the texture transfer: it needs about "},
        {"Normal bake, a grid given 300 times, at 125 % of its peak", bake(grid, plane, 128), kAtPeak, nullptr},
        {"mesh maps, a grid given 300 times, at 125 % of its peak", maps(grid, plane, 128), kAtPeak, nullptr},
        {"transfer, a grid given 300 times, at 125 % of its peak", transfer_m2m(grid, plane, 128), kAtPeak, nullptr},
        {"Normal bake, the sphere pair at 512", bake(pair.low, pair.high, 512), 96, nullptr},
        {"mesh maps, the sphere pair at 512", maps(pair.low, pair.high, 512), 96, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t limit = row.limit_mib * kMiB;
        if (row.limit_mib == kAtPeak) {
            const GroupRun free_run = run_in_group(uint64_t(4) << 30, row.args);
            ASSERT_EQ(free_run.outcome.code, 0) << free_run.outcome.err;
            ASSERT_GT(free_run.peak, 0u);
            limit = free_run.peak / 4 * 5;
            fs::remove(out);
            fs::remove(dir.path() / "out.png");
        }
        const GroupRun r = run_in_group(limit, row.args);
        if (row.refusal != nullptr) {
            EXPECT_EQ(r.outcome.code, 1) << r.outcome.err;  // -1: ended by a signal
            EXPECT_NE(r.outcome.err.find(row.refusal), std::string::npos) << r.outcome.err;
            EXPECT_FALSE(fs::exists(out) || fs::exists(dir.path() / "out.png"));
        } else {
            EXPECT_EQ(r.outcome.code, 0) << r.outcome.err << " at " << limit / kMiB << " MiB";
            EXPECT_TRUE(fs::exists(out) || fs::exists(dir.path() / "out.png"));
        }
        fs::remove(out);
        fs::remove(dir.path() / "out.png");
    }
}

}  // namespace
