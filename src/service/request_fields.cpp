/*
 * Turns the members of a parsed JSON request object into checked C++ values. A named reader
 * fetches its member through find or required, then hands it with its path to a value reader,
 * which checks kind and range and converts. The first fault throws a ProtocolError, so a reader
 * that returns has a valid value. Member objects are read by a new Reader whose prefix is their
 * path, which keeps messages exact at depth. The methods are const and keep nothing between calls,
 * so the order in which members are read decides only which fault is reported first.
 */
#include "service/request_fields.h"

#include <algorithm>
#include <cstring>

namespace kr::service::detail {

// Words the "got ..." half of the messages. An integer too large for 64 bits arrives as floating,
// so that case is split: 1.5 is "a non-integer number", while -99999999999999999999 is still "a
// negative integer".
std::string describe_value(const Json& value) {
    switch (value.kind()) {
        case JsonKind::floating:
            if (!value.is_integer_past_range()) return "a non-integer number";
            return value.get<double>() < 0 ? "a negative integer" : "number";
        case JsonKind::integer: return value.get<int64_t>() < 0 ? "a negative integer" : "number";
        case JsonKind::unsigned_integer: return "number";
        case JsonKind::string: return "string";
        case JsonKind::boolean: return "boolean";
        case JsonKind::null: return "null";
        case JsonKind::object: return "object";
        case JsonKind::array: return "array";
    }
    // Reached only for a kind outside the cases above.
    return "value";
}

// With prefix "output", name "size" gives "output.size"; at the top level the prefix is empty and
// the name stands alone.
std::string Reader::path(std::string_view name) const {
    return prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
}

std::string Reader::element_path(const std::string& list_path, size_t index) {
    return list_path + "[" + std::to_string(index) + "]";
}

// The error carries the id and whether there was one, the same pair make_error_reply takes. Value
// readers may end on this call without a return, since it never comes back.
void Reader::fail(const std::string& at_path, const std::string& message) const {
    throw ProtocolError(context_ + ": " + at_path + ": " + message, id_, has_id_);
}

void Reader::fail_missing(const std::string& at_path) const {
    throw ProtocolError(context_ + ": missing field \"" + at_path + "\"", id_, has_id_);
}

std::optional<Json> Reader::find(std::string_view name) const { return object_.find(name); }

Json Reader::required(std::string_view name) const {
    const std::optional<Json> member = find(name);
    if (!member) fail_missing(path(name));
    return *member;
}

void Reader::reject_unknown(std::initializer_list<std::string_view> allowed) const {
    // The first unknown name in byte order, whatever order the client wrote them in.
    std::optional<std::string_view> first;
    // The scan can't stop at the first stranger: with "zeta" before "beta" in the object, "beta"
    // is the one reported. `first` stays a view of the key, so the key's text must outlive the
    // loop's item.
    for (const auto& item : object_.items()) {
        const std::string_view name = item.key();
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() && (!first || name < *first))
            first = name;
    }
    if (first) throw ProtocolError(context_ + ": unknown field \"" + path(*first) + "\"", id_, has_id_);
}

// Unsigned values are tested first, so 9223372036854775808 is refused before the cast could turn
// it negative; 9223372036854775807 passes.
int64_t Reader::integer_value(const Json& v, const std::string& at_path) const {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) fail(at_path, "integer out of range");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_integer_past_range()) fail(at_path, "integer out of range");
    fail(at_path, "expected an integer, got " + describe_value(v));
}

uint64_t Reader::count_value(const Json& v, const std::string& at_path) const {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    // Only a positive integer past the range is "out of range" here. A negative one falls through
    // to the last line, where describe_value calls it "a negative integer", as it does -5.
    if (v.is_integer_past_range() && v.get<double>() > 0) fail(at_path, "integer out of range");
    fail(at_path, "expected a non-negative integer, got " + describe_value(v));
}

// Integers are taken too; beyond 2^53 a double may not hold them exactly.
double Reader::number_value(const Json& v, const std::string& at_path) const {
    if (!v.is_number()) fail(at_path, "expected a number, got " + describe_value(v));
    return v.get<double>();
}

