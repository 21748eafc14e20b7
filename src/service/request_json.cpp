// The value tree of a request line, built from the library's parse events. Each value is put
// in its place once: array elements at the end of their list, members through the map, so
// the time grows with the line, however many containers it holds.
#include <utility>
#include <vector>

#include "service/request_json.h"

namespace kr::service::detail {
namespace {

class TreeBuilder : public JsonEvents {
public:
    explicit TreeBuilder(Json& root) : root_(root) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool b) { return add(Json(b)); }
    bool number_integer(Json::number_integer_t n) { return add(Json(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return add(Json(n)); }
    bool number_float(Json::number_float_t n, const std::string&) { return add(Json(n)); }
    // Copied, not moved: the lexer's buffer can hold far more room than its text.
    bool string(std::string& s) { return add(Json(s)); }
    bool key(std::string& name) {
        // A repeated name lands on the member already there, so the last value wins, as in the
        // library's own parse.
        member_ = &(*open_.back())[name];
        return true;
    }
    bool start_object(size_t) {
        if (!open()) return false;
        open_.push_back(place(Json::object()));
        return true;
    }
    bool start_array(size_t) {
        if (!open()) return false;
        open_.push_back(place(Json::array()));
        return true;
    }
    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }

private:
    // Where the value goes: the root, the end of the open list or the member just named. A
    // container stays where it was put while it is open, since nothing is added to its parent
    // until it closes.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool add(Json&& value) {
        place(std::move(value));
        return true;
    }
    bool end_container() {
        close();
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;  // at most kMaxNesting
    Json* member_ = nullptr;
};

}  // namespace

Json parse_json(std::string_view line) {
    Json root;
    TreeBuilder builder(root);
    read_json_events(line, builder);
    return root;
}

}  // namespace kr::service::detail
