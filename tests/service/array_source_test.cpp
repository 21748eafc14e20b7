/*
 * Exercises the two ways a client's array is read here: from a named shared memory section, and
 * straight out of a process's memory. Each source is opened first, which may already fail, and
 * then read by offset or address into a buffer of the test. Failures arrive as SourceError, and
 * the tests compare whole messages, so a change of wording in the service breaks them. Sections
 * are real POSIX shared memory objects, and the process tests read either this process or a forked
 * child.
 */
#include "service/array_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_memory.h"

namespace kr::service {
namespace {

// Turns a failure into its text, so that one comparison checks both that the action threw and what
// it said. An action that succeeds yields "(no error)", which matches no expected message; an
// exception of another type passes through to the test runner.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const SourceError& e) {
        return e.what();
    }
    return "(no error)";
}

// A client section of `size` bytes holding 0, 1, 2, ... for the test's life.
struct ClientSection {
    std::string name;
    // The pid keeps test processes running at once apart. Within one process the name is the same
    // for each object, so two must not live at the same time.
    explicit ClientSection(uint64_t size) : name("korrin-test-source-" + std::to_string(::getpid())) {
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        std::vector<unsigned char> bytes(size);
        // The cast keeps the offset modulo 256: byte 3992 holds 3992 - 15 * 256 = 152.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
        ::close(fd);
    }
    ~ClientSection() { ::shm_unlink(("/" + name).c_str()); }
};

TEST(SectionSource, ChecksNameOwnerAndSizeThenReadsWithinTheDeclaredSize) {
    const ClientSection section(4096);
    // Declares less than the section holds, so that the declared size and the real one can be told
    // apart: 3990 + 20 = 4010 passes 4000 but lies within 4096, and is still refused.
    const auto source = open_section_source(section.name, 4000);
    EXPECT_EQ(source->size(), 4000u);
    unsigned char bytes[8];
    source->read(3992, 8, bytes);
    EXPECT_EQ(bytes[0], static_cast<unsigned char>(3992));
    EXPECT_EQ(error_of([&] { source->read(3990, 20, bytes); }),
              "bytes 3990 to 4010 are outside the section (4000 bytes)");
    EXPECT_EQ(error_of([&] { open_section_source(section.name, 8192); }),
              "the section '" + section.name + "' holds 4096 bytes, fewer than the declared size 8192");
    EXPECT_EQ(error_of([&] { open_section_source("korrin-test-no-such-section", 4); }),
              "cannot open the section 'korrin-test-no-such-section': No such file or directory (errno 2)");
    // The 255 characters are one more than the longest name allowed.
    for (const std::string& name : std::vector<std::string>{"", "..", ".", "a/b", std::string(255, 'x')})
        EXPECT_EQ(error_of([&] { open_section_source(name, 4); }),
                  "cannot open the section '" + name + "': a section name is 1 to 254 bytes, without '/', and not '.' or '..'");
    EXPECT_EQ(error_of([&] { open_section_source("bad\xff", 4); }), "the section name is not UTF-8");
}

TEST(SectionSource, AClientThatShrinksItsSectionMakesReadsFailInsteadOfCrashing) {
    const ClientSection section(4096);
    const auto source = open_section_source(section.name, 4096);
    const int fd = ::shm_open(("/" + section.name).c_str(), O_RDWR, 0);
    // Shrinks the section after the source has accepted it. Offset 1000 is still inside the
    // declared 4096 bytes, so the check against that size alone would let the read through.
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    unsigned char bytes[16];
    EXPECT_EQ(error_of([&] { source->read(1000, 16, bytes); }),
              "bytes 1000 to 1016 are no longer in the section: the client made it smaller");
}

