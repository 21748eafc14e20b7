#include "mesh/mesh_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "mesh/krm.h"
#include "support/another_user.h"
#include "support/deep_folder.h"
#include "support/limited_cgroup.h"
#include "support/refused_in_group.h"
#include "support/memory_folder.h"

namespace {

namespace fs = std::filesystem;
using kr::test::give_away;
using kr::test::holdings;
using namespace std::chrono_literals;

struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / ("korrin_cache_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path / "src");
    }
    ~Folder() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

kr::Mesh sample_mesh(float x = 0) {
    kr::Mesh m;
    m.positions = {{x, 0, 0}, {1, 0, 0}, {0, 1, 0.1f}};
    m.uvs = {{0.1, 1.0 / 3.0}};
    m.normals = {{0.6f, 0.8f, 1e-8f}};  // kept bit for bit, not renormalised
    m.triangles = {{{{0, 0, 0}, {1, 0, -1}, {2, -1, 0}}, 0}};
    m.objects = {"obj"};
    return m;
}

kr::ObjReadReport report_of(uint64_t lines, uint64_t quads, uint64_t polygons, uint64_t inexact) {
    kr::ObjReadReport r;
    r.lines = lines;
    r.quads_split = quads;
    r.polygons = polygons;
    r.polygons_inexact = inexact;
    return r;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

fs::path obj_source(const Folder& dir, const std::string& name, const std::string& text = "v 0 0 0\n") {
    const fs::path p = dir.path / "src" / name;
    spill(p, text);
    return p;
}

TEST(MeshCache, KeysOnlyForRegularObjFiles) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const fs::path obj = obj_source(dir, "a.obj");
    kr::ObjReadOptions split, reject;
    reject.quads = 1;
    const auto key = cache.key_for(obj, split);
    ASSERT_TRUE(key);
    const std::string expected_start = "korrin .krc 3\nsource " + obj.string() + "\nsize 8\ntime ";
    EXPECT_EQ(key->substr(0, expected_start.size()), expected_start);
    EXPECT_NE(key->find("\nquads split\ninode "), std::string::npos);
    EXPECT_NE(key->find("\nctime "), std::string::npos);
    EXPECT_EQ(key->back(), '\n');
    EXPECT_NE(cache.key_for(obj, reject)->find("\nquads reject\n"), std::string::npos);
    EXPECT_NE(cache.entry_path(*cache.key_for(obj, reject), ".krc"), cache.entry_path(*key, ".krc"));

    // A relative path with dot segments names the same file, so the same key.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    EXPECT_EQ(cache.key_for("src/../src/./a.obj", split), key);
    fs::current_path(before);

    const std::string name = cache.entry_path(*key, ".krc").filename().string();
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);

    const fs::path krm = dir.path / "src" / "mesh.obj";  // a .krm body whatever its name
    kr::write_krm(krm, sample_mesh(), 3);
    spill(dir.path / "src" / "b.gltf", "{}");
    for (const fs::path& p : {krm, dir.path / "src" / "b.gltf", dir.path / "src" / "missing.obj", dir.path / "src"}) {
        EXPECT_FALSE(cache.key_for(p, split)) << p;
    }
}

TEST(MeshCache, StoreThenLoadIsBitExactAndRestoresCounters) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache" / "nested", 1 << 20);
    const auto key = cache.key_for(obj_source(dir, "a.obj"), {});
    ASSERT_TRUE(key);
    EXPECT_FALSE(cache.load(*key, 1, nullptr));

    kr::Mesh mesh = sample_mesh();
    mesh.blocks = {"blk"};
    mesh.object_blocks = {0};
    mesh.materials = {"never stored"};
    mesh.triangle_materials = {0};
    cache.store(*key, mesh, report_of(10, 2, 99, 1));
    const fs::path krc = cache.entry_path(*key, ".krc");
    uint64_t checksum = 0;
    kr::read_krm(krc, 1, &checksum);
    EXPECT_EQ(slurp(cache.entry_path(*key, ".key")),
              *key + "lines 10\nquads_split 2\npolygons_inexact 1\nkrc " + std::to_string(fs::file_size(krc)) +
                  "\nchecksum " + std::to_string(checksum) + "\n");

    kr::ObjReadReport report;
    const auto back = cache.load(*key, 4, &report);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(back->normals.data(), mesh.normals.data(), 12), 0);
    EXPECT_EQ(std::memcmp(back->uvs.data(), mesh.uvs.data(), 16), 0);
    EXPECT_EQ(back->blocks, mesh.blocks);
    EXPECT_TRUE(back->materials.empty());
    EXPECT_EQ(report.lines, 10u);
    EXPECT_EQ(report.quads_split, 2u);
    EXPECT_EQ(report.polygons_inexact, 1u);
    EXPECT_EQ(report.polygons, 0u);  // not stored: left as the caller had it
}

