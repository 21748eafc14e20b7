// The memory a read request holds: every record's heap blocks counted by capacity, since that
// is what the allocator handed out, as the blocks glibc's malloc takes for them.
#include <type_traits>

#include "service/heap_block.h"
#include "service/request_json.h"
#include "service/requests.h"

namespace kr::service {
namespace {

using detail::heap_block;

// The most a block takes past its bytes in the heap (its header, rounding and 32-byte least)...
constexpr uint64_t kHeapBlockSlack = 32;
// ...and, as a share of its bytes, past the mmap threshold (a header and the last page).
constexpr uint64_t kMappedBlockShare = 31;
static_assert(heap_block(1) - 1 <= kHeapBlockSlack && heap_block(24) - 24 <= kHeapBlockSlack);
static_assert((heap_block(detail::kMmapThreshold) - detail::kMmapThreshold) * kMappedBlockShare <= detail::kMmapThreshold);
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
    uint64_t bytes = list.capacity() == 0 ? 0 : heap_block(list.capacity() * sizeof(T));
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
    return size > std::string().capacity() ? heap_block(size + 1) : 0;
}

uint64_t held_bytes_bound(std::string_view op, const ValueCounts& counts) {
    const uint64_t fixed = kTaskBytes + record_bytes(op);
    // These records keep nothing of the line: any member besides id and op is refused, and
    // the others are numbers or flags.
    const RecordKeeps keeps = record_keeps(op);
    if (keeps == RecordKeeps::nothing) return fixed;
    // Every string value may become a string of a list (its object in the list's block) and
    // every list a vector whose numbers grew by doubling; only the loads keep objects of a
    // list, as ObjectDescs. Nothing else of a record grows with the line. Each list's block
    // takes its slack beside them, and a mapped one a share of its bytes.
    const bool objects = keeps == RecordKeeps::objects;
    const uint64_t elements = counts.strings * sizeof(std::string) +
                              (objects ? counts.object_elements * sizeof(ObjectDesc) : 0) +
                              counts.other_elements * 2 * sizeof(uint64_t);
    return fixed + counts.string_heap + elements + counts.arrays * kHeapBlockSlack + elements / kMappedBlockShare;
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
