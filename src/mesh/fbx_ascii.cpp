// ASCII FBX: "Name: value, value, ... { children }" records, ';' comments to the end of the
// line, quoted strings (a quote inside one is written &quot;), bare words (Y, N, T, ...), and
// numeric arrays, written "*count { a: v, v, ... }" from FBX 7 on and as plain lists of
// numbers before. The count in front of an array is only a hint: the elements are counted as
// they are read, and an array is given room for its count a piece at a time and keeps no more
// than it holds once it is closed, so lying counts, however many, cost nothing.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <cstring>
#include <string>

#include "mesh/fbx_dom.h"
#include "mesh/fbx_input.h"
#include "mesh/obj_text.h"

namespace kr::fbx {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

struct WordChars {
    bool table[257] = {};  // indexed by c + 1, so that the end of the file (-1) is not a word character
    constexpr WordChars() {
        for (int c = 0; c < 256; ++c) {
            table[c + 1] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '+' || c == '.' || c == '|' || c == '#' || c >= 0x80;
        }
    }
};
constexpr WordChars kWordChars;

inline bool is_word_char(int c) { return kWordChars.table[c + 1]; }

bool is_integer_text(std::string_view w) {
    size_t k = 0;
    if (k < w.size() && (w[k] == '-' || w[k] == '+')) ++k;
    if (k == w.size()) return false;
    for (; k < w.size(); ++k) {
        if (w[k] < '0' || w[k] > '9') return false;
    }
    return true;
}

// Numbers as FBX writers print them, including the MSVC spellings of infinities and NaNs
// ("1.#INF", "-1.#IND"), which some exporters leave in files.
bool parse_number(std::string_view w, Value& out) {
    if (w.empty()) return false;
    // Most array elements are short integers (indices): read them without the general path.
    if (w.size() <= 18) {
        size_t k = w[0] == '-' || w[0] == '+' ? 1 : 0;
        if (k < w.size()) {
            int64_t v = 0;
            size_t j = k;
            for (; j < w.size() && w[j] >= '0' && w[j] <= '9'; ++j) v = v * 10 + (w[j] - '0');
            if (j == w.size()) {
                out.kind = Value::kInt;
                out.i = w[0] == '-' ? -v : v;
                return true;
            }
        }
    }
    const char* first = w.data();
    const char* last = w.data() + w.size();
    // One sign at most: past a '+' the readers below would take a '-' as the number's own
    // ("+-1.0" read as -1), where "-+1.0" is no number.
    if (*first == '+' && ++first != last && (*first == '-' || *first == '+')) return false;
    if (is_integer_text(w)) {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && p == last) {
            out.kind = Value::kInt;
            out.i = i;
            return true;
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (p == last && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
        if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(first, last).c_str(), nullptr);
        out.kind = Value::kFloat;
        out.d = d;
        return true;
    }
    if (p != first && p != last && *p == '#') {
        const bool negative = *first == '-';
        const std::string_view tail(p, static_cast<size_t>(last - p));
        if (tail.starts_with("#INF")) {
            out.d = negative ? -HUGE_VAL : HUGE_VAL;
        } else {
            out.d = std::numeric_limits<double>::quiet_NaN();
        }
        out.kind = Value::kFloat;
        return true;
    }
    return false;
}

// An array is first given room for at most this many of the elements its count states.
constexpr uint64_t kFirstElements = 4096;

// Room for the next element of `v`, which is to hold `stated` elements: once the room given is
// full, the rest of the stated count as far as `could_hold` more elements (what the rest of the
// file can hold) allow. Past the stated count, and at the file's end as its size was found (a
// file that grew since holds more), the vector grows by itself.
template <class T>
void make_room(CVec<T>& v, uint64_t stated, uint64_t could_hold) {
    if (v.size() < v.capacity()) return;
    const uint64_t room = std::min(stated, v.size() + could_hold);
    if (room > v.size() + 1) v.reserve(static_cast<size_t>(room));
}

// Gives back the room an array was given beyond what it holds, so that closed arrays keep only
// their elements and one open array at most holds room the rest of the file has to fill.
template <class T>
void keep_only_elements(CVec<T>& v) {
    if (v.capacity() > v.size()) CVec<T>(v.begin(), v.end(), v.get_allocator()).swap(v);
}

// Appends a number to an array that holds 64-bit integers up to its first number that is not
// one, and doubles from there on. `stated` is the array's stated element count (0 for a plain
// list, which states none), and `could_hold` what the rest of the file could hold.
void append_number(Array& a, const Value& v, uint64_t stated = 0, uint64_t could_hold = 0) {
    if (a.type == 'l' && v.kind == Value::kInt) {
        make_room(a.l, stated, could_hold);
        a.l.push_back(v.i);
        return;
    }
    if (a.type == 'l') {
        a.d.reserve(std::max<size_t>(a.l.capacity(), a.l.size() + 1));
        for (int64_t x : a.l) a.d.push_back(static_cast<double>(x));
        CVec<int64_t>(a.l.get_allocator()).swap(a.l);
        a.type = 'd';
    }
    make_room(a.d, stated, could_hold);
    a.d.push_back(v.kind == Value::kInt ? static_cast<double>(v.i) : v.d);
}

class AsciiParser {
public:
    AsciiParser(Input& in, Dom& dom, uint32_t depth_limit)
        : in_(in), dom_(dom), depth_limit_(depth_limit), word_(Counted<char>(dom.pool)) {}

