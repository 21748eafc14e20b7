// The memory a read request holds: every record's heap blocks counted by capacity, since that
// is what the allocator handed out, plus a block's bookkeeping.
#include <type_traits>

#include "service/request_json.h"
#include "service/requests.h"

namespace kr::service {
namespace {

// The allocator's header and rounding of one heap block (glibc: 8 to 16 bytes).
constexpr uint64_t kBlockOverhead = 16;
// The posted task around a record: the std::function's block, its closure's captures and the
// shared charge that gives the bytes back.
constexpr uint64_t kTaskBytes = 256;

uint64_t held(const std::string& s) { return detail::held_string_heap(s.capacity()); }

// Declared first: the templates below call them, and functions of this unnamed namespace are
// not found by argument-dependent lookup.
uint64_t held(const OutputLocation& o);
uint64_t held(const SectionRef& r);
uint64_t held(const SampleSection& r);
uint64_t held(const TransferEstimate& t);
uint64_t held(const ObjectDesc& o);

template <typename T>
uint64_t held(const std::vector<T>& list);

template <typename T>
uint64_t held(const std::optional<T>& value) {
    return value ? held(*value) : 0;
}

uint64_t held(const OutputLocation& o) { return held(o.path) + held(o.section); }
uint64_t held(const SectionRef& r) { return held(r.section); }
uint64_t held(const SampleSection& r) { return held(r.section); }
uint64_t held(const TransferEstimate& t) { return held(t.texel_bytes); }
uint64_t held(const ObjectDesc& o) { return held(o.name) + held(o.match) + held(o.materials); }

template <typename T>
uint64_t held(const std::vector<T>& list) {
    uint64_t bytes = list.capacity() == 0 ? 0 : list.capacity() * sizeof(T) + kBlockOverhead;
    if constexpr (!std::is_arithmetic_v<T>)
        for (const T& item : list) bytes += held(item);
    return bytes;
}

uint64_t payload_held(const std::monostate&) { return 0; }
uint64_t payload_held(const LoadFile& r) { return held(r.key) + held(r.path) + held(r.quads) + held(r.objects); }
uint64_t payload_held(const LoadShm& r) { return held(r.key) + held(r.section) + held(r.objects); }
uint64_t payload_held(const LoadProcess& r) { return held(r.key) + held(r.objects); }
uint64_t payload_held(const MeshRelease& r) { return held(r.keys); }
uint64_t payload_held(const Job& r) {
    uint64_t bytes = held(r.low) + held(r.high) + held(r.settings) + held(r.normal) + held(r.opacity) +
                     held(r.preview.section);
    for (const OutputLocation& map : r.maps) bytes += held(map);
    return bytes;
}
uint64_t payload_held(const Cancel&) { return 0; }
uint64_t payload_held(const MeshPreview& r) { return held(r.key) + held(r.section); }
uint64_t payload_held(const CageCheck& r) {
    return held(r.low) + held(r.high) + held(r.low_miss) + held(r.high_outside);
}
uint64_t payload_held(const RaysHit& r) { return held(r.high) + held(r.rays) + held(r.hits); }
uint64_t payload_held(const MeshLod& r) { return held(r.key) + held(r.target_tris) + held(r.output); }
uint64_t payload_held(const CageFields& r) {
    return held(r.low) + held(r.high) + held(r.samples) + held(r.high_offset) + held(r.low_hits) +
           held(r.sample_hits);
}
uint64_t payload_held(const MemoryTrim&) { return 0; }
uint64_t payload_held(const MemoryEstimate& r) { return held(r.high) + held(r.maps) + held(r.transfer); }
uint64_t payload_held(const MeshObjects& r) { return held(r.path); }

}  // namespace

namespace detail {

uint64_t held_string_heap(size_t size) {
    // A short string lives inside its own object (the small-string buffer).
    return size > std::string().capacity() ? size + 1 + kBlockOverhead : 0;
}

uint64_t held_bytes_bound(std::string_view op, const ValueCounts& counts) {
    const uint64_t fixed = kTaskBytes + record_bytes(op);
    // These records keep nothing of the line: any member besides id and op is refused, and
    // the others are numbers or flags.
    if (op == "hello" || op == "cache.status" || op == "shutdown" || op == "cancel" || op == "memory.trim")
        return fixed;
    // Every string value may become a string of a list (its object in the list's block) and
    // every list a vector whose numbers grew by doubling; only the loads keep objects of a
    // list, as ObjectDescs. Nothing else of a record grows with the line.
    const bool objects = op == "mesh.load_shm" || op == "mesh.load_process";
    return fixed + counts.strings * sizeof(std::string) + counts.string_heap + counts.arrays * kBlockOverhead +
           (objects ? counts.object_elements * sizeof(ObjectDesc) : 0) + counts.other_elements * 2 * sizeof(uint64_t);
}

}  // namespace detail

uint64_t held_bytes(const Request& request) {
    return std::visit(
        [](const auto& record) -> uint64_t {
            return kTaskBytes + sizeof(record) + payload_held(record);
        },
        request.payload);
}

}  // namespace kr::service
