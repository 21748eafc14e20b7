#pragma once
// One rule for a word an option parser does not know, wherever it stands: a refusal that calls
// the last word's value missing must come from a word the parser knows, and one that calls a
// word unknown must say so of that word with a value after it too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kr::fuzz {

// `message`: the refusal of the list `words`; `unknown`: the parser's text before an unknown word
// ("unknown option "); `refusal_of`: the refusal of the list of one word and the value "1" in
// the same form ("" when accepted). A message is what() gives, cut at a NUL byte: the rule is
// asked only of lists whose words hold none.
inline void check_unknown_option_rule(const std::string& message, const std::vector<std::string>& words,
                                      const std::string& unknown,
                                      const std::function<std::string(const std::string&)>& refusal_of) {
    static const std::string kMissing = "missing value for ";
    for (const std::string& word : words)
        if (word.find('\0') != std::string::npos) return;
    const auto listed = [&](const std::string& word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (message.rfind(kMissing, 0) == 0) {
        const std::string word = message.substr(kMissing.size());
        if (listed(word) && refusal_of(word) == unknown + word) {
            std::fprintf(stderr, "option rule: %s misses its value, but is unknown with one\n", word.c_str());
            std::abort();
        }
    } else if (message.rfind(unknown, 0) == 0) {
        const std::string word = message.substr(unknown.size());
        if (listed(word) && refusal_of(word) != unknown + word) {
            std::fprintf(stderr, "option rule: %s is unknown, but not with a value after it\n", word.c_str());
            std::abort();
        }
    }
}

}  // namespace kr::fuzz