TEST(MeshCache, ChangedSourcesAndDamagedEntriesMiss) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const fs::path obj = obj_source(dir, "a.obj", "v 1 2 3\n");
    const auto key = *cache.key_for(obj, {});
    cache.store(key, sample_mesh(), report_of(1, 0, 0, 0));
    ASSERT_TRUE(cache.load(key, 1, nullptr));
    const fs::file_time_type written = fs::last_write_time(obj);

    // Same size and write time, new content: the change time gives it away.
    std::this_thread::sleep_for(20ms);
    spill(obj, "v 4 5 6\n");
    fs::last_write_time(obj, written);
    EXPECT_NE(cache.key_for(obj, {}), key);
    // A touched file and a resized file.
    fs::last_write_time(obj, written + 1s);
    const auto touched = cache.key_for(obj, {});
    EXPECT_NE(touched, key);
    spill(obj, "v 4 5 6 7\n");
    EXPECT_NE(cache.key_for(obj, {}), touched);

    const fs::path key_file = cache.entry_path(key, ".key"), krc = cache.entry_path(key, ".krc");
    const std::string good = slurp(key_file), krc_bytes = slurp(krc);
    const std::string size = std::to_string(krc_bytes.size());
    const std::string sum = good.substr(good.find("\nchecksum "));
    // Four bytes of the first position changed: the reader takes the file, the checksum does not.
    std::string damaged = krc_bytes;
    damaged[56] ^= 0x01;
    damaged[57] ^= 0x02;
    damaged[58] ^= 0x04;
    damaged[59] ^= 0x08;
    struct Case {
        const char* name;
        std::string key_text;
        std::string krc_text;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"as stored plus trailing words", good + "more 1\n", krc_bytes, true},
        {"krc one byte off",
         key + "lines 1\nquads_split 0\npolygons_inexact 0\nkrc " + std::to_string(krc_bytes.size() + 1) + sum,
         krc_bytes, false},
        {"misspelt counter", key + "lines 1\nquad_split 0\npolygons_inexact 0\nkrc " + size + sum, krc_bytes, false},
        {"negative counter", key + "lines -1\nquads_split 0\npolygons_inexact 0\nkrc " + size + sum, krc_bytes, false},
        {"counter missing", key + "lines 1\nquads_split 0\npolygons_inexact 0\n", krc_bytes, false},
        {"no checksum (an older entry)", key + "lines 1\nquads_split 0\npolygons_inexact 0\nkrc " + size + "\n",
         krc_bytes, false},
        {"checksum off by one", good.substr(0, good.size() - 2) + char(good[good.size() - 2] ^ 1) + "\n", krc_bytes, false},
        {"4 bytes of the krc changed", good, damaged, false},
        {"other key", "korrin .krc 2\n" + good.substr(14), krc_bytes, false},
        {"no key file", "", krc_bytes, false},
        {"krc refused by the reader", good, krc_bytes.substr(0, 56) + std::string(krc_bytes.size() - 56, '\xff'), false},
        {"krc missing", good, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(key_file);
        fs::remove(krc);
        if (!c.key_text.empty()) spill(key_file, c.key_text);
        if (!c.krc_text.empty()) spill(krc, c.krc_text);
        EXPECT_EQ(cache.load(key, 1, nullptr).has_value(), c.hit);
    }
}

