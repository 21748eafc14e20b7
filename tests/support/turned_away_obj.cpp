/*
 * Rewrites OBJ text line by line in two passes: the first counts the faces, so that the second
 * knows how many to turn and whether that is all of them.
 */
#include "support/turned_away_obj.h"

#include <sstream>
#include <vector>

namespace kr::test {
namespace {

std::vector<std::string> words_after(const std::string& line, size_t skip) {
    std::istringstream in(line.substr(skip));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::string turned_away_obj(const std::string& obj, double share) {
    size_t faces = 0;
    {
        std::istringstream in(obj);
        for (std::string line; std::getline(in, line);) faces += line.rfind("f ", 0) == 0;
    }
    // The cast truncates: half of 3 faces is 1.5, so 1 is turned.
    const auto turned = static_cast<size_t>(double(faces) * share);
    std::istringstream in(obj);
    std::ostringstream out;
    size_t face = 0;
    for (std::string line; std::getline(in, line);) {
        // The counter moves on face lines only, since && stops before it on others.
        if (line.rfind("f ", 0) == 0 && face++ < turned) {
            const std::vector<std::string> corners = words_after(line, 2);
            out << 'f';
            for (auto c = corners.rbegin(); c != corners.rend(); ++c) out << ' ' << *c;
        } else if (line.rfind("vn ", 0) == 0 && turned == faces) {
            out << "vn";
            // Signs are edited as text, so the digits stay exact: 0.5 becomes -0.5 and -1 becomes
            // 1.
            for (const std::string& c : words_after(line, 3))
                out << (c.rfind('-', 0) == 0 ? " " : " -") << (c.rfind('-', 0) == 0 ? c.substr(1) : c);
        } else {
            out << line;
        }
        out << '\n';
    }
    return out.str();
}

}  // namespace kr::test
