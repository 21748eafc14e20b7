#include "core/staged_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/error.h"
#include "core/output_paths.h"
#include "platform/os.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() /
                    ("korrin_staged_" + std::to_string(kr::platform::process_id()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(path)) n.insert(e.path().filename().string());
        return n;
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

kr::StagedFile stage(const fs::path& target, const std::string& text) {
    return kr::stage_bytes(target, text.data(), text.size());
}

TEST(StagedFiles, NothingReplacesItsTargetBeforeTheCommitAndAllReplaceThem) {
    Folder dir;
    std::ofstream(dir.path / "a") << "old a";
    std::ofstream(dir.path / "b") << "old b";
    kr::StagedFiles staged;
    staged.add(stage(dir.path / "a", "new a"));
    staged.add(stage(dir.path / "b", "new b"));
    staged.add(stage(dir.path / "c", ""));
    EXPECT_EQ(read(dir.path / "a"), "old a");
    EXPECT_EQ(read(dir.path / "b"), "old b");
    EXPECT_FALSE(fs::exists(dir.path / "c"));
    EXPECT_EQ(dir.names().size(), 5u);  // two targets and three temporaries
    staged.commit_all();
    EXPECT_TRUE(staged.empty());
    EXPECT_EQ(read(dir.path / "a"), "new a");
    EXPECT_EQ(read(dir.path / "b"), "new b");
    EXPECT_EQ(read(dir.path / "c"), "");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"a", "b", "c"}));
}

// A run that fails (or is cancelled) between staging and committing leaves every old target
// and no temporary file.
TEST(StagedFiles, AnAbandonedRunLeavesTheOldTargetsAndNoTemporaries) {
    Folder dir;
    std::ofstream(dir.path / "a") << "old a";
    try {
        kr::StagedFiles staged;
        staged.add(stage(dir.path / "a", "new a"));
        staged.add(stage(dir.path / "missing" / "b", "new b"));  // fails: no such folder
        FAIL() << "staging into a missing folder passed";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create " + (dir.path / "missing" / "b").string() + ": No such file or directory (errno 2)");
    }
    EXPECT_EQ(read(dir.path / "a"), "old a");
    EXPECT_EQ(dir.names(), std::set<std::string>{"a"});

    // Moving a staged file hands the temporary on; only the last owner removes it.
    {
        kr::StagedFile first = stage(dir.path / "a", "moved");
        kr::StagedFile second = std::move(first);
        EXPECT_EQ(dir.names().size(), 2u);
        second.commit();
    }
    EXPECT_EQ(read(dir.path / "a"), "moved");
    EXPECT_EQ(dir.names(), std::set<std::string>{"a"});
}

TEST(StagedFiles, AFailedCommitNamesBothFilesAndRemovesTheTemporary) {
    Folder dir;
    fs::create_directories(dir.path / "a" / "inside");  // a non-empty folder cannot be renamed over
    {
        kr::StagedFile file = stage(dir.path / "a", "text");
        const fs::path temp = file.temporary_path();
        try {
            file.commit();
            FAIL() << "renamed over a folder";
        } catch (const kr::Error& e) {
            const std::string prefix = "cannot rename " + temp.string() + " to " + (dir.path / "a").string() + ": ";
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"a"});
    EXPECT_TRUE(fs::is_directory(dir.path / "a" / "inside"));
}

