#pragma once
// The raw node tree of an FBX file, as both the binary and the ASCII parser produce it, and the
// memory and failure conventions every stage of the FBX loader shares.
//
// Every block the loader takes comes from the read's CountingAllocator (through `Counted`), so
// the read's memory limit bounds the parse as well as the mesh. Failures inside the loader are
// thrown as `LoadFailure` and turned into a `LoadError` at the loader's boundary.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/large_array.h"
#include "mesh/loader_common.h"

namespace kr::fbx {

enum class ErrorType {
    kNone = 0,
    kOutOfMemory,     // the counting allocator refused, or the system had no memory
    kCancelled,       // the progress callback answered cancel
    kNodeDepthLimit,  // nodes (scene or file records) nest deeper than the limit
    kOverRoom,        // an array is larger than the memory the process can still take
    kOther,           // anything else; the description says what
};

struct LoadFailure {
    ErrorType type;
    std::string description;
    // kOverRoom: what the load would hold with the array, and the room it was admitted against.
    uint64_t needed_bytes = 0;
    uint64_t room_bytes = 0;
};

[[noreturn]] inline void fail(std::string description) {
    throw LoadFailure{ErrorType::kOther, std::move(description)};
}
[[noreturn]] inline void fail_out_of_memory() { throw LoadFailure{ErrorType::kOutOfMemory, "out of memory"}; }
[[noreturn]] inline void fail_over_room(uint64_t needed_bytes, uint64_t room_bytes) {
    throw LoadFailure{ErrorType::kOverRoom, "out of memory", needed_bytes, room_bytes};
}

// std::allocator stand-in that takes every block from the read's counting allocator.
// resize() default-initialises instead of zeroing: every array the loader sizes is filled from
// the file or computed right after, and zeroing arrays of hundreds of megabytes first would
// only double the writes.
template <class T>
struct Counted : DefaultInitConstruct {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    explicit Counted(loader::CountingAllocator& a) : pool(&a) {}
    template <class U>
    Counted(const Counted<U>& other) : pool(other.pool) {}

    T* allocate(size_t n) {
        // An impossible size still goes through the pool so that refused_peak records it.
        const size_t bytes = n > SIZE_MAX / sizeof(T) ? SIZE_MAX : n * sizeof(T);
        void* block = pool->allocate_exact(bytes);
        if (block == nullptr) fail_out_of_memory();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t n) { pool->free_exact(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const Counted<U>& other) const { return pool == other.pool; }

    loader::CountingAllocator* pool;
};

template <class T>
using CVec = std::vector<T, Counted<T>>;
// Records kept in blocks that never move as more come: a vector that grows holds its old
// records and room for twice as many at once, counted whole though half of it is never touched
// (a file of a hundred thousand one-value arrays was counted 41 MiB for the 33 MiB it held).
template <class T>
using CDeque = std::deque<T, Counted<T>>;

// Text kept in one counted buffer and referred to by offset, so that a record holding a name
// stays trivially copyable.
struct TextRef {
    uint64_t offset = 0;
    uint32_t length = 0;
};

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// One property value of a node record.
struct Value {
    enum Kind : uint8_t {
        kInt,     // binary Y, C, I, L; ASCII integers
        kFloat,   // binary F, D; ASCII numbers with a fraction or exponent
        kString,  // binary S; ASCII quoted text
        kWord,    // ASCII bare words (Y, N, T, ...)
        kArray,   // binary typed arrays; ASCII *N { a: ... }
        kRaw,     // binary R, and binary arrays of records the reader never reads: their bytes are not kept
    };
    Kind kind = kInt;
    union {
        int64_t i;
        double d;
        TextRef text;
        uint32_t array;
    };
    Value() : i(0) {}
};

// A numeric array. Exactly one of the vectors holds the elements, chosen by `type`
// ('d' f64, 'f' f32, 'l' i64, 'i' i32, 'b' 8-bit).
struct Array {
    explicit Array(loader::CountingAllocator& a) : d(Counted<double>(a)), f(Counted<float>(a)),
        l(Counted<int64_t>(a)), i(Counted<int32_t>(a)), b(Counted<uint8_t>(a)) {}
    char type = 'l';
    CVec<double> d;
    CVec<float> f;
    CVec<int64_t> l;
    CVec<int32_t> i;
    CVec<uint8_t> b;

