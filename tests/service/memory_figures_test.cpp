/*
 * Checks the arithmetic behind memory refusals and the exact wording and JSON fields that report
 * them. Sizes go in as plain numbers and come back as an optional refusal, a text, a reply or an
 * estimate, so no service is started and no real memory limit is reached. The refusal tests pass
 * one refusal through both its message and its JSON fields, because the two round differently. The
 * remaining tests cover the byte count of a mesh, the store that adds such counts up, and the
 * sorting of thrown exceptions into host, GPU and non-memory failures.
 */
#include "service/memory_figures.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "mesh/mesh_bytes.h"
#include "service/mesh_store.h"

namespace kr::service {
namespace {

// Messages that say MB count in this unit too: 800 * MiB is printed as 800 MB.
constexpr uint64_t MiB = 1048576;

// The budget is given in MiB, the held and needed amounts in bytes. Here 300 held plus 800 needed
// makes 1100, which is over 1024.
TEST(MemoryFigures, MeshBudgetRefusals) {
    const auto refused = mesh_budget_refusal(1024, 300 * MiB, 800 * MiB, "the mesh file a.obj");
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "Not enough memory for the mesh file a.obj: it needs about 800 MB; the limit is "
                                  "1024 MB (the memory budget, 300 MB of it held by other meshes)");
    // limit_mb is the whole budget, 1024, not the 724 that the held meshes leave of it.
    EXPECT_EQ(out_of_memory_fields(*refused).dump(),
              R"({"code":"out_of_memory","out_of_memory":"host","need_mb":800,"limit_mb":1024})");
    EXPECT_FALSE(mesh_budget_refusal(1024, 224 * MiB, 800 * MiB, "x"));  // exactly the budget fits
    // A budget of 0 means unlimited, so even the largest 64-bit need is accepted.
    EXPECT_FALSE(mesh_budget_refusal(0, 0, ~uint64_t{0}, "x"));          // no budget
    // One byte over 1 MiB is reported as 2 MB, so the stated need is never equal to the limit that
    // refused it. With nothing held, the clause about other meshes is left out.
    const auto alone = mesh_budget_refusal(1, 0, MiB + 1, "the mesh sent from Blender");
    ASSERT_TRUE(alone);
    EXPECT_STREQ(alone->what(), "Not enough memory for the mesh sent from Blender: it needs about 2 MB; the limit "
                                "is 1 MB (the memory budget)");
}

// The available amount comes first, the needed one second, both in bytes. A need equal to what is
// available still fits.
TEST(MemoryFigures, FreeMemoryRefusalAndShortfallTexts) {
    EXPECT_FALSE(free_memory_refusal(~uint64_t{0}, ~uint64_t{0} - 1, "x"));
    EXPECT_FALSE(free_memory_refusal(10 * MiB, 10 * MiB, "x"));
    // In the text both amounts round up: 30 MiB and one byte reads as 31, 10 MiB and five bytes as
    // 11.
    const auto refused = free_memory_refusal(10 * MiB + 5, 30 * MiB + 1, "the mesh sent from Blender");
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "Not enough memory for the mesh sent from Blender: it needs about 31 MiB besides "
                                  "the meshes, and this process could use about 11 MiB more (the system's free memory)");
    // The field rounds the same 10 MiB + 5 down, unlike the text, which says 11. limit_mb is 0
    // because no budget took part in this refusal.
    EXPECT_EQ(out_of_memory_fields(*refused)["available_mb"], 10);
    EXPECT_EQ(out_of_memory_fields(*refused)["limit_mb"], 0);
    // With a budget given, the free part is rounded down, so 100 MiB + 7 reads as 100 MB.
    EXPECT_EQ(memory_shortfall_text(0, 2048 * MiB, 100 * MiB + 7),
              "the limit is 2048 MB (the memory budget), about 100 MB of it free");
    // With neither a limit nor an available amount there is nothing to tell, and the text is
    // empty.
    EXPECT_EQ(memory_shortfall_text(0, 0, 0), "");
}

