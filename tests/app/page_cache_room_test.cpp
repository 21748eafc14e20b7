// The Normal bake in a memory-limited cgroup that holds 64 MiB of one kind of memory put there
// before it, with a limit that leaves the bake its need only if those 64 MiB are room. Which kind
// is room is the kernel's: the clean page cache of a file read once or twice, inactive or active,
// is taken back at the limit, so the bake finishes; shared memory, dirty pages and a process's
// anonymous memory are not, so the bake is refused before any work. Each row first checks from
// the group's own memory.stat that it holds what the row says. No run is ended by the kernel.
// Skipped where the machine does not let the test make a cgroup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/limited_cgroup.h"
#include "support/run_korrin.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kFillMiB = 64;

enum class Fill { read_once, read_twice, shared_memory, dirty, anonymous };

// A process in the group that holds `bytes` of anonymous memory, written, until the object goes.
class AnonymousHolder {
public:
    AnonymousHolder(const kr::test::LimitedCgroup& group, uint64_t bytes) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string procs = group.procs().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            // Only system calls here: the child of a fork.
            const int f = ::open(procs.c_str(), O_WRONLY);
            char text[24];
            char* end = text + sizeof text;
            *--end = '\n';
            for (long pid = ::getpid(); pid > 0; pid /= 10) *--end = static_cast<char>('0' + pid % 10);
            const ssize_t n = text + sizeof text - end;
            if (f < 0 || ::write(f, end, static_cast<size_t>(n)) != n) ::_exit(2);
            ::close(f);
            void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) ::_exit(3);
            std::memset(memory, 0x5A, bytes);
            char byte;
            (void)::read(fds[0], &byte, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        release_ = fds[1];
    }
    ~AnonymousHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// The group's file pages that must be written before the kernel can take them back.
uint64_t unclean(const kr::test::LimitedCgroup& group) {
    return group.stat_bytes("file_dirty", "total_dirty") + group.stat_bytes("file_writeback", "total_writeback");
}

// A figure of the group's, read until it shows at least `shown` or `seconds` pass. The kernel
// folds each CPU's counts into memory.stat when they pass a threshold that grows with the CPUs
// the machine has, and every two seconds besides, so on a machine of many CPUs a fill of 64 MiB
// may show as a third of that for a moment.
uint64_t settled(const std::function<uint64_t()>& figure, uint64_t shown, int seconds = 10) {
    uint64_t value = figure();
    for (int look = 0; look < seconds * 1000 && value < shown; ++look) {
        ::usleep(1000);
        value = figure();
    }
    return value;
}

// Runs shell text inside the group.
bool in_group(const kr::test::LimitedCgroup& group, const std::string& text) {
    return std::system((group.join_shell() + " " + text).c_str()) == 0;
}

