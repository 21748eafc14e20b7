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

// The mesh-maps jobs, the Normal bake's tracers and the transfer open their devices with other
// features: a job of ambient occlusion alone without 64-bit shader arithmetic, one with curvature
// rays with it, the batched tracer with 64-bit floats alone, the transfer from UVs to UVs without
// ray queries. The driver compiles a module the same on each and reads back what any of them
// stored: a module one context ran counts as read back on the next, whatever either enabled,
// while one it did not run, or one whose cache was emptied or cut in between, counts as compiled
// from nothing. The truth is the driver's: whether the database grew as the next context ran the
// module (an entry compiled is appended; one read back writes only its time into the index).
TEST(CompiledModulesNote, AModuleRunOnAContextOfOtherFeaturesCountsAsReadBackOnTheNext) {
    const kr::test::TempFolder dir("korrin_compiled_modules_features");
    const auto options = [](bool ray_queries, bool float64) {
        kr::vk::ContextOptions o;
        o.ray_queries = ray_queries ? 1 : 0;
        o.shader_float64 = o.shader_int64 = float64 ? 1 : 0;
        return o;
    };
    const kr::vk::ContextOptions ao = options(true, false), curvature = options(true, true),
                                 batched = [&] {
                                     kr::vk::ContextOptions o = options(true, true);
                                     o.shader_int64 = 0;
                                     return o;
                                 }(),
                                 uv_to_uv = options(false, true);
    const auto database_bytes = [](const fs::path& mesa) {
        uint64_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(mesa))
            if (e.path().filename() == "mesa_cache.db") bytes += e.file_size();
        return bytes;
    };
    struct Row {
        const char* what;
        kr::vk::ContextOptions first, next;
        std::span<const uint32_t> first_runs;
        std::function<void(const fs::path& mesa)> between;
        bool read_back;
    };
    const Row rows[] = {
        {"ambient occlusion, then curvature", ao, curvature, kr::shaders::test_mul_add(), nullptr, true},
        {"curvature, then ambient occlusion", curvature, ao, kr::shaders::test_mul_add(), nullptr, true},
        {"the batched tracer, then ambient occlusion", batched, ao, kr::shaders::test_mul_add(), nullptr, true},
        {"UVs to UVs, then curvature", uv_to_uv, curvature, kr::shaders::test_mul_add(), nullptr, true},
        {"the same features twice", curvature, curvature, kr::shaders::test_mul_add(), nullptr, true},
        {"another module run first", ao, curvature, kr::shaders::test_mul_add_fused(), nullptr, false},
        {"the cache emptied in between", ao, curvature, kr::shaders::test_mul_add(),
         [](const fs::path& mesa) {
             for (const auto& e : fs::directory_iterator(mesa)) fs::remove_all(e.path());
         },
         false},
        {"the database cut in between", ao, curvature, kr::shaders::test_mul_add(),
         [](const fs::path& mesa) {
             const std::vector<fs::path> parts = filled_part_files(mesa);
             ASSERT_FALSE(parts.empty()) << "no part of the database holds an entry";
             for (const fs::path& part : parts)
                 if (part.filename() == "mesa_cache.db") fs::resize_file(part, fs::file_size(part) / 2);
         },
         false},
    };
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const NoteFolders folders(dir.path(), "cache" + std::to_string(++serial));
        // The devices' own entries stored first, so that the contexts below append their
        // modules' alone.
        ASSERT_TRUE(kr::test::vulkan_context(row.first));
        ASSERT_TRUE(kr::test::vulkan_context(row.next));
        {
            const auto first = kr::test::vulkan_context(row.first);
            ASSERT_TRUE(first);
            const uint64_t bytes = bytes_of(folders.mesa);
            run_module(*first, row.first_runs);
            ASSERT_TRUE(stored_past(folders.mesa, bytes)) << "the driver stored nothing";
        }
        if (row.between) {
            row.between(folders.mesa);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(kr::test::vulkan_context(row.next));
        }
        const uint64_t before = database_bytes(folders.mesa);
        bool counted = false;
        {
            const auto next = kr::test::vulkan_context(row.next);
            ASSERT_TRUE(next);
            counted = kr::vk::compiled_before(*next, kr::vk::module_key(kr::shaders::test_mul_add()));
            run_module(*next, kr::shaders::test_mul_add());
        }
        // The driver has stored what it compiled by the time its device is gone.
        const bool compiled = database_bytes(folders.mesa) > before;
        EXPECT_EQ(compiled, !row.read_back) << "the driver's answer";
        EXPECT_EQ(counted, row.read_back) << "counted as read back";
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

