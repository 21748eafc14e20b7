// The service tests' client against stand-in services (shell scripts in the service's place):
// a wait for the next line tells a service that has ended from one that is only slow, says how
// it ended, and a request written after its end fails without ending the test process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "serve_client.h"
#include "support/temp_path.h"

namespace kr::service::test {
namespace {

using namespace std::chrono_literals;

class ServeClientEnds : public ::testing::Test {
protected:
    kr::test::TempFolder dir{"korrin-serve-client"};

    // A stand-in for korrin, given "serve --parent-pid <pid>" as the service is.
    std::string stand_in(const std::string& name, const std::string& body) const {
        const std::string path = (dir / name).string();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
};

TEST_F(ServeClientEnds, AnEndedServiceEndsTheWaitAndSaysHow) {
    struct Row {
        const char* name;
        const char* body;
        std::string line;  // the one line it writes before its end, if any
        std::string end;
    };
    const Row rows[] = {
        {"killed", "kill -9 $$", "", "was ended by signal 9 (Killed)"},
        {"exits", "echo '{\"ok\":true}'; exit 3", R"({"ok":true})", "exited with code 3"},
        {"ends at its input's end", "echo ready; while read line; do :; done", "ready", "exited with code 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServeClient client(stand_in("service.sh", row.body), {});
        if (!row.line.empty()) {
            EXPECT_EQ(client.next_line(), row.line);
        }
        if (row.end == "exited with code 0") {
            EXPECT_EQ(client.end_state(), "is still running");
            client.close_input();
        }
        EXPECT_EQ(client.next_line(), "");
        EXPECT_EQ(client.end_state(), row.end);
        // A request after its end fails as a write: the test process goes on to report it.
        client.send(std::string(1 << 20, 'x'));
        EXPECT_EQ(client.next_line(), "");
    }
}

TEST_F(ServeClientEnds, ASilentServiceIsWaitedForWhileItLives) {
    // It writes its line two seconds after it starts: a wait of one second ends without it,
    // while the service still runs, and a wait without a limit gets it.
    ServeClient client(stand_in("slow.sh", "sleep 2; echo late; read line"), {});
    EXPECT_EQ(client.next_line(1s), "");
    EXPECT_EQ(client.end_state(), "is still running");
    EXPECT_EQ(client.next_line(), "late");
    client.send("bye");
    EXPECT_EQ(client.next_line(), "");
    EXPECT_EQ(client.end_state(), "exited with code 0");
}

}  // namespace
}  // namespace kr::service::test
