// On lavapipe: a context notes the modules it ran as held by the driver's shader cache only where
// the cache changed while the context lived, the sign that the driver used it (it writes what it
// compiles, and the time of each read back). A module compiled into a new cache is taken as
// compiled by a later context. A module bound on a context during which the cache stayed as it
// was, byte for byte (here nothing is dispatched, on a cache whose driver's own entries are
// already in it; a cache the driver cannot use stays so while it compiles), is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gpu/shader_cache_note.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_fixture.h"
#include "shaders/test_mul_add.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

// Every file under `folder` with its bytes.
std::vector<std::pair<std::string, std::string>> files_of(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        files.emplace_back(e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(CompiledModulesNote, AModuleIsNotedOnlyWhereTheCacheChangedWhileItsContextLived) {
    const kr::test::TempFolder dir("korrin_compiled_modules_note");
    kr::test::ScopedEnv env;
    env.set("MESA_SHADER_CACHE_DIR", (dir.path() / "mesa").c_str());
    env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
    env.set("XDG_CACHE_HOME", (dir.path() / "notes").c_str());
    fs::create_directories(dir.path() / "mesa");
    const std::vector<uint32_t> never_compiled{0x07230203u, 1u, 2u, 3u};
    struct Row {
        const char* what;
        bool compile;  // run test_mul_add, else only note a module as bound
        bool noted;
    };
    const Row rows[] = {
        {"a module compiled into a new cache", true, true},
        {"a module bound while the cache stayed as it was", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t module = kr::vk::module_key(never_compiled);
        std::vector<std::pair<std::string, std::string>> before;
        {
            const auto ctx = kr::test::vulkan_context();
            ASSERT_TRUE(ctx);
            ASSERT_TRUE(ctx->host_memory);
            ASSERT_FALSE(ctx->shader_cache_place.empty());
            before = files_of(dir.path() / "mesa");
            if (row.compile) {
                kr::vk::Context& c = *ctx;
                const VkDescriptorType types[4] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                                   VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
                kr::vk::Pipeline p = c.compute_pipeline(kr::shaders::test_mul_add(), types, sizeof(uint32_t));
                module = p.module;
                const kr::vk::Buffer buffer =
                    c.create_buffer(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kr::vk::MemoryKind::host_prefer_cached);
                for (uint32_t binding = 0; binding < 4; ++binding) c.bind_storage_buffer(p, binding, buffer);
                const uint32_t count = 0;
                c.submit([&](VkCommandBuffer cmd) {
                    kr::vk::bind_compute_pipeline(cmd, p);
                    c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &p.set, 0,
                                                  nullptr);
                    c.fns.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof count, &count);
                    c.fns.vkCmdDispatch(cmd, 1, 1, 1);
                });
            } else {
                ctx->note_bound_module(module);
            }
        }
        // The truth, from the files: whether the driver wrote to its cache while the context lived.
        EXPECT_EQ(files_of(dir.path() / "mesa") != before, row.noted) << "the cache's files";
        const auto later = kr::test::vulkan_context();
        ASSERT_TRUE(later);
        EXPECT_EQ(kr::vk::compiled_before(*later, module), row.noted);
    }
}

}  // namespace
