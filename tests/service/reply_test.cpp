/*
 * Pins the exact text of the reply and event lines, byte for byte, so a change in member order,
 * spacing or wording shows up here. Each builder writes its own members first and then appends
 * those parsed from a JSON object given as text. The cases follow that text from plain envelopes
 * through refused fields, cut messages and invalid UTF-8 to the limit on a whole line. Lists are
 * shortened earlier, while the fields are still a JSON value, so that the finished line stays
 * under that limit.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/reply.h"

using kr::service::make_error_reply;
using kr::service::make_event;
using kr::service::make_ok_reply;

TEST(Reply, Envelopes) {
    // Empty fields text adds nothing, while "b" before "a" in the next case shows that the
    // caller's order is kept, not sorted.
    EXPECT_EQ(make_ok_reply(3, ""), R"({"id":3,"ok":true})");
    EXPECT_EQ(make_ok_reply(-9, R"({"b":1,"a":[true,null]})"), R"({"id":-9,"ok":true,"b":1,"a":[true,null]})");
    // With the flag false the id is written as null, whatever number is passed.
    EXPECT_EQ(make_error_reply(0, false, "x"), R"({"id":null,"ok":false,"error":"x"})");
    EXPECT_EQ(make_error_reply(5, true, "x", R"({"code":"released"})"), R"({"id":5,"ok":false,"error":"x","code":"released"})");
    EXPECT_EQ(make_event("phase", 12, R"({"phase":"bvh"})"), R"({"event":"phase","job":12,"phase":"bvh"})");
    EXPECT_EQ(make_event("cancelled", 4, ""), R"({"event":"cancelled","job":4})");
}

TEST(Reply, FieldFaultsOfTheCaller) {
    struct Row {
        std::string fields;
        std::string message;
    };
    // The second row puts the reserved name after a permitted one, so checking only the first
    // member would miss it.
    for (const Row& row : {Row{R"({"ok":1})", "reply field \"ok\" is reserved"},
                           Row{R"({"x":1,"id":2})", "reply field \"id\" is reserved"},
                           Row{"[1]", "reply fields must be a JSON object"}}) {
        SCOPED_TRACE(row.fields);
        try {
            make_ok_reply(1, row.fields);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
    EXPECT_THROW(make_event("e", 1, R"({"job":1})"), std::invalid_argument);
    EXPECT_THROW(make_error_reply(1, true, "m", R"({"error":"x"})"), std::invalid_argument);
    try {
        make_ok_reply(1, "{");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        // Only the start is compared, because the rest is the JSON library's own wording.
        EXPECT_EQ(std::string(e.what()).rfind("reply fields are not valid JSON: parse error", 0), 0u) << e.what();
    }
}

TEST(Reply, MessageCuts) {
    // The limit counts the text without the dots: 600 bytes become 512 plus "...", and exactly 512
    // stay uncut.
    const std::string cut = std::string(512, 'a') + "...";
    EXPECT_EQ(make_error_reply(1, true, std::string(600, 'a')), R"({"id":1,"ok":false,"error":")" + cut + "\"}");
    EXPECT_EQ(make_error_reply(1, true, std::string(512, 'a')),
              R"({"id":1,"ok":false,"error":")" + std::string(512, 'a') + "\"}");
    // A three-byte character at bytes 511 to 513 is not split: 511 bytes are kept.
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(make_error_reply(1, true, std::string(511, 'b') + euro + "tail"),
              R"({"id":1,"ok":false,"error":")" + std::string(511, 'b') + "...\"}");
    // "message" is cut the same way, other members and nested ones are not.
    const std::string long_text = std::string(600, 'm');
    EXPECT_EQ(make_event("error", 2, R"({"message":")" + long_text + R"(","cause":")" + long_text + "\"}"),
              R"({"event":"error","job":2,"message":")" + std::string(512, 'm') + R"(...","cause":")" + long_text + "\"}");
    EXPECT_EQ(make_ok_reply(2, R"({"x":{"error":")" + long_text + "\"}}"), R"({"id":2,"ok":true,"x":{"error":")" + long_text + "\"}}");
}

TEST(Reply, InvalidUtf8BecomesReplacementCharacter) {
    // The byte FF never occurs in UTF-8, and the JSON library's default strict output would throw
    // on it; EF BF BD is U+FFFD.
    EXPECT_EQ(make_error_reply(1, true, "name \xFF!"), "{\"id\":1,\"ok\":false,\"error\":\"name \xEF\xBF\xBD!\"}");
    // Non-ASCII text stays as it is, control characters are escaped.
    EXPECT_EQ(make_error_reply(1, true, "\xC3\xA9\n"), "{\"id\":1,\"ok\":false,\"error\":\"\xC3\xA9\\n\"}");
}

TEST(Reply, LinesAboveOneMebibyteAreReplaced) {
    // The line with an empty "x" is 25 bytes, so length - 25 letters give a line of exactly the
    // wanted length.
    const size_t frame = make_ok_reply(1, R"({"x":""})").size();
    const auto reply_of_length = [frame](size_t length) {
        return make_ok_reply(1, R"({"x":")" + std::string(length - frame, 'x') + "\"}");
    };
    EXPECT_EQ(reply_of_length(1048576).size(), 1048576u);
    EXPECT_EQ(reply_of_length(1048577), R"({"id":1,"ok":false,"error":"the engine's reply was longer than 1048576 bytes"})");
    // The replacement keeps the event name and job, or the null id below, but drops the caller's
    // fields and message.
    EXPECT_EQ(make_event("map_done", 8, R"({"x":")" + std::string(1048576, 'x') + "\"}"),
              R"({"event":"map_done","job":8,"error":"the engine's reply was longer than 1048576 bytes"})");
    EXPECT_EQ(make_error_reply(0, false, "m", R"({"x":")" + std::string(1048576, 'x') + "\"}"),
              R"({"id":null,"ok":false,"error":"the engine's reply was longer than 1048576 bytes"})");
}

TEST(Reply, ListsAreCutByTheirWrittenLength) {
    // Control characters are written six bytes each: 100 items of 1000 fit raw, not as written.
    const std::string item(1000, '\x01');
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    kr::service::add_list_within_reply(fields, "released", nlohmann::ordered_json(std::vector<std::string>(100, item)));
    // 6000 bytes of escapes, two quotes and a comma make 6003 bytes an item; the 2 taken off below
    // is for the brackets.
    const size_t written = kr::service::to_line(nlohmann::ordered_json(item)).size() + 1;
    EXPECT_EQ(fields["released"].size(), (kr::service::kReplyListBytes - 2) / written);
    EXPECT_EQ(fields["truncated"], true);
    EXPECT_EQ(fields["released_total"], 100);
    // A second cut list adds only its total; a list that fits is left whole.
    kr::service::add_list_within_reply(fields, "meshes", nlohmann::ordered_json(std::vector<std::string>(400, item)));
    kr::service::add_list_within_reply(fields, "scenes", nlohmann::ordered_json::array({"s"}));
    std::vector<std::string> names;
    for (const auto& member : fields.items()) names.push_back(member.key());
    // "truncated" appears once for both cuts, and "scenes" has no total because it was not cut.
    EXPECT_EQ(names, (std::vector<std::string>{"released", "truncated", "released_total", "meshes", "meshes_total", "scenes"}));
    // Two cut lists and the envelope must still fit together, or the whole reply would be replaced
    // by the length error.
    EXPECT_LE(make_ok_reply(1, kr::service::to_line(fields)).size(), kr::service::kMaxReplyBytes);
}
