// The lists of cache.status are written only as far as their cut: built whole before it, the rows
// of 100,000 kept meshes took 27 MiB for a reply that shows a few thousand of them, and a scene
// baked from one mesh listed 100,000 times a copy of every listing, so a cache.status in a group
// the kept meshes filled got the service ended by the kernel. The heap is counted by this test's
// operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bake_meshes.h"
#include "pipeline/pipeline_options.h"
#include "platform/os.h"
#include "service/scene_cache.h"
#include "service/service_loop.h"
#include "support/counted_heap.h"

using kr::test::g_heap_in_use;
using kr::test::g_heap_peak;

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

TEST(ReplyLists, CacheStatusHoldsAboutItsCutWhateverTheServiceKeeps) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("korrin-reply-lists-" + std::to_string(platform::process_id()));
    std::ofstream out(file);
    ServeOptions options;
    options.threads = 2;
    ServiceLoop loop(options, out, 8);
    Service& service = loop.service();
    constexpr size_t kMany = 100000;
    for (size_t i = 0; i < kMany; ++i)
        service.meshes.insert(std::string("k").append(std::to_string(i)), test::stored_mesh(test::square()));
    // One scene whose high side lists one mesh as often: its row alone passes the cut.
    const std::vector<ResolvedMesh> lows{test::resolved("low", kMany + 1, test::square())};
    const std::vector<ResolvedMesh> highs(kMany, test::resolved("high", kMany + 2, test::tent()));
    Prepared prepared;
    service.scenes.prepare(prepared, lows, highs,
                           pipeline::parse_settings({"--size", "16", "--backend", "cpu", "--threads", "2"}), {});

    const uint64_t before = g_heap_in_use.load();
    g_heap_peak.store(before);
    loop.handle_line(R"({"id":1,"op":"cache.status"})");
    const uint64_t rise = g_heap_peak.load() - before;
    // The meshes' list at its cut, copied into the reply's members and then its line: 1.13 MiB
    // here (the whole lists took 27 MiB for the meshes and 17 for the scene).
    EXPECT_LT(rise, uint64_t{3} << 19);
    out.close();

    std::ifstream in(file);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    const json status = json::parse(line);
    ASSERT_EQ(status.at("ok"), true) << line.substr(0, 300);
    EXPECT_EQ(status.at("meshes_total"), kMany);
    EXPECT_GT(status.at("meshes").size(), 1000u);
    EXPECT_EQ(status.at("scenes"), json::array());
    EXPECT_EQ(status.at("scenes_total"), 1);
    EXPECT_EQ(status.at("truncated"), true);
}

}  // namespace
}  // namespace kr::service
