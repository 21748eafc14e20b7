#include "image/shared_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "client_section.h"
#include "core/error.h"

namespace {

using korrin_test::ClientSection;

std::string open_error(const std::string& name, uint64_t size) {
    try {
        kr::open_section(name, size);
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, 0);
        return e.what();
    }
    return "";
}

// Mappings of the object in this process; the client's own mapping counts as one.
int count_maps(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) n += line.find("/dev/shm/" + name) != std::string::npos;
    return n;
}

TEST(SharedSection, MissingSectionNamesTheSystemError) {
    const std::string name = korrin_test::unique_section_name("missing");
    EXPECT_EQ(open_error(name, 16), "cannot open the section " + name + ": No such file or directory (errno 2)");
}

TEST(SharedSection, NamesThatMustNotReachTheSystem) {
    const std::string rule = ": a section name must be 1 to 254 bytes without \"/\" or NUL, and not \".\" or \"..\"";
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"\xff\xfe", "the section name is not valid UTF-8"},
        {"ok\xc0\xaf", "the section name is not valid UTF-8"},  // overlong "/"
        {"", "cannot open the section " + rule},
        {".", "cannot open the section ." + rule},
        {"..", "cannot open the section .." + rule},
        {"../etc/passwd", "cannot open the section ../etc/passwd" + rule},
        {"a/b", "cannot open the section a/b" + rule},
        {std::string("a\0b", 3), "cannot open the section a\\0b" + rule},
        {std::string(255, 'n'), "cannot open the section " + std::string(255, 'n') + rule},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.name, 1), c.message) << c.name;
}

TEST(SharedSection, LongestNameIsAccepted) {
    const std::string name = std::string(254 - 20, 'x') + korrin_test::unique_section_name("").substr(0, 20);
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8), 0);
    EXPECT_EQ(kr::open_section(name, 8).size(), 8u);
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
}

TEST(SharedSection, SizeIsCheckedAgainstTheObject) {
    ClientSection client("size", 100);
    EXPECT_EQ(open_error(client.name(), 101), "the section " + client.name() + " does not hold 101 bytes");
    EXPECT_EQ(kr::open_section(client.name(), 100).size(), 100u);
    // Size 0 stands for the whole section.
    EXPECT_EQ(kr::open_section(client.name(), 0).size(), 100u);
}

TEST(SharedSection, RefusesObjectsThatAreNotTheUsersOwnMemory) {
    ClientSection foreign("foreign", 64);
    ASSERT_EQ(::fchown(foreign.fd(), 12345, 12345), 0) << "the test needs to run as root or the object's owner";
    if (::geteuid() == 12345) GTEST_SKIP();
    EXPECT_EQ(open_error(foreign.name(), 64),
              "cannot open the section " + foreign.name() + ": it is not a shared-memory section of this user");

    const std::string fifo_name = korrin_test::unique_section_name("fifo");
    ASSERT_EQ(::mkfifo(("/dev/shm/" + fifo_name).c_str(), 0600), 0);
    EXPECT_EQ(open_error(fifo_name, 1),
              "cannot open the section " + fifo_name + ": it is not a shared-memory section of this user");
    ::unlink(("/dev/shm/" + fifo_name).c_str());

    // A link planted under the name is not followed into the file it points at.
    const std::string link_name = korrin_test::unique_section_name("link");
    ClientSection target("target", 64);
    ASSERT_EQ(::symlink(("/dev/shm/" + target.name()).c_str(), ("/dev/shm/" + link_name).c_str()), 0);
    EXPECT_NE(open_error(link_name, 1).find("cannot open the section " + link_name + ": "), std::string::npos);
    ::unlink(("/dev/shm/" + link_name).c_str());
}

TEST(SharedSection, ReadsAndWritesReachTheClient) {
    ClientSection client("rw", 4096);
    std::memcpy(client.bytes() + 100, "from the client", 15);
    kr::Section section = kr::open_section(client.name(), 4096);
    char got[15];
    section.read(100, got, sizeof got);
    EXPECT_EQ(std::string(got, 15), "from the client");

    section.write(4000, "from korrin", 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(client.bytes()) + 4000, 11), "from korrin");

    uint8_t* view = section.map();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(section.map(), view);
    view[7] = 0x5a;
    EXPECT_EQ(client.bytes()[7], 0x5a);

    // Ranges beyond the size asked for are refused even when the object is larger.
    kr::Section small = kr::open_section(client.name(), 16);
    EXPECT_THROW(small.write(10, "1234567", 7), kr::Error);
    EXPECT_THROW(small.read(16, got, 1), kr::Error);
}