// A temporary file is removed from the folder it was made in, wherever the path it was named by
// leads by then: here the new folder it was made in is moved away (renamed) after the file was
// made, before the run fails at the commit, is abandoned before it, or its writer gives up.
// Truth: what the moved folder holds afterwards.
TEST(StagedFiles, ATemporaryIsRemovedFromTheFolderItWasMadeIn) {
    Folder dir;
    const fs::path target = dir.path / "new" / "o.exr";
    const fs::path moved = dir.path / "moved";
    struct Case {
        const char* name;
        std::string error;  // the failure the run ends with
    };
    const std::vector<Case> cases = {
        {"the commit", "cannot rename "},
        {"the run, abandoned before the commit", ""},
        {"the writer, before it staged the file", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        fs::remove_all(moved);
        const kr::OutputPlaces places = kr::check_output_paths({}, {{"--out", target}});
        std::string error;
        try {
            kr::StagedFiles staged(&places);
            kr::StagingFile file(target, kr::OutputFolders::made_by_writer, staged.places());
            file.write("map", 3);
            if (i == 2) {
                fs::rename(target.parent_path(), moved);
                throw kr::Error("the writer failed");
            }
            staged.add(file.stage());
            fs::rename(target.parent_path(), moved);
            if (i == 0) staged.commit_all();
        } catch (const kr::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error.substr(0, cases[i].error.size()), cases[i].error) << error;
        EXPECT_TRUE(fs::is_directory(moved));
        EXPECT_TRUE(fs::is_empty(moved));
        EXPECT_EQ(dir.names(), std::set<std::string>{"moved"});
    }
}

// A name the folder cannot hold is told as such before any file is made (the temporary name
// would be cut to fit, and only the final rename would fail).
TEST(StagedFiles, ANameTooLongForItsFolderSaysSo) {
    Folder dir;
    const fs::path target = dir.path / (std::string(300, 'n') + ".png");
    try {
        stage(target, "text");
        FAIL() << "staged a 304-byte name";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create " + target.string() + ": File name too long (errno 36)");
    }
    EXPECT_TRUE(dir.names().empty());
}

// A target that is a link keeps the link: the file it names is replaced, by a temporary file
// made beside that file.
TEST(StagedFiles, ALinkIsWrittenThroughAndKept) {
    Folder dir;
    fs::create_directory(dir.path / "real");
    std::ofstream(dir.path / "real" / "a") << "old a";
    fs::create_symlink("real/a", dir.path / "a");
    fs::create_symlink(dir.path / "real" / "b", dir.path / "b");  // dangling: b does not exist yet
    kr::StagedFiles staged;
    for (const char* name : {"a", "b"}) {
        kr::StagedFile file = stage(dir.path / name, std::string("new ") + name);
        EXPECT_EQ(file.temporary_path().parent_path(), dir.path / "real");
        staged.add(std::move(file));
    }
    staged.commit_all();
    EXPECT_EQ(fs::read_symlink(dir.path / "a"), "real/a");
    EXPECT_EQ(fs::read_symlink(dir.path / "b"), dir.path / "real" / "b");
    EXPECT_EQ(read(dir.path / "real" / "a"), "new a");
    EXPECT_EQ(read(dir.path / "real" / "b"), "new b");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"a", "b", "real"}));
}

// Text for a stream waits for the commit and then goes in after the files staged before it;
// a stream it cannot go into fails with the caller's words and the system's reason.
TEST(StagedFiles, TextForAStreamIsWrittenWhenItsTurnComes) {
    Folder dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(kr::names_stream(fifo));
    EXPECT_TRUE(kr::names_stream("/dev/stdout"));
    EXPECT_FALSE(kr::names_stream(dir.path / "a"));

    kr::StagedFiles unread;
    unread.add(kr::StagedFile::into_stream(fifo, "text\n", "cannot write the report file: " + fifo.string()));
    try {
        unread.commit_all();
        FAIL() << "wrote into a pipe nobody reads";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write the report file: " + fifo.string() + ": No such device or address (errno 6)");
    }

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char buffer[16] = {};
    {
        kr::StagedFiles staged;
        staged.add(stage(dir.path / "a", "new a"));
        staged.add(kr::StagedFile::into_stream(fifo, "text\n", "failure"));
        EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing before the commit
        staged.commit_all();
    }
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "text\n");
    EXPECT_EQ(read(dir.path / "a"), "new a");
    {
        kr::StagedFile dropped = kr::StagedFile::into_stream(fifo, "never\n", "failure");
    }
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // no writer left, nothing more came
    ::close(reader);
}

}  // namespace