    void run() {
        dom_.binary = false;
        // A UTF-8 byte-order mark is allowed in front of the first record.
        if (in_.peek() == 0xEF) {
            unsigned char bom[3];
            in_.read_exact(bom, 3);
            if (bom[1] != 0xBB || bom[2] != 0xBF) fail("it is not an FBX file");
        }
        parse_list(0, 1, false);
        header_version();
    }

private:
    // Skips spaces and comments; returns the next character without taking it (-1 at the end).
    int skip_space() {
        for (;;) {
            int c = in_.peek();
            if (is_space(c)) {
                in_.get();
                continue;
            }
            if (c == ';') {
                in_.get();
                std::string comment;
                const bool keep = !seen_comment_;
                while ((c = in_.get()) != -1 && c != '\n') {
                    if (keep && comment.size() < 256) comment.push_back(static_cast<char>(c));
                }
                if (keep) {
                    dom_.first_comment = comment;
                    seen_comment_ = true;
                }
                continue;
            }
            return c;
        }
    }

    std::string_view read_word() {
        word_.clear();
        while (is_word_char(in_.peek())) {
            if (word_.size() >= 1u << 16) fail("a word is too long");
            word_.push_back(static_cast<char>(in_.get()));
        }
        return {word_.data(), word_.size()};
    }

    // The records of one level: until '}' (inside braces) or the end of the file (top level).
    void parse_list(uint32_t parent, uint32_t depth, bool braced) {
        for (;;) {
            std::string_view name;
            std::string pending;
            if (has_pending_) {
                pending.swap(pending_name_);
                has_pending_ = false;
                name = pending;
            } else {
                const int c = skip_space();
                if (c == -1) {
                    if (braced) fail_truncated();
                    return;
                }
                if (c == '}') {
                    if (!braced) fail("a '}' closes nothing");
                    in_.get();
                    return;
                }
                if (!is_word_char(c)) fail(std::string("a record starts with the unexpected character '") + static_cast<char>(c) + "'");
                name = read_word();
                if (skip_space() != ':') fail("a record name is not followed by ':'");
                in_.get();
            }
            if (depth > depth_limit_) throw LoadFailure{ErrorType::kNodeDepthLimit, "the records nest too deeply"};
            record_.assign(name);  // for the messages about its values
            const bool keep = !discarding_ && !is_skipped_record(name, parent == kNone ? "" : dom_.name(parent));
            uint32_t node = kNone;
            const bool was_discarding = discarding_;
            if (keep) {
                node = dom_.add_node(parent, name);
            } else {
                discarding_ = true;
            }
            parse_values(node);
            if (!has_pending_ && skip_space() == '{') {
                in_.get();
                parse_list(node, depth + 1, true);
            }
            discarding_ = was_discarding;
        }
    }