// The bytes of the object's pages as the file system counts them, apart from the code's look at
// its holes.
uint64_t allocated_bytes(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

// A section's pages come into being when first written, charged to whoever writes them: the ones
// the client never wrote are the ones a write would take, counted in whole pages, and taking
// them ahead changes no byte and not the object's size.
TEST(SharedSection, UntouchedPagesAreCountedAndTakenWithoutChangingAByte) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t size = 64 * page + 100;  // 65 pages, the last one partly
    ClientSection client("pages", size);
    client.bytes()[3 * page + 5] = 7;   // the client wrote into pages 3 and 10
    client.bytes()[10 * page] = 9;
    ASSERT_EQ(allocated_bytes(client.fd()), 2 * page);
    kr::Section section = kr::open_section(client.name(), size);
    const struct {
        uint64_t offset, count, untouched;
    } rows[] = {
        {0, size, 63 * page},
        {3 * page, page, 0},                // one written page
        {3 * page + 10, 20, 0},             // inside it
        {3 * page + page - 10, 20, page},   // across into page 4
        {2 * page + page - 1, 2, page},     // the last byte of page 2 and the first of page 3
        {64 * page, 100, page},             // the partial last page
        {9 * page, 3 * page, 2 * page},     // pages 9 to 11 around page 10
        {5 * page, 0, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(section.untouched_bytes(row.offset, row.count), row.untouched) << row.offset << " + " << row.count;
    EXPECT_THROW(section.untouched_bytes(size - 10, 11), kr::Error);

    section.take_pages(0, 5 * page);
    EXPECT_EQ(allocated_bytes(client.fd()), 2 * page + 4 * page);
    EXPECT_EQ(section.untouched_bytes(0, size), 63 * page - 4 * page);
    section.take_pages(0, size);
    EXPECT_EQ(allocated_bytes(client.fd()), 65 * page);
    EXPECT_EQ(section.untouched_bytes(0, size), 0u);
    struct stat status {};
    ASSERT_EQ(::fstat(client.fd(), &status), 0);
    EXPECT_EQ(static_cast<uint64_t>(status.st_size), size);
    std::vector<uint8_t> expected(size, 0);
    expected[3 * page + 5] = 7;
    expected[10 * page] = 9;
    EXPECT_EQ(std::memcmp(client.bytes(), expected.data(), size), 0);
}

TEST(SharedSection, ShrunkSectionGivesAnErrorNotSigbus) {
    ClientSection client("shrink", 8192);
    kr::Section section = kr::open_section(client.name(), 8192);
    client.shrink(100);
    const std::vector<uint8_t> bytes(8192, 1);
    const std::string message = "the section " + client.name() + " does not hold 8192 bytes";
    try {
        section.write(0, bytes.data(), bytes.size());
        ADD_FAILURE() << "write into a shrunk section succeeded";
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.what(), message);
    }
    std::vector<uint8_t> out(8192);
    try {
        section.read(0, out.data(), out.size());
        ADD_FAILURE() << "read from a shrunk section succeeded";
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.what(), message);
    }
    // Mapping re-checks the size too instead of handing out a view with holes in it.
    EXPECT_THROW(section.map(), kr::Error);
    // So does taking the pages ahead of the writes.
    EXPECT_THROW(section.take_pages(0, 8192), kr::Error);
    // The refused write did not regrow the client's object.
    struct stat status {};
    ASSERT_EQ(::fstat(client.fd(), &status), 0);
    EXPECT_EQ(status.st_size, 100);
}

TEST(SharedSection, OwnerThroughBasePointerUnmapsAndCloses) {
    ClientSection client("owned", 4096);
    std::unique_ptr<kr::SharedSection> shared = kr::open_shared_section(client.name(), 4096);
    EXPECT_EQ(count_maps(client.name()), 1) << "mapped before data() was asked";
    uint8_t* data = shared->data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(shared->data(), data);
    data[0] = 42;
    EXPECT_EQ(client.bytes()[0], 42);
    EXPECT_EQ(count_maps(client.name()), 2);
    shared.reset();
    EXPECT_EQ(count_maps(client.name()), 1);

    kr::Section moved = kr::open_section(client.name(), 10);
    kr::Section target = std::move(moved);
    target.map();
    EXPECT_EQ(count_maps(client.name()), 2);
    target = kr::Section();
    EXPECT_EQ(count_maps(client.name()), 1);
}

}  // namespace
