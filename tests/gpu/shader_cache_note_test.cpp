// korrin's note of compiled shaders and the place it is tied to: Mesa's shader cache folder as
// it is now. The cache turned off, or a folder holding no cache yet, is no place, so nothing
// counts as compiled there; a cache folder removed and made again, even under its name, is
// another place, so what the note says of the old one is not taken for it. The note's text
// gives only the lines it holds in its own form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gpu/shader_cache_note.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

TEST(CompiledShadersNote, TextsGiveOnlyTheLinesTheyHoldInTheNotesForm) {
    const std::string header = "korrin compiled shaders 1\n";
    const std::string a = "00000000000000010000000000000002\n", b = "fedcba9876543210ffffffffffffffff\n";
    using Lines = std::vector<kr::vk::NoteLine>;
    const Lines both{{1, 2}, {0xfedcba9876543210u, 0xffffffffffffffffu}};
    struct Row {
        const char* what;
        std::string text;
        Lines lines;
    };
    std::string longest = header;
    for (int i = 0; i < 512; ++i) longest += a;
    const Row rows[] = {
        {"two lines", header + a + b, both},
        {"nothing after the first line", header, {}},
        {"another first line", "korrin compiled shaders 2\n" + a, {}},
        {"no first line", a + b, {}},
        {"upper-case digits left out", header + "FEDCBA9876543210ffffffffffffffff\n" + a, {{1, 2}}},
        {"a short line ends the reading", header + a + "0123\n" + b, {{1, 2}}},
        {"a line without its end", header + a + b.substr(0, 32), {{1, 2}}},
        {"the most lines", longest, Lines(512, {1, 2})},
        {"more than the most lines", longest + a, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kr::vk::parse_compiled_shaders_note(row.text), row.lines);
    }
    EXPECT_EQ(kr::vk::compiled_shaders_note_text(both), header + a + b);
    Lines more(600, {1, 2});
    more.back() = {3, 4};
    const Lines kept = kr::vk::parse_compiled_shaders_note(kr::vk::compiled_shaders_note_text(more));
    EXPECT_EQ(kept, Lines(more.end() - 512, more.end())) << "the newest 512 lines";
}

TEST(ShaderCachePlace, TheCacheTurnedOffOrHoldingNothingIsNoPlace) {
    const kr::test::TempFolder dir("korrin_shader_cache_place");
    const fs::path with_cache = dir.path() / "with", without_cache = dir.path() / "without";
    fs::create_directories(with_cache / "mesa_shader_cache_db");
    fs::create_directories(without_cache / "other");
    struct Row {
        const char* disable;  // MESA_SHADER_CACHE_DISABLE, null: not set
        bool cache_made;
        bool place;
    };
    const Row rows[] = {
        {nullptr, true, true},  {"", true, true},      {"0", true, true},      {"false", true, true},
        {"No", true, true},     {"f", true, true},     {"n", true, true},      {"1", true, false},
        {"true", true, false},  {"TRUE", true, false}, {"yes", true, false},   {"y", true, false},
        {"t", true, false},     {"2", true, false},    {"maybe", true, false}, {nullptr, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.disable ? row.disable : "(not set)") + (row.cache_made ? "" : ", no cache"));
        kr::test::ScopedEnv env;
        env.set("MESA_SHADER_CACHE_DISABLE", row.disable);
        env.set("MESA_SHADER_CACHE_DIR", (row.cache_made ? with_cache : without_cache).c_str());
        EXPECT_EQ(!kr::vk::shader_cache_place().empty(), row.place);
    }
}

TEST(ShaderCachePlace, AFolderMadeAgainIsAnotherPlace) {
    const kr::test::TempFolder dir("korrin_shader_cache_again");
    const fs::path base = dir.path() / "cache", cache = base / "mesa_shader_cache_db";
    fs::create_directories(cache);
    kr::test::ScopedEnv env;
    env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
    env.set("MESA_SHADER_CACHE_DIR", base.c_str());
    const std::string first = kr::vk::shader_cache_place();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(kr::vk::shader_cache_place(), first) << "the same folder, untouched";

    fs::remove_all(cache);
    fs::create_directories(cache);
    const std::string cache_again = kr::vk::shader_cache_place();
    EXPECT_NE(cache_again, first) << "the cache's own folder made again";

    fs::remove_all(base);
    fs::create_directories(cache);
    const std::string base_again = kr::vk::shader_cache_place();
    EXPECT_NE(base_again, first) << "the folder holding it made again";
    EXPECT_NE(base_again, cache_again);

    // Without MESA_SHADER_CACHE_DIR, Mesa keeps its cache under XDG_CACHE_HOME.
    env.set("MESA_SHADER_CACHE_DIR", nullptr);
    env.set("XDG_CACHE_HOME", base.c_str());
    EXPECT_FALSE(kr::vk::shader_cache_place().empty());
    env.set("MESA_SHADER_CACHE_DIR", (dir.path() / "elsewhere").c_str());
    EXPECT_TRUE(kr::vk::shader_cache_place().empty()) << "a folder that holds no cache";
    env.set("MESA_SHADER_CACHE_DIR", "");
    EXPECT_TRUE(kr::vk::shader_cache_place().empty()) << "a folder named by an empty text";
}

}  // namespace
