// What a request line becomes once read, found in one pass over its parse events that builds
// nothing: the envelope, the value tree's bytes and a bound of the record's, so the service can
// refuse a request it cannot hold before building it. A line of one-letter keys, four bytes
// each, becomes a tree of about 80 bytes and a record of 32 bytes per key.
#include <algorithm>
#include <string>

#include "service/request_fields.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::Json;

// The heap block glibc's malloc gives for n bytes: n and its 8-byte header, rounded up to 16,
// at least 32.
constexpr uint64_t heap_block(uint64_t n) { return std::max<uint64_t>(32, (n + 8 + 15) / 16 * 16); }

// The tree's parts on the heap: an object's map, an array's vector, a string value's object
// and one member's node (the map's links and colour, the name and the value).
constexpr uint64_t kObjectBytes = heap_block(sizeof(Json::object_t));
constexpr uint64_t kArrayBytes = heap_block(sizeof(Json::array_t));
constexpr uint64_t kStringBytes = heap_block(sizeof(std::string));
constexpr uint64_t kMemberBytes = heap_block(32 + sizeof(std::string) + sizeof(Json));
// An array element's slot three times over: a list grows by doubling, and while it moves to a
// new block the old one is held too (a freed block below malloc's moving mapping threshold also
// stays in the heap).
constexpr uint64_t kElementBytes = 3 * sizeof(Json);
constexpr uint64_t kListHeader = 16;

uint64_t text_bytes(size_t size) { return size > std::string().capacity() ? heap_block(size + 1) : 0; }

class LineCounter : public detail::JsonEvents {
public:
    bool null() { return scalar([] { return Json(nullptr); }); }
    bool boolean(bool b) { return scalar([b] { return Json(b); }); }
    bool number_integer(Json::number_integer_t n) { return scalar([n] { return Json(n); }); }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar([n] { return Json(n); }); }
    bool number_float(Json::number_float_t n, const std::string& token) {
        longest_ = std::max(longest_, token.size());
        return scalar([n] { return Json(n); });
    }
    bool string(std::string& s) {
        longest_ = std::max(longest_, s.size());
        tree_ += kStringBytes + text_bytes(s.size());
        counts_.strings += 1;
        counts_.string_heap += detail::held_string_heap(s.size());
        in_list(Kind::string);
        // Only its type counts for an id; an op is kept whole.
        keep([&] { return envelope_member_ == "op" ? Json(s) : Json(std::string()); });
        return true;
    }
    bool key(std::string& name) {
        longest_ = std::max(longest_, name.size());
        tree_ += kMemberBytes + text_bytes(name.size());
        envelope_member_ = depth == 1 && (name == "id" || name == "op") ? name : std::string();
        return true;
    }
    bool start_object(size_t) {
        tree_ += kObjectBytes;
        in_list(Kind::object);
        keep([] { return Json::object(); });
        return open_container(false);
    }
    bool start_array(size_t) {
        tree_ += kArrayBytes + kListHeader;
        counts_.arrays += 1;
        in_list(Kind::other);
        keep([] { return Json::array(); });
        return open_container(true);
    }
    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }

    // The top-level value with only its members id and op, containers left empty: enough for the
    // envelope's every check and message.
    const Json& envelope() const { return envelope_; }
    uint64_t tree_bytes() const {
        // The lexer holds the longest token being read, and the text it has read of it for its
        // messages, in buffers of its own that grow by doubling.
        return tree_ + 4 * static_cast<uint64_t>(longest_) + 64;
    }
    const detail::ValueCounts& counts() const { return counts_; }

private:
    enum class Kind { string, object, other };

    template <class Make>
    bool scalar(const Make& make) {
        in_list(Kind::other);
        keep(make);
        return true;
    }
    // A value's share of the list it is an element of.
    void in_list(Kind kind) {
        if (lists_.empty() || !lists_.back()) return;
        tree_ += kElementBytes;
        if (kind == Kind::object) counts_.object_elements += 1;
        else if (kind == Kind::other) counts_.other_elements += 1;
    }
    // The root, and the values of the top-level members id and op, are kept; nothing else is
    // built.
    template <class Make>
    void keep(const Make& make) {
        if (depth == 0) envelope_ = make();
        else if (depth == 1 && !envelope_member_.empty()) envelope_[envelope_member_] = make();
        envelope_member_.clear();
    }
    bool open_container(bool list) {
        if (!open()) return false;
        lists_.push_back(list);
        return true;
    }
    bool end_container() {
        close();
        lists_.pop_back();
        return true;
    }

    Json envelope_;
    std::string envelope_member_;  // "id" or "op" while that top-level member's value is awaited
    std::vector<bool> lists_;      // whether each open container is an array
    uint64_t tree_ = 0;
    size_t longest_ = 0;
    detail::ValueCounts counts_;
};

}  // namespace

RequestScan scan_request(std::string_view line) {
    LineCounter counter;
    detail::read_json_events(line, counter);
    RequestScan scan;
    const Request envelope = detail::read_envelope(counter.envelope());
    scan.id = envelope.id;
    scan.op = envelope.op;
    scan.tree_bytes = counter.tree_bytes();
    scan.record_bytes = detail::held_bytes_bound(scan.op, counter.counts());
    return scan;
}

}  // namespace kr::service
