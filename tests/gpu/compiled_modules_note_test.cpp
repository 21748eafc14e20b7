// On lavapipe: a context notes the modules it ran as held by the driver's shader cache only where
// the driver used the cache while the context lived (it appends what it compiles, and writes the
// time of each read back) and the cache lost nothing. A module compiled into a new cache is taken
// as compiled by the context that ran it, once the driver has stored it, and by a later context.
// One bound on a context during which the cache stayed as it was, byte for byte (nothing is
// dispatched, on a cache whose driver's own entries are already in it), is not; nor one whose
// database part the driver had stored it in was emptied while the context lived (as Mesa empties
// a part it fails to append to, on a full file system, with everything it held).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/shader_cache_note.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_fixture.h"
#include "shaders/test_mul_add.h"
#include "shaders/test_mul_add_fused.h"
#include "support/mesa_cache_parts.h"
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

uint64_t bytes_of_files(const std::vector<std::pair<std::string, std::string>>& files) {
    uint64_t bytes = 0;
    for (const auto& [path, content] : files) bytes += content.size();
    return bytes;
}

uint64_t bytes_of(const fs::path& folder) { return bytes_of_files(files_of(folder)); }

using kr::test::filled_part_files;
constexpr size_t kPartHeaderBytes = kr::test::kMesaPartHeaderBytes;

// Runs `module` (test_mul_add's interface) once on `c`, which compiles it; its key.
uint64_t run_module(kr::vk::Context& c, std::span<const uint32_t> module) {
    const VkDescriptorType types[4] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                       VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    kr::vk::Pipeline p = c.compute_pipeline(module, types, sizeof(uint32_t));
    const kr::vk::Buffer buffer =
        c.create_buffer(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kr::vk::MemoryKind::host_prefer_cached);
    for (uint32_t binding = 0; binding < 4; ++binding) c.bind_storage_buffer(p, binding, buffer);
    const uint32_t count = 0;
    c.submit([&](VkCommandBuffer cmd) {
        kr::vk::bind_compute_pipeline(cmd, p);
        c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &p.set, 0, nullptr);
        c.fns.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof count, &count);
        c.fns.vkCmdDispatch(cmd, 1, 1, 1);
    });
    return p.module;
}

