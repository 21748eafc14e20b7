#pragma once
// A fixture folder for the harnesses whose inputs are paths walked from inside it. libFuzzer
// reads its corpus folders and writes what it finds by the paths it was given, relative to the
// folder it was started in, so the process works in the fixture only while an input runs and
// is back in its own folder before libFuzzer goes on: a harness that stayed in its fixture
// found no corpus after its first input ("no interesting inputs were found"). A crash's input is
// written at the crash, which may come while an input runs, so its path is made absolute from
// the start.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kr::fuzz {

// The folder the run was started in, open; taken by the first call, before any harness moves.
inline int started_folder() {
    static const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

// Back to the folder the run was started in: before a harness ends the run on a failure of its
// own, so that libFuzzer writes the input where it was asked to.
inline void leave_fixture() {
    if (started_folder() >= 0 && ::fchdir(started_folder()) != 0) {
        // Nowhere else to go: the input is still written, in the fixture.
    }
}

// Whether `make` made the fixture: called once, from the folder the run was started in, to which
// the process goes back after.
inline bool fixture_made(bool (*make)()) {
    static const bool made = [make] {
        started_folder();
        const bool ok = make();
        leave_fixture();
        return ok;
    }();
    return made;
}

// The process works in `folder` while this lives.
class InFixture {
public:
    explicit InFixture(const char* folder) : entered_(started_folder() >= 0 && ::chdir(folder) == 0) {}
    InFixture(const InFixture&) = delete;
    InFixture& operator=(const InFixture&) = delete;
    ~InFixture() { leave_fixture(); }
    bool entered() const { return entered_; }

private:
    bool entered_;
};

// For LLVMFuzzerInitialize: libFuzzer's arguments with the paths its crash inputs go to made
// absolute from the folder the run was started in (-artifact_prefix, which is that folder where
// it is not given, and -exact_artifact_path).
inline void artifacts_from_started_folder(int* argc, char*** argv) {
    started_folder();
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    std::error_code error;
    const std::string here = std::filesystem::current_path(error).string() + "/";
    if (error) return;
    bool prefixed = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            const size_t length = std::strlen(flag);
            if (i == 0 || arg.compare(0, length, flag) != 0) continue;
            const bool prefix = flag[1] == 'a';
            // An empty prefix is the folder the run was started in; an empty exact path, none.
            if ((prefix || arg.size() > length) && (arg.size() == length || arg[length] != '/'))
                arg = flag + here + arg.substr(length);
            prefixed = prefixed || prefix;
        }
        args.push_back(arg);
    }
    if (!prefixed) args.push_back("-artifact_prefix=" + here);
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();
}

}  // namespace kr::fuzz
