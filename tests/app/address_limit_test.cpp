// korrin under an address-space limit (ulimit -v, set in the child's shell): every run ends with
// a result or the out-of-memory error naming that limit, never an abort, and never a bare
// "std::bad_alloc" or "Embree device could not be created".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "image/png.h"
#include "platform/os.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

TEST(AddressLimit, MeshMapsAndBothTransferModesFailCleanly) {
    const fs::path dir = fs::temp_directory_path() / ("korrin_address_limit_" + std::to_string(kr::platform::process_id()));
    fs::remove_all(dir);
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir);
    kr::tex::ImageData texture(8, 8, 3, kr::tex::ComponentType::u8);
    for (size_t i = 0; i < texture.bytes.size(); ++i) texture.bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    kr::png::write_file(dir / "tex.png", texture.view());
    const std::string low = quoted(pair.low), high = quoted(pair.high);
    const std::string commands[] = {
        "meshmaps --low " + low + " --high " + high + " --size 64 --ao-rays 4 --threads 6 --out-ao " +
            quoted(dir / "ao.exr"),
        "transfer --mode m2m --target " + low + " --high " + high + " --size 64 --threads 6 --texture " +
            quoted(dir / "tex.png") + " --out " + quoted(dir / "m2m.png"),
        "transfer --mode uv2uv --target " + low + " --source-uvs " + low + " --size 64 --threads 6 --texture " +
            quoted(dir / "tex.png") + " --out " + quoted(dir / "uv2uv.png"),
    };
    // 100 MB is the limit of the report; the others land in the Embree build and the bake.
    for (const char* limit : {"100000", "125000", "200000", "250000"}) {
        for (const std::string& command : commands) {
            const kr::test::Outcome r = kr::test::run_korrin(command, std::string("ulimit -v ") + limit + ";");
            SCOPED_TRACE(std::string(limit) + " KB: " + command + "\n" + r.err);
            ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code;  // -1: ended by a signal
            EXPECT_EQ(r.err.find("terminate"), std::string::npos);
            EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos);
            EXPECT_EQ(r.err.find("Embree device could not be created"), std::string::npos);
            if (r.code == 1) {
                EXPECT_NE(r.err.find("address-space limit"), std::string::npos);
            }
        }
    }
    const kr::test::Outcome r = kr::test::run_korrin(commands[0], "ulimit -v 100000;");
    EXPECT_EQ(r.code, 1);
    fs::remove_all(dir);
}

}  // namespace
