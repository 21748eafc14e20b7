#pragma once
// The only builders of the service's output lines: ok replies, error replies and job events,
// one JSON object each, without the line feed (the line writer adds it). Handlers hand over
// their own fields as the text of one JSON object; its members follow the envelope's in their
// order. Messages longer than 512 bytes are cut at a character boundary, invalid UTF-8 becomes
// U+FFFD, and a line longer than 1 MiB is replaced by a short error of the same id or job.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kr::service {

inline constexpr size_t kMessageCutBytes = 512;
inline constexpr size_t kMaxReplyBytes = 1048576;
// What one list of a reply may take of its line, so that a reply with two lists still fits.
inline constexpr size_t kReplyListBytes = 393216;

// The compact text of a value: no blanks, UTF-8 as it is, invalid UTF-8 as U+FFFD. Turns a
// handler's fields object into the text the builders take.
std::string to_line(const nlohmann::ordered_json& value);

// {"id":id,"ok":true,...fields}
std::string make_ok_reply(int64_t id, std::string_view fields);
// {"id":id or null,"ok":false,"error":message,...fields}
std::string make_error_reply(int64_t id, bool has_id, std::string_view message, std::string_view fields = {});
// {"event":name,"job":job,...fields}
std::string make_event(std::string_view name, int64_t job, std::string_view fields = {});

// {"id":id,"ok":true,...members}, where `members` are the members of one object already written
// as text (each name and value as to_line writes it, comma-separated, without braces), put in
// place without reading them back: the reply of a list that takes most of a line would hold it
// several times over as a parsed value. A line past kMaxReplyBytes is replaced as make_ok_reply
// replaces it.
std::string make_ok_reply_of_members(int64_t id, std::string_view members);
// Appends one member to members written as make_ok_reply_of_members takes them.
void add_member(std::string& members, std::string_view name, const nlohmann::ordered_json& value);

// A list of a reply written item by item as its text, cut before the first item that would bring
// that text past kReplyListBytes: that item and every later one are only counted, so a list of
// millions of items holds no more than its cut while it is written. A cut list is followed by
// "truncated": true (once per reply) and `name` + "_total", the number of items before the cut:
// a reply that answers a finished action must not turn into an error for its length.
class ReplyList {
public:
    // Room left for the text of one more item, without its comma.
    size_t room() const { return kReplyListBytes - std::min(kReplyListBytes, bytes_ + 1); }
    // Keeps the item where its text fits, else cuts the list before it; false once cut.
    bool add(const nlohmann::ordered_json& item) { return add_text(to_line(item)); }
    // The same for an item already written by to_line.
    bool add_text(std::string_view item);
    // Cuts the list before `count` items that are not written (known not to fit, or past the cut).
    void cut_before(size_t count);
    // Appends the list to members written for make_ok_reply_of_members as member `name`;
    // `truncated` tells whether an earlier list of the reply wrote "truncated", and is set when
    // this one does.
    void write(std::string& members, std::string_view name, bool& truncated) const;
    // Puts the list into `fields` as member `name`.
    void put(nlohmann::ordered_json& fields, const std::string& name) const;

private:
    std::string items_;  // the kept items' texts, comma-separated
    size_t bytes_ = 2;   // the list's text: its brackets and items, a comma after each
    size_t total_ = 0;
    bool cut_ = false;
};

// The list of `items` (a JSON array, or a list of values JSON takes), cut as a ReplyList cuts it:
// no item past the cut is written.
template <typename Items>
ReplyList reply_list(const Items& items) {
    ReplyList list;
    size_t seen = 0;
    for (const auto& item : items) {
        ++seen;
        if (!list.add(nlohmann::ordered_json(item))) {
            list.cut_before(items.size() - seen);
            break;
        }
    }
    return list;
}

// Adds `items` to `fields` as member `name`, cut as reply_list cuts them.
template <typename Items>
void add_list_within_reply(nlohmann::ordered_json& fields, const std::string& name, const Items& items) {
    reply_list(items).put(fields, name);
}

}  // namespace kr::service