// Waits for the driver to store what it compiled, which it does on a thread of its own: the
// cache's files grow past `bytes`. False where they did not within two minutes.
bool stored_past(const fs::path& folder, uint64_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (bytes_of(folder) <= bytes) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct NoteFolders {
    kr::test::ScopedEnv env;
    fs::path mesa;
    NoteFolders(const fs::path& dir, const std::string& name) : mesa(dir / name / "mesa") {
        env.set("MESA_SHADER_CACHE_DIR", mesa.c_str());
        env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
        env.set("XDG_CACHE_HOME", (dir / name / "notes").c_str());
        fs::create_directories(mesa);
    }
};

TEST(CompiledModulesNote, AModuleIsNotedOnlyWhereTheCacheWasUsedWithoutLossWhileItsContextLived) {
    const kr::test::TempFolder dir("korrin_compiled_modules_note");
    const NoteFolders folders(dir.path(), "cache");
    const std::vector<uint32_t> never_compiled{0x07230203u, 1u, 2u, 3u};
    struct Row {
        const char* what;
        std::span<const uint32_t> compile;  // the module run, else only never_compiled noted as bound
        // Done while the context lives, once the driver has stored what it compiled.
        std::function<void()> meanwhile;
        bool noted;
    };
    // The files Mesa's database wrote the entries into, emptied as Mesa's own "zap" empties a
    // part after a failed write, checked to have lost what they held once the context is gone
    // (the driver may have written to them again, under a new identifier, meanwhile).
    std::vector<std::pair<fs::path, std::string>> emptied;
    const Row rows[] = {
        {"a module compiled into a new cache", kr::shaders::test_mul_add(), nullptr, true},
        {"a module bound while the cache stayed as it was", {}, nullptr, false},
        {"a module whose database part was emptied while its context lived", kr::shaders::test_mul_add_fused(),
         [&] {
             const std::vector<fs::path> parts = filled_part_files(folders.mesa);
             ASSERT_FALSE(parts.empty()) << "no part of the database holds an entry";
             for (const fs::path& part : parts) {
                 std::ifstream in(part, std::ios::binary);
                 std::string header(kPartHeaderBytes, '\0');
                 in.read(header.data(), static_cast<std::streamsize>(header.size()));
                 emptied.emplace_back(part, header);
                 fs::resize_file(part, 0);
             }
         },
         false},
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
            before = files_of(folders.mesa);
            if (!row.compile.empty()) {
                module = run_module(*ctx, row.compile);
                ASSERT_TRUE(stored_past(folders.mesa, bytes_of_files(before))) << "the driver stored nothing";
            } else {
                ctx->note_bound_module(module);
            }
            if (row.meanwhile) row.meanwhile();
            EXPECT_EQ(kr::vk::compiled_before(*ctx, module), row.noted) << "by the context that ran it";
        }
        // The truth, from the files: whether the driver wrote to its cache while the context
        // lived, and whether the parts emptied lost what they held.
        EXPECT_EQ(files_of(folders.mesa) != before, !row.compile.empty()) << "the cache's files";
        for (const auto& [part, header] : emptied) {
            std::ifstream in(part, std::ios::binary);
            std::string now(kPartHeaderBytes, '\0');
            in.read(now.data(), static_cast<std::streamsize>(now.size()));
            now.resize(static_cast<size_t>(in.gcount()));
            EXPECT_NE(now, header) << part << " still begins as it did";
        }
        const auto later = kr::test::vulkan_context();
        ASSERT_TRUE(later);
        EXPECT_EQ(kr::vk::compiled_before(*later, module), row.noted) << "by a later context";
    }
}

// Mesa trims a database part that passes its share of the cache's size by rewriting it in place
// without its least recently used entries, under a new identifier in the part's header (its
// readers take that as the sign that the part changed). A note taken before is not taken for
// the part as it is then: a module it held may be gone, and a part rewritten keeps its name and
// may grow past its old size again. A part grown since by what another context compiled keeps
// its identifier, and the note holds.
TEST(CompiledModulesNote, ANoteIsNotTakenForADatabasePartTrimmedSinceItWasWritten) {
    const kr::test::TempFolder dir("korrin_compiled_modules_trimmed");
    const NoteFolders folders(dir.path(), "cache");
    uint64_t module = 0;
    {
        const auto ctx = kr::test::vulkan_context();
        ASSERT_TRUE(ctx);
        module = run_module(*ctx, kr::shaders::test_mul_add());
    }
    struct Row {
        const char* what;
        std::function<void()> change;
        bool noted;
    };
    const Row rows[] = {
        {"the cache as the context left it", [] {}, true},
        {"the cache grown since by another module",
         [&] {
             const uint64_t bytes = bytes_of(folders.mesa);
             const auto other = kr::test::vulkan_context();
             ASSERT_TRUE(other);
             run_module(*other, kr::shaders::test_mul_add_fused());
             ASSERT_TRUE(stored_past(folders.mesa, bytes)) << "the other module was not stored";
         },
         true},
        // Mesa's trim as it leaves a part, here of every entry: the files cut back to their
        // header, whose identifier (its last 8 bytes) is new.
        {"its database parts trimmed since",
         [&] {
             const std::vector<fs::path> parts = filled_part_files(folders.mesa);
             ASSERT_FALSE(parts.empty()) << "no part of the database holds an entry";
             kr::test::trim_as_mesa_does(parts);
             EXPECT_TRUE(filled_part_files(folders.mesa).empty());
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        const auto later = kr::test::vulkan_context();
        ASSERT_TRUE(later);
        EXPECT_EQ(kr::vk::compiled_before(*later, module), row.noted);
    }
}

}  // namespace