// A file of `bytes` whose pages are clean and out of the page cache, so the next read charges
// them to the group that makes it.
void write_uncached(const fs::path& path, uint64_t bytes) {
    const std::vector<char> block(kMiB, 'k');
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (uint64_t at = 0; at < bytes; at += block.size())
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

TEST(PageCacheRoom, CleanFilePagesAreRoomAndSharedDirtyAndAnonymousMemoryAreNot) {
    const kr::test::TempFolder dir("korrin_page_cache_room");
    const kr::test::SpherePair pair = kr::test::displaced_sphere_pair(dir.path());
    const fs::path output = dir / "n.exr";
    const std::string args = "--low " + quoted(pair.low) + " --high " + quoted(pair.high) +
                             " --size 2048 --threads 2 --out-normal " + quoted(output);
    const fs::path shared = "/dev/shm/korrin-page-cache-room-" + std::to_string(::getpid());
    const fs::path cached = dir / "cached.bin", dirty = dir / "dirty.bin";
    const uint64_t fill = kFillMiB * kMiB;

    // The need and what the group holds besides it when the bake checks, from refusals in a
    // small group with nothing else in it: the most held of two, so the rows below leave the
    // bake half the fill beyond its need when the fill is room, and lack half of it otherwise.
    constexpr uint64_t kProbeMiB = 40;
    const std::regex refusal(R"(it needs about (\d+) MiB besides the meshes, and this process could use about (\d+) MiB more)");
    uint64_t need = 0, held = 0;
    for (int probe_run = 0; probe_run < 2; ++probe_run) {
        const kr::test::LimitedCgroup group(kProbeMiB * kMiB);
        if (!group.made()) GTEST_SKIP() << group.reason();
        const kr::test::Outcome probe = kr::test::run_korrin(args, group.join_shell());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(probe.err, m, refusal)) << probe.err;
        need = std::stoull(m[1]);
        held = std::max<uint64_t>(held, kProbeMiB - std::stoull(m[2]));
    }
    const uint64_t limit = (held + need + kFillMiB / 2) * kMiB;

    struct Case {
        const char* name;
        Fill fill;
        bool room;
    };
    const Case cases[] = {
        {"a file read once: its inactive clean pages", Fill::read_once, true},
        {"a file read twice: its active clean pages", Fill::read_twice, true},
        {"shared memory", Fill::shared_memory, false},
        {"a file written and not yet written back", Fill::dirty, false},
        {"a process's anonymous memory", Fill::anonymous, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kr::test::LimitedCgroup group(limit);
        ASSERT_TRUE(group.made()) << group.reason();
        std::unique_ptr<AnonymousHolder> holder;
        // What the group holds of the fill, as its own figures give it once they have caught up
        // (they may still lag the fill by some MiB). Three quarters of it still leave a row that
        // is not room a quarter of the fill short.
        const uint64_t shown = fill - fill / 4;
        uint64_t held_fill = 0;
        switch (c.fill) {
            case Fill::read_once:
            case Fill::read_twice: {
                write_uncached(cached, fill);
                const std::string once = quoted(cached);
                const std::string reads = c.fill == Fill::read_twice ? once + " " + once : once;
                ASSERT_TRUE(in_group(group, "cat " + reads + " > /dev/null"));
                held_fill = settled(
                    [&] {
                        return c.fill == Fill::read_once ? group.stat_bytes("inactive_file", "total_inactive_file")
                                                         : group.stat_bytes("active_file", "total_active_file");
                    },
                    shown);
                EXPECT_LT(group.stat_bytes("file_dirty", "total_dirty"), fill / 8);
                break;
            }
            case Fill::shared_memory:
                ASSERT_TRUE(in_group(group, "head -c " + std::to_string(fill) + " /dev/zero > " + quoted(shared)));
                held_fill = settled([&] { return group.stat_bytes("shmem", "total_shmem"); }, shown);
                break;
            case Fill::dirty:
                ASSERT_TRUE(in_group(group, "head -c " + std::to_string(fill) + " /dev/zero > " + quoted(dirty)));
                held_fill = settled([&] { return unclean(group); }, shown);
                if (held_fill < shown) {
                    // The machine's writeback came first: clean pages, and nothing for the row.
                    std::fprintf(stderr, "%s: written back before the bake, not tried\n", c.name);
                    fs::remove(dirty);
                    continue;
                }
                break;
            case Fill::anonymous:
                holder = std::make_unique<AnonymousHolder>(group, fill);
                // The holder has written its memory once the group's figure shows it, which on a
                // loaded machine may take a while.
                held_fill = settled([&] { return group.stat_bytes("anon", "total_rss"); }, shown, 100);
                break;
        }
        ASSERT_GE(held_fill, shown) << "the group holds " << held_fill << " bytes of the fill";

        const kr::test::Outcome run = kr::test::run_korrin(args, group.join_shell());
        EXPECT_NE(run.code, -1) << "ended by a signal: " << run.err;
        if (c.room) {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_TRUE(fs::exists(output));
        } else if (c.fill == Fill::dirty && unclean(group) < fill / 2) {
            // Written back while the bake ran (the machine's writeback may come at any time, and
            // the bake may have found them clean): the row tells nothing more than that.
            std::fprintf(stderr, "%s: written back while the bake ran\n", c.name);
            EXPECT_TRUE(run.code == 0 || run.code == 1) << run.err;
        } else {
            EXPECT_EQ(run.code, 1) << run.err;
            EXPECT_NE(run.err.find("Not enough memory for "), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(output));
        }
        holder.reset();
        fs::remove(output);
        fs::remove(shared);
        fs::remove(cached);
        fs::remove(dirty);
    }
}

}  // namespace
