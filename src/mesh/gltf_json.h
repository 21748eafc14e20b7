#pragma once
// A compact JSON tree for the glTF parser: every value is one 24-byte record, the members or
// elements of a container sit next to each other, and all of it lives in the read's counting
// allocator. Built without recursion, so deeply nested input cannot exhaust the stack.
#include <cstdint>
#include <span>
#include <string_view>

#include "mesh/gltf_memory.h"

namespace kr::gltf {

enum class JsonKind : uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

inline constexpr uint32_t kNoKey = ~uint32_t{0};

struct JsonValue {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    uint32_t key = kNoKey;  // index in `strings` of the member name, for object members
    uint32_t first = 0;     // containers: first child in `values`; strings: index in `strings`
    uint32_t count = 0;     // containers: number of children
    union {
        int64_t integer;
        uint64_t unsigned_integer;
        double floating;
    } number{};
};

struct JsonDocument {
    Vector<JsonValue> values;  // the root is the last value
    Vector<String> strings;

    JsonDocument() = default;
    JsonDocument(JsonDocument&&) = default;
    JsonDocument& operator=(JsonDocument&&) = default;

    const JsonValue& root() const { return values.back(); }
    std::span<const JsonValue> children(const JsonValue& container) const {
        return {values.data() + container.first, container.count};
    }
    // The first member of that name, or nullptr; also nullptr when `object` is no object.
    const JsonValue* member(const JsonValue& object, std::string_view name) const;
    std::string_view text(const JsonValue& string_value) const { return strings[string_value.first]; }
    String& text_storage(const JsonValue& string_value) { return strings[string_value.first]; }
    std::string_view key(const JsonValue& member_value) const { return strings[member_value.key]; }
};

// Parses RFC 8259 JSON text. Returns false for text that is not JSON. Throws std::bad_alloc
// when the read's allocator refuses memory (including the parser's own working buffers,
// which are charged up front).
// Long strings of printable ASCII without escapes (the shape of every data URI) are copied
// out of the text, which is closed up behind them, before the lexer runs (it would otherwise
// copy them twice, byte by byte): the text is not preserved.
bool parse_json(char* text, size_t size, JsonDocument& out);

}  // namespace kr::gltf
