#include "support/run_korrin.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kr::test {

Outcome run_korrin(const std::string& args, const std::string& env) {
    static int serial = 0;
    const std::string err_path =
        ::testing::TempDir() + "korrin_run_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".err";
    // Quoted: a checkout or temporary folder whose path holds spaces must still run.
    const std::string cmd = env + " '" + KORRIN_BINARY + "' " + args + " 2>'" + err_path + "'";
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* e = fopen(err_path.c_str(), "rb")) {
        while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
        fclose(e);
    }
    std::remove(err_path.c_str());
    return r;
}

}  // namespace kr::test
