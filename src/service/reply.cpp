#include "service/reply.h"

#include <cstddef>
#include <stdexcept>

#include "service/json_text.h"

namespace kr::service {
namespace {

using ordered = nlohmann::ordered_json;

// Appends the members of the fields text after the envelope's; a member the envelope holds
// already is a fault of the calling code.
void merge_reply_fields(ordered& envelope, std::string_view fields) {
    if (fields.empty()) return;
    ordered parsed;
    try {
        parsed = ordered::parse(fields);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument("reply fields are not valid JSON: " + library_error_text(e));
    }
    if (!parsed.is_object()) throw std::invalid_argument("reply fields must be a JSON object");
    for (auto& [key, value] : parsed.items()) {
        if (envelope.contains(key)) throw std::invalid_argument("reply field \"" + key + "\" is reserved");
        envelope[key] = std::move(value);
    }
}

// Cuts a text member longer than kMessageCutBytes, never inside a character, and marks the cut.
void cut_message(ordered& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return;
    std::string& text = it->get_ref<std::string&>();
    if (text.size() <= kMessageCutBytes) return;
    size_t cut = kMessageCutBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
}

std::string encode_reply(ordered& object) {
    cut_message(object, "error");
    cut_message(object, "message");
    std::string line = to_line(object);
    if (line.size() <= kMaxReplyBytes) return line;
    ordered replacement = ordered::object();
    for (const char* name : {"id", "event", "job"}) {
        const auto it = object.find(name);
        if (it != object.end()) replacement[name] = *it;
    }
    if (object.contains("ok")) replacement["ok"] = false;
    replacement["error"] = "the engine's reply was longer than 1048576 bytes";
    return to_line(replacement);
}

}  // namespace

std::string to_line(const ordered& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReplyList::add_text(std::string_view item) {
    if (cut_) {
        ++total_;
        return false;
    }
    if (item.size() > room()) {
        cut_before(1);
        return false;
    }
    ++total_;
    // Measured as written, escapes and replaced bytes included; one comma per item.
    if (!items_.empty()) items_ += ',';
    items_ += item;
    bytes_ += item.size() + 1;
    return true;
}

void ReplyList::cut_before(size_t count) {
    cut_ = true;
    total_ += count;
}

void ReplyList::write(std::string& members, std::string_view name, bool& truncated) const {
    // Reserved whole, with room for the short members after it: grown by doubling, a list near
    // its cut would hold twice its text a moment.
    members.reserve(members.size() + name.size() + items_.size() + 1024);
    if (!members.empty()) members += ',';
    members += to_line(ordered(std::string(name)));
    members += ":[";
    members += items_;
    members += ']';
    if (!cut_) return;
    if (!truncated) add_member(members, "truncated", true);
    truncated = true;
    add_member(members, std::string(name) + "_total", total_);
}

void ReplyList::put(ordered& fields, const std::string& name) const {
    fields[name] = ordered::parse("[" + items_ + "]");
    if (!cut_) return;
    if (!fields.contains("truncated")) fields["truncated"] = true;
    fields[name + "_total"] = total_;
}

void add_member(std::string& members, std::string_view name, const ordered& value) {
    if (!members.empty()) members += ',';
    members += to_line(ordered(std::string(name)));
    members += ':';
    members += to_line(value);
}

std::string make_ok_reply_of_members(int64_t id, std::string_view members) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
    if (line.size() + members.size() + 2 > kMaxReplyBytes)
        return make_error_reply(id, true, "the engine's reply was longer than 1048576 bytes");
    line.reserve(line.size() + members.size() + 2);
    if (!members.empty()) line += ',';
    line += members;
    line += '}';
    return line;
}

std::string make_ok_reply(int64_t id, std::string_view fields) {
    ordered line = ordered::object();
    line["id"] = id;
    line["ok"] = true;
    merge_reply_fields(line, fields);
    return encode_reply(line);
}

std::string make_error_reply(int64_t id, bool has_id, std::string_view message, std::string_view fields) {
    ordered line = ordered::object();
    line["id"] = has_id ? ordered(id) : ordered(nullptr);
    line["ok"] = false;
    // No more of a long message than its cut keeps: a syntax error's message can be several
    // times its line.
    line["error"] = std::string(message.substr(0, kMessageCutBytes + 1));
    merge_reply_fields(line, fields);
    return encode_reply(line);
}

std::string make_event(std::string_view name, int64_t job, std::string_view fields) {
    ordered line = ordered::object();
    line["event"] = std::string(name);
    line["job"] = job;
    merge_reply_fields(line, fields);
    return encode_reply(line);
}

}  // namespace kr::service
