#pragma once
// The request reader's compact value tree as the JSON library's own value, so tests and the
// fuzz target can hold it against the library's parse of the same line (the oracle). Members
// are assigned in the order of the line, so a repeated name keeps its last value as in the
// library. Header-only.
#include <string>

#include <nlohmann/json.hpp>

#include "service/request_value.h"

namespace kr::test {

inline nlohmann::json library_value(const kr::service::detail::JsonValue& v) {
    using kr::service::detail::JsonKind;
    switch (v.kind()) {
        case JsonKind::null: return nullptr;
        case JsonKind::boolean: return v.get<bool>();
        case JsonKind::integer: return v.get<int64_t>();
        case JsonKind::unsigned_integer: return v.get<uint64_t>();
        case JsonKind::floating: return v.get<double>();
        case JsonKind::string: return std::string(v.string_view());
        case JsonKind::array: {
            nlohmann::json list = nlohmann::json::array();
            for (const auto element : v) list.push_back(library_value(element));
            return list;
        }
        case JsonKind::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& member : v.items()) object[std::string(member.key())] = library_value(member.value());
            return object;
        }
    }
    return nullptr;
}

inline nlohmann::json library_value(const kr::service::detail::JsonDocument& doc) {
    return library_value(kr::service::detail::JsonValue(doc, doc.root));
}

}  // namespace kr::test
