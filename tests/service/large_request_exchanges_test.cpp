// `korrin serve` inside a memory-limited cgroup given request lines up to the 64 MiB line limit
// whose value tree and record take a large share of the group: each line is answered, served or
// refused with an "out_of_memory" error, the kernel never ends the service, and the next hello
// is answered; a line is served in a group just above its stated need and refused just below.
// Skipped where the machine does not let the test make a cgroup.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/line_reader.h"
#include "service/requests.h"
#include "service/serve_client.h"
#include "support/limited_cgroup.h"
#include "support/process_status.h"

namespace kr::service::test {
namespace {

using json = nlohmann::json;

// A request line of exactly `bytes` bytes: `head`, then `item` after a comma as often as fits,
// the last one padded with blanks, then `tail`.
std::string line_of(size_t bytes, const std::string& head, const std::string& item, const std::string& tail) {
    std::string line = head + item;
    line.reserve(bytes);
    while (line.size() + 1 + item.size() + tail.size() <= bytes) (line += ',') += item;
    line.append(bytes - line.size() - tail.size(), ' ');
    return line + tail;
}

std::string keys_line(const std::string& op, size_t bytes) {
    const std::string tail = op == "rays.hit"
                                 ? R"(],"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})"
                                 : "]}";
    return line_of(bytes, R"({"id":7,"op":")" + op + R"(",)" + (op == "rays.hit" ? "\"high\"" : "\"keys\"") + ":[",
                   "\"a\"", tail);
}

// The reply to request `id`, or null once the service has ended. A line of 64 MiB takes the
// service, below normal priority beside busy processes, many minutes to read.
json next_reply(ServeClient& client, int64_t id) {
    for (;;) {
        const std::string text = client.next_line();
        if (text.empty()) return json();
        const json line = json::parse(text, nullptr, false);
        if (!line.is_discarded() && line.value("id", int64_t{-1}) == id) return line;
    }
}

// Sends `line` to a service in a fresh group of `limit` bytes; the reply to it, or null when the
// service ended; then whether a hello is still answered. `peak_growth` is the rise of the
// service's peak resident memory over its resident memory before the line; `ended` says how
// the service ended where it did.
struct Outcome {
    json reply;
    bool hello = false;
    double peak_growth = 0;
    std::string ended;
};
std::optional<Outcome> run_in_group(uint64_t limit, const std::string& line, std::string& skip_reason) {
    const kr::test::LimitedCgroup group(limit);
    if (!group.made()) {
        skip_reason = group.reason();
        return std::nullopt;
    }
    ServeClient client(KORRIN_BINARY, {});
    if (!group.join(client.pid())) {
        skip_reason = "cannot move the service into the group";
        return std::nullopt;
    }
    Outcome outcome;
    const auto before = static_cast<double>(kr::test::status_bytes(client.pid(), "VmRSS:"));
    client.send(line);
    outcome.reply = next_reply(client, 7);
    outcome.peak_growth = static_cast<double>(kr::test::status_bytes(client.pid(), "VmHWM:")) - before;
    client.send(R"({"id":8,"op":"hello"})");
    const json hello = next_reply(client, 8);
    outcome.hello = hello.is_object() && hello.value("ok", false);
    outcome.ended = client.end_state();
    return outcome;
}

TEST(LargeRequests, NoLineUpToTheLimitEndsTheServiceInALimitedGroup) {
    const size_t max = kMaxRequestLine;
    const uint64_t gib = uint64_t{1} << 30;
    struct Row {
        const char* what;
        std::string line;
        uint64_t group;
        bool above_group;  // the stated need passes the group, so the line must be refused
    };
    const std::vector<Row> rows = {
        {"mesh.release of one-letter keys", keys_line("mesh.release", max), gib, false},
        {"mesh.release of one-letter keys in a smaller group", keys_line("mesh.release", max), gib / 2, true},
        {"rays.hit of one-letter keys", keys_line("rays.hit", max), gib, false},
        {"hello with empty objects", line_of(max, R"({"id":7,"op":"hello","x":[)", "{}", "]}"), gib, false},
        {"hello with one long string", R"({"id":7,"op":"hello","x":")" + std::string(max - 28, 'a') + "\"}", gib, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.line.size(), max);
        const RequestScan scan = scan_request(row.line);
        ASSERT_EQ(scan.tree_bytes + scan.record_bytes > row.group, row.above_group);
        std::string reason;
        const std::optional<Outcome> outcome = run_in_group(row.group, row.line, reason);
        if (!outcome) GTEST_SKIP() << reason;
        ASSERT_TRUE(outcome->reply.is_object()) << "the service " << outcome->ended;
        EXPECT_TRUE(outcome->hello) << "the service " << outcome->ended;
        // Refused for memory when its need passes the group; else served, or refused when the
        // room left beside the line's buffer is too small.
        const bool refused = outcome->reply.value("code", "") == "out_of_memory";
        if (row.above_group) {
            EXPECT_TRUE(refused) << outcome->reply.dump();
        }
        if (refused) {
            // Refused before the scan the line is not known to be of its op yet.
            const std::string error = outcome->reply.value("error", "");
            const std::string words = ": Not enough memory for reading the request: it needs about ";
            EXPECT_TRUE(error.rfind(scan.op + words, 0) == 0 || error.rfind("request" + words, 0) == 0)
                << outcome->reply.dump();
        }
    }
}

TEST(LargeRequests, ALineIsServedJustAboveItsNeedAndRefusedJustBelow) {
    const std::string line = keys_line("mesh.release", 16 << 20);
    const RequestScan scan = scan_request(line);
    const uint64_t need = scan.tree_bytes + scan.record_bytes;
    // Before the check the group holds the line's buffer (which grows by doubling to at most
    // twice the line) and a few MiB the service takes after joining it: a group of the need and
    // one line leaves less room than the need, one of three lines and 32 MiB more leaves more.
    const uint64_t served_extra = 3 * line.size() + (uint64_t{32} << 20);
    struct Row {
        uint64_t beside_need;
        bool served;
    };
    for (const Row& row : {Row{served_extra, true}, Row{line.size(), false}}) {
        SCOPED_TRACE(row.beside_need);
        std::string reason;
        const std::optional<Outcome> outcome = run_in_group(need + row.beside_need, line, reason);
        if (!outcome) GTEST_SKIP() << reason;
        ASSERT_TRUE(outcome->reply.is_object()) << "the service " << outcome->ended;
        EXPECT_TRUE(outcome->hello) << "the service " << outcome->ended;
        EXPECT_EQ(outcome->reply.value("ok", false), row.served) << outcome->reply.dump().substr(0, 300);
        if (row.served) {
            // The stated need covers what reading the line really took.
            EXPECT_LE(outcome->peak_growth, static_cast<double>(need + served_extra));
        } else {
            EXPECT_EQ(outcome->reply.value("code", ""), "out_of_memory");
        }
    }
}

}  // namespace
}  // namespace kr::service::test
