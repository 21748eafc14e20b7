#include "mesh/gltf_json.h"

#include <map>
#include <nlohmann/json.hpp>

namespace kr::gltf {
namespace {

// Only its SAX parser is used; the type fixes the lexer's string buffer to the read's allocator.
using CountedJson =
    nlohmann::basic_json<std::map, std::vector, String, bool, int64_t, uint64_t, double, ReadAllocator>;

// nlohmann's lexer keeps a raw copy of the current token and its parser one bit per open
// container in buffers of its own, outside any allocator we can pass in. Both are bounded
// by the longest token and the deepest nesting of the text, so those are charged to the
// read before parsing begins (twice over, for vector growth).
uint64_t parser_scratch_bytes(std::string_view text) {
    uint64_t longest = 0;
    uint64_t run = 0;
    uint64_t depth = 0;
    uint64_t deepest = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            longest = std::max<uint64_t>(longest, std::min(i, text.size()) - start + 1);
            run = 0;
            ++i;
            continue;
        }
        if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            run = 0;
        } else if (c == ']' || c == '}') {
            depth -= depth > 0 ? 1 : 0;
            run = 0;
        } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            run = 0;
        } else {
            longest = std::max(longest, ++run);
        }
        ++i;
    }
    return 2 * longest + deepest / 4 + 64;
}

class TreeBuilder {
public:
    explicit TreeBuilder(JsonDocument& doc) : doc_(doc) {}

    bool null() { return push(JsonValue{}); }
    bool boolean(bool b) {
        JsonValue v;
        v.kind = JsonKind::boolean;
        v.boolean = b;
        return push(v);
    }
    bool number_integer(int64_t n) {
        JsonValue v;
        v.kind = JsonKind::integer;
        v.number.integer = n;
        return push(v);
    }
    bool number_unsigned(uint64_t n) {
        JsonValue v;
        v.kind = JsonKind::unsigned_integer;
        v.number.unsigned_integer = n;
        return push(v);
    }
    // The binary formats' readers, compiled in but never used here, pass a std::string.
    template <class Text>
    bool number_float(double n, const Text&) {
        JsonValue v;
        v.kind = JsonKind::floating;
        v.number.floating = n;
        return push(v);
    }
    bool string(String& s) {
        JsonValue v;
        v.kind = JsonKind::string;
        v.first = static_cast<uint32_t>(doc_.strings.size());
        doc_.strings.push_back(std::move(s));
        return push(v);
    }
    bool binary(CountedJson::binary_t&) { return false; }
    bool key(String& s) {
        next_key_ = static_cast<uint32_t>(doc_.strings.size());
        doc_.strings.push_back(std::move(s));
        return true;
    }
    bool start_object(size_t) { return open(JsonKind::object); }
    bool start_array(size_t) { return open(JsonKind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    void finish() {
        if (pending_.size() == 1) doc_.values.push_back(pending_.front());
    }

private:
    struct Frame {
        size_t start;
        uint32_t key;
        JsonKind kind;
    };

    bool push(JsonValue v) {
        v.key = std::exchange(next_key_, kNoKey);
        pending_.push_back(v);
        return true;
    }
    bool open(JsonKind kind) {
        frames_.push_back(Frame{pending_.size(), std::exchange(next_key_, kNoKey), kind});
        return true;
    }
    bool close() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        JsonValue v;
        v.kind = frame.kind;
        v.key = frame.key;
        v.first = static_cast<uint32_t>(doc_.values.size());
        v.count = static_cast<uint32_t>(pending_.size() - frame.start);
        doc_.values.insert(doc_.values.end(), pending_.begin() + static_cast<ptrdiff_t>(frame.start), pending_.end());
        pending_.resize(frame.start);
        pending_.push_back(v);
        return true;
    }

    JsonDocument& doc_;
    Vector<JsonValue> pending_;
    Vector<Frame> frames_;
    uint32_t next_key_ = kNoKey;
};

}  // namespace

const JsonValue* JsonDocument::member(const JsonValue& object, std::string_view name) const {
    if (object.kind != JsonKind::object) return nullptr;
    for (const JsonValue& v : children(object)) {
        if (key(v) == name) return &v;
    }
    return nullptr;
}

bool parse_json(std::string_view text, JsonDocument& out) {
    // Values and strings are counted in 32 bits; every value takes at least one byte of text.
    if (text.size() >= uint64_t{1} << 32) return false;
    loader::CountingAllocator* counter = t_read_allocator;
    if (counter == nullptr) throw std::bad_alloc();
    const uint64_t scratch = parser_scratch_bytes(text);
    if (!counter->reserve(scratch)) throw std::bad_alloc();
    struct Release {
        loader::CountingAllocator* counter;
        uint64_t bytes;
        ~Release() { counter->release(bytes); }
    } release{counter, scratch};

    JsonDocument doc;
    TreeBuilder builder(doc);
    const bool ok = CountedJson::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) return false;
    builder.finish();
    if (doc.values.empty()) return false;
    out = std::move(doc);
    return true;
}

}  // namespace kr::gltf