// Two entries of the same size with their bodies swapped: the size matches, the checksum does
// not. Each is a miss that reads the source again, and the store that follows repairs it.
TEST(MeshCache, SwappedBodiesMissAndTheNextStoreRepairsThem) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const fs::path a = obj_source(dir, "a.obj", "v 1 0 0\n"), b = obj_source(dir, "b.obj", "v 2 0 0\n");
    const std::string key_a = *cache.key_for(a, {}), key_b = *cache.key_for(b, {});
    cache.store(key_a, sample_mesh(1), {});
    cache.store(key_b, sample_mesh(2), {});
    const fs::path krc_a = cache.entry_path(key_a, ".krc"), krc_b = cache.entry_path(key_b, ".krc");
    ASSERT_EQ(fs::file_size(krc_a), fs::file_size(krc_b));
    fs::rename(krc_a, dir.path / "swap");
    fs::rename(krc_b, krc_a);
    fs::rename(dir.path / "swap", krc_b);
    EXPECT_FALSE(cache.load(key_a, 1, nullptr));
    EXPECT_FALSE(cache.load(key_b, 1, nullptr));

    const kr::MeshLoader loader = [](const fs::path& p, const kr::ObjReadOptions&, kr::ObjReadReport*) {
        return sample_mesh(p.filename() == "a.obj" ? 1.0f : 2.0f);
    };
    for (const fs::path& source : {a, b}) {
        kr::CachedRead read = kr::load_through_cache(&cache, source, {}, nullptr, loader);
        EXPECT_FALSE(read.hit);
        ASSERT_TRUE(read.key_to_store);
        cache.store(*read.key_to_store, read.mesh, {});
    }
    EXPECT_EQ(cache.load(key_a, 1, nullptr)->positions[0].x, 1.0f);
    EXPECT_EQ(cache.load(key_b, 1, nullptr)->positions[0].x, 2.0f);
}

// The entry's temporary names are predictable from the process id: links planted there must
// not carry the .krc or the .key somewhere else.
TEST(MeshCache, LinksPlantedAtTheTemporaryNamesDoNotRedirectTheStore) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    fs::create_directories(cache.folder());
    const auto key = *cache.key_for(obj_source(dir, "a.obj"), {});
    const fs::path victim = dir.path / "victim";
    spill(victim, "precious");
    // Both writers' counters start at 0 in a fresh process and this file stores only a few
    // entries before this test, so the links cover the names the store takes.
    for (const char* extension : {".krc", ".key"}) {
        for (uint64_t c = 0; c < 48; ++c) fs::create_symlink(victim, kr::temporary_path_for(cache.entry_path(key, extension), c));
    }
    cache.store(key, sample_mesh(), report_of(3, 0, 0, 0));
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(cache.entry_path(key, ".krc")) || fs::is_symlink(cache.entry_path(key, ".key")));
    EXPECT_TRUE(cache.load(key, 1, nullptr));
}

// An entry's names are the cache's own. A link put at the .krc or the .key (to the input it was
// read from, to a copy of the entry's file outside the cache, or leading nowhere) is not an entry:
// the load misses without reading or touching what it leads to, and the next store replaces the
// link with the entry's file. What the link led to keeps its bytes and its time, and a link that
// led nowhere still does.
TEST(MeshCache, ALinkAtAnEntrysNameIsReplacedAndNeverWrittenThrough) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const fs::path source = obj_source(dir, "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const auto key = *cache.key_for(source, {});
    const fs::path copy = dir.path / "copy", nowhere = dir.path / "nowhere";
    struct Case {
        const char* extension;
        fs::path to;
    };
    const std::vector<Case> cases = {{".krc", source}, {".krc", copy}, {".krc", nowhere},
                                     {".key", source}, {".key", copy}, {".key", nowhere}};
    const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension + (" to " + c.to.filename().string()));
        fs::remove_all(cache.folder());
        cache.store(key, sample_mesh(1), report_of(3, 0, 0, 0));
        const fs::path entry = cache.entry_path(key, c.extension);
        fs::copy_file(entry, copy, fs::copy_options::overwrite_existing);
        fs::last_write_time(copy, long_ago);
        fs::remove(entry);
        fs::create_symlink(c.to, entry);
        const std::string before = fs::exists(c.to) ? slurp(c.to) : "";
        const fs::file_time_type time = fs::exists(c.to) ? fs::last_write_time(c.to) : long_ago;

        EXPECT_FALSE(cache.load(key, 1, nullptr));
        cache.store(key, sample_mesh(2), report_of(3, 0, 0, 0));
        EXPECT_FALSE(fs::is_symlink(entry));
        const auto back = cache.load(key, 1, nullptr);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->positions[0].x, 2.0f);
        EXPECT_EQ(fs::exists(c.to), c.to != nowhere);
        if (c.to == nowhere) continue;
        EXPECT_EQ(slurp(c.to), before);
        EXPECT_EQ(fs::last_write_time(c.to), time);
    }
}

