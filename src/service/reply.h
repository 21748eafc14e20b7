#pragma once
// The only builders of the service's output lines: ok replies, error replies and job events,
// one JSON object each, without the line feed (the line writer adds it). Handlers hand over
// their own fields as the text of one JSON object; its members follow the envelope's in their
// order. Messages longer than 512 bytes are cut at a character boundary, invalid UTF-8 becomes
// U+FFFD, and a line longer than 1 MiB is replaced by a short error of the same id or job.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kr::service {

inline constexpr size_t kMessageCutBytes = 512;
inline constexpr size_t kMaxReplyBytes = 1048576;
// What one list of a reply may take of its line, so that a reply with two lists still fits.
inline constexpr size_t kReplyListBytes = 393216;

// {"id":id,"ok":true,...fields}
std::string make_ok_reply(int64_t id, std::string_view fields);
// {"id":id or null,"ok":false,"error":message,...fields}
std::string make_error_reply(int64_t id, bool has_id, std::string_view message, std::string_view fields = {});
// {"event":name,"job":job,...fields}
std::string make_event(std::string_view name, int64_t job, std::string_view fields = {});

// Adds `items` (a JSON array) to `fields` as member `name`, cut before the first item that would
// bring the list's text past kReplyListBytes. A cut list is followed by "truncated": true (once
// per reply) and `name` + "_total", the number of items before the cut: a reply that answers a
// finished action must not turn into an error for its length.
void add_list_within_reply(nlohmann::ordered_json& fields, const std::string& name, nlohmann::ordered_json items);

// The compact text of a value: no blanks, UTF-8 as it is, invalid UTF-8 as U+FFFD. Turns a
// handler's fields object into the text the builders take.
std::string to_line(const nlohmann::ordered_json& value);

}  // namespace kr::service
