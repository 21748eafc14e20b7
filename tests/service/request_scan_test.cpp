// The request reader's two passes over a line: the counting scan the loop admits a request by
// and the tree built from parse events. Both must read every line as the library's own parse
// does, refuse what parse_request refuses about the envelope with the same words, and state at
// least what building and reading the line will hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/request_json.h"
#include "service/requests.h"
#include "support/counted_heap.h"
#include "support/request_json_oracle.h"

using kr::test::g_heap_in_use;
using kr::test::g_heap_peak;

namespace {

using kr::service::parse_request;
using kr::service::ProtocolError;
using kr::service::scan_request;
using Json = nlohmann::json;

// The refusal a reader throws: its message and the id it answers with.
struct Refusal {
    std::string message;
    int64_t id = 0;
    bool has_id = false;
};
template <class Read>
std::optional<Refusal> full_refusal(const Read& read) {
    try {
        read();
    } catch (const ProtocolError& e) {
        return Refusal{e.what(), e.id, e.has_id};
    }
    return std::nullopt;
}

// The message a reader throws, or nothing when it accepts the line.
template <class Read>
std::optional<std::string> refusal(const Read& read) {
    const std::optional<Refusal> refused = full_refusal(read);
    return refused ? std::optional<std::string>(refused->message) : std::nullopt;
}

std::string repeated(const std::string& head, const std::string& item, size_t count, const std::string& tail) {
    std::string line = head;
    for (size_t i = 0; i < count; ++i) line += (i == 0 ? "" : ",") + item;
    return line + tail;
}


TEST(RequestJson, EdgeCasesReadAsTheLibraryReadsThem) {
    struct Row {
        std::string line;
        std::string refused;  // the whole message; empty when the JSON is accepted
    };
    const std::string deepest = std::string(63, '[') + "{}" + std::string(63, ']');
    const std::vector<Row> rows = {
        {std::string(64, '[') + std::string(64, ']'), ""},
        {std::string(65, '[') + std::string(65, ']'), "not valid JSON: nesting deeper than 64 levels"},
        {deepest, ""},
        {"[" + deepest + "]", "not valid JSON: nesting deeper than 64 levels"},
        // The depth is refused where it is reached, before a later syntax error.
        {std::string(65, '[') + "x", "not valid JSON: nesting deeper than 64 levels"},
        {"[x" + std::string(65, '['), "not valid JSON: parse error at line 1, column 2: syntax error while parsing "
                                      "value - invalid literal; last read: '[x'"},
        {std::string(R"({"id":1})") + '\0', "not valid JSON: a NUL byte at column 9"},
        {R"({"a":"x\u0000y"})", ""},
        // A repeated name keeps its last value, in the place of its name's byte order.
        {R"({"b":1,"a":2,"b":[3],"a":{"c":4,"c":5}})", ""},
        {R"([{},[],{"":null},"",0,-0,1.5e3,-9223372036854775808,18446744073709551615,true,false])", ""},
        {"  {\t}\r\n ", ""},
        {R"({"id":1e999})", "not valid JSON: number overflow parsing '1e999'"},
        {R"({"a":1} {})", "not valid JSON: parse error at line 1, column 9: syntax error while parsing value - "
                          "unexpected '{'; expected end of input"},
        {R"([1,])", "not valid JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected "
                    "']'; expected '[', '{', or a literal"},
        {"", "not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
             "input; expected '[', '{', or a literal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line.substr(0, 80));
        const std::optional<std::string> built = refusal([&] { kr::service::detail::parse_json(row.line); });
        EXPECT_EQ(built.value_or(""), row.refused);
        if (row.refused.empty()) {
            EXPECT_EQ(kr::test::library_value(kr::service::detail::parse_json(row.line)), Json::parse(row.line));
            // The scan reads the same JSON; it refuses such lines only for their envelope.
            EXPECT_EQ(refusal([&] { scan_request(row.line); }).value_or("").rfind("not valid JSON", 0),
                      std::string::npos);
        } else {
            EXPECT_EQ(refusal([&] { scan_request(row.line); }).value_or(""), row.refused);
        }
    }
}

TEST(RequestScan, RefusesTheEnvelopeAsParseRequestDoesAndReadsNoMember) {
    const std::vector<std::string> refused = {
        "5",
        "[{}]",
        "{}",
        R"({"op":"hello"})",
        R"({"id":"7","op":"hello"})",
        R"({"id":7.0,"op":"hello"})",
        R"({"id":-1e2,"op":"hello"})",
        R"({"id":{"id":7},"op":"hello"})",
        R"({"id":9223372036854775808,"op":"hello"})",
        R"({"id":7})",
        R"({"id":7,"op":""})",
        R"({"id":7,"op":["hello"]})",
        R"({"id":7,"op":"hel\u0000lo"})",
        R"({"id":7,"op":"Hello"})",
        R"({"id":7,"op":"hello","op":"bogus"})",
        R"({"x":{"id":7,"op":"hello"}})",
    };
    for (const std::string& line : refused) {
        SCOPED_TRACE(line);
        const std::optional<Refusal> parsed = full_refusal([&] { parse_request(line); });
        ASSERT_TRUE(parsed.has_value());
        const std::optional<Refusal> scanned = full_refusal([&] { scan_request(line); });
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->message, parsed->message);
        EXPECT_EQ(scanned->id, parsed->id);
        EXPECT_EQ(scanned->has_id, parsed->has_id);
    }

    struct Accepted {
        std::string line;
        int64_t id;
        std::string op;
        bool parses;  // false: parse_request refuses one of the operation's members
    };
    const std::vector<Accepted> accepted = {
        {R"({"op":"hello","id":-12})", -12, "hello", true},
        {R"({"id":1,"id":7,"op":"bogus","op":"cancel","job":1,"job":3})", 7, "cancel", true},
        {R"({"id":7,"op":"hello","x":[{"id":"no","op":5}]})", 7, "hello", false},
        {R"({"id":7,"op":"rays.hit","count":0})", 7, "rays.hit", false},
        {R"({"id":7,"op":"mesh.release","keys":["a",""]})", 7, "mesh.release", false},
    };
    for (const Accepted& row : accepted) {
        SCOPED_TRACE(row.line);
        const kr::service::RequestScan scan = scan_request(row.line);
        EXPECT_EQ(scan.id, row.id);
        EXPECT_EQ(scan.op, row.op);
        EXPECT_EQ(!refusal([&] { parse_request(row.line); }).has_value(), row.parses);
    }
    EXPECT_EQ(std::get<kr::service::Cancel>(parse_request(accepted[1].line).payload).job, 3);
}

TEST(RequestScan, StatesAtLeastWhatTheTreeAndTheRecordHold) {
    const std::string key100(100, 'k');
    const std::string object =
        R"({"name":"a","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"normal_matrix":[1,0,0,0,1,0,0,0,1],)"
        R"("vertices":3,"corners":3,"faces":1,"positions":{"at":0,"count":9},"corner_verts":{"at":36,"count":3},)"
        R"("face_starts":{"at":48,"count":1},"normals":{"at":52,"count":9},"normals_domain":"POINT",)"
        R"("materials":["m1","a material name past the small-string buffer"]})";
    std::string spaced_number(50001, ' ');
    spaced_number[0] = '1';
    std::string members = R"({"id":7,"op":"hello")";
    for (int i = 0; i < 20000; ++i) members += ",\"member name number " + std::to_string(i) + "\":" + std::to_string(i);
    members += "}";
    struct Row {
        const char* what;
        std::string line;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"one-letter keys", repeated(R"({"id":7,"op":"mesh.release","keys":[)", "\"a\"", 200000, "]}"), true},
        {"long keys", repeated(R"({"id":7,"op":"rays.hit","high":[)", "\"" + key100 + "\"", 5000,
                               R"(],"count":1,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1}})"),
         true},
        {"settings", repeated(R"({"id":7,"op":"bake","low":["l"],"high":["h"],"outputs":{"normal":"n.exr"},"settings":[)",
                              "\"--size\",\"4096\"", 20000, "]}"),
         true},
        {"objects", repeated(R"({"id":7,"op":"mesh.load_process","key":"k","pid":5,"objects":[)", object, 2000, "]}"), true},
        {"empty objects", repeated(R"({"id":7,"op":"hello","x":[)", "{}", 200000, "]}"), false},
        {"members", members, false},
        {"nested lists", repeated(R"({"id":7,"op":"mesh.lod","key":"k","x":[)", R"([[1,2.5],{"a":[true,null]}])", 20000, "]}"),
         false},
        // No string or number clears the lexer's copy of the text: it holds the whole list, here
        // just past 1 MiB, so its last growth holds 1 MiB and 2 MiB at once.
        {"literals", repeated(R"({"id":7,"op":"hello","x":[)", "true", 210000, "]}"), false},
        {"blanks", repeated(R"({"id":7,"op":"hello","x":[)", spaced_number, 20, "]}"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const kr::service::RequestScan scan = scan_request(row.line);
        // The peak while the tree is built, the tree itself included.
        const uint64_t before = g_heap_in_use;
        g_heap_peak = before;
        uint64_t tree = 0;
        {
            const kr::service::detail::JsonDocument document = kr::service::detail::parse_json(row.line, scan.layout);
            tree = g_heap_peak - before;
        }
        EXPECT_GE(scan.tree_bytes, tree);
        // Not so far above that the service would refuse lines it could read.
        EXPECT_LE(scan.tree_bytes, 2 * tree + 4 * row.line.size() / 1000 + 4096);
        if (!row.accepted) {
            EXPECT_TRUE(refusal([&] { parse_request(row.line); }).has_value());
            continue;
        }
        const uint64_t held = kr::service::held_bytes(parse_request(row.line));
        EXPECT_GE(scan.record_bytes, held);
        EXPECT_LE(scan.record_bytes, 2 * held);
    }
}

// The scan's own need, stated from the raw bytes before it runs, covers what it takes, on
// lines where the JSON library's copies of the text are largest: one long token, a long run of
// blanks the lexer keeps, and a syntax error that writes such a run into its message, each
// blank as eight characters.
TEST(RequestScan, ItsNeedFromTheRawBytesCoversWhatTheScanTakes) {
    constexpr size_t kLong = size_t{2} << 20;
    const std::string letters(kLong, 'a');
    const std::string tabs(kLong, '\t');
    struct Row {
        const char* what;
        std::string line;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"one long string", R"({"id":7,"op":"hello","x":")" + letters + "\"}", false},
        {"one long op", R"({"id":7,"op":")" + letters + "\"}", true},
        {"one long op under an escaped name", R"({"id":7,"o\u0070":")" + letters + "\"}", true},
        {"one long number", R"({"id":7,"op":"hello","x":1)" + std::string(kLong, '0') + "}", true},
        {"one long fraction", R"({"id":7,"op":"hello","x":0.)" + std::string(kLong, '1') + "}", false},
        {"blanks, then a syntax error", R"({"id":7,"op":"hello","x":[)" + tabs + "}", true},
        {"blanks, then a bad literal read with them", R"({"id":7,"op":"hello","x":[)" + tabs + "tru}", true},
        {"a long string cut by a bad escape", R"({"id":7,"op":"hello","x":")" + letters + R"(\q"})", true},
        {"a long string cut by a control character", R"({"id":7,"op":"hello","x":")" + letters + "\x01\"}", true},
        {"a long string, then a trailing value", R"({"id":7,"op":"hello","x":")" + letters + R"("} 5)", true},
        {"many containers", repeated(R"({"id":7,"op":"hello","x":[)", "[]", kLong / 3, "]}"), false},
        {"too deep", std::string(kLong, '['), true},
        {"an integer past the range as the id", R"({"id":)" + std::string(kLong, '9') + R"(,"op":"hello"})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint64_t need = kr::service::scan_need_bytes(row.line);
        const uint64_t before = g_heap_in_use;
        g_heap_peak = before;
        EXPECT_EQ(refusal([&] { scan_request(row.line); }).has_value(), row.refused);
        const uint64_t taken = g_heap_peak - before;
        EXPECT_GE(need, taken);
        // Bounded by the line, so a line the service can read is not refused for its scan: each
        // byte of a run of blanks is written eight times over into a syntax error's copies.
        EXPECT_LE(need, 72 * row.line.size() + (uint64_t{1} << 20));
    }
}