TEST(MeshCache, EntriesRefusedByTheReaderMissEveryTime) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const auto key = *cache.key_for(obj_source(dir, "g.obj"), {});
    kr::Mesh mesh = sample_mesh();
    mesh.objects = {"o", "o"};  // the same object name in two blocks
    mesh.blocks = {"g1", "g2"};
    mesh.object_blocks = {0, 1};
    mesh.triangles.push_back(mesh.triangles[0]);
    mesh.triangles[1].object = 1;
    cache.store(key, mesh, {});
    EXPECT_FALSE(cache.load(key, 1, nullptr));
    EXPECT_FALSE(cache.load(key, 1, nullptr));
}

TEST(MeshCache, TrimDropsLeastRecentlyUsedAndKeepsTheNewEntry) {
    Folder dir;
    const fs::path folder = dir.path / "cache";
    std::vector<std::string> keys;
    for (const char* name : {"a.obj", "b.obj", "c.obj", "d.obj"}) {
        keys.push_back(*kr::MeshCache(folder, 0).key_for(obj_source(dir, name), {}));
    }
    const kr::MeshCache roomy(folder, 1 << 20);
    for (int i = 0; i < 3; ++i) roomy.store(keys[i], sample_mesh(float(i)), {});
    const uint64_t one_entry = roomy.usage().bytes / 3;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 3; ++i) fs::last_write_time(roomy.entry_path(keys[i], ".key"), now - std::chrono::hours(3 - i));
    ASSERT_TRUE(roomy.load(keys[0], 1, nullptr));  // a's key is now the most recent

    const kr::MeshCache tight(folder, 2 * one_entry + one_entry / 2);
    tight.store(keys[3], sample_mesh(3), {});
    EXPECT_FALSE(fs::exists(tight.entry_path(keys[1], ".krc")));  // b was the oldest
    EXPECT_FALSE(fs::exists(tight.entry_path(keys[1], ".key")));
    EXPECT_FALSE(fs::exists(tight.entry_path(keys[2], ".krc")));
    EXPECT_TRUE(tight.load(keys[0], 1, nullptr));
    EXPECT_TRUE(tight.load(keys[3], 1, nullptr));

    const kr::MeshCache none(folder, 0);
    none.store(keys[1], sample_mesh(1), {});
    EXPECT_EQ(none.usage().files, 2u);
    EXPECT_TRUE(none.load(keys[1], 1, nullptr));
}