    // Values up to the first token that does not continue the comma-separated list. An empty
    // entry would drop a value without a word, or shift every value after it, so one is refused
    // wherever it stands in a record the reader keeps: two commas in a row, a comma before the
    // first number, or a comma after the last value. One comma may open a record's values when
    // no number follows it ("Content: ," before the text). Records the reader skips are
    // stepped over unchecked.
    void parse_values(uint32_t node) {
        const bool kept = node != kNone;
        bool first = true;           // no value read yet
        bool opening_comma = false;  // the values began with a comma
        NumberList list;
        for (;;) {
            int c = skip_space();
            if (c == ',') {
                // Only met where a value should stand: at the start, or after a comma.
                if (kept && (!first || opening_comma)) fail_empty_entry(first ? kBegins : kHolds);
                in_.get();
                opening_comma = opening_comma || first;
                continue;
            }
            if (c == '"') {
                end_list(list);
                parse_string(node);
            } else if (c == '*') {
                if (kept && opening_comma && first) fail_empty_entry(kBegins);
                end_list(list);
                parse_array(node);
            } else if (is_word_char(c)) {
                const std::string_view w = read_word();
                if (skip_space() == ':') {
                    // The word names the next record: a record without values, or one whose
                    // last value a comma followed.
                    if (kept && !first) fail_empty_entry(kEnds);
                    in_.get();
                    pending_name_.assign(w);
                    has_pending_ = true;
                    return;
                }
                if (kept && opening_comma && first) {
                    Value number;
                    if (parse_number(w, number)) fail_empty_entry(kBegins);
                }
                add_word(node, w, list);
            } else {
                return;
            }
            first = false;
            if (skip_space() != ',') return;
            in_.get();
            // A comma before a '{', '}' or the end of the file ends the values on an empty entry.
            c = skip_space();
            if (c == '{' || c == '}' || c == -1) {
                if (kept) fail_empty_entry(kEnds);
                return;
            }
        }
    }

    static constexpr const char* kBegins = "begins with an empty entry (a comma before its first value)";
    static constexpr const char* kHolds = "holds an empty entry (two commas in a row)";
    static constexpr const char* kEnds = "ends with an empty entry (a comma after its last value)";

    [[noreturn]] void fail_empty_entry(const char* where) const {
        fail("the list of " + obj_text::cut_for_message(record_) + " " + where);
    }

    // A record whose values begin with two numbers keeps its leading numbers as one array:
    // FBX 6 writes its lists so ("Vertices: 1,0,0,..."), and one array of them takes half the
    // memory of as many single values.
    struct NumberList {
        bool leading = true;     // every value of the record so far is a number
        uint32_t array = kNone;  // the array of them, from the second number on
    };

    // A value that is not a number ends a record's leading numbers. Once they have become a
    // list it is a broken list, not a value after it: kept, it would cut the list short there
    // (a mesh losing its last corners or faces without a word), so it is refused as it is
    // inside a "*N { a: ... }" array.
    static void end_list(NumberList& list) {
        if (list.array != kNone) fail("an array holds a value that is not a number");
        list = NumberList{false, kNone};
    }

    void add_word(uint32_t node, std::string_view w, NumberList& list) {
        if (node == kNone) return;
        Value v;
        if (!parse_number(w, v)) {
            end_list(list);
            v.kind = Value::kWord;
            v.text = dom_.add_text(w);
            dom_.add_value(node) = v;
            return;
        }
        if (list.array != kNone) {
            append_number(dom_.arrays[list.array], v);
            return;
        }
        if (list.leading && dom_.nodes[node].value_count == 1) {
            // The record's values are the last ones added: its first number becomes the
            // array's first element.
            list.array = dom_.add_array('l');
            Value& first = dom_.values.back();
            append_number(dom_.arrays[list.array], first);
            append_number(dom_.arrays[list.array], v);
            first.kind = Value::kArray;
            first.array = list.array;
            return;
        }
        dom_.add_value(node) = v;
    }

    void parse_string(uint32_t node) {
        in_.get();
        const uint64_t start = dom_.text.size();
        const bool keep = node != kNone;
        for (;;) {
            const int c = in_.get();
            if (c == -1) fail_truncated();
            if (c == '"') break;
            if (keep) {
                if (dom_.text.size() - start >= kNone - 1) fail("the file has a string that is too long");
                dom_.text.push_back(static_cast<char>(c));
            }
        }
        if (!keep) return;
        std::string_view s(dom_.text.data() + start, dom_.text.size() - start);
        // &quot; is the format's one escape; undo it in place.
        size_t out = 0;
        for (size_t k = 0; k < s.size();) {
            if (s.compare(k, 6, "&quot;") == 0) {
                dom_.text[start + out++] = '"';
                k += 6;
            } else {
                dom_.text[start + out++] = s[k++];
            }
        }
        dom_.text.resize(start + out);
        Value& v = dom_.add_value(node);
        v.kind = Value::kString;
        v.text = TextRef{start, static_cast<uint32_t>(out)};
    }

