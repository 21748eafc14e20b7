// Its own executable: the writer's temporary-name counter starts at 0 in a fresh process, so
// the test knows which names the next write will try.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "image/exr_writer.h"

namespace fs = std::filesystem;

TEST(ExrWriterNames, GivesUpAfterSixtyFourTakenNames) {
    const fs::path dir = fs::temp_directory_path() / ("korrin-exr-names-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "n.exr";
    for (int counter = 0; counter < 64; ++counter) {
        std::ofstream(dir / ("n.exr." + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".tmp")) << "x";
    }
    const float value = 0.5f;
    try {
        kr::write_exr_floats(target, 1, 1, 1, &value, kr::kExrFloat);
        ADD_FAILURE() << "the write succeeded";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write EXR \"" + target.string() + "\": found no free temporary file name next to it");
    }
    EXPECT_FALSE(fs::exists(target));
    // The next write moves on to counter 64 and succeeds, leaving only the files made above.
    kr::write_exr_floats(target, 1, 1, 1, &value, kr::kExrFloat);
    EXPECT_EQ(fs::file_size(target), 297u);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 65);
    fs::remove_all(dir);
}
