#pragma once
// The value tree of one request line, held compactly: every value is one 16-byte node of one
// array, laid out so that a container's elements (or its members' name and value nodes) lie
// side by side, and every string's bytes lie in one text block. A line of one-letter keys, four
// bytes each, becomes 17 bytes per key, where a tree of the JSON library's values took about
// 90. JsonValue answers the few questions the request readers ask, as the library's values do.
// Internal to the request reader.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::service::detail {

enum class JsonKind : uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

struct JsonNode {
    // A boolean, int64, uint64 or double's bits; a string's offset in the text; a container's
    // first element node.
    uint64_t payload = 0;
    // A string's bytes; a container's elements (an object's members, each two nodes); for a
    // floating-point number, 1 when it was written as an integer (kIntegerPastRange).
    uint32_t count = 0;
    JsonKind kind = JsonKind::null;
};
static_assert(sizeof(JsonNode) == 16);

// The count of a floating-point node written as an integer.
inline constexpr uint32_t kIntegerPastRange = 1;
// That count for a number the library read as floating point, from the text it read.
inline uint32_t floating_count(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos ? kIntegerPastRange : 0;
}

// An object's members are kept in the order of the line, a repeated name too: find takes the
// last, as the library's values keep the last value of a name, and the readers find the first
// unknown name in byte order themselves, so no object is ever sorted.
struct JsonDocument {
    std::vector<JsonNode> nodes;
    std::string text;
    uint32_t root = 0;
};

class JsonValue {
public:
    JsonValue(const JsonDocument& doc, uint32_t index) : doc_(&doc), index_(index) {}

    JsonKind kind() const { return node().kind; }
    bool is_null() const { return kind() == JsonKind::null; }
    bool is_boolean() const { return kind() == JsonKind::boolean; }
    // As the library's: "integer" holds for both integer kinds, "number" for all three.
    bool is_number_integer() const { return kind() == JsonKind::integer || kind() == JsonKind::unsigned_integer; }
    bool is_number_unsigned() const { return kind() == JsonKind::unsigned_integer; }
    bool is_number_float() const { return kind() == JsonKind::floating; }
    bool is_number() const { return is_number_integer() || is_number_float(); }
    // A number written without a fraction or exponent that no 64-bit integer holds, which the
    // library reads as floating point.
    bool is_integer_past_range() const { return is_number_float() && node().count == kIntegerPastRange; }
    bool is_string() const { return kind() == JsonKind::string; }
    bool is_array() const { return kind() == JsonKind::array; }
    bool is_object() const { return kind() == JsonKind::object; }

    // Numbers convert between their kinds as the library's get<T>() does; callers check the kind.
    template <class T>
    T get() const;
    std::string_view string_view() const { return std::string_view(doc_->text).substr(node().payload, node().count); }

    // Elements of an array, members of an object.
    size_t size() const { return is_array() || is_object() ? node().count : 0; }
    bool empty() const { return size() == 0; }
    JsonValue operator[](size_t i) const { return JsonValue(*doc_, static_cast<uint32_t>(node().payload + i)); }
    // The last value of member `name`.
    std::optional<JsonValue> find(std::string_view name) const {
        const auto first = static_cast<uint32_t>(node().payload);
        for (uint32_t i = first + 2 * static_cast<uint32_t>(size()); i > first; i -= 2)
            if (JsonValue(*doc_, i - 2).string_view() == name) return JsonValue(*doc_, i - 1);
        return std::nullopt;
    }

    class ElementIterator {
    public:
        ElementIterator(const JsonDocument& doc, uint32_t index) : doc_(&doc), index_(index) {}
        JsonValue operator*() const { return JsonValue(*doc_, index_); }
        ElementIterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator!=(const ElementIterator& other) const { return index_ != other.index_; }

    private:
        const JsonDocument* doc_;
        uint32_t index_;
    };
    // Elements of an array.
    ElementIterator begin() const { return ElementIterator(*doc_, static_cast<uint32_t>(node().payload)); }
    ElementIterator end() const { return ElementIterator(*doc_, static_cast<uint32_t>(node().payload + size())); }

    // An object's members in the order of the line, repeated names too: key() and value().
    struct Member {
        const JsonDocument* doc;
        uint32_t name;  // the name's node; the value's follows it
        std::string_view key() const { return JsonValue(*doc, name).string_view(); }
        JsonValue value() const { return JsonValue(*doc, name + 1); }
    };
    class MemberIterator {
    public:
        MemberIterator(const JsonDocument& doc, uint32_t index) : doc_(&doc), index_(index) {}
        Member operator*() const { return {doc_, index_}; }
        MemberIterator& operator++() {
            index_ += 2;
            return *this;
        }
        bool operator!=(const MemberIterator& other) const { return index_ != other.index_; }

    private:
        const JsonDocument* doc_;
        uint32_t index_;
    };
    struct Members {
        MemberIterator first, last;
        MemberIterator begin() const { return first; }
        MemberIterator end() const { return last; }
    };
    Members items() const {
        const auto first = static_cast<uint32_t>(node().payload);
        return {MemberIterator(*doc_, first), MemberIterator(*doc_, first + 2 * static_cast<uint32_t>(size()))};
    }

private:
    const JsonNode& node() const { return doc_->nodes[index_]; }

    const JsonDocument* doc_;
    uint32_t index_;
};

template <>
inline bool JsonValue::get<bool>() const {
    return node().payload != 0;
}

template <>
inline double JsonValue::get<double>() const {
    const JsonNode& n = node();
    if (n.kind == JsonKind::integer) return static_cast<double>(static_cast<int64_t>(n.payload));
    if (n.kind == JsonKind::unsigned_integer) return static_cast<double>(n.payload);
    return std::bit_cast<double>(n.payload);
}

template <>
inline int64_t JsonValue::get<int64_t>() const {
    return is_number_float() ? static_cast<int64_t>(get<double>()) : static_cast<int64_t>(node().payload);
}

template <>
inline uint64_t JsonValue::get<uint64_t>() const {
    return is_number_float() ? static_cast<uint64_t>(get<double>()) : node().payload;
}

}  // namespace kr::service::detail