// A room is named by what sets it, in the words the commands use: the room left is no limit,
// and inside a cgroup it was once called "the limit is 3 MB (a cgroup memory limit)" where the
// group's limit was 64 MiB. The service's own budget is the limit it names.
TEST(MemoryFigures, ARoomIsNamedByWhatSetsIt) {
    // The three cgroup spellings share one phrase, and an empty name reads like "system".
    const struct {
        const char* limited_by;
        const char* named;
    } rows[] = {
        {"system", "the system's free memory"},
        {"cgroup", "a cgroup memory limit"},
        {"cgroup1", "a cgroup memory limit"},
        {"cgroup2", "a cgroup memory limit"},
        {"job_process", "the process's address-space limit, ulimit -v"},
        {"promised", "the rest is promised to work already admitted"},
        {"", "the system's free memory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limited_by);
        const std::string room = "this process could use about 594 MiB more (" + std::string(row.named) + ")";
        EXPECT_EQ(memory_shortfall_text(0, 0, 593 * MiB + 9, row.limited_by), room);
        const auto refused =
            free_memory_refusal(593 * MiB + 9, 600 * MiB, "the mesh sent from Blender", row.limited_by);
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), ("Not enough memory for the mesh sent from Blender: it needs about 600 MiB "
                                       "besides the meshes, and " + room).c_str());
        const auto reply =
            out_of_memory_reply("the Normal bake", false, 600 * MiB, 593 * MiB + 9, "", 0, row.limited_by);
        // The reply carries the same phrase inside a longer message, hence the search for it with
        // its surrounding punctuation. Its available_mb is 593 where the phrase says 594, since
        // only the phrase rounds up.
        EXPECT_NE(reply["message"].get<std::string>().find(", and " + room + ";"), std::string::npos) << reply.dump();
        EXPECT_EQ(reply["available_mb"], 593);
        EXPECT_EQ(reply["limit_mb"], 0);
        // The service's own budget is named as such, whatever sets the room under it.
        EXPECT_EQ(memory_shortfall_text(0, 1024 * MiB, 593 * MiB, row.limited_by),
                  "the limit is 1024 MB (the memory budget), about 593 MB of it free");
    }
}

TEST(MemoryFigures, EstimateTable) {
    // The expected figures are written as sums to show their parts. In the fourth row the normal
    // bake needs 1500 + 2400 = 3900 bytes and the mesh maps 2300 + 2000 = 4300, so needed is 4300
    // and not 8200. In the transfer row the two pixel terms, 1400 and 2600, add up to the 4000 in
    // needed.
    const struct {
        const char* label;
        uint64_t triangles, pixels;
        std::vector<std::string> maps;
        uint32_t antialias;
        bool gpu;
        std::optional<TransferFigures> transfer;
        uint64_t normal, meshmaps, transfer_bytes, needed;
    } rows[] = {
        {"normal on the CPU", 1000000, 4096ull * 4096, {"normal"}, 1, false, {}, 552653184, 0, 0, 552653184},
        {"normal on the GPU", 1000, 100, {"normal"}, 1, true, {}, (56000 + 100) * 4, 0, 0, (56000 + 100) * 4},
        {"ao and id", 10, 100, {"ao", "id"}, 4, false, {}, 0, 2800 + 26 * 100, 0, 2800 + 26 * 100},
        {"largest, not the sum", 10, 100, {"normal", "ao"}, 1, false, {}, 1500 + 2400, 2300 + 20 * 100, 0, 2300 + 2000},
        {"transfer", 10, 100, {}, 1, true, TransferFigures{{4, 16}, 1000}, 0, 0,
         1000 + 67108864 + 2240 + 14 * 100 + 26 * 100, 1000 + 67108864 + 2240 + 4000},
    };
    for (const auto& row : rows) {
        const JobEstimate e = estimate_job_bytes(row.triangles, row.pixels, row.maps, row.antialias, row.gpu, row.transfer);
        EXPECT_EQ(e.normal, row.normal) << row.label;
        EXPECT_EQ(e.meshmaps, row.meshmaps) << row.label;
        EXPECT_EQ(e.transfer, row.transfer_bytes) << row.label;
        EXPECT_EQ(e.needed, row.needed) << row.label;
    }
    // 552653184 bytes are a little over 527 MiB, and a started MiB counts as a whole one.
    EXPECT_EQ(mb_ceil(552653184), 528u);
}