    // The elements the rest of the file could still hold, at two characters each.
    uint64_t could_hold() const { return in_.remaining_estimate() / 2 + 1; }

    void expect(char want, const char* what) {
        const int c = skip_space();
        if (c == -1) fail_truncated();
        if (c != want) fail(std::string("an array is missing its ") + what);
        in_.get();
    }

    // *count { a: v, v, ... }, read as 64-bit integers until the first element that is not an
    // integer, from where on the whole array is kept as doubles.
    void parse_array(uint32_t node) {
        in_.get();
        skip_space();
        // The count is only a hint, trusted a piece at a time and as far as the rest of the
        // file could hold that many elements (two characters each at least), so a lying count
        // reserves nothing the file itself does not justify.
        uint64_t hint = 0;
        for (char ch : read_word()) {
            if (ch < '0' || ch > '9' || hint > (uint64_t{1} << 40)) break;
            hint = hint * 10 + static_cast<uint64_t>(ch - '0');
        }
        expect('{', "'{'");
        uint32_t index = kNone;
        Array* a = nullptr;
        if (node != kNone) {
            index = dom_.add_array('l');
            a = &dom_.arrays[index];
            a->l.reserve(static_cast<size_t>(std::min({hint, could_hold(), kFirstElements})));
            Value& v = dom_.add_value(node);
            v.kind = Value::kArray;
            v.array = index;
        }
        int c = skip_space();
        if (c == '}') {
            in_.get();
            return;
        }
        const std::string_view key = read_word();
        if (key != "a") fail("an array has no 'a:' list");
        expect(':', "':'");
        // Every empty entry is refused, as in a plain list, here also in the records the
        // reader skips: an "a:" list is numbers and nothing else.
        bool first = true;
        bool separated = false;
        for (;;) {
            c = skip_space();
            if (c == -1) fail_truncated();
            if (c == '}') {
                if (separated) fail_empty_entry(kEnds);
                in_.get();
                if (a != nullptr) {
                    keep_only_elements(a->l);
                    keep_only_elements(a->d);
                }
                return;
            }
            if (c == ',') {
                if (first || separated) fail_empty_entry(first ? kBegins : kHolds);
                in_.get();
                separated = true;
                continue;
            }
            first = false;
            separated = false;
            const std::string_view w = read_word();
            if (w.empty()) fail(std::string("an array holds the unexpected character '") + static_cast<char>(c) + "'");
            Value v;
            if (!parse_number(w, v)) fail("an array holds a value that is not a number");
            if (a != nullptr) append_number(*a, v, hint, could_hold());
        }
    }

    // FBXHeaderExtension/FBXVersion; files without it name their version in the first comment.
    void header_version() {
        const uint32_t header = dom_.child(0, "FBXHeaderExtension");
        const uint32_t record = header == kNone ? kNone : dom_.child(header, "FBXVersion");
        const Value* v = record == kNone ? nullptr : dom_.value(record, 0);
        if (v != nullptr && v->kind == Value::kInt && v->i >= 0 && v->i <= 0x7FFFFFFF) {
            dom_.version = static_cast<uint32_t>(v->i);
        } else {
            const size_t at = dom_.first_comment.find("FBX ");
            if (at == std::string::npos) fail("it is not an FBX file (it names no FBX version)");
            int major = 0, minor = 0, patch = 0;
            if (std::sscanf(dom_.first_comment.c_str() + at + 4, "%d.%d.%d", &major, &minor, &patch) < 1 ||
                major < 0 || major > 99 || minor < 0 || minor > 9 || patch < 0 || patch > 99) {
                fail("it is not an FBX file (it names no FBX version)");
            }
            dom_.version = static_cast<uint32_t>(major * 1000 + minor * 100 + patch);
        }
        check_version(dom_.version);
    }

    Input& in_;
    Dom& dom_;
    uint32_t depth_limit_;
    CVec<char> word_;
    std::string pending_name_;
    std::string record_;  // the name of the record whose values are being read
    bool has_pending_ = false;
    bool discarding_ = false;
    bool seen_comment_ = false;
};

}  // namespace

void parse_ascii(Input& input, Dom& dom, uint32_t depth_limit) { AsciiParser(input, dom, depth_limit).run(); }

}  // namespace kr::fbx