// Mesa takes a part of its cache cut short as it stands: the part's header, and so the place, is
// as it was, but an index cut to its header lists no entry and a database cut short holds only
// what lies before the cut, so the driver compiles from nothing what a note taken before lists.
// (A device stores entries of its own as it is made, which the first one made here compiles:
// a cut into those has the driver empty the part as the next device is made, which changes the
// place.)
// The note is taken only while no file of a part its modules may be in is smaller than it was:
// the parts the driver wrote to while they ran, and the single-file layout's files. A part the
// driver neither stored them in nor read them back from may be cut, and the note holds.
TEST(CompiledModulesNote, ANoteIsNotTakenForAPartCutShortSinceItWasWritten) {
    const kr::test::TempFolder dir("korrin_compiled_modules_cut");
    const auto half = [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); };
    const auto named = [](const fs::path& mesa, const char* name) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(mesa))
            if (e.path().filename() == name) files.push_back(e.path());
        return files;
    };
    const auto index_to_header = [&](const fs::path& mesa) {
        for (const fs::path& idx : named(mesa, "mesa_cache.idx"))
            if (fs::file_size(idx) > kPartHeaderBytes) fs::resize_file(idx, kPartHeaderBytes);
    };
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* what;
        bool single_file;
        // `made`: the cache's files once the context that ran the module was made.
        std::function<void(const fs::path& mesa, uint64_t module, const Files& made)> cut;
        bool noted;
    };
    const Row rows[] = {
        {"the index cut to its header", false,
         [&](const fs::path& mesa, uint64_t, const Files&) { index_to_header(mesa); }, false},
        // The index grows back past its size in the note as the driver stores the next
        // context's entries: the note written then keeps none of the lines it held before the cut.
        {"the index cut to its header, another module noted since", false,
         [&](const fs::path& mesa, uint64_t, const Files&) {
             index_to_header(mesa);
             uint64_t other = 0;
             {
                 const auto next = kr::test::vulkan_context();
                 ASSERT_TRUE(next);
                 const uint64_t bytes = bytes_of(mesa);
                 other = run_module(*next, kr::shaders::test_mul_add_fused());
                 ASSERT_TRUE(stored_past(mesa, bytes)) << "the other module was not stored";
             }
             const auto later = kr::test::vulkan_context();
             ASSERT_TRUE(later);
             ASSERT_TRUE(kr::vk::compiled_before(*later, other)) << "the other module not noted";
         },
         false},
        {"the database cut back to what it held before the module's entry", false,
         [&](const fs::path&, uint64_t, const Files& made) {
             int cut = 0;
             for (const auto& [path, bytes] : made) {
                 if (fs::path(path).filename() != "mesa_cache.db" || fs::file_size(path) <= bytes.size()) continue;
                 fs::resize_file(path, bytes.size());
                 ++cut;
             }
             ASSERT_EQ(cut, 1) << "the module's entry appended to one part";
         },
         false},
        // The part that holds the module copied over another (whose header, changed so, makes
        // another place), the module read back from the first and noted there again; then the
        // copy cut.
        {"another part the module was not read back from cut to half", false,
         [&](const fs::path& mesa, uint64_t module, const Files&) {
             const std::vector<fs::path> filled = filled_part_files(mesa);
             ASSERT_EQ(filled.size(), 2u);
             const fs::path other = mesa / "mesa_shader_cache_db" / "part1";
             ASSERT_NE(filled[0].parent_path(), other);
             for (const fs::path& file : filled)
                 fs::copy_file(file, other / file.filename(), fs::copy_options::overwrite_existing);
             const Files copied = files_of(other);
             {
                 const auto again = kr::test::vulkan_context();
                 ASSERT_TRUE(again);
                 ASSERT_EQ(run_module(*again, kr::shaders::test_mul_add()), module);
             }
             ASSERT_EQ(files_of(other), copied) << "the module was read back from the copy";
             ASSERT_EQ(filled_part_files(mesa).size(), 4u);
             half(other / "mesa_cache.db");
         },
         true},
        {"the single-file layout's file cut to half", true,
         [&](const fs::path& mesa, uint64_t, const Files&) {
             const std::vector<fs::path> files = named(mesa, "foz_cache.foz");
             ASSERT_EQ(files.size(), 1u);
             half(files[0]);
         },
         false},
    };
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const NoteFolders folders(dir.path(), "cache" + std::to_string(++serial));
        kr::test::ScopedEnv layout;
        layout.set("MESA_DISK_CACHE_SINGLE_FILE", row.single_file ? "1" : nullptr);
        uint64_t module = 0;
        Files made;
        // The device's own entries stored first (a destroyed device has stored what it compiled),
        // so that the module's context appends the module's alone.
        ASSERT_TRUE(kr::test::vulkan_context());
        {
            const auto ctx = kr::test::vulkan_context();
            ASSERT_TRUE(ctx);
            made = files_of(folders.mesa);
            module = run_module(*ctx, kr::shaders::test_mul_add());
            ASSERT_TRUE(stored_past(folders.mesa, bytes_of_files(made))) << "the driver stored nothing";
        }
        {
            const auto before = kr::test::vulkan_context();
            ASSERT_TRUE(before);
            ASSERT_TRUE(kr::vk::compiled_before(*before, module)) << "not noted before the cut";
        }
        row.cut(folders.mesa, module, made);
        if (HasFatalFailure()) return;
        const auto later = kr::test::vulkan_context();
        ASSERT_TRUE(later);
        EXPECT_EQ(kr::vk::compiled_before(*later, module), row.noted);
    }
}

}  // namespace