TEST(MeshCache, NeverDeletesOrCountsFilesItDidNotName) {
    Folder dir;
    const fs::path folder = dir.path / "cache";
    fs::create_directories(folder / "0123456789abcdef.krc");  // a folder with an entry's name
    const auto old = fs::file_time_type::clock::now() - 2h;
    const std::vector<std::string> foreign = {
        "x.krc", "notes.tmp", "photo.key", "0123456789ABCDEF.krc", "0123456789abcde.krc", "0123456789abcdef.krm",
        "0123456789abcdef.krc.tmp", "0123456789abcdef.krc.12-x.tmp", "my.krc.1-2.tmp", "0123456789abcdef.key.1-2.tmp.bak",
    };
    for (const std::string& name : foreign) {
        spill(folder / name, std::string(4096, 'f'));
        fs::last_write_time(folder / name, old);
    }
    const std::string orphan_key = "fedcba9876543210.key";  // a sidecar without its body
    spill(folder / orphan_key, "k");
    const std::string stale = "fedcba9876543210.krc.4242-7.tmp", young = "fedcba9876543210.key.4242-8.tmp";
    spill(folder / stale, "t");
    spill(folder / young, "t");
    fs::last_write_time(folder / stale, fs::file_time_type::clock::now() - 61min);
    fs::last_write_time(folder / young, fs::file_time_type::clock::now() - 59min);

    const kr::MeshCache cache(folder, 0);
    EXPECT_FALSE(fs::exists(folder / stale));
    EXPECT_TRUE(fs::exists(folder / young));
    EXPECT_EQ(cache.usage().files, 1u);  // the orphan sidecar only

    const auto key = *cache.key_for(obj_source(dir, "a.obj"), {});
    cache.store(key, sample_mesh(), {});
    const std::set<std::string> left = names_in(folder);
    for (const std::string& name : foreign) EXPECT_TRUE(left.count(name)) << name;
    EXPECT_TRUE(left.count(orphan_key));
    EXPECT_TRUE(left.count("0123456789abcdef.krc"));
    EXPECT_TRUE(left.count(young));
    EXPECT_TRUE(cache.load(key, 1, nullptr));
    EXPECT_EQ(cache.usage().files, 3u);
}

