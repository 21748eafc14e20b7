// korrin's note of compiled shaders and the place it is tied to: Mesa's shader cache folder as
// it is now, with the driver's settings. The cache turned off or kept too small, a folder the
// process cannot write, or one holding no cache yet, is no place, so nothing counts as compiled
// there; a cache folder removed and made again, even under its name, or the driver under other
// settings, is another place, so what the note says of the old one is not taken for it. The
// note's text gives only the lines it holds in its own form.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "gpu/shader_cache_note.h"
#include "gpu/shader_cache_note_text.h"
#include "support/scoped_env.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

TEST(CompiledShadersNote, TextsGiveOnlyTheLinesTheyHoldInTheNotesForm) {
    using Note = kr::vk::CompiledShadersNote;
    using Lines = std::vector<kr::vk::NoteLine>;
    using Files = std::vector<kr::vk::NoteFileLine>;
    const std::string header = "korrin compiled shaders 2\n";
    const std::string a = "00000000000000010000000000000002\n", b = "fedcba9876543210ffffffffffffffff\n";
    const std::string f = "0000000000000001000000000000000a0000000000000100\n";
    const std::string g = "fedcba9876543210000000000000000bffffffffffffffff\n";
    const Lines both{{1, 2}, {0xfedcba9876543210u, 0xffffffffffffffffu}};
    const Files files{{1, {10, 256}}, {0xfedcba9876543210u, {11, 0xffffffffffffffffu}}};
    struct Row {
        const char* what;
        std::string text;
        Note note;
    };
    std::string most_lines = header, most_files = header;
    for (int i = 0; i < 512; ++i) most_lines += a;
    for (int i = 0; i < 1024; ++i) most_files += f;
    const Row rows[] = {
        {"module and file lines", header + f + a + g + b, {both, files}},
        {"nothing after the first line", header, {}},
        {"the first line of the note before files were kept", "korrin compiled shaders 1\n" + a, {}},
        {"no first line", a + f, {}},
        {"upper-case digits left out",
         header + "FEDCBA9876543210ffffffffffffffff\n" + a + f.substr(0, 40) + "ABCDEFAB\n" + f,
         {{{1, 2}}, {{1, {10, 256}}}}},
        {"a short line ends the reading", header + a + f + "0123\n" + b + g, {{{1, 2}}, {{1, {10, 256}}}}},
        {"a line without its end", header + a + f + g.substr(0, 48), {{{1, 2}}, {{1, {10, 256}}}}},
        {"the most module lines", most_lines, {Lines(512, {1, 2}), {}}},
        {"more than the most module lines", most_lines + a, {}},
        {"the most file lines", most_files, {{}, Files(1024, {1, {10, 256}})}},
        {"more than the most file lines", most_files + f, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kr::vk::parse_compiled_shaders_note(row.text), row.note);
    }
    EXPECT_EQ(kr::vk::compiled_shaders_note_text({both, files}), header + f + g + a + b);

    // Written, the note keeps its newest module lines, and a place with every file it relied on
    // or not at all: the oldest place's lines go where the files of the places pass the most.
    struct Written {
        const char* what;
        Note note;
        Note kept;
    };
    Lines more(600, {1, 2});
    more.back() = {3, 4};
    const Files many(1023, {2, {20, 30}});
    Files all_places = files;
    all_places.insert(all_places.end(), many.begin(), many.end());
    const Written written[] = {
        {"the newest 512 module lines", {more, {{1, {10, 256}}, {3, {10, 256}}}},
         {Lines(more.end() - 512, more.end()), {{1, {10, 256}}, {3, {10, 256}}}}},
        {"a place without a file", {both, {files[0]}}, {{{1, 2}}, {files[0]}}},
        {"the files of a place none of whose lines is kept", {{{1, 2}}, files}, {{{1, 2}}, {files[0]}}},
        {"the oldest place where the files pass the most", {{{1, 2}, {2, 5}, {0xfedcba9876543210u, 7}}, all_places},
         {{{2, 5}, {0xfedcba9876543210u, 7}}, Files(all_places.begin() + 1, all_places.end())}},
    };
    for (const Written& row : written) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kr::vk::parse_compiled_shaders_note(kr::vk::compiled_shaders_note_text(row.note)), row.kept);
    }
}

