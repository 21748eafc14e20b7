// docs/protocol.md is what client writers code against, so it must keep up with the request
// reader: an operation the reader dispatches without a section of its own, a member it accepts
// that the page never names, or a section left behind for an operation that is gone, leaves a
// client writer guessing. The reader's sources are read as text, so a new operation or member
// fails here until the page tells of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/read_text.h"

namespace {

namespace fs = std::filesystem;
using kr::test::read_text;

const fs::path kRoot = fs::path(KORRIN_SOURCE_DIR);

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1].str());
    return found;
}

// The operation names of the reader's table: `operation("name", where it runs, ...)`.
std::set<std::string> dispatched_ops() {
    return matches(read_text(kRoot / "src/service/read_request.cpp"), std::regex(R"re(operation\("([a-z_.]+)", k)re"));
}

// Every name of every reject_unknown({...}) list of the reader and its field readers.
std::set<std::string> accepted_members() {
    const std::regex list(R"re(reject_unknown\(\{([^}]*)\}\))re");
    const std::regex name(R"re("([a-z_]+)")re");
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(kRoot / "src/service")) {
        const std::string file = entry.path().filename().string();
        if (file != "read_request.cpp" && file.rfind("request_", 0) != 0) continue;
        for (const std::string& members : matches(read_text(entry.path()), list))
            for (const std::string& member : matches(members, name)) names.insert(member);
    }
    return names;
}

// The page's operation sections: headings of one code span, "### `name`".
std::set<std::string> documented_ops(const std::string& page) {
    return matches(page, std::regex(R"re(\n### `([a-z_.]+)`\n)re"));
}

TEST(ProtocolDoc, EveryDispatchedOperationHasItsSectionAndNoSectionOutlivesItsOperation) {
    const std::set<std::string> ops = dispatched_ops();
    // A reader rewritten beyond the pattern must fail here, not pass with nothing to compare.
    ASSERT_GE(ops.size(), 20u);
    ASSERT_TRUE(ops.count("hello") && ops.count("bake") && ops.count("mesh.load_shm"));
    const std::set<std::string> sections = documented_ops(read_text(kRoot / "docs/protocol.md"));
    for (const std::string& op : ops) EXPECT_TRUE(sections.count(op)) << "docs/protocol.md has no section ### `" << op << "`";
    for (const std::string& section : sections)
        EXPECT_TRUE(ops.count(section)) << "docs/protocol.md documents `" << section << "`, which the reader does not take";
}

TEST(ProtocolDoc, EveryAcceptedRequestMemberIsNamed) {
    const std::set<std::string> members = accepted_members();
    ASSERT_GE(members.size(), 60u);
    ASSERT_TRUE(members.count("normals_domain") && members.count("t_max") && members.count("release_after"));
    const std::string page = read_text(kRoot / "docs/protocol.md");
    for (const std::string& member : members)
        EXPECT_NE(page.find("`" + member + "`"), std::string::npos) << "docs/protocol.md never names `" << member << "`";
}

}  // namespace