    uint64_t size() const {
        switch (type) {
            case 'd': return d.size();
            case 'f': return f.size();
            case 'i': return i.size();
            case 'b': return b.size();
            default: return l.size();
        }
    }
    // Gives the elements' memory back to the pool once a stage has taken what it needs.
    void release();
};

struct Node {
    TextRef name;
    uint32_t first_value = 0;
    uint32_t value_count = 0;
    uint32_t first_child = kNone;
    uint32_t last_child = kNone;
    uint32_t next_sibling = kNone;
};

// The whole file as a tree. Node 0 is an unnamed root whose children are the file's top-level
// records, in file order.
class Dom {
public:
    explicit Dom(loader::CountingAllocator& a);

    loader::CountingAllocator& pool;
    CDeque<Node> nodes;
    CDeque<Value> values;
    CVec<char> text;
    CDeque<Array> arrays;
    uint32_t version = 0;  // from the binary header or the ASCII header records
    bool binary = false;
    std::string first_comment;  // the ASCII file's first comment ("; FBX 6.1.0 project file")

    // Appends a node as the last child of `parent`.
    uint32_t add_node(uint32_t parent, std::string_view name);
    TextRef add_text(std::string_view s);
    Value& add_value(uint32_t node);
    uint32_t add_array(char type);

    std::string_view str(TextRef t) const { return {text.data() + t.offset, t.length}; }
    std::string_view name(uint32_t node) const { return str(nodes[node].name); }
    // The first child of `node` with this name, or kNone.
    uint32_t child(uint32_t node, std::string_view name) const;
    const Value* value(uint32_t node, uint32_t k) const {
        const Node& n = nodes[node];
        return k < n.value_count ? &values[n.first_value + k] : nullptr;
    }
};

// The array a record holds as its first value ("Vertices: *24 { a: ... }"), or null.
Array* array_of(Dom& dom, uint32_t node);
// Makes a record whose values are all plain numbers hold them as one array instead, so that
// array_of finds them; other records are left alone. Adds an array to the tree: arrays taken
// from it before are no longer valid.
void numbers_as_array(Dom& dom, uint32_t node);
// numbers_as_array for a record the mesh reader takes as a list: a value in it that is not a
// number is refused, as it is inside a "*N { a: ... }" array, instead of leaving the record
// without its list. A record that holds an array already is left alone.
void list_as_array(Dom& dom, uint32_t node);
// Elements of any array type, widened.
double element_double(const Array& a, uint64_t k);
int64_t element_int(const Array& a, uint64_t k);
// The elements as doubles, moved out when they already are; the array is left empty.
CVec<double> take_doubles(Array& a);
// A record's first value as text (strings and bare words), or empty.
std::string_view text_of(const Dom& dom, uint32_t node);

// The binary record nesting and the ASCII brace nesting share the scene's depth limit: a file
// whose records nest that deep is as unreasonable as a scene whose nodes do, and the parsers
// recurse once per level.
class Input;
void parse_binary(Input& input, Dom& dom, uint32_t depth_limit);
void parse_ascii(Input& input, Dom& dom, uint32_t depth_limit);

// Refuses files older than FBX 6, whose object model the scene stage does not know.
void check_version(uint32_t version);

// Records the loader never reads, by their name and their parent's name; the parsers skip
// their content (animation curves and takes, embedded media) instead of holding it in memory.
bool is_skipped_record(std::string_view name, std::string_view parent_name);

}  // namespace kr::fbx