// Mesa's shader cache switches, each at values Mesa reads and at values it may read otherwise.
// Mesa keeps nothing with the cache turned off, either switch read as true (MESA_GLSL_CACHE_DISABLE
// is still honoured, where MESA_SHADER_CACHE_DISABLE is not set), nor in a cache too small for
// one of lavapipe's entries: a next run compiled the batched tracer's module again at 4 KiB and
// 10 KiB, and a resident bake's at 40 KiB and 100 KiB. A value Mesa may read apart from korrin
// counts as keeping nothing.
TEST(ShaderCachePlace, TheCacheTurnedOffKeptTooSmallOrHoldingNothingIsNoPlace) {
    const kr::test::TempFolder dir("korrin_shader_cache_place");
    const fs::path with_cache = dir.path() / "with", without_cache = dir.path() / "without";
    fs::create_directories(with_cache / "mesa_shader_cache_db");
    fs::create_directories(without_cache / "other");
    const char* const switches[] = {"MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE",
                                    "MESA_SHADER_CACHE_MAX_SIZE", "MESA_GLSL_CACHE_MAX_SIZE"};
    struct Row {
        const char* name;   // the switch set, null: none
        const char* value;  // null: not set
        bool cache_made;
        bool place;
    };
    const Row rows[] = {
        {nullptr, nullptr, true, true},
        {nullptr, nullptr, false, false},
        {"MESA_SHADER_CACHE_DISABLE", "", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "0", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "false", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "No", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "f", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "n", true, true},
        {"MESA_SHADER_CACHE_DISABLE", "1", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "true", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "TRUE", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "yes", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "y", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "t", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "2", true, false},
        {"MESA_SHADER_CACHE_DISABLE", "maybe", true, false},
        {"MESA_GLSL_CACHE_DISABLE", "false", true, true},
        {"MESA_GLSL_CACHE_DISABLE", "true", true, false},
        {"MESA_GLSL_CACHE_DISABLE", "1", true, false},
        {"MESA_GLSL_CACHE_DISABLE", "maybe", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "0", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "1", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "1G", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "64M", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "65536k", true, true},
        {"MESA_SHADER_CACHE_MAX_SIZE", "63M", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "10K", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "100K", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "1 G", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "+1G", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "1T", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "1GB", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "big", true, false},
        {"MESA_SHADER_CACHE_MAX_SIZE", "17179869184G", true, false},
        {"MESA_GLSL_CACHE_MAX_SIZE", "1G", true, true},
        {"MESA_GLSL_CACHE_MAX_SIZE", "10K", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name ? row.name : "nothing set") + "=" + (row.value ? row.value : "(not set)") +
                     (row.cache_made ? "" : ", no cache"));
        kr::test::ScopedEnv env;
        for (const char* name : switches) env.set(name, name == row.name ? row.value : nullptr);
        env.set("MESA_SHADER_CACHE_DIR", (row.cache_made ? with_cache : without_cache).c_str());
        EXPECT_EQ(!kr::vk::shader_cache_place().empty(), row.place);
    }
}

// The settings of the driver that change the key under which it keeps what it compiles (LLVM's
// optimisations, the CPU features and vector width it compiles for, its debugging switches)
// or how it keeps it: a run under another value reads back nothing a run under the first kept
// (GALLIVM_PERF=no_quad_lod compiled the batched tracer's module again beside a cache that held
// it), so each makes a place of its own.
TEST(ShaderCachePlace, EachSettingOfTheDriversCompileIsAPlaceOfItsOwn) {
    const kr::test::TempFolder dir("korrin_shader_cache_settings");
    fs::create_directories(dir.path() / "mesa_shader_cache_db");
    const char* const settings[] = {"GALLIVM_PERF",       "GALLIVM_DEBUG",           "LP_NATIVE_VECTOR_WIDTH",
                                    "LP_DEBUG",           "GALLIUM_OVERRIDE_CPU_CAPS", "MESA_DISK_CACHE_SINGLE_FILE",
                                    "MESA_DISK_CACHE_MULTI_FILE", "MESA_SHADER_CACHE_MAX_SIZE"};
    kr::test::ScopedEnv env;
    env.set("MESA_SHADER_CACHE_DIR", dir.path().c_str());
    env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
    for (const char* name : settings) env.set(name, nullptr);
    const std::string plain = kr::vk::shader_cache_place();
    ASSERT_FALSE(plain.empty());
    struct Row {
        const char* name;
        const char* value;
    };
    const Row rows[] = {
        {"GALLIVM_PERF", "no_quad_lod"},    {"GALLIVM_PERF", "nopt"},           {"GALLIVM_DEBUG", "nopt"},
        {"LP_NATIVE_VECTOR_WIDTH", "128"},  {"LP_DEBUG", "cs"},                 {"GALLIUM_OVERRIDE_CPU_CAPS", "sse4.1"},
        {"MESA_DISK_CACHE_SINGLE_FILE", "1"}, {"MESA_DISK_CACHE_MULTI_FILE", "1"}, {"MESA_SHADER_CACHE_MAX_SIZE", "2G"},
    };
    std::vector<std::string> seen{plain};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        kr::test::ScopedEnv one;
        one.set(row.name, row.value);
        const std::string place = kr::vk::shader_cache_place();
        EXPECT_FALSE(place.empty());
        EXPECT_EQ(std::find(seen.begin(), seen.end(), place), seen.end()) << "the place of another setting";
        seen.push_back(place);
    }
    EXPECT_EQ(kr::vk::shader_cache_place(), plain) << "the settings cleared again";
}

