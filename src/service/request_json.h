#pragma once
// A request line's JSON through the library's event parser: first measured (request_scan.cpp),
// then built into a compact value tree laid out by that measure (request_json.cpp), each in one
// linear pass. The library's own tree parser, given a callback for the nesting limit, scans the
// parent container at every closing brace, so a line of many small objects took time growing
// with the square of their number; its values took about 90 bytes per one-letter key.
// Internal to the request reader.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/json_text.h"
#include "service/request_value.h"
#include "service/requests.h"

namespace kr::service::detail {

// The library's type, used for its parser only.
using LibraryJson = nlohmann::json;

// Deeper documents are refused while they are read: a 64 MiB line of "[[[[..." would otherwise
// become a value tree of several GiB before any check could see it.
inline constexpr int kMaxNesting = 64;

// What every handler shares: the nesting count and the first fault.
struct JsonEvents {
    int depth = 0;
    bool too_deep = false;
    std::string error;

    // A container opens; false (the parse stops) past the limit.
    bool open() {
        if (depth >= kMaxNesting) {
            too_deep = true;
            return false;
        }
        ++depth;
        return true;
    }
    void close() { --depth; }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = library_error_text(e);
        return false;
    }
    // Binary values come only from the binary formats, never from JSON text.
    bool binary(LibraryJson::binary_t&) { return false; }
};

// Feeds the whole line to `handler` (strict: no comments, nothing after the value). A NUL byte,
// a syntax error or nesting past the limit throws a ProtocolError "not valid JSON: ..." without
// an id, the first fault in reading order winning.
template <class Handler>
void read_json_events(std::string_view line, Handler& handler) {
    // The library's lexer takes a NUL byte outside a string for the end of the text, which would
    // let whatever follows it pass unread.
    if (const size_t nul = line.find('\0'); nul != std::string_view::npos)
        throw ProtocolError("not valid JSON: a NUL byte at column " + std::to_string(nul + 1), 0, false);
    if (LibraryJson::sax_parse(line.begin(), line.end(), &handler, LibraryJson::input_format_t::json, true, false))
        return;
    if (handler.too_deep)
        throw ProtocolError("not valid JSON: nesting deeper than " + std::to_string(kMaxNesting) + " levels", 0, false);
    throw ProtocolError("not valid JSON: " + handler.error, 0, false);
}

// The line's value tree, holding what the library's own parse of it holds (a repeated member
// name keeps its last value), or the ProtocolError of read_json_events. With `layout`, the one
// scan_request measured of this very line; without, the line is measured first.
JsonDocument parse_json(std::string_view line, const JsonLayout& layout);
// The layout of a line whose JSON is valid (read_json_events' refusals otherwise); it and the
// parse that measures first live with the scan's counter (request_scan.cpp).
JsonLayout measure_json(std::string_view line);
JsonDocument parse_json(std::string_view line);

}  // namespace kr::service::detail

namespace kr::service::detail {

// The values of a line as the request records would copy them, for a bound of what the record
// read from it holds (request_held_bytes.cpp).
struct ValueCounts {
    uint64_t strings = 0;          // string values; member names are never kept
    uint64_t string_heap = 0;      // what the copies of those strings hold past their own objects
    uint64_t arrays = 0;
    uint64_t object_elements = 0;  // objects inside arrays
    uint64_t other_elements = 0;   // every other non-string element of an array
};

// What an operation's record keeps of its line: nothing (numbers and flags only), strings and
// lists, or besides those the client objects of a mesh load (ObjectDescs).
enum class RecordKeeps : uint8_t { nothing, strings, objects };
// That of a known operation; `objects`, the most, for any other name (read_request.cpp).
RecordKeeps record_keeps(std::string_view op);

// At least held_bytes of any request of operation `op` read from a line with these values.
uint64_t held_bytes_bound(std::string_view op, const ValueCounts& counts);
// The size of the record operation `op`'s reader makes, as held_bytes charges it; that of the
// largest record for an op the service does not know (read_request.cpp).
uint64_t record_bytes(std::string_view op);
// What the string held_bytes charges for a copy of a string of `size` bytes holds on the heap.
uint64_t held_string_heap(size_t size);

}  // namespace kr::service::detail