// A client may make its input section read-only; the source only reads, so it still opens.
// The client runs in a child that leaves root first, since root passes every permission check.
TEST(SectionSource, OpensASectionTheClientMadeReadOnly) {
    const std::string name = "korrin-test-read-only-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Comes before the section is made, so that the section belongs to the unprivileged user
        // and its mode binds the child. Setting the saved id too leaves no way back to root.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0) ::_exit(11);
        unsigned char bytes[64];
        for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(i);
        // The mode changes after the bytes are written. From then on the owner may only read, so
        // an open that asks for write access would be refused.
        const bool filled = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && ::fchmod(fd, 0400) == 0;
        ::close(fd);
        // The outcome travels as an exit status, since a failed expectation in the child would not
        // reach the parent's results. It is held until the section is unlinked.
        int result = filled ? 0 : 12;
        if (result == 0) {
            try {
                const auto source = open_section_source(name, 64);
                unsigned char got[4] = {};
                source->read(60, 4, got);
                result = got[0] == 60 && got[3] == 63 ? 0 : 13;
            } catch (const SourceError&) {
                result = 14;
            }
        }
        ::shm_unlink(("/" + name).c_str());
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot leave root, 11-12: cannot make the section, 13: wrong bytes, "
                                         "14: the source refused the section";
}

TEST(ProcessSource, CopiesInPiecesAndNamesTheLowestFailingPiece) {
    platform::ProcessMemory self;
    ASSERT_EQ(self.open(static_cast<uint32_t>(::getpid())), 0);
    const auto source = open_process_source(self, 4242);
    EXPECT_EQ(source->size(), ~uint64_t{0});

    // 40 MiB: three pieces, copied into place.
    std::vector<unsigned char> client(40u << 20);
    for (size_t i = 0; i < client.size(); ++i) client[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> copy(client.size());
    source->read(reinterpret_cast<uint64_t>(client.data()), client.size(), copy.data());
    EXPECT_EQ(copy, client);
    source->read(~uint64_t{0} - 4, 0, copy.data());  // nothing to copy, nothing touched

    // The sum wraps: 0xfffffffffffffff8 + 16 is 8 in 64 bits, so comparing the computed end with a
    // limit would miss it.
    EXPECT_EQ(error_of([&] { source->read(~uint64_t{0} - 7, 16, copy.data()); }),
              "bytes 0xfffffffffffffff8 + 16 are outside the address space");

    // A page that is not mapped, after one that is: the copy stops there and says how far it got.
    const long page = ::sysconf(_SC_PAGESIZE);
    // Mapping two pages and unmapping the second ensures that the hole directly follows readable
    // memory.
    auto* pages = static_cast<unsigned char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::munmap(pages + page, page), 0);
    const uint64_t first = reinterpret_cast<uint64_t>(pages);
    char address[2][32];
    std::snprintf(address[0], 32, "0x%llx", static_cast<unsigned long long>(first));
    std::snprintf(address[1], 32, "0x%llx", static_cast<unsigned long long>(first + 2 * page));
    // The message gives the range asked for, not the part that failed: with 4096-byte pages it
    // ends in "4096 of 8192 bytes copied".
    EXPECT_EQ(error_of([&] { source->read(first, 2 * page, copy.data()); }),
              std::string("cannot read bytes ") + address[0] + " to " + address[1] + " of process " +
                  std::to_string(::getpid()) + ": Bad address (errno 14); " + std::to_string(page) + " of " +
                  std::to_string(2 * page) + " bytes copied");
    ::munmap(pages, page);
}

TEST(ProcessSource, RefusalByTheKernelNamesTheRemedy) {
    // Builds the message from plain numbers, so no process 77 and no kernel restriction is needed.
    EXPECT_EQ(process_read_error(0x1000, 16, 77, EPERM, 0, 4242),
              "cannot read bytes 0x1000 to 0x1010 of process 77: Operation not permitted (errno 1); 0 of 16 bytes "
              "copied; the system does not let korrin read the client's memory (for example under "
              "kernel.yama.ptrace_scope 1): the client allows it with prctl(PR_SET_PTRACER, 4242)");
}

TEST(ProcessSource, AnEndedClientIsNeverRead) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    platform::ProcessMemory client;
    // Must come before waitpid: until it is reaped, even an ended child keeps its pid, so the open
    // succeeds.
    ASSERT_EQ(client.open(static_cast<uint32_t>(child)), 0);
    int status = 0;
    ::waitpid(child, &status, 0);  // reaped: the pid may now be reused by anyone
    EXPECT_FALSE(client.running());
    EXPECT_EQ(error_of([&] { open_process_source(client, 1); }),
              "cannot open process " + std::to_string(child) + ": No such process (errno 3)");
}

}  // namespace
}  // namespace kr::service
