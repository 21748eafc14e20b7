#include "core/output_creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::NamedPath;
using kr::OutputFile;

namespace {

struct Folder {
    kr::test::TempFolder temp{"korrin_creation"};
    const fs::path& dir = temp.path();
    Folder() {
        std::ofstream(dir / "file.txt") << "a file\n";
        std::ofstream(dir / "old.exr") << "old map\n";
        fs::create_symlink(dir / "loop", dir / "loop");
    }
    std::set<std::string> tree() const {
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string entry = e.path().lexically_relative(dir).string();
            if (!e.is_symlink() && e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                entry.push_back('=');
                entry.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            all.insert(entry);
        }
        return all;
    }
};

std::string refusal(const NamedPath& output) {
    try {
        kr::check_outputs_creatable({output});
        return "";
    } catch (const kr::Error& e) {
        return e.what();
    }
}

}  // namespace

// Each output is made as its writer makes it and removed again: a refusal names what failed,
// and whatever the answer, the folder holds what it held before.
TEST(OutputCreation, MakesEachOutputAsItsWriterWouldAndLeavesNothing) {
    Folder f;
    const fs::path in_file = f.dir / "file.txt";
    const std::string failure = "cannot write the report file: ";
    // The folder's own limit on a name, as its file system states it.
    const long name_max = ::pathconf(f.dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 0);
    const std::string longest(static_cast<size_t>(name_max), 'x');
    struct Case {
        const char* name;
        NamedPath output;
        std::string refusal;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"a new map in folders not made yet", {"--out", f.dir / "a" / "b" / "n.exr"}, ""},
        {"over an old map", {"--out", f.dir / "old.exr"}, ""},
        {"a map whose folder would be made under a file", {"--out", in_file / "sub" / "n.exr"},
         "cannot create the folder " + (in_file / "sub").string() + " for " + (in_file / "sub" / "n.exr").string() +
             ": Not a directory (errno 20)"},
        {"a map whose name is too long for its folder", {"--out", f.dir / (longest + 'x')},
         "cannot create " + (f.dir / (longest + 'x')).string() + ": File name too long (errno 36)"},
        {"a name just within the limit", {"--out", f.dir / longest}, ""},
        {"a report in a folder not made yet",
         {"--report", f.dir / "gone" / "r.json", true, OutputFile::staged_in_folder, failure + "r"},
         failure + "r"},
        {"a report at a link that loops",
         {"--report", f.dir / "loop", true, OutputFile::staged_in_folder, failure + "loop"},
         failure + "loop: Too many levels of symbolic links (errno 40)"},
        {"a report into standard output", {"--report", "/dev/stdout", true, OutputFile::staged_in_folder, failure}, ""},
        {"a preview over an old file", {"--preview", f.dir / "old.exr", false, OutputFile::in_place, "p"}, ""},
        {"a preview in a folder not made yet",
         {"--preview", f.dir / "gone" / "p.rgba", false, OutputFile::in_place, "cannot write the preview file"},
         "cannot write the preview file"},
    };
    const std::set<std::string> before = f.tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.output), c.refusal);
        EXPECT_EQ(f.tree(), before);
    }
}

// A preview is written where it stands: an old one the caller may not write is refused, though
// its folder takes new files.
TEST(OutputCreation, APreviewThatCannotBeOpenedForWritingIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file for writing";
    Folder f;
    fs::permissions(f.dir / "old.exr", fs::perms::owner_read);
    const NamedPath preview{"--preview", f.dir / "old.exr", false, OutputFile::in_place, "no preview"};
    EXPECT_EQ(refusal(preview), "no preview");
    EXPECT_EQ(refusal({"--out", f.dir / "old.exr"}), "");
}
