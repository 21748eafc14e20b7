// What a request line becomes once read, found in one pass over its parse events that builds
// nothing but the layout of its tree: the envelope, the tree's bytes and a bound of the
// record's, so the service can refuse a request it cannot hold before building it. A line of
// one-letter keys, four bytes each, becomes a tree of 17 bytes and a record of 32 bytes per key.
#include <bit>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_scratch.h"
#include "service/heap_block.h"
#include "service/request_fields.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::heap_block;
using detail::JsonDocument;
using detail::JsonKind;
using detail::JsonNode;
using detail::JsonValue;

class LineCounter : public detail::JsonEvents {
public:
    explicit LineCounter(JsonLayout& layout) : layout_(layout) {}

    bool null() { return scalar(JsonKind::null, 0); }
    bool boolean(bool b) { return scalar(JsonKind::boolean, b ? 1 : 0); }
    bool number_integer(detail::LibraryJson::number_integer_t n) {
        return scalar(JsonKind::integer, static_cast<uint64_t>(n));
    }
    bool number_unsigned(detail::LibraryJson::number_unsigned_t n) { return scalar(JsonKind::unsigned_integer, n); }
    bool number_float(detail::LibraryJson::number_float_t n, const std::string& text) {
        return scalar(JsonKind::floating, std::bit_cast<uint64_t>(n), detail::floating_count(text));
    }
    bool string(std::string& s) {
        layout_.text_bytes += s.size();
        counts_.strings += 1;
        counts_.string_heap += detail::held_string_heap(s.size());
        value(Kind::string);
        // Only its type counts for an id; an op is kept whole.
        if (JsonNode* node = kept_node()) {
            node->kind = JsonKind::string;
            if (member_ == Member::op) op_.text = s;
        }
        member_ = Member::none;
        return true;
    }
    bool key(std::string& name) {
        layout_.nodes += 1;
        layout_.text_bytes += name.size();
        member_ = depth != 1 ? Member::none : name == "id" ? Member::id : name == "op" ? Member::op : Member::none;
        return true;
    }
    bool start_object(size_t) { return start(JsonKind::object); }
    bool start_array(size_t) {
        counts_.arrays += 1;
        return start(JsonKind::array);
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    // The top-level value with only its members id and op, containers left empty: enough for the
    // envelope's every check and message.
    JsonDocument envelope() const {
        JsonDocument doc;
        doc.nodes.push_back(root_);
        if (root_.kind != JsonKind::object) return doc;
        doc.nodes[0].payload = 1;
        for (const auto& [name, kept] : {std::pair{"id", &id_}, std::pair{"op", &op_}}) {
            if (!kept->node) continue;
            doc.nodes.push_back({doc.text.size(), 2, JsonKind::string});
            doc.text += name;
            JsonNode node = *kept->node;
            if (node.kind == JsonKind::string) node = {doc.text.size(), static_cast<uint32_t>(kept->text.size()), JsonKind::string};
            doc.text += kept->text;
            doc.nodes.push_back(node);
            doc.nodes[0].count += 1;
        }
        return doc;
    }
    // The nodes and the text, taken at their final sizes.
    uint64_t tree_bytes() const {
        return heap_block(layout_.nodes * sizeof(JsonNode)) + heap_block(layout_.text_bytes + 1);
    }
    const detail::ValueCounts& counts() const { return counts_; }

private:
    enum class Kind { string, object, other };
    enum class Member { none, id, op };

    // One value of the envelope: its node, and an op's text.
    struct Optional {
        std::optional<JsonNode> node;
        std::string text;
    };

    bool scalar(JsonKind kind, uint64_t payload, uint32_t count = 0) {
        value(Kind::other);
        if (JsonNode* node = kept_node()) *node = {payload, count, kind};
        member_ = Member::none;
        return true;
    }
    // A value's node, and its share of the container it is an element of.
    void value(Kind kind) {
        layout_.nodes += 1;
        if (open_.empty()) return;
        layout_.container_sizes[open_.back()] += 1;
        if (!lists_.back()) return;
        if (kind == Kind::object) counts_.object_elements += 1;
        else if (kind == Kind::other) counts_.other_elements += 1;
    }
    // Where the value being read is kept: the root, or the top-level member id or op.
    JsonNode* kept_node() {
        if (depth == 0) return &root_;
        if (depth != 1 || member_ == Member::none) return nullptr;
        Optional& kept = member_ == Member::id ? id_ : op_;
        kept.node = JsonNode{};
        kept.text.clear();
        return &*kept.node;
    }
    bool start(JsonKind kind) {
        value(kind == JsonKind::object ? Kind::object : Kind::other);
        if (JsonNode* node = kept_node()) *node = {0, 0, kind};
        member_ = Member::none;
        if (!open()) return false;
        open_.push_back(layout_.container_sizes.size());
        layout_.container_sizes.push_back(0);
        lists_.push_back(kind == JsonKind::array);
        return true;
    }
    bool end() {
        close();
        open_.pop_back();
        lists_.pop_back();
        return true;
    }

    JsonLayout& layout_;
    JsonNode root_;
    Optional id_, op_;
    Member member_ = Member::none;  // the top-level member whose value is awaited
    std::vector<size_t> open_;      // every open container's entry in the layout
    std::vector<bool> lists_;       // whether each open container is an array
    detail::ValueCounts counts_;
};

}  // namespace

namespace detail {

JsonLayout measure_json(std::string_view line) {
    JsonLayout layout;
    LineCounter counter(layout);
    read_json_events(line, counter);
    return layout;
}

JsonDocument parse_json(std::string_view line) { return parse_json(line, measure_json(line)); }

}  // namespace detail

RequestScan scan_request(std::string_view line) {
    RequestScan scan;
    LineCounter counter(scan.layout);
    detail::read_json_events(line, counter);
    const JsonDocument envelope = counter.envelope();
    const Request request = detail::read_envelope(JsonValue(envelope, 0));
    scan.id = request.id;
    scan.op = request.op;
    // The layout itself is held while the tree is built, and so are the library's lexer's copies
    // of the text, which can reach the whole line: a line of true,true,... is never cleared.
    scan.tree_bytes = counter.tree_bytes() + heap_block(scan.layout.container_sizes.capacity() * sizeof(uint32_t)) +
                      json_lexer_scratch_bytes(line, JsonTokenBuffer::uncounted);
    scan.record_bytes = detail::held_bytes_bound(scan.op, counter.counts());
    return scan;
}

}  // namespace kr::service
