// The commands' mesh reads inside a memory-limited cgroup: a high mesh whose read passes the
// room is refused with the read's need and the room (exit 1) before the file is read, where the
// kernel used to end the run with SIGKILL in the load phase; with a limit a third above the
// run's real peak the same files are read and the command finishes. One text mesh (OBJ) and one
// binary (GLB), each through the three commands, just below and above. Skipped where the machine
// does not let the test make a cgroup.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/png.h"
#include "support/crafted_files.h"
#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

// A quarter of a million triangles: about 25 MB of OBJ text or 7 MB of GLB.
constexpr uint32_t kGridCells = 354;

struct Case {
    const char* high;     // file name in the fixture folder
    const char* command;  // "normal", "meshmaps" or "transfer"
    uint64_t limit_mib;
    bool refused;  // the high mesh's read is refused; else the command finishes
};

TEST(CgroupMeshLoad, AHighMeshThatDoesNotFitIsRefusedBeforeItIsRead) {
    const kr::test::TempFolder dir("korrin_cgroup_mesh_load");
    kr::test::write_grid_obj(dir / "grid.obj", kGridCells);
    kr::test::write_grid_glb(dir / "grid.glb", kGridCells);
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 1 1 0.001\nv 0 1 0.001\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    kr::tex::ImageData texture(8, 8, 3, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    kr::png::write_file(dir / "tex.png", texture.view());

    // The OBJ's read is told to need about 40 MiB (1.7 times its 23 MiB and the read's working
    // reserve), the GLB's about 24 MiB (its 7 MB, the mesh's arrays of 15 MB, the conversion's
    // normal indices and the reserve). The three commands peak at about 46, 46 and 80 MiB in the
    // group with either file; the transfer's own admission asks for about 92 MiB.
    const Case cases[] = {
        {"grid.obj", "normal", 32, true},    {"grid.obj", "meshmaps", 32, true},  {"grid.obj", "transfer", 32, true},
        {"grid.glb", "normal", 16, true},    {"grid.glb", "meshmaps", 16, true},  {"grid.glb", "transfer", 16, true},
        {"grid.obj", "normal", 64, false},   {"grid.obj", "meshmaps", 64, false}, {"grid.obj", "transfer", 110, false},
        {"grid.glb", "normal", 64, false},   {"grid.glb", "meshmaps", 64, false}, {"grid.glb", "transfer", 110, false},
    };
    const uint64_t smaller_file = std::min(fs::file_size(dir / "grid.obj"), fs::file_size(dir / "grid.glb"));
    for (const Case& c : cases) {
        const kr::test::LimitedCgroup group(c.limit_mib << 20);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const std::string low = quoted(dir / "low.obj"), high = quoted(dir / c.high);
        const std::string command = c.command;
        std::string args;
        fs::path out;
        if (command == "normal") {
            out = dir / "n.exr";
            args = "--low " + low + " --high " + high + " --size 64 --threads 2 --out-normal " + quoted(out);
        } else if (command == "meshmaps") {
            out = dir / "ao.exr";
            args = "meshmaps --low " + low + " --high " + high + " --size 64 --threads 2 --out-ao " + quoted(out);
        } else {
            out = dir / "t.png";
            args = "transfer --mode m2m --target " + low + " --high " + high + " --size 64 --threads 2 --texture " +
                   quoted(dir / "tex.png") + " --out " + quoted(out);
        }
        fs::remove(out);
        const kr::test::Outcome r = kr::test::run_korrin(args, group.join_shell());
        SCOPED_TRACE(std::string(c.high) + " " + c.command + " under " + std::to_string(c.limit_mib) + " MiB\n" + r.err);
        if (c.refused) {
            EXPECT_EQ(r.code, 1);  // -1: ended by a signal
            EXPECT_NE(r.err.find(std::string("Not enough memory for the mesh file ") + c.high +
                                 ": reading it needs about "),
                      std::string::npos);
            EXPECT_NE(r.err.find("MiB more (a cgroup memory limit)"), std::string::npos);
            EXPECT_FALSE(fs::exists(out));
            // Refused before the file was read: the group never held a copy of it.
            EXPECT_LT(group.peak_bytes(), smaller_file);
        } else {
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(fs::exists(out));
        }
    }
}

// High meshes whose files are small beside the names they hold: an OBJ of a million `o` or `g`
// lines with 21-character names, or of four million short ones, and .krm files of four million
// four-byte object names or six million empty material names. Each took several times its size
// in statements, map entries and strings, none of it counted before the read, and was ended by
// the kernel in a 128 MiB group; each is now refused by the read's own count (OBJ) or before it
// is read (.krm). Files of twenty thousand names, and an FBX whose array counts lie, are read and
// baked in the same group.
TEST(CgroupMeshLoad, FilesOfMillionsOfNamesAreRefusedNotKilled) {
    const kr::test::TempFolder dir("korrin_cgroup_mesh_names");
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 0 1 0.001\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                      "f 1/1 2/2 3/3\n";
    const auto numbered = [](const char* key) {
        return [key](uint32_t i) {
            char line[40];
            std::snprintf(line, sizeof line, "%s name_%016u\n", key, i);
            return std::string(line);
        };
    };
    using kr::test::write_names_krm;
    using kr::test::write_names_obj;
    write_names_obj(dir / "objects.obj", 1000000, numbered("o"));
    write_names_obj(dir / "groups.obj", 1000000, numbered("g"));
    write_names_obj(dir / "hex.obj", 4000000, [](uint32_t i) {
        char line[16];
        std::snprintf(line, sizeof line, "o %x\n", i);
        return std::string(line);
    });
    write_names_obj(dir / "few.obj", 20000, [](uint32_t i) {
        return "o part_" + std::to_string(i / 2) + "\ng group_" + std::to_string(i) + "\n";
    });
    write_names_krm(dir / "objects.krm", 4000000, 0);
    write_names_krm(dir / "materials.krm", 1, 6000000);
    write_names_krm(dir / "few.krm", 20000, 0);
    // A hundred thousand arrays of one value stating a billion elements each: every array took
    // half of what the limit left, and the file was refused at every limit. It reads as its
    // honest twin does.
    kr::test::write_counted_arrays_fbx(dir / "lying.fbx", 100000, "999999999");
    kr::test::write_counted_arrays_fbx(dir / "honest.fbx", 100000, "1");

    struct Row {
        const char* high;
        bool refused;
    };
    const Row rows[] = {{"objects.obj", true},   {"groups.obj", true}, {"hex.obj", true},   {"objects.krm", true},
                        {"materials.krm", true}, {"few.obj", false},   {"few.krm", false}, {"lying.fbx", false},
                        {"honest.fbx", false}};
    for (const Row& row : rows) {
        const kr::test::LimitedCgroup group(128 << 20);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const fs::path out = dir / "n.exr";
        fs::remove(out);
        const kr::test::Outcome r = kr::test::run_korrin("--low " + quoted(dir / "low.obj") + " --high " +
                                                             quoted(dir / row.high) +
                                                             " --size 16 --threads 2 --out-normal " + quoted(out),
                                                         group.join_shell());
        SCOPED_TRACE(std::string(row.high) + "\n" + r.err);
        if (row.refused) {
            EXPECT_EQ(r.code, 1);  // -1: ended by a signal
            EXPECT_NE(r.err.find(std::string("Not enough memory for the mesh file ") + row.high +
                                 ": reading it needs about "),
                      std::string::npos);
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(fs::exists(out));
        }
    }
}

// Reads in a group a quarter above the most their command's own group held without a limit,
// that group's peak being the measure, and a fifth below it: an OBJ grid of 51,200 triangles
// read twice by a UV-to-UV transfer of 16 x 16 texels, and an ASCII FBX of a hundred thousand
// one-value arrays (and its twin whose counts lie) as a Normal bake's high mesh, are read and
// finish above, where a flat 8 MiB reserve and a count of room the read never touched refused
// them up to a half above their peak; below, each is refused as the mesh file's read (the FBX
// by its reader's own count, told in the same words), never ended by the kernel.
TEST(CgroupMeshLoad, SmallReadsAreAdmittedAQuarterAboveTheirPeakAndRefusedBelowIt) {
    {
        const kr::test::LimitedCgroup probe(64 << 20);
        if (!probe.made()) GTEST_SKIP() << probe.reason();
    }
    const kr::test::TempFolder dir("korrin_cgroup_mesh_peaks");
    kr::test::write_grid_obj(dir / "grid.obj", 160);
    kr::test::write_counted_arrays_fbx(dir / "honest.fbx", 100000, "1");
    kr::test::write_counted_arrays_fbx(dir / "lying.fbx", 100000, "999999999");
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 1 1 0.001\nv 0 1 0.001\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    kr::tex::ImageData texture(8, 8, 3, kr::tex::ComponentType::u8);
    kr::png::write_file(dir / "tex.png", texture.view());
    const fs::path out = dir / "out.png";
    const std::string grid = quoted(dir / "grid.obj"), bake = "--size 16 --threads 2 --low " + quoted(dir / "low.obj");
    const struct {
        const char* file;
        std::string args;
    } reads[] = {
        {"grid.obj", "transfer --mode uv2uv --target " + grid + " --source-uvs " + grid +
                         " --size 16 --threads 2 --backend cpu --texture " + quoted(dir / "tex.png") + " --out " +
                         quoted(out)},
        {"honest.fbx", bake + " --high " + quoted(dir / "honest.fbx") + " --out-normal " + quoted(out)},
        {"lying.fbx", bake + " --high " + quoted(dir / "lying.fbx") + " --out-normal " + quoted(out)},
    };
    for (const auto& read : reads) {
        uint64_t peak = 0;
        {
            const kr::test::LimitedCgroup group(uint64_t(1) << 30);
            ASSERT_TRUE(group.made()) << group.reason();
            const kr::test::Outcome r = kr::test::run_korrin(read.args, group.join_shell());
            ASSERT_EQ(r.code, 0) << read.file << "\n" << r.err;
            peak = group.peak_bytes();
        }
        ASSERT_GT(peak, 0u);
        fs::remove(out);
        for (const uint64_t percent : {125, 80}) {
            const kr::test::LimitedCgroup group(peak / 100 * percent);
            ASSERT_TRUE(group.made()) << group.reason();
            const kr::test::Outcome r = kr::test::run_korrin(read.args, group.join_shell());
            SCOPED_TRACE(std::string(read.file) + " at " + std::to_string(percent) + " % of " +
                         std::to_string(peak >> 20) + " MiB\n" + r.err);
            if (percent > 100) {
                EXPECT_EQ(r.code, 0);
                EXPECT_TRUE(fs::exists(out));
            } else {
                EXPECT_EQ(r.code, 1);  // -1: ended by a signal
                EXPECT_NE(r.err.find(std::string("Not enough memory for the mesh file ") + read.file +
                                     ": reading it needs about "),
                          std::string::npos);
                EXPECT_FALSE(fs::exists(out));
            }
            fs::remove(out);
        }
    }
}

// The attribute pass that reads an OBJ's material names for --raster-material, for
// --bind-material and for the ID map by material, on a low (Normal bake, mesh maps, transfer
// target) or high mesh (mesh maps' ID map, transfer source). One line naming library "a" four
// million times (8 MB; the pass kept some 180 bytes a naming, and the kernel ended every command
// in a 256 MiB group) is read as the one library it names, and the commands finish; a line
// naming a million libraries once each (some 500 MB to find them) is refused by the pass's own
// count.
TEST(CgroupMeshLoad, TheMaterialNamesOfAnObjAreCountedNotKilled) {
    const kr::test::TempFolder dir("korrin_cgroup_mesh_materials");
    kr::test::write_library_line_objs(dir.path());
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 1 1 0.001\nv 0 1 0.001\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    kr::tex::ImageData texture(8, 8, 3, kr::tex::ComponentType::u8);
    kr::png::write_file(dir / "tex.png", texture.view());

    // Each way the pass is reached, with the crafted file in its place and an output to make.
    const auto args_of = [&](const std::string& way, const std::string& file, const fs::path& out) {
        const std::string crafted = quoted(dir / file), low = quoted(dir / "low.obj"), texture = quoted(dir / "tex.png");
        const std::string size = " --size 16 --threads 2 ";
        if (way == "normal, low") return "--low " + crafted + " --high " + low + size + "--raster-material M --out-normal " + quoted(out);
        if (way == "meshmaps, low") return "meshmaps --low " + crafted + " --high " + low + size + "--raster-material M --out-ao " + quoted(out);
        if (way == "meshmaps, high's ID map") return "meshmaps --low " + low + " --high " + crafted + size + "--out-id " + quoted(out);
        if (way == "transfer, target")
            return "transfer --mode m2m --target " + crafted + " --high " + low + size + "--raster-material M --texture " +
                   texture + " --out " + quoted(out);
        return "transfer --mode m2m --target " + low + " --high " + crafted + size + "--texture " + texture +
               " --bind-material M --out " + quoted(out);
    };
    const char* ways[] = {"normal, low", "meshmaps, low", "meshmaps, high's ID map", "transfer, target",
                          "transfer, source"};
    for (const char* file : {"line.obj", "distinct.obj"})
        for (const std::string way : ways) {
            const bool refused = std::string(file) == "distinct.obj";
            const kr::test::LimitedCgroup group(256 << 20);
            if (!group.made()) GTEST_SKIP() << group.reason();
            const fs::path out = dir / (way.rfind("transfer", 0) == 0 ? "t.png" : "m.exr");
            fs::remove(out);
            const kr::test::Outcome r = kr::test::run_korrin(args_of(way, file, out), group.join_shell());
            SCOPED_TRACE(std::string(file) + ", " + way + "\n" + r.err);
            if (refused) {
                EXPECT_EQ(r.code, 1);  // -1: ended by a signal
                EXPECT_NE(r.err.find("Not enough memory for the materials of the mesh file distinct.obj: reading them "
                                     "needs about "),
                          std::string::npos);
                EXPECT_FALSE(fs::exists(out));
            } else {
                EXPECT_EQ(r.code, 0);
                EXPECT_TRUE(fs::exists(out));
            }
        }
}

// A mesh-cache entry is read whole as the mesh's arrays: one that does not fit is refused under
// the source's name before it is read, where a failed read of it used to pass for a miss (and
// the kernel ended the run first); one that fits is taken.
TEST(CgroupMeshLoad, ACacheEntryThatDoesNotFitIsRefusedBeforeItIsRead) {
    const kr::test::TempFolder dir("korrin_cgroup_mesh_cache");
    kr::test::write_grid_obj(dir / "grid.obj", kGridCells);
    std::ofstream(dir / "low.obj") << "v 0 0 0.001\nv 1 0 0.001\nv 1 1 0.001\nv 0 1 0.001\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
    const std::string args = "--low " + quoted(dir / "low.obj") + " --high " + quoted(dir / "grid.obj") +
                             " --size 64 --threads 2 --cache-dir " + quoted(dir / "cache") + " --out-normal ";
    const kr::test::Outcome stored = kr::test::run_korrin(args + quoted(dir / "stored.exr"));
    ASSERT_EQ(stored.code, 0) << stored.err;
    uint64_t entry = 0;  // the high mesh's entry, about 15 MB; the OBJ itself is 24 MB
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "cache"))
        if (e.path().extension() == ".krc") entry = std::max<uint64_t>(entry, e.file_size());

    struct Row {
        uint64_t limit_mib;
        bool refused;
    };
    for (const Row& row : {Row{16, true}, Row{64, false}}) {
        const kr::test::LimitedCgroup group(row.limit_mib << 20);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const fs::path out = dir / ("n" + std::to_string(row.limit_mib) + ".exr");
        const kr::test::Outcome r = kr::test::run_korrin(args + quoted(out), group.join_shell());
        SCOPED_TRACE("under " + std::to_string(row.limit_mib) + " MiB\n" + r.err);
        if (row.refused) {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("Not enough memory for the mesh file grid.obj: reading it needs about "),
                      std::string::npos);
            EXPECT_LT(group.peak_bytes(), entry);
        } else {
            EXPECT_EQ(r.code, 0);
        }
        EXPECT_EQ(fs::exists(out), !row.refused);
    }
}

}  // namespace