// A line refused before its scan answers with the id the scan would have read, where the raw
// bytes tell it for certain.
TEST(RequestScan, TheIdOfALineRefusedBeforeItsScan) {
    struct Row {
        std::string line;
        std::optional<int64_t> id;
    };
    const std::vector<Row> rows = {
        {R"({"id":7,"op":"hello"})", 7},
        {R"( { "op" : "hello" , "id" : -9223372036854775808 } )", INT64_MIN},
        {R"({"id":1,"x":{"id":2},"id":3})", 3},
        {R"({"x":{"id":2}})", std::nullopt},
        {R"({"id":7,"i\u0064":8})", std::nullopt},
        {R"({"i\u0064":8,"id":7})", 7},
        {R"({"id":7.0})", std::nullopt},
        {R"({"id":7e1})", std::nullopt},
        {R"({"id":9223372036854775808})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"x":"\"id\":5","id":6})", 6},
        {R"([{"id":7}])", std::nullopt},
        {R"("id")", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(kr::service::raw_request_id(row.line), row.id);
        // Where it tells an id, the scan reads that one, or refuses the line with it.
        if (!row.id) continue;
        const std::optional<Refusal> refused = full_refusal([&] { scan_request(row.line); });
        if (refused) {
            EXPECT_TRUE(refused->has_id) << refused->message;
            EXPECT_EQ(refused->id, *row.id);
        } else {
            EXPECT_EQ(scan_request(row.line).id, *row.id);
        }
    }
}

TEST(RequestJson, ManySmallContainersAreReadInLinearTime) {
    // The library's own tree parser, given the nesting callback, took about two minutes here.
    const std::string line = repeated(R"({"id":7,"op":"hello","x":[)", "{}", 800000, "]}");
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> scanned = refusal([&] { scan_request(line); });
    const std::optional<std::string> parsed = refusal([&] { parse_request(line); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(scanned.has_value());
    EXPECT_EQ(parsed.value_or(""), "hello: unknown field \"x\"");
    EXPECT_LT(seconds, 20.0);
}

}  // namespace
