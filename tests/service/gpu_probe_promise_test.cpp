// The first hello's GPU probe opens drivers that stay in the process. Work admitted before it
// (a job running beside the reading thread) was promised its room when the probe's memory was
// still free: once the hello's line is done, that room must stay narrowed by what the probe
// keeps, or the next request read during the job is admitted into memory the drivers hold.
// Its own file: the probe runs once per process.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <thread>

#include "core/memory_reservations.h"
#include "gpu/vk_device.h"
#include "gpu/vk_probe.h"
#include "service/service_loop.h"
#include "support/gate.h"

namespace {

TEST(GpuProbePromise, ThePromisedRoomStaysNarrowedByWhatTheProbeKeeps) {
    try {
        kr::vk::open_loader();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no Vulkan loader: the probe opens nothing (" << e.what() << ")";
    }
    constexpr uint64_t kRoom = uint64_t{1} << 30, kNeed = uint64_t{1} << 20;
    // A job's admission, held on a thread of its own as the job's is on the worker's until it ends.
    kr::test::Gate admitted, job_ends;
    bool fits = false;
    std::thread job([&] {
        const kr::MemoryReservation promise;
        uint64_t measured = kRoom;
        fits = kr::admit_within_promises(kNeed, measured);
        admitted.open();
        job_ends.wait();
    });
    admitted.wait();
    struct Ends {
        kr::test::Gate& gate;
        std::thread& thread;
        ~Ends() {
            gate.open();
            thread.join();
        }
    } ends{job_ends, job};
    // The room as a thread that holds no promise of its own is admitted against.
    const auto room_elsewhere = [] {
        uint64_t room = 0;
        std::thread([&] { room = kr::room_left_by_promises(kRoom); }).join();
        return room;
    };
    EXPECT_TRUE(fits);
    EXPECT_EQ(room_elsewhere(), kRoom - kNeed);

    std::ostringstream out;
    kr::service::ServeOptions options;
    kr::service::ServiceLoop loop(options, out, 8);
    loop.handle_line(R"({"id":1,"op":"hello"})");
    ASSERT_TRUE(loop.normal_worker().wait_idle(10000));
    ASSERT_NE(out.str().find(R"("ok":true)"), std::string::npos) << out.str();
    // The first probe of a process counts the drivers it loads in full.
    EXPECT_EQ(room_elsewhere(), kRoom - kNeed - kr::vk::kProbeHostBytes);

    // A second hello probes nothing and takes nothing more.
    loop.handle_line(R"({"id":2,"op":"hello"})");
    ASSERT_TRUE(loop.normal_worker().wait_idle(10000));
    EXPECT_EQ(room_elsewhere(), kRoom - kNeed - kr::vk::kProbeHostBytes);
}

}  // namespace
