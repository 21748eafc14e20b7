#pragma once
// The JSON library's own description of a failure, without its bracketed exception prefix
// ("[json.exception.parse_error.101] "), for the service's "not valid JSON: ..." messages.
#include <string>

#include <nlohmann/json.hpp>

namespace kr::service {

inline std::string library_error_text(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

}  // namespace kr::service