bool Reader::boolean_value(const Json& v, const std::string& at_path) const {
    if (!v.is_boolean()) fail(at_path, "expected true or false, got " + describe_value(v));
    return v.get<bool>();
}

// Returns the fault instead of throwing, so the caller builds a path only when there is one. Kind
// is checked first because the text can be viewed only on a string. An embedded NUL is refused
// even where empty text is allowed: a C string call would end there.
std::optional<std::string> Reader::string_fault(const Json& v, bool non_empty) {
    if (!v.is_string()) return "expected a string, got " + describe_value(v);
    const std::string_view text = v.string_view();
    if (non_empty && text.empty()) return "must not be empty";
    if (text.find('\0') != std::string_view::npos) return "must not hold a NUL character";
    return std::nullopt;
}

std::string Reader::string_value(const Json& v, const std::string& at_path, bool non_empty) const {
    if (const std::optional<std::string> fault = string_fault(v, non_empty)) fail(at_path, *fault);
    return std::string(v.string_view());
}

// `non_empty_list` governs the list alone; an empty string as an element always fails.
std::vector<std::string> Reader::string_list(std::string_view name, bool non_empty_list) const {
    const Json v = required(name);
    const std::string at = path(name);
    if (!v.is_array()) fail(at, "expected a list of strings, got " + describe_value(v));
    if (non_empty_list && v.empty()) fail(at, "must not be empty");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // The element's path is built only for its message: lists of millions of keys spent
        // most of their reading on paths never used.
        const Json element = v[i];
        if (const std::optional<std::string> fault = string_fault(element, true)) fail(element_path(at, i), *fault);
        out.emplace_back(element.string_view());
    }
    return out;
}

std::string Reader::key(std::string_view name) const {
    std::string text = string(name, true);
    // Bytes are counted, not characters, and a key of exactly kMaxKeyBytes passes.
    if (text.size() > kMaxKeyBytes) fail(path(name), "must be at most " + std::to_string(kMaxKeyBytes) + " bytes");
    return text;
}

// Lengths are checked in a second pass, after string_list has accepted every element. If element 0
// is too long and element 3 is empty, the message names element 3.
std::vector<std::string> Reader::key_list(std::string_view name, bool non_empty_list) const {
    std::vector<std::string> keys = string_list(name, non_empty_list);
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i].size() > kMaxKeyBytes)
            fail(element_path(path(name), i), "must be at most " + std::to_string(kMaxKeyBytes) + " bytes");
    return keys;
}

std::vector<double> Reader::number_array(std::string_view name, size_t n) const {
    const Json v = required(name);
    const std::string at = path(name);
    // A wrong length gets the same message as a value that is no list; a bad element is reported
    // under its own path, such as "name[2]".
    if (!v.is_array() || v.size() != n) fail(at, "expected a list of " + std::to_string(n) + " numbers");
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = number_value(v[i], element_path(at, i));
    return out;
}

// The returned reader has not checked its member names; the caller runs reject_unknown on it.
Reader Reader::object(std::string_view name) const {
    const Json v = required(name);
    const std::string at = path(name);
    if (!v.is_object()) fail(at, "expected an object, got " + describe_value(v));
    return nested_at(v, at);
}

ArrayRef Reader::array_ref_value(const Json& v, const std::string& at_path) const {
    if (!v.is_object()) fail(at_path, "expected an object, got " + describe_value(v));
    const Reader inner = nested_at(v, at_path);
    // Runs before the members are read, so a misspelt "count" is reported as unknown and not as
    // missing.
    inner.reject_unknown({"at", "count"});
    ArrayRef ref;
    ref.at = inner.count("at");
    ref.count = inner.count("count");
    return ref;
}

ArrayRef Reader::array_ref(std::string_view name) const { return array_ref_value(required(name), path(name)); }

std::optional<ArrayRef> Reader::optional_array_ref(std::string_view name) const {
    const std::optional<Json> v = find(name);
    if (!v) return std::nullopt;
    return array_ref_value(*v, path(name));
}

