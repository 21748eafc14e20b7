#pragma once
// A step run by a child process inside a memory-limited group, for tests of a step that must be
// refused for memory with its own message rather than ended by the kernel: how the child ended.
// Header-only.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "core/error.h"
#include "support/limited_cgroup.h"

namespace kr::test {

struct ChildEnd {
    bool exited = false;  // false: ended by `signal`
    int signal = 0;
    // 0: the step returned; 10: it was refused with a kr::OutOfMemory whose text begins with the
    // refusal asked for; 3: another kr::OutOfMemory; 4: any other failure; 2: the child could
    // not join the group.
    int code = -1;
};

inline ChildEnd run_refusable_in(const LimitedCgroup& group, const std::string& refusal,
                                 const std::function<void()>& step) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!group.join(::getpid())) std::_Exit(2);
        try {
            step();
        } catch (const kr::OutOfMemory& e) {
            std::_Exit(std::string(e.what()).rfind(refusal, 0) == 0 ? 10 : 3);
        } catch (const std::exception&) {
            std::_Exit(4);
        }
        std::_Exit(0);
    }
    ChildEnd end;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

}  // namespace kr::test
