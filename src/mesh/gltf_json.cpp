#include "mesh/gltf_json.h"

#include <cstring>
#include <map>
#include <string>
#include <nlohmann/json.hpp>

#include "core/json_scratch.h"

namespace kr::gltf {
namespace {

// Only its SAX parser is used; the type fixes the lexer's string buffer to the read's allocator.
using CountedJson =
    nlohmann::basic_json<std::map, std::vector, String, bool, int64_t, uint64_t, double, ReadAllocator>;

constexpr size_t kLiftBytes = 1024;

// Moves every long plain string out of the text into `lifted`, leaves in its place the escape
// \u0001 and its number, and closes up the text behind it; returns the new length. The escape
// cannot clash with the text's own strings: lifting is only done on text that holds no
// \u0001 at all. Only printable ASCII is lifted, so that text the lexer would refuse stays
// refused.
size_t lift_long_strings(char* text, size_t size, Vector<String>& lifted) {
    size_t r = 0;
    size_t w = 0;
    while (r < size) {
        if (text[r] != '"') {
            text[w++] = text[r++];
            continue;
        }
        size_t j = r + 1;
        bool plain = true;
        while (j < size && text[j] != '"') {
            const auto c = static_cast<unsigned char>(text[j]);
            if (c == '\\') {
                plain = false;
                j += 2;
                continue;
            }
            if (c < 0x20 || c > 0x7e) plain = false;
            ++j;
        }
        if (j >= size) {  // an unterminated string: the lexer reports it
            std::memmove(text + w, text + r, size - r);
            return w + (size - r);
        }
        if (plain && j - r - 1 >= kLiftBytes) {
            lifted.emplace_back(text + r + 1, j - r - 1);
            const std::string tag = "\"\\u0001" + std::to_string(lifted.size() - 1) + "\"";
            std::memcpy(text + w, tag.data(), tag.size());
            w += tag.size();
        } else {
            std::memmove(text + w, text + r, j - r + 1);
            w += j - r + 1;
        }
        r = j + 1;
    }
    return w;
}

class TreeBuilder {
public:
    TreeBuilder(JsonDocument& doc, Vector<String>& lifted) : doc_(doc), lifted_(lifted) {}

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
        restore(s);
        JsonValue v;
        v.kind = JsonKind::string;
        v.first = static_cast<uint32_t>(doc_.strings.size());
        doc_.strings.push_back(std::move(s));
        return push(v);
    }
    bool binary(CountedJson::binary_t&) { return false; }
    bool key(String& s) {
        restore(s);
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

    void restore(String& s) {
        if (lifted_.empty() || s.empty() || s[0] != '\x01') return;
        size_t index = 0;
        for (size_t k = 1; k < s.size(); ++k) index = index * 10 + static_cast<size_t>(s[k] - '0');
        s = std::move(lifted_[index]);
    }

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
    Vector<String>& lifted_;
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

bool parse_json(char* text, size_t size, JsonDocument& out) {
    // Values and strings are counted in 32 bits; every value takes at least one byte of text.
    if (size >= uint64_t{1} << 32) return false;
    loader::CountingAllocator* counter = t_read_allocator;
    if (counter == nullptr) throw std::bad_alloc();
    Vector<String> lifted;
    if (std::string_view(text, size).find("\\u0001") == std::string_view::npos) {
        size = lift_long_strings(text, size, lifted);
    }
    const std::string_view view(text, size);
    // The lexer's raw copy of the text and the parser's nesting bits are held outside the
    // read's allocator: charged before parsing begins.
    const uint64_t scratch = json_lexer_scratch_bytes(view, JsonTokenBuffer::counted);
    if (!counter->reserve(scratch)) throw std::bad_alloc();
    struct Release {
        loader::CountingAllocator* counter;
        uint64_t bytes;
        ~Release() { counter->release(bytes); }
    } release{counter, scratch};

    JsonDocument doc;
    TreeBuilder builder(doc, lifted);
    const bool ok = CountedJson::sax_parse(view.begin(), view.end(), &builder);
    if (!ok) return false;
    builder.finish();
    if (doc.values.empty()) return false;
    out = std::move(doc);
    return true;
}

}  // namespace kr::gltf