SectionRef Reader::section_ref(std::string_view name, uint64_t expected_size) const {
    const Json v = required(name);
    const std::string at = path(name);
    if (!v.is_object()) fail(at, "expected an object, got " + describe_value(v));
    const Reader inner = nested_at(v, at);
    inner.reject_unknown({"section", "size"});
    SectionRef ref;
    ref.section = inner.string("section", true);
    ref.size = inner.count("size");
    // The size must match exactly, and a mismatch is reported at the object's path, not at its
    // "size".
    if (ref.size != expected_size) fail(at, "size must be " + std::to_string(expected_size));
    return ref;
}

// Takes a plain string as the path, or an object with a path, a section, or both. A section
// requires a size above zero, and a size without a section is refused.
OutputLocation Reader::output_location_value(const Json& v, const std::string& at_path) const {
    OutputLocation out;
    out.present = true;
    if (v.is_string()) {
        out.path = string_value(v, at_path, true);
        return out;
    }
    if (!v.is_object()) fail(at_path, "expected a path or an object, got " + describe_value(v));
    const Reader inner = nested_at(v, at_path);
    inner.reject_unknown({"path", "section", "size"});
    if (auto p = inner.optional_string("path", true)) out.path = std::move(*p);
    const std::optional<std::string> section = inner.optional_string("section", true);
    if (section) {
        out.section = *section;
        out.size = inner.count("size");
        if (out.size == 0) fail(inner.path("size"), "must be positive");
    } else if (inner.find("size")) {
        fail(inner.path("size"), "needs a section");
    }
    // Empty strings were refused above, so empty here means absent: {} ends up on this line.
    if (out.path.empty() && out.section.empty()) fail(at_path, "needs a path, a section, or both");
    return out;
}

OutputLocation Reader::output_location(std::string_view name) const {
    const std::optional<Json> v = find(name);
    if (!v) return {};
    return output_location_value(*v, path(name));
}

// Uses find instead of required so that an absent member gets the same message as one of the wrong
// form. Faults inside the object come first: a size of 0 still says "must be positive".
OutputLocation Reader::section_output(std::string_view name) const {
    const std::string at = path(name);
    const std::optional<Json> v = find(name);
    if (!v) fail(at, "needs a section and its size");
    OutputLocation out = output_location_value(*v, at);
    if (v->is_string() || out.section.empty() || !out.path.empty()) fail(at, "needs a section and its size");
    return out;
}

// The fallback stands in for an absent member only; a present one of the wrong kind fails. The
// other optional readers follow the same rule.
bool Reader::boolean_or(std::string_view name, bool fallback) const {
    const std::optional<Json> v = find(name);
    return v ? boolean_value(*v, path(name)) : fallback;
}

int64_t Reader::integer_or(std::string_view name, int64_t fallback) const {
    const std::optional<Json> v = find(name);
    return v ? integer_value(*v, path(name)) : fallback;
}

double Reader::number_or(std::string_view name, double fallback) const {
    const std::optional<Json> v = find(name);
    return v ? number_value(*v, path(name)) : fallback;
}

std::optional<std::string> Reader::optional_string(std::string_view name, bool non_empty) const {
    const std::optional<Json> v = find(name);
    if (!v) return std::nullopt;
    return string_value(*v, path(name), non_empty);
}

std::optional<uint64_t> Reader::optional_count(std::string_view name) const {
    const std::optional<Json> v = find(name);
    if (!v) return std::nullopt;
    return count_value(*v, path(name));
}

double Reader::distance(std::string_view name, double fallback) const {
    const std::optional<Json> v = find(name);
    if (!v) return fallback;
    const double d = number_value(*v, path(name));
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too. Both
    // ends are allowed; the fallback is returned unchecked.
    if (!(d >= 0.0 && d <= 1e6)) fail(path(name), "must be between 0 and 1e6");
    return d;
}

// An absent token reads as 0, the same as a written 0. `token` is already set if reading "hash"
// throws.
void Reader::read_token_hash(int64_t& token, bool& hash) const {
    token = integer_or("token", 0);
    hash = boolean_or("hash", false);
}

}  // namespace kr::service::detail
