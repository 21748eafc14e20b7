#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "image/png.h"
#include "meshmaps/noise.h"
#include "meshmaps/noise_files.h"
#include "support/crafted_files.h"

namespace fs = std::filesystem;

namespace {

// The noise state is process-wide: every test starts and ends without user inputs.
class Noise : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        kr::set_mesh_maps_noise({}, false);
        kr::set_mesh_maps_noise_codes({});
    }
};

// A user table whose value tells its texel and channel apart: ((y * 256 + x) * 4 + ch) / 2^18.
std::vector<float> numbered_table() {
    std::vector<float> table(kr::kNoiseUserValues);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i) / 262144.0f;
    return table;
}

std::vector<uint8_t> numbered_codes() {
    std::vector<uint8_t> codes(kr::kNoiseCodeBytes);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return codes;
}

TEST_F(Noise, CoordinatesWrapOnEveryChannelAndSource) {
    const auto check = [](const char* source) {
        const int pairs[][4] = {{-1, -1, 255, 255}, {256, 0, 0, 0}, {-257, 513, 255, 1}, {1000, -1000, 232, 24}};
        for (int ch = 0; ch < 3; ++ch)
            for (const auto& p : pairs)
                EXPECT_EQ(kr::noise_value(p[0], p[1], ch), kr::noise_value(p[2], p[3], ch))
                    << source << " ch " << ch << " at " << p[0] << "," << p[1];
    };
    check("built-in");
    kr::set_mesh_maps_noise_codes(numbered_codes());
    check("codes");
    kr::set_mesh_maps_noise(numbered_table(), true);
    check("user table");
}

TEST_F(Noise, SourcesOfEachChannel) {
    // Channel 0 without user inputs: interleaved gradient noise.
    EXPECT_EQ(kr::noise_value(0, 0, 0), 0.0f);
    const float t = 0.06711056f;
    const float f = 52.982918f * t;
    EXPECT_EQ(kr::noise_value(1, 0, 0), f - std::floor(f));
    // Channels 1 and 2: the built-in table in steps of 1/256.
    const auto& builtin = kr::builtin_noise();
    EXPECT_EQ(kr::noise_value(3, 5, 1), builtin[(5 * 256 + 3) * 2] / 256.0f);
    EXPECT_EQ(kr::noise_value(3, 5, 2), builtin[(5 * 256 + 3) * 2 + 1] / 256.0f);

    // Byte codes replace channel 0 only.
    const std::vector<uint8_t> codes = numbered_codes();
    kr::set_mesh_maps_noise_codes(codes);
    EXPECT_EQ(kr::noise_value(3, 5, 0), codes[5 * 256 + 3] / 256.0f);
    EXPECT_EQ(kr::noise_value(3, 5, 1), builtin[(5 * 256 + 3) * 2] / 256.0f);

    // A user table replaces all three; with flip-y row 0 reads the table's last row.
    kr::set_mesh_maps_noise(numbered_table(), false);
    EXPECT_EQ(kr::noise_value(3, 5, 2), ((5 * 256 + 3) * 4 + 2) / 262144.0f);
    kr::set_mesh_maps_noise(numbered_table(), true);
    EXPECT_EQ(kr::noise_value(3, 0, 1), ((255 * 256 + 3) * 4 + 1) / 262144.0f);
    EXPECT_EQ(kr::noise_value(3, 255, 0), (3 * 4) / 262144.0f);

    // The evaluators' table holds channels 0-2 of every texel, row-major.
    const std::vector<float> table = kr::noise_table();
    ASSERT_EQ(table.size(), kr::kNoiseTableValues);
    EXPECT_EQ(table[(7 * 256 + 9) * 3 + 2], kr::noise_value(9, 7, 2));
}

TEST_F(Noise, WrongSizesKeepThePreviousInputs) {
    kr::set_mesh_maps_noise(numbered_table(), false);
    kr::set_mesh_maps_noise_codes(numbered_codes());
    const float before = kr::noise_value(10, 20, 1);
    try {
        kr::set_mesh_maps_noise(std::vector<float>(256 * 256 * 3), true);
        FAIL();
    } catch (const kr::Error& e) {
        EXPECT_STREQ(e.what(), "meshmaps: the noise table must hold 256 x 256 x 4 values");
    }
    try {
        kr::set_mesh_maps_noise_codes(std::vector<uint8_t>(65535));
        FAIL();
    } catch (const kr::Error& e) {
        EXPECT_STREQ(e.what(), "meshmaps: the .x noise must hold 256 x 256 byte codes");
    }
    EXPECT_EQ(kr::noise_value(10, 20, 1), before);  // neither the table nor the flip changed
}

