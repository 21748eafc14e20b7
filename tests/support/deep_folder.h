#pragma once
// Folders whose absolute names reach or pass the system's limit on a path (PATH_MAX, 4,096
// bytes with its NUL): made and entered one name at a time, as no single call takes such a
// name. fs::remove_all removes them with the folder they are in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kr::test {

// Enters `folder` name by name for the life of the object, then goes back.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        bool entered = back_ >= 0 && ::chdir(folder.root_path().c_str()) == 0;
        for (const std::filesystem::path& name : folder.relative_path())
            entered = entered && (name.empty() || ::chdir(name.c_str()) == 0);
        EXPECT_TRUE(entered) << folder;
    }
    ~InFolder() {
        if (back_ < 0) return;
        EXPECT_EQ(::fchdir(back_), 0);
        ::close(back_);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    int back_;
};

// Makes below `base` a chain of new folders whose absolute name is `length` characters long
// (names of up to 250 characters) and returns that name.
inline std::filesystem::path make_deep_folder(const std::filesystem::path& base, size_t length) {
    std::string path = base.string();
    const InFolder in(base);
    for (char letter = 'a'; path.size() < length; ++letter) {
        const size_t left = length - path.size();  // a separator and the names to come
        size_t name = left - 1 < 250 ? left - 1 : 250;
        if (left - 1 - name == 1) --name;  // no name of nothing: the last one takes two at least
        const std::string folder(name, letter);
        EXPECT_TRUE(::mkdir(folder.c_str(), 0755) == 0 && ::chdir(folder.c_str()) == 0) << path;
        path += '/' + folder;
    }
    return path;
}

}  // namespace kr::test
