// A file korrin cannot open, read or write is named with the system's reason, as text and
// number, after the message's own words: a missing file, a path under a file, a missing folder,
// a folder where a file is wanted and a file or folder the user may not read or write, across
// the mesh readers, the texture and normal-map readers and the report, preview and hit-dump
// writers of the three commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/png.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::test::Outcome;
using kr::test::quoted;

namespace {

// The command as an ordinary user when the tests run as root, whom no mode keeps out; empty
// when they run as one already, "none" when neither can be done.
std::string ordinary_user() {
    if (::geteuid() != 0) return "";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "none";
    return "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";  // nobody
}

}  // namespace

TEST(FileReasons, EveryFileThatCannotBeOpenedReadOrWrittenIsNamedWithTheSystemsReason) {
    const kr::test::TempFolder temp("korrin_file_reasons");
    const fs::path& dir = temp.path();
    std::ofstream(dir / "low.obj") << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                      "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";
    std::ofstream(dir / "high.obj") << "v 0 0 0.01\nv 1 0 0.01\nv 1 1 0.01\nv 0 1 0.01\nf 1 2 3\nf 1 3 4\n";
    kr::png::write_file(dir / "in.png", kr::tex::ImageData(4, 4, 3, kr::tex::ComponentType::u8).view());
    std::ofstream(dir / "file.txt") << "a file, not a folder\n";
    fs::create_directory(dir / "folder");
    // What an ordinary user may neither read nor write in.
    fs::copy_file(dir / "low.obj", dir / "secret.obj");
    fs::copy_file(dir / "in.png", dir / "secret.png");
    fs::permissions(dir / "secret.obj", fs::perms::none);
    fs::permissions(dir / "secret.png", fs::perms::none);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    fs::permissions(dir, fs::perms::all);
    for (const char* name : {"low.obj", "high.obj", "in.png"})
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::others_read, fs::perm_options::add);

    const auto at = [&](const std::string& name) { return (dir / name).string(); };
    const auto q = [&](const std::string& name) { return quoted(dir / name); };
    const std::string bake_of = "--high " + q("high.obj") + " --size 8 --out-normal " + q("out/n.png") + " --low ";
    const std::string bake = "--low " + q("low.obj") + " --high " + q("high.obj") + " --size 8 --out-normal " +
                             q("out/n.png") + " ";
    const auto uv2uv = [&](const std::string& texture) {
        return "transfer --mode uv2uv --target " + q("low.obj") + " --source-uvs " + q("low.obj") +
               " --size 8 --texture " + texture + " --out " + q("out/t.png");
    };
    const std::string m2m = "transfer --mode m2m --target " + q("low.obj") + " --high " + q("high.obj") +
                            " --size 8 --texture " + q("in.png") + " --out " + q("out/t.png") + " ";
    const std::string normal_map = "meshmaps --low " + q("low.obj") + " --low-as-high --size 8 --out-curvature " +
                                   q("out/c.exr") + " --normal-map ";
    const std::string missing = ": No such file or directory (errno 2)";
    const std::string under_file = ": Not a directory (errno 20)";
    const std::string denied = ": Permission denied (errno 13)";
    struct Case {
        const char* name;
        std::string args;
        std::string err;  // after "korrin: "
        bool as_user = false;
    };
    const std::vector<Case> cases = {
        // The mesh readers: OBJ, and each other format by its name.
        {"a missing OBJ file", bake_of + q("gone.obj"), "cannot open mesh file: " + at("gone.obj") + missing},
        {"an OBJ file in a missing folder", bake_of + q("gone/low.obj"),
         "cannot open mesh file: " + at("gone/low.obj") + missing},
        {"an OBJ file under a file", bake_of + q("file.txt/low.obj"),
         "cannot open mesh file: " + at("file.txt/low.obj") + under_file},
        {"a folder for a mesh", bake_of + q("folder"), "cannot open mesh file: " + at("folder") + " (not a regular file)"},
        {"an OBJ file the user may not read", bake_of + q("secret.obj"),
         "cannot open mesh file: " + at("secret.obj") + denied, true},
        {"a missing glTF file", bake_of + q("gone.gltf"), "cannot open mesh file: " + at("gone.gltf") + missing},
        {"a missing GLB file", bake_of + q("gone.glb"), "cannot open mesh file: " + at("gone.glb") + missing},
        {"a missing FBX file", bake_of + q("gone.fbx"), "cannot open mesh file: " + at("gone.fbx") + missing},
        {"a missing korrin mesh", bake_of + q("gone.krm"), "cannot open mesh file: " + at("gone.krm") + missing},
        // The texture and normal-map readers.
        {"a missing PNG texture", uv2uv(q("gone.png")), "cannot open " + at("gone.png") + missing},
        {"a PNG texture under a file", uv2uv(q("file.txt/t.png")), "cannot open " + at("file.txt/t.png") + under_file},
        {"a PNG texture the user may not read", uv2uv(q("secret.png")), "cannot open " + at("secret.png") + denied,
         true},
        {"a missing texel file", uv2uv(q("gone.krt")), "cannot open " + at("gone.krt") + missing},
        {"a missing EXR normal map", normal_map + q("gone.exr"),
         "cannot open normal map EXR: " + at("gone.exr") + missing},
        {"a PNG normal map in a missing folder", normal_map + q("gone/n.png"), "cannot open " + at("gone/n.png") + missing},
        // The writers that word their own failures, checked before anything is read.
        {"a report in a missing folder", bake + "--report " + q("gone/r.json"),
         "cannot write the report file: " + at("gone/r.json") + missing},
        {"a report under a file", bake + "--report " + q("file.txt/r.json"),
         "cannot write the report file: " + at("file.txt/r.json") + under_file},
        {"a report in a folder the user may not write", bake + "--report " + q("locked/r.json"),
         "cannot write the report file: " + at("locked/r.json") + denied, true},
        {"a mesh-maps report in a missing folder",
         "meshmaps " + bake.substr(0, bake.find("--out-normal")) + "--out-ao " + q("out/ao.exr") + " --report " +
             q("gone/r.json"),
         "cannot write the report file: " + at("gone/r.json") + missing},
        {"a preview under a file", bake + "--preview " + q("file.txt/p.rgba"),
         "cannot write the preview file: " + at("file.txt/p.rgba") + under_file},
        {"a preview in a folder the user may not write", bake + "--preview " + q("locked/p.rgba"),
         "cannot write the preview file: " + at("locked/p.rgba") + denied, true},
        {"a hit dump in a missing folder", m2m + "--dump-hits " + q("gone/h.bin"),
         "cannot write the hit dump: " + at("gone/h.bin") + missing},
        {"a hit dump under a file", m2m + "--dump-hits " + q("file.txt/h.bin"),
         "cannot write the hit dump: " + at("file.txt/h.bin") + under_file},
    };
    const std::string user = ordinary_user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_user && user == "none") continue;
        const Outcome r = kr::test::run_korrin(c.args, c.as_user ? user : "");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "korrin: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "out")) << "an output was made";
    }
}