// The place as another process finds it: `prepare` runs in a child first (false: the machine
// does not allow it), the place is worked out there and handed back. Nothing where the
// child could not prepare.
std::optional<std::string> place_in_child(const std::function<bool()>& prepare) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (!prepare()) ::_exit(3);
        const std::string place = kr::vk::shader_cache_place();
        const bool written = ::write(ends[1], place.data(), place.size()) == static_cast<ssize_t>(place.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// An ordinary user: nobody, for a test run as root, who may write anywhere but on a read-only
// mount; the user as it is otherwise.
bool become_ordinary_user() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// A mount namespace of the child's own, in a user namespace of its own where the test does not
// run as root, whose mounts stay out of every other namespace.
bool enter_own_mount_namespace() {
    if (::geteuid() != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A read-only mount of `folder` over itself, in a mount namespace of the child's own (and a user
// namespace where the test does not run as root).
bool mount_read_only(const fs::path& folder) {
    if (!enter_own_mount_namespace()) return false;
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A file system of 64 KiB of its own (tmpfs) at `folder`, with a cache folder in it, in a mount
// namespace of the child's own (and a user namespace where the test does not run as root); full:
// every block then taken by a file beside the cache.
bool mount_small(const fs::path& folder, bool full) {
    if (!enter_own_mount_namespace()) return false;
    if (::mount("korrin-test", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    std::error_code ec;
    fs::create_directories(folder / "mesa_shader_cache_db", ec);
    if (ec || !full) return !ec;
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i)
        filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
    return !filler;
}

// The driver stores nothing in a cache folder the process cannot write: one of another user (a
// run under sudo leaves ~/.cache/mesa_shader_cache_db root's, mode 0700) or on a read-only
// mount; a lavapipe bake there compiled everything again and left the folder as it was, byte for
// byte. Such a folder is no place, so what a note says of it is never taken; a folder the user
// can write, beside them, is one. Nor is a folder on a file system with no block left: Mesa's
// single-file layout keeps there what it wrote of an entry that did not fit and leaves it out
// of its index, and its database empties the part it failed to append to; the same file system
// with room left is a place.
TEST(ShaderCachePlace, AFolderTheProcessCannotWriteIsNoPlace) {
    const kr::test::TempFolder dir("korrin_shader_cache_unwritable");
    const fs::path writable = dir.path() / "writable", theirs = dir.path() / "theirs", mounted = dir.path() / "mounted";
    const fs::path small = dir.path() / "small", full = dir.path() / "full";
    for (const fs::path& base : {writable, theirs, mounted}) fs::create_directories(base / "mesa_shader_cache_db");
    for (const fs::path& base : {small, full}) fs::create_directories(base);
    fs::permissions(writable / "mesa_shader_cache_db", fs::perms::all);
    // Root's 0700 folder for nobody; a folder of the user's own without write permission else.
    fs::permissions(theirs / "mesa_shader_cache_db",
                    ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec);
    kr::test::ScopedEnv env;
    env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
    struct Row {
        const char* what;
        fs::path base;
        std::function<bool()> prepare;
        bool place;
    };
    const Row rows[] = {
        {"a folder the user can write", writable, become_ordinary_user, true},
        {"a folder of another user", theirs, become_ordinary_user, false},
        {"a read-only mount", mounted, [&] { return mount_read_only(mounted); }, false},
        {"a small file system with room left", small, [&] { return mount_small(small, false); }, true},
        {"a full file system", full, [&] { return mount_small(full, true); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        env.set("MESA_SHADER_CACHE_DIR", row.base.c_str());
        const std::optional<std::string> place = place_in_child(row.prepare);
        if (!place) {
            std::cout << "[ SKIPPED  ] " << row.what << ": the machine does not allow it\n";
            continue;
        }
        EXPECT_EQ(!place->empty(), row.place);
    }
    fs::permissions(theirs / "mesa_shader_cache_db", fs::perms::owner_all);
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

// Mesa's database keeps its entries in parts, each a mesa_cache.db and a mesa_cache.idx that
// begin with a 20-byte header: magic, version and the part's identifier, which Mesa writes anew
// when it trims the part to its size (rewriting it in place without its least recently used
// entries) or makes it again after emptying it. A part so trimmed or emptied is another place,
// so no note of the part as it was is taken for it; entries appended, and the access times Mesa
// writes into its index where it reads an entry back, leave the place as it was.
TEST(ShaderCachePlace, ADatabasePartTrimmedOrEmptiedIsAnotherPlace) {
    const kr::test::TempFolder dir("korrin_shader_cache_parts");
    const fs::path part = dir.path() / "mesa_shader_cache_db" / "part0";
    fs::create_directories(part);
    const std::string header = std::string("MESA_DB\0", 8) + std::string("\1\0\0\0", 4) + "identity";
    for (const char* name : {"mesa_cache.db", "mesa_cache.idx"})
        std::ofstream(part / name, std::ios::binary) << header << std::string(100, 'e');
    kr::test::ScopedEnv env;
    env.set("MESA_SHADER_CACHE_DISABLE", nullptr);
    env.set("MESA_SHADER_CACHE_DIR", dir.path().c_str());
    const std::string first = kr::vk::shader_cache_place();
    ASSERT_FALSE(first.empty());
    const auto rewrite = [&](const char* name, std::streamoff at, const std::string& bytes) {
        std::fstream file(part / name, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(at);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    struct Row {
        const char* what;
        std::function<void()> change;
        bool same_place;
    };
    const Row rows[] = {
        {"entries appended", [&] { std::ofstream(part / "mesa_cache.db", std::ios::binary | std::ios::app) << "more"; },
         true},
        {"an access time written into the index", [&] { rewrite("mesa_cache.idx", 40, "time"); }, true},
        {"the part trimmed under a new identifier", [&] { rewrite("mesa_cache.db", 12, "trimmed!"); }, false},
        {"the part emptied", [&] { fs::resize_file(part / "mesa_cache.idx", 0); }, false},
    };
    std::string place = first;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        const std::string now = kr::vk::shader_cache_place();
        EXPECT_FALSE(now.empty());
        EXPECT_EQ(now == place, row.same_place);
        place = now;
    }
}

// The sign that the driver kept what a context ran, read from the cache's files when the context
// was made and once it is destroyed: the driver wrote to the cache (an entry appended, or the
// time of a read back written into the database's index in place) and nothing was lost. Mesa
// empties a database part it fails to append to, on a full file system, after writing its header
// and index, so a cache that changed may hold less than before.
TEST(ShaderCacheFiles, AreUsedWithoutLossOnlyWhereWrittenAndNoFileWasLost) {
    using Files = kr::vk::ShaderCacheFiles;
    const Files before{{"a", 20, 1}, {"b", 20, 1}, {"c", 0, 1}};
    struct Row {
        const char* what;
        Files after;
        bool used;
    };
    const Row rows[] = {
        {"an entry appended", {{"a", 120, 2}, {"b", 48, 2}, {"c", 0, 1}}, true},
        {"a read's time written in place", {{"a", 20, 1}, {"b", 20, 2}, {"c", 0, 1}}, true},
        {"a file made", {{"a", 20, 1}, {"b", 20, 1}, {"c", 0, 1}, {"d", 1, 2}}, true},
        {"as it was", before, false},
        {"another part emptied", {{"a", 500, 2}, {"b", 0, 2}, {"c", 0, 1}}, false},
        {"a file shrunk, the bytes grown", {{"a", 500, 2}, {"b", 19, 2}, {"c", 0, 1}}, false},
        {"a file gone, the bytes grown", {{"a", 500, 2}, {"c", 0, 1}}, false},
        {"a file made empty, another grown", {{"a", 500, 2}, {"b", 20, 1}, {"c", 0, 1}, {"d", 0, 2}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kr::vk::cache_used_without_loss(before, row.after), row.used);
    }
}

// What a note relies on: the files of the cache the modules it lists may be in, none of which may
// be gone or smaller since. A part cut short keeps its header, so the place stays as it was
// while Mesa reads back none of what the cut took (an index cut to its header lists no entry; a
// database cut to half holds only the entries before the cut). Those files are both files of each
// database part written to while the modules ran (a compile appends to the part Mesa fills, a
// read back writes its time into the part's index), and every file of the other layouts, where
// a read back writes nothing; a database part nothing was written to holds none of them.
TEST(ShaderCacheFiles, ANoteReliesOnThePartsItsModulesMayBeInNoneOfWhichMayShrink) {
    using Files = kr::vk::ShaderCacheFiles;
    const Files made{{"db/index", 1310728, 1},          {"db/part0/mesa_cache.db", 61274, 1},
                     {"db/part0/mesa_cache.idx", 300, 1}, {"db/part1/mesa_cache.db", 20, 1},
                     {"db/part1/mesa_cache.idx", 20, 1},  {"db/part2/mesa_cache.db", 500, 1},
                     {"db/part2/mesa_cache.idx", 48, 1},  {"sf/llvmpipe/foz_cache.foz", 61550, 1},
                     {"sf/llvmpipe/foz_cache_idx.foz", 656, 1}};
    const auto with = [](Files files, const char* path, uint64_t bytes, int64_t written) {
        for (kr::vk::ShaderCacheFile& f : files)
            if (f.path == path) f = {path, bytes, written};
        return files;
    };
    const auto without = [](Files files, const char* path) {
        std::erase_if(files, [&](const kr::vk::ShaderCacheFile& f) { return f.path == path; });
        return files;
    };
    // The files relied on, each seen by a byte cut from it: after a read back in part 0, an entry
    // appended to part 1, nothing written to the database's parts.
    const Files read_back = with(made, "db/part0/mesa_cache.idx", 300, 2);
    const Files appended =
        with(with(made, "db/part1/mesa_cache.db", 4000, 2), "db/part1/mesa_cache.idx", 48, 2);
    const std::vector<std::string> other_layouts{"db/index", "sf/llvmpipe/foz_cache.foz",
                                                 "sf/llvmpipe/foz_cache_idx.foz"};
    const auto and_others = [&](std::vector<std::string> paths) {
        paths.insert(paths.end(), other_layouts.begin(), other_layouts.end());
        return paths;
    };
    struct Relied {
        const char* what;
        Files now;
        std::vector<std::string> paths;
    };
    const Relied relied[] = {
        {"a read back in a part", read_back, and_others({"db/part0/mesa_cache.db", "db/part0/mesa_cache.idx"})},
        {"an entry appended to a part", appended, and_others({"db/part1/mesa_cache.db", "db/part1/mesa_cache.idx"})},
        {"nothing written to the parts", made, other_layouts},
    };
    for (const Relied& row : relied) {
        const std::vector<kr::vk::NotedCacheFile> noted = kr::vk::files_relied_on(made, row.now);
        for (const kr::vk::ShaderCacheFile& f : row.now) {
            SCOPED_TRACE(std::string(row.what) + ": " + f.path + " cut by a byte");
            const bool relied_on = std::find(row.paths.begin(), row.paths.end(), f.path) != row.paths.end();
            EXPECT_EQ(kr::vk::noted_files_lost_nothing(noted, with(row.now, f.path.c_str(), f.bytes - 1, 3)),
                      !relied_on);
        }
    }

    // A note of the modules read back in part 0, against the files as they are later.
    const std::vector<kr::vk::NotedCacheFile> noted = kr::vk::files_relied_on(made, read_back);
    struct Row {
        const char* what;
        Files now;
        bool lost_nothing;
    };
    const Row rows[] = {
        {"as it was", read_back, true},
        {"an entry appended", with(read_back, "db/part0/mesa_cache.db", 70000, 3), true},
        {"the index cut to its header", with(read_back, "db/part0/mesa_cache.idx", 20, 3), false},
        {"the database cut to half", with(read_back, "db/part0/mesa_cache.db", 30637, 3), false},
        {"a byte cut", with(read_back, "db/part0/mesa_cache.idx", 299, 3), false},
        {"the index emptied", with(read_back, "db/part0/mesa_cache.idx", 0, 3), false},
        {"the database removed", without(read_back, "db/part0/mesa_cache.db"), false},
        {"the single-file layout's file cut to half", with(read_back, "sf/llvmpipe/foz_cache.foz", 30775, 3), false},
        {"the single-file layout's index removed", without(read_back, "sf/llvmpipe/foz_cache_idx.foz"), false},
        {"another part, written to by none of the modules, cut to half",
         with(read_back, "db/part2/mesa_cache.db", 250, 3), true},
        {"another part removed", without(without(read_back, "db/part2/mesa_cache.db"), "db/part2/mesa_cache.idx"),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(kr::vk::noted_files_lost_nothing(noted, row.now), row.lost_nothing);
    }
}

}  // namespace
