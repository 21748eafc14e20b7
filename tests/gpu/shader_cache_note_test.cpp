// The place korrin's note of compiled shaders is tied to: Mesa's shader cache folder as it is
// now. The cache turned off, or a folder holding no cache yet, is no place, so nothing counts as
// compiled there; a cache folder removed and made again, even under its name, is another place,
// so what the note says of the old one is not taken for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gpu/shader_cache_note.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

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
}

}  // namespace