TEST_F(Noise, BuiltinTableTakesEveryValueEquallyOften) {
    const auto& builtin = kr::builtin_noise();
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<int> count(256, 0);
        for (size_t i = 0; i < 65536; ++i) ++count[builtin[2 * i + ch]];
        for (int v = 0; v < 256; ++v) ASSERT_EQ(count[v], 256) << "channel " << ch << " value " << v;
    }
    // Neither a copy of one channel in the other nor a plain ramp along a row.
    int equal = 0, ramp = 0;
    for (size_t i = 0; i < 65536; ++i) {
        equal += builtin[2 * i] == builtin[2 * i + 1];
        ramp += builtin[2 * i] == static_cast<uint8_t>(i);
    }
    EXPECT_LT(equal, 1024);
    EXPECT_LT(ramp, 1024);
}

// --- the user noise files ------------------------------------------------------------------

class NoiseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korrin-noise-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file_of(const std::string& name, size_t bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, '\x2a');
        return p;
    }
    fs::path dir_;
};

TEST_F(NoiseFiles, PngTable) {
    kr::tex::ImageData grey(256, 256, 1, kr::tex::ComponentType::u8);
    kr::tex::write_texel(grey, 5, 0, 255);
    kr::tex::write_texel(grey, 6, 0, 51);
    const fs::path path = dir_ / "grey.png";
    kr::png::write_file(path, grey.view());
    const std::vector<float> table = kr::read_noise_png(path);
    ASSERT_EQ(table.size(), kr::kNoiseUserValues);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(table[5 * 4 + k], 1.0f) << k;
        EXPECT_EQ(table[6 * 4 + k], 0.2f) << k;
    }

    kr::tex::ImageData rgb(256, 256, 3, kr::tex::ComponentType::u16);
    for (int c = 0; c < 3; ++c) kr::tex::write_texel(rgb, 1, c, 1000 * (c + 1));
    const std::vector<float> t16 = kr::noise_table_from_image(rgb);
    EXPECT_EQ(t16[4 + 0], 1000.0f / 65535.0f);
    EXPECT_EQ(t16[4 + 2], 3000.0f / 65535.0f);
    EXPECT_EQ(t16[4 + 3], t16[4 + 2]);  // blue repeated in the fourth channel
}

TEST_F(NoiseFiles, PngShapesRefused) {
    const kr::tex::ImageData refused[] = {
        kr::tex::ImageData(128, 128, 1, kr::tex::ComponentType::u8),
        kr::tex::ImageData(256, 255, 4, kr::tex::ComponentType::u16),
        kr::tex::ImageData(256, 256, 1, kr::tex::ComponentType::f32),
    };
    for (const auto& image : refused) {
        try {
            kr::noise_table_from_image(image);
            ADD_FAILURE() << image.width << "x" << image.height;
        } catch (const kr::pipeline::UsageError& e) {
            EXPECT_STREQ(e.what(), "--noise needs an 8- or 16-bit 256 x 256 PNG");
        }
    }
    // A missing file is a plain error (exit code 1), not a usage error.
    EXPECT_THROW(kr::read_noise_png(dir_ / "missing.png"), kr::Error);
    // The size is refused from the header, before the image is decoded: this file's image data
    // falls far short of its rows, which a decode would refuse as a plain error.
    const std::vector<uint8_t> short_data = kr::test::png_of_zeros(512, 512, 8, 0, false, 1000);
    std::ofstream(dir_ / "short.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(short_data.data()), static_cast<std::streamsize>(short_data.size()));
    try {
        kr::read_noise_png(dir_ / "short.png");
        ADD_FAILURE() << "a 512 x 512 PNG was taken as noise";
    } catch (const kr::pipeline::UsageError& e) {
        EXPECT_STREQ(e.what(), "--noise needs an 8- or 16-bit 256 x 256 PNG");
    }
}

TEST_F(NoiseFiles, ByteCodes) {
    const fs::path good = file_of("good.x", 65536);
    EXPECT_EQ(kr::read_noise_codes(good), std::vector<uint8_t>(65536, 0x2a));
    for (const fs::path& bad : {file_of("short.x", 65535), file_of("long.x", 65537), file_of("empty.x", 0),
                                dir_ / "missing.x", dir_}) {
        try {
            kr::read_noise_codes(bad);
            ADD_FAILURE() << bad;
        } catch (const kr::pipeline::UsageError& e) {
            EXPECT_STREQ(e.what(), "--noise-x needs a raw file of exactly 65536 bytes") << bad;
        }
    }
}

}  // namespace
