/*
 * Holds the record tree while a parser appends to it, then serves the later stages with lookups by
 * name, lists of numbers turned into arrays and elements widened to one type. Nodes, values and
 * arrays link to each other by 32-bit index, and names by offset into one text buffer, so growth
 * breaks no link. A node keeps just the index of its first value and a count, so its values must
 * be added before another record gets any.
 */
#include "mesh/fbx_dom.h"

namespace kr::fbx {
namespace {

template <class T>
void drop(CVec<T>& v) {
    // The temporary ends up with the old block and frees it at the end of the statement; clear()
    // would keep the capacity, still counted in the pool.
    CVec<T>(v.get_allocator()).swap(v);
}

// Indices into the tree are 32-bit; a file would need far more memory than any limit allows
// before it reached this.
template <class V>
void check_room(const V& v) {
    // The highest index handed out is kNone - 2, so an index can never be mistaken for kNone.
    if (v.size() >= kNone - 1) fail("the file has too many records");
}

}  // namespace

void Array::release() {
    drop(d);
    drop(f);
    drop(l);
    drop(i);
    drop(b);
}

Dom::Dom(loader::CountingAllocator& a)
    : pool(a), nodes(Counted<Node>(a)), values(Counted<Value>(a)), text(Counted<char>(a)), arrays(Counted<Array>(a)) {
    // The root's empty name is what is_skipped_record sees as the parent name of a top-level
    // record.
    nodes.emplace_back();
}

// Growing may move the buffer, so views from str() or name() do not outlive this call, and `s`
// must not point into `text`.
TextRef Dom::add_text(std::string_view s) {
    if (s.size() >= kNone) fail("the file has a string that is too long");
    TextRef t{text.size(), static_cast<uint32_t>(s.size())};
    text.insert(text.end(), s.begin(), s.end());
    return t;
}

uint32_t Dom::add_node(uint32_t parent, std::string_view name) {
    check_room(nodes);
    const TextRef t = add_text(name);
    const auto index = static_cast<uint32_t>(nodes.size());
    // `n` stays valid while others are added because a deque does not move its elements when it
    // grows at the end.
    Node& n = nodes.emplace_back();
    n.name = t;
    n.first_value = static_cast<uint32_t>(values.size());
    Node& p = nodes[parent];
    if (p.last_child == kNone) {
        p.first_child = index;
    } else {
        nodes[p.last_child].next_sibling = index;
    }
    p.last_child = index;
    return index;
}

Value& Dom::add_value(uint32_t node) {
    check_room(values);
    Node& n = nodes[node];
    // Values of a node are added before its children, so they stay contiguous.
    ++n.value_count;
    return values.emplace_back();
}

uint32_t Dom::add_array(char type) {
    check_room(arrays);
    arrays.emplace_back(pool).type = type;
    return static_cast<uint32_t>(arrays.size() - 1);
}

uint32_t Dom::child(uint32_t node, std::string_view name) const {
    for (uint32_t c = nodes[node].first_child; c != kNone; c = nodes[c].next_sibling) {
        if (this->name(c) == name) return c;
    }
    return kNone;
}

Array* array_of(Dom& dom, uint32_t node) {
    if (node == kNone) return nullptr;
    const Value* v = dom.value(node, 0);
    return v != nullptr && v->kind == Value::kArray ? &dom.arrays[v->array] : nullptr;
}

// The first pass changes nothing, so a record with a string or an array in it is left whole. The
// values 1, 2.5, 3 become a 'd' array; 1, 2, 3 become an 'l' array, which keeps large ids exact.
void numbers_as_array(Dom& dom, uint32_t node) {
    const Node n = dom.nodes[node];
    if (n.value_count == 0) return;
    bool integers = true;
    for (uint32_t k = 0; k < n.value_count; ++k) {
        const Value::Kind kind = dom.values[n.first_value + k].kind;
        if (kind != Value::kInt && kind != Value::kFloat) return;
        integers = integers && kind == Value::kInt;
    }
    const uint32_t index = dom.add_array(integers ? 'l' : 'd');
    Array& a = dom.arrays[index];
    for (uint32_t k = 0; k < n.value_count; ++k) {
        const Value& v = dom.values[n.first_value + k];
        if (integers) {
            a.l.push_back(v.i);
        } else {
            a.d.push_back(v.kind == Value::kInt ? static_cast<double>(v.i) : v.d);
        }
    }
    // The first value is overwritten only now that the loop has read it. The others stay in
    // dom.values but are out of reach with a count of 1.
    Value& first = dom.values[n.first_value];
    first.kind = Value::kArray;
    first.array = index;
    dom.nodes[node].value_count = 1;
}

void list_as_array(Dom& dom, uint32_t node) {
    const Node n = dom.nodes[node];
    if (n.value_count == 0 || dom.values[n.first_value].kind == Value::kArray) return;
    for (uint32_t k = 0; k < n.value_count; ++k) {
        const Value::Kind kind = dom.values[n.first_value + k].kind;
        if (kind != Value::kInt && kind != Value::kFloat) fail("an array holds a value that is not a number");
    }
    numbers_as_array(dom, node);
}

double element_double(const Array& a, uint64_t k) {
    switch (a.type) {
        case 'd': return a.d[k];
        case 'f': return a.f[k];
        case 'i': return a.i[k];
        case 'b': return a.b[k];
        default: return static_cast<double>(a.l[k]);
    }
}

int64_t element_int(const Array& a, uint64_t k) {
    switch (a.type) {
        case 'd':
        case 'f': {
            // Both tests are negated so that NaN is caught by the first and gives INT64_MIN. What
            // passes is cut toward zero: 2.7 gives 2.
            const double x = a.type == 'd' ? a.d[k] : a.f[k];
            // Saturated so that a wild float index becomes an out-of-range index, not UB.
            if (!(x > -9.2e18)) return INT64_MIN;
            if (!(x < 9.2e18)) return INT64_MAX;
            return static_cast<int64_t>(x);
        }
        case 'i': return a.i[k];
        case 'b': return a.b[k];
        default: return a.l[k];
    }
}

CVec<double> take_doubles(Array& a) {
    CVec<double> out(a.d.get_allocator());
    if (a.type == 'd') {
        // A swap costs no copy; the other types hold both arrays in the pool until the release
        // below.
        out.swap(a.d);
    } else {
        const uint64_t n = a.size();
        out.resize(n);
        for (uint64_t k = 0; k < n; ++k) out[k] = element_double(a, k);
    }
    a.release();
    return out;
}

std::string_view text_of(const Dom& dom, uint32_t node) {
    if (node == kNone) return {};
    const Value* v = dom.value(node, 0);
    return v != nullptr && (v->kind == Value::kString || v->kind == Value::kWord) ? dom.str(v->text) : std::string_view{};
}

void check_version(uint32_t version) {
    if (version < 6000) {
        fail("it is FBX version " + std::to_string(version) + "; only FBX 6 (version 6000) and later can be read");
    }
}

bool is_skipped_record(std::string_view name, std::string_view parent_name) {
    if (parent_name == "Objects") {
        return name == "AnimationCurve" || name == "AnimationCurveNode" || name == "Video";
    }
    return parent_name.empty() && name == "Takes";
}

}  // namespace kr::fbx