// Ids count up from 1 across all keys and are not reused: after 1, 2 and 3 are gone, the next
// insert gets 4.
TEST(MeshStore, IdsReplacementReleaseAndListing) {
    MeshStore store;
    auto mesh = [](uint64_t bytes, int64_t token) {
        auto stored = std::make_shared<StoredMesh>();
        stored->mesh.triangles.resize(2);
        stored->bytes = bytes;
        stored->token = token;
        return stored;
    };
    // Starts at a value that is no id here, so the check for 0 proves that insert writes it even
    // when nothing was replaced.
    uint64_t replaced = 99;
    EXPECT_EQ(store.insert("b", mesh(10, 1), &replaced), 1u);
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(store.insert("b", mesh(20, 2), &replaced), 2u);
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(store.insert("a", mesh(5, 3)), 3u);
    // What the kept meshes hold, the replaced one no longer.
    EXPECT_EQ(store.held_bytes("b"), kept_bytes("b", *mesh(20, 2)));
    EXPECT_EQ(store.resident_bytes(), store.held_bytes("a") + store.held_bytes("b"));
    kr::service::ReplyList rows;
    store.list(rows);
    nlohmann::ordered_json listed;
    rows.put(listed, "meshes");
    // Rows come in key order, not insertion order, and show the bytes set on the stored mesh
    // rather than held_bytes.
    EXPECT_EQ(listed.dump(), R"({"meshes":[{"key":"a","triangles":2,"bytes":5,"token":3},)"
                             R"({"key":"b","triangles":2,"bytes":20,"token":2}]})");
    // Taken before the release, so that this pointer is a second owner of the mesh.
    const auto kept = store.find("b");
    std::vector<uint64_t> ids;
    // The unknown "x" and the repeated "b" are skipped without an error. Keys and ids come back in
    // the order of the request, so id 2 for "b" precedes id 3 for "a".
    EXPECT_EQ(store.release({"x", "b", "a", "b"}, &ids), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(kept->bytes, 20u);  // a holder keeps a released mesh alive
    EXPECT_FALSE(store.find_info("b"));
    EXPECT_EQ(store.resident_bytes(), 0u);
    EXPECT_EQ(store.insert("b", mesh(1, 0)), 4u);
    EXPECT_EQ(store.find_info("b")->id, 4u);
    EXPECT_EQ(store.resident_bytes(), store.held_bytes("b"));
}

// The total depends on array lengths and the object's name, so resized arrays with default
// contents are enough. The second check adds 32, 48 and 432 bytes to 724, 1236 in all.
TEST(MeshBytes, CountsArraysAndObjectNames) {
    Mesh cube;
    cube.positions.resize(8);
    cube.triangles.resize(12);
    cube.normals.resize(12);
    cube.objects = {"Cube"};
    EXPECT_EQ(mesh_bytes(cube), 724u);
    cube.uvs.resize(2);
    cube.polygroups.resize(12);
    cube.corner_colors.resize(36);
    EXPECT_EQ(mesh_bytes(cube), 724u + 32 + 48 + 12 * 36);
}

// An error of the kind, as thrown by code that sets the kind on a plain kr::Error.
std::exception_ptr error_of_kind(int32_t kind) {
    Error e("failed");
    e.kind = kind;
    // The exception pointer owns a copy of e with its kind, so it stays valid after this function
    // returns.
    return std::make_exception_ptr(e);
}

// A lost device is a GPU failure but not a memory one, so both flags stay false. The needed figure
// is 0 where the exception carries no size, as with bad_alloc or a bare kind.
TEST(MemoryFailure, TellsMemoryFailuresAndWhereTheyHappened) {
    const struct {
        const char* what;
        std::exception_ptr failure;
        bool memory;
        bool on_gpu;
        uint64_t needed;
    } cases[] = {
        {"host OutOfMemory", std::make_exception_ptr(OutOfMemory(0, "host", 123, 0)), true, false, 123},
        {"GPU OutOfMemory", std::make_exception_ptr(OutOfMemory(1, "gpu", 456, 789)), true, true, 456},
        {"host memory kind", error_of_kind(kErrorHostOutOfMemory), true, false, 0},
        {"GPU memory kind", error_of_kind(kErrorGpuOutOfMemory), true, true, 0},
        {"lost device", std::make_exception_ptr(DeviceLost("lost")), false, false, 0},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), true, false, 0},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Rethrowing gives memory_failure_of a std::exception reference whose dynamic type is
            // still the original one, as in a real catch block.
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            const MemoryFailure m = memory_failure_of(e);
            EXPECT_EQ(m.memory, c.memory);
            EXPECT_EQ(m.on_gpu, c.on_gpu);
            EXPECT_EQ(m.needed, c.needed);
        }
    }
}

}  // namespace
}  // namespace kr::service
