// The value tree of a request line, built from the library's parse events into the places its
// layout gives: a container's elements get their block of nodes when it opens, and each value
// is written once into the next slot of its container. Nothing moves afterwards and nothing is
// sorted, so the time grows with the line, however many containers it holds, and the tree
// takes exactly its nodes and its strings' bytes.
#include <stdexcept>
#include <vector>

#include "service/request_json.h"

namespace kr::service::detail {
namespace {

class TreeBuilder : public JsonEvents {
public:
    TreeBuilder(JsonDocument& doc, const JsonLayout& layout) : doc_(doc), layout_(layout) {
        doc_.nodes.reserve(layout.nodes);
        doc_.text.reserve(layout.text_bytes);
    }

    bool null() { return put(JsonKind::null, 0, 0); }
    bool boolean(bool b) { return put(JsonKind::boolean, b ? 1 : 0, 0); }
    bool number_integer(LibraryJson::number_integer_t n) {
        return put(JsonKind::integer, static_cast<uint64_t>(n), 0);
    }
    bool number_unsigned(LibraryJson::number_unsigned_t n) { return put(JsonKind::unsigned_integer, n, 0); }
    bool number_float(LibraryJson::number_float_t n, const std::string& text) {
        return put(JsonKind::floating, std::bit_cast<uint64_t>(n), floating_count(text));
    }
    bool string(std::string& s) { return text(s); }
    // A member's name is a string node just before its value's.
    bool key(std::string& name) { return text(name); }
    bool start_object(size_t) { return start(JsonKind::object, 2); }
    bool start_array(size_t) { return start(JsonKind::array, 1); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

private:
    // The next slot of the open container, or the root.
    uint32_t slot() {
        if (open_.empty()) {
            grow(1);
            doc_.root = static_cast<uint32_t>(doc_.nodes.size() - 1);
            return doc_.root;
        }
        uint32_t& next = open_.back();
        return next++;
    }
    // Within the reserved nodes only, so no slot handed out ever moves.
    void grow(uint64_t n) {
        if (doc_.nodes.size() + n > doc_.nodes.capacity()) throw std::logic_error("the JSON layout does not fit its line");
        doc_.nodes.resize(doc_.nodes.size() + n);
    }
    bool put(JsonKind kind, uint64_t payload, uint32_t count) {
        put_at(slot(), kind, payload, count);
        return true;
    }
    bool text(const std::string& s) {
        put(JsonKind::string, doc_.text.size(), static_cast<uint32_t>(s.size()));
        doc_.text += s;
        return true;
    }
    bool start(JsonKind kind, uint64_t nodes_per_element) {
        if (!open()) return false;
        if (next_container_ >= layout_.container_sizes.size())
            throw std::logic_error("the JSON layout does not fit its line");
        const uint32_t elements = layout_.container_sizes[next_container_++];
        const uint32_t at = slot();
        const auto first = static_cast<uint32_t>(doc_.nodes.size());
        grow(nodes_per_element * elements);
        put_at(at, kind, first, elements);
        open_.push_back(first);
        return true;
    }
    void put_at(uint32_t at, JsonKind kind, uint64_t payload, uint32_t count) {
        JsonNode& node = doc_.nodes[at];
        node.kind = kind;
        node.payload = payload;
        node.count = count;
    }
    bool end() {
        close();
        open_.pop_back();
        return true;
    }

    JsonDocument& doc_;
    const JsonLayout& layout_;
    size_t next_container_ = 0;
    std::vector<uint32_t> open_;  // the next slot of every open container; at most kMaxNesting
};

}  // namespace

JsonDocument parse_json(std::string_view line, const JsonLayout& layout) {
    JsonDocument doc;
    TreeBuilder builder(doc, layout);
    read_json_events(line, builder);
    return doc;
}

}  // namespace kr::service::detail