TEST(MeshCache, StoreFailuresThrowAndLeaveNoUsableEntry) {
    Folder dir;
    spill(dir.path / "file", "x");
    const kr::MeshCache blocked(dir.path / "file" / "cache", 0);
    const auto key = *blocked.key_for(obj_source(dir, "a.obj"), {});
    try {
        blocked.store(key, sample_mesh(), {});
        FAIL() << "no error";
    } catch (const kr::Error& e) {
        const std::string prefix = "cannot create the cache folder " + (dir.path / "file" / "cache").string() + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
        EXPECT_NE(std::string(e.what()).find("(errno "), std::string::npos);
    }

    // A mesh the writer refuses: the old .key is gone first, so the old entry no longer loads.
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    cache.store(key, sample_mesh(), {});
    kr::Mesh no_faces = sample_mesh();
    no_faces.triangles.clear();
    EXPECT_THROW(cache.store(key, no_faces, {}), kr::Error);
    EXPECT_FALSE(cache.load(key, 1, nullptr));
    for (const std::string& name : names_in(dir.path / "cache")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A cache folder on a tmpfs keeps its entries' pages in the writer's group: in a group that
// cannot hold an entry of half a million triangles (about 21 MiB), the store is refused with its
// message and writes nothing, where the kernel ended the writer (in the service, a job beside
// it) as the entry grew; a small entry is stored. Run by child processes in a group of their
// own, on a tmpfs of the test's own or in /dev/shm.
TEST(MeshCache, AnEntryOnATmpfsIsAdmittedBeforeItIsWritten) {
    Folder dir;
    const kr::test::MemoryFolder tmpfs(dir.path / "tmpfs", 64);
    if (!tmpfs.made()) GTEST_SKIP() << tmpfs.reason();
    const kr::MeshCache cache(tmpfs / "cache", uint64_t(1) << 30);
    const std::string key = *cache.key_for(obj_source(dir, "a.obj"), {});
    kr::Mesh large = sample_mesh();
    large.triangles.assign(500000, sample_mesh().triangles[0]);
    struct Case {
        const char* name;
        const kr::Mesh* mesh;
        bool stored;
    };
    const kr::Mesh small = sample_mesh();
    const Case cases[] = {{"half a million triangles", &large, false}, {"one triangle", &small, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kr::test::LimitedCgroup group(uint64_t(12) << 20);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const std::string want = "Not enough memory for the mesh cache entry " +
                                 cache.entry_path(key, ".krc").string() +
                                 ": its file, kept in memory by its file system, needs about ";
        const kr::test::ChildEnd end = kr::test::run_refusable_in(group, want, [&] { cache.store(key, *c.mesh, {}); });
        ASSERT_TRUE(end.exited) << "ended by signal " << end.signal;
        EXPECT_EQ(end.code, c.stored ? 0 : 10);
        EXPECT_EQ(static_cast<bool>(cache.load(key, 1, nullptr)), c.stored);
        if (!c.stored) {
            EXPECT_TRUE(names_in(tmpfs / "cache").empty());
        }
    }
}

TEST(MeshCache, LoadThroughCacheReadsOnceThenHits) {
    Folder dir;
    const kr::MeshCache cache(dir.path / "cache", 1 << 20);
    const fs::path obj = obj_source(dir, "a.obj");
    int reads = 0;
    const kr::MeshLoader loader = [&](const fs::path&, const kr::ObjReadOptions&, kr::ObjReadReport* r) {
        ++reads;
        if (r) r->lines = 5;
        return sample_mesh();
    };
    kr::ObjReadReport report;
    kr::CachedRead first = kr::load_through_cache(&cache, obj, {}, &report, loader);
    EXPECT_FALSE(first.hit);
    ASSERT_TRUE(first.key_to_store);
    cache.store(*first.key_to_store, first.mesh, report);
    const kr::CachedRead second = kr::load_through_cache(&cache, obj, {}, &report, loader);
    EXPECT_TRUE(second.hit);
    EXPECT_FALSE(second.key_to_store);
    EXPECT_EQ(reads, 1);

    const kr::CachedRead uncached = kr::load_through_cache(nullptr, obj, {}, nullptr, loader);
    EXPECT_FALSE(uncached.hit || uncached.key_to_store);
    const fs::path krm = dir.path / "src" / "m.krm";
    kr::write_krm(krm, sample_mesh(), 3);
    const kr::CachedRead direct = kr::load_through_cache(&cache, krm, {}, nullptr);  // the real loader
    EXPECT_FALSE(direct.hit || direct.key_to_store);
    EXPECT_EQ(direct.mesh.objects, sample_mesh().objects);
    EXPECT_EQ(reads, 2);
}

// A folder, .key or .krc of another user than the caller or root could hold any mesh under a
// victim's key: it is a miss that says why, a folder of another user is neither written, swept,
// trimmed nor counted, and an entry of another user in the caller's folder is replaced by the next store.
TEST(MeshCache, AnotherUsersFolderOrEntryIsNotTakenAndTheirFolderNotWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        const char* name;
        const char* cache;                 // the cache folder, in the test's folder
        const char* given_away;            // what belongs to the other user, in the test's folder
        std::string refused;               // "F", "K", "B" and "T" stand for the folder, .key, .krc and given_away
        bool hit;
        bool folder_written;
    };
    const std::string other = " belongs to another user (uid 65534)";
    const std::vector<Case> cases = {
        {"the caller's own entry", "c", "", "", true, true},
        {"another user's folder", "c", "c", "the mesh cache folder F" + other, false, false},
        {"another user's .key", "c", "c/K", "the mesh cache entry K" + other, false, true},
        {"another user's .krc", "c", "c/B", "the mesh cache entry B" + other, false, true},
        {"a folder to be made in another user's folder", "theirs/c", "theirs",
         "the mesh cache folder F would be made in T, which" + other, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const fs::path folder = dir.path / c.cache;
        const fs::path obj = obj_source(dir, "a.obj");
        fs::create_directories(folder);
        const kr::MeshCache planter(folder, 1 << 20);
        const std::string key = *planter.key_for(obj, {});
        planter.store(key, sample_mesh(5), {});
        const fs::path key_path = planter.entry_path(key, ".key"), krc_path = planter.entry_path(key, ".krc");
        const fs::path stale = fs::path(krc_path).concat(".4194305-0.tmp");
        spill(stale, "left by a dead writer");
        fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
        if (std::string(c.cache) != "c") fs::remove_all(folder);  // only its parent exists
        std::string given = c.given_away;
        if (given == "c/K") given = key_path.string();
        else if (given == "c/B") given = krc_path.string();
        else if (!given.empty()) given = (dir.path / given).string();
        if (!given.empty()) {
            ASSERT_NO_FATAL_FAILURE(give_away(given));
            if (fs::is_directory(given)) {
                for (const auto& e : fs::directory_iterator(given)) ASSERT_NO_FATAL_FAILURE(give_away(e.path()));
            }
        }
        std::string refused = c.refused;
        const std::pair<const char*, std::string> marks[] = {
            {" F", folder.string()}, {" K", key_path.string()}, {" B", krc_path.string()}, {" T", given}};
        for (const auto& [mark, text] : marks) {
            const size_t at = refused.find(mark);
            if (at != std::string::npos) refused.replace(at + 1, 1, text);
        }
        const auto before = holdings(folder);

        // Its constructor sweeps the stale temporary file; with a cap of 0 a trim would delete
        // every entry but the one a store keeps.
        const kr::MeshCache cache(folder, 0);
        // Nor counted: the usage of a folder not used would be whatever another user put there.
        const kr::CacheUsage usage = cache.usage();
        EXPECT_EQ(usage.files, c.folder_written ? 2u : 0u);
        EXPECT_EQ(usage.refused, c.folder_written ? "" : refused);
        int reads = 0;
        const kr::MeshLoader loader = [&reads](const fs::path&, const kr::ObjReadOptions&, kr::ObjReadReport*) {
            ++reads;
            return sample_mesh();
        };
        const kr::CachedRead read = kr::load_through_cache(&cache, obj, {}, nullptr, loader);
        EXPECT_EQ(read.hit, c.hit);
        EXPECT_EQ(read.refused, refused);
        EXPECT_EQ(read.mesh.positions[0].x, c.hit ? 5.0f : 0.0f);
        EXPECT_EQ(reads, c.hit ? 0 : 1);
        EXPECT_EQ(read.key_to_store.has_value(), !c.hit && c.folder_written);
        std::string why;
        EXPECT_EQ(cache.load(key, 1, nullptr, &why).has_value(), c.hit);
        EXPECT_EQ(why, refused);
        if (c.folder_written) {
            EXPECT_FALSE(fs::exists(stale));  // swept
            if (c.hit) continue;
            cache.store(key, read.mesh, {});
            for (const auto& [name, held] : holdings(folder)) EXPECT_EQ(held.first, 0u) << name;
            const std::optional<kr::Mesh> stored = cache.load(key, 1, nullptr);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->positions[0].x, 0.0f);
        } else {
            try {
                cache.store(key, read.mesh, {});
                ADD_FAILURE() << "stored into another user's folder";
            } catch (const kr::Error& e) {
                EXPECT_EQ(std::string(e.what()), refused);
            }
            cache.trim({});
            EXPECT_EQ(holdings(folder), before);
            EXPECT_EQ(fs::exists(folder), std::string(c.cache) == "c");
        }
    }
}

// A cache folder to be made is judged by the folder the system's lookup reaches, not by the
// path's text: "L/../c" with "L" leading to "theirs/sub" is made in "theirs", another user's
// folder. The same in a folder whose absolute name is 4,060 characters long, where "L/../c" is
// short only relative to it; and the caller's own folder reached so is taken.
TEST(MeshCache, AFolderToBeMadeIsJudgedWhereTheLookupReachesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    Folder dir;
    const fs::path deep = kr::test::make_deep_folder(dir.path, 4060);
    const std::string other = ", which belongs to another user (uid 65534)";
    for (const fs::path& at : {dir.path, deep}) {
        SCOPED_TRACE(at.string().size());
        const kr::test::InFolder in(at);
        fs::create_directories("theirs/sub");
        fs::create_directories("mine/sub");
        ASSERT_NO_FATAL_FAILURE(give_away("theirs"));
        fs::create_directory_symlink("theirs/sub", "L");
        fs::create_directory_symlink("mine/sub", "M");
        const fs::path text = at == deep ? fs::path() : at;  // the short folder by its absolute name
        EXPECT_EQ(kr::MeshCache(text / "L/../c", 0).usage().refused,
                  "the mesh cache folder " + (text / "L/../c").string() + " would be made in " +
                      (text / "L/..").string() + other);
        EXPECT_EQ(kr::MeshCache(text / "M/../c", 0).usage().refused, "");
        EXPECT_FALSE(fs::exists("theirs/c"));
    }
}

}  // namespace
