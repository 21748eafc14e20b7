// Binary FBX, the same container in FBX 6 and 7: a 27-byte header, then nested node records.
// Each record starts with its absolute end offset, its property count and the byte length of
// its properties (32-bit fields before version 7500, 64-bit from 7500 on) and its name; its
// children follow the properties and end with an all-zero record. Array properties may be
// zlib-compressed.
#include <bit>
#include <cstring>
#include <string>

#include <zlib.h>

#include "core/memory_budget.h"
#include "mesh/fbx_dom.h"
#include "mesh/fbx_geometry.h"
#include "mesh/fbx_input.h"

static_assert(std::endian::native == std::endian::little, "the FBX binary reader assumes a little-endian host");

namespace kr::fbx {
namespace {

constexpr char kMagic[] = "Kaydara FBX Binary  ";  // 20 characters, then NUL, 0x1A, 0x00
constexpr uint64_t kHeaderBytes = 27;
// Deflate cannot expand one input byte into more than about 1032 output bytes; a compressed
// array claiming more than that is lying about its length, whatever the memory limit.
constexpr uint64_t kMaxInflateRatio = 1032;
// Inflation hands its output on in pieces of this size, each counted toward the next progress
// report, so that a cancel is seen within milliseconds however large the array.
constexpr uint64_t kInflatePiece = 1u << 20;
// The memory the process can still take is looked at (a few small files read) for an array
// of this size or more, and otherwise once the parse has grown by as much since the last look:
// often enough that many smaller arrays cannot add up unseen, seldom enough to cost nothing.
constexpr uint64_t kRoomLookBytes = 16u << 20;

// Where a record stands, as far as it decides whether the reader takes its arrays.
enum class Place : uint8_t {
    kTop,      // the file's top level
    kObjects,  // the Objects record
    kMesh,     // a mesh record in Objects
    kLayer,    // a layer element of a mesh record
    kOther,
};

struct RecordHeader {
    uint64_t end_offset = 0;
    uint64_t property_count = 0;
    uint64_t property_bytes = 0;
    uint8_t name_length = 0;
    bool is_null() const { return end_offset == 0 && property_count == 0 && property_bytes == 0 && name_length == 0; }
};

template <class T>
T read_scalar(Input& in) {
    T v;
    in.read_exact(&v, sizeof v);
    return v;
}

// zlib's own state is taken from the same pool, so its ~40 KiB per array count as well.
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size) {
    auto* pool = static_cast<loader::CountingAllocator*>(opaque);
    const uint64_t bytes = uint64_t{items} * size;
    return pool->allocate_sized(static_cast<size_t>(bytes));
}
void zlib_free(voidpf opaque, voidpf block) { static_cast<loader::CountingAllocator*>(opaque)->free_sized(block); }

// Ends an inflation on every way out, a cancel included, so that zlib's state goes back to the pool.
struct Inflation {
    explicit Inflation(loader::CountingAllocator& pool) {
        z.zalloc = &zlib_alloc;
        z.zfree = &zlib_free;
        z.opaque = &pool;
        if (inflateInit(&z) != Z_OK) fail_out_of_memory();
    }
    ~Inflation() { inflateEnd(&z); }
    Inflation(const Inflation&) = delete;
    Inflation& operator=(const Inflation&) = delete;
    z_stream z{};
};

// The place of `node`, whose parent stands at `parent`. Called once the record's values are
// read: they tell a mesh record from the other objects.
Place place_of(const Dom& dom, Place parent, uint32_t node) {
    const std::string_view name = dom.name(node);
    if (parent == Place::kTop && name == "Objects") return Place::kObjects;
    if (parent == Place::kObjects && is_mesh_record(dom, node)) return Place::kMesh;
    if (parent == Place::kMesh && name.starts_with("LayerElement")) return Place::kLayer;
    return Place::kOther;
}

class BinaryParser {
public:
    BinaryParser(Input& in, Dom& dom, uint32_t depth_limit) : in_(in), dom_(dom), depth_limit_(depth_limit) {}

    void run() {
        char header[kHeaderBytes];
        in_.read_exact(header, kHeaderBytes);
        if (std::memcmp(header, kMagic, 20) != 0) fail("it is not a binary FBX file");
        uint32_t version;
        std::memcpy(&version, header + 23, 4);
        dom_.version = version;
        dom_.binary = true;
        check_version(version);
        wide_ = version >= 7500;
        parse_list(0, Place::kTop, UINT64_MAX, 1);
    }

private:
    RecordHeader read_header() {
        RecordHeader h;
        if (wide_) {
            h.end_offset = read_scalar<uint64_t>(in_);
            h.property_count = read_scalar<uint64_t>(in_);
            h.property_bytes = read_scalar<uint64_t>(in_);
        } else {
            h.end_offset = read_scalar<uint32_t>(in_);
            h.property_count = read_scalar<uint32_t>(in_);
            h.property_bytes = read_scalar<uint32_t>(in_);
        }
        h.name_length = read_scalar<uint8_t>(in_);
        return h;
    }

    uint64_t header_bytes() const { return wide_ ? 25 : 13; }

    // Children of `parent`, which stands at `place`, until an all-zero record or `end`. The top
    // level (end unbounded) may also simply stop at the end of the file: the footer after its
    // closing record is optional in practice.
    void parse_list(uint32_t parent, Place place, uint64_t end, uint32_t depth) {
        const bool top = end == UINT64_MAX;
        for (;;) {
            const uint64_t at = in_.offset();
            if (top && in_.at_end()) return;
            if (!top) {
                if (at == end) return;  // children that fill their parent without a closing record
                if (end - at < header_bytes()) fail("a record runs past its parent");
            }
            const RecordHeader h = read_header();
            if (h.is_null()) return;
            char name[256];
            in_.read_exact(name, h.name_length);
            const uint64_t body = in_.offset();
            if (h.end_offset < body || h.end_offset > end) fail("a record runs past its parent");
            if (h.property_bytes > h.end_offset - body || h.property_count > h.property_bytes) {
                fail("a record's properties run past its end");
            }
            if (depth > depth_limit_) {
                throw LoadFailure{ErrorType::kNodeDepthLimit, "the records nest too deeply"};
            }
            const std::string_view name_view(name, h.name_length);
            if (is_skipped_record(name_view, dom_.name(parent))) {
                in_.skip(h.end_offset - body);
                continue;
            }
            const uint32_t node = dom_.add_node(parent, name_view);
            const uint64_t properties_end = body + h.property_bytes;
            // Only the arrays the mesh reader takes are inflated: any other record may hold a
            // few kilobytes that inflate to gigabytes, for nothing.
            const bool arrays_read = (place == Place::kMesh && is_mesh_array({}, name_view)) ||
                                     (place == Place::kLayer && is_mesh_array(dom_.name(parent), name_view));
            for (uint64_t k = 0; k < h.property_count; ++k) parse_property(node, properties_end, arrays_read);
            if (in_.offset() != properties_end) fail("a record's properties do not fill their length");
            if (in_.offset() < h.end_offset) {
                parse_list(node, place_of(dom_, place, node), h.end_offset, depth + 1);
                const uint64_t now = in_.offset();
                if (now > h.end_offset) fail("a record runs past its end");
                in_.skip(h.end_offset - now);
            }
        }
    }

    void need(uint64_t bytes, uint64_t properties_end) {
        if (bytes > properties_end - in_.offset()) fail("a record's properties run past its end");
    }

    void parse_property(uint32_t node, uint64_t properties_end, bool arrays_read) {
        need(1, properties_end);
        const char type = static_cast<char>(read_scalar<uint8_t>(in_));
        Value& v = dom_.add_value(node);
        switch (type) {
            case 'Y': need(2, properties_end); v.kind = Value::kInt; v.i = read_scalar<int16_t>(in_); return;
            case 'C': need(1, properties_end); v.kind = Value::kInt; v.i = read_scalar<uint8_t>(in_); return;
            case 'I': need(4, properties_end); v.kind = Value::kInt; v.i = read_scalar<int32_t>(in_); return;
            case 'L': need(8, properties_end); v.kind = Value::kInt; v.i = read_scalar<int64_t>(in_); return;
            case 'F': need(4, properties_end); v.kind = Value::kFloat; v.d = read_scalar<float>(in_); return;
            case 'D': need(8, properties_end); v.kind = Value::kFloat; v.d = read_scalar<double>(in_); return;
            case 'S':
            case 'R': {
                need(4, properties_end);
                const uint32_t length = read_scalar<uint32_t>(in_);
                need(length, properties_end);
                if (type == 'R') {
                    v.kind = Value::kRaw;
                    in_.skip(length);
                    return;
                }
                v.kind = Value::kString;
                v.text = TextRef{dom_.text.size(), length};
                dom_.text.resize(dom_.text.size() + length);
                in_.read_exact(dom_.text.data() + v.text.offset, length);
                return;
            }
            case 'f': case 'd': case 'l': case 'i': case 'b': case 'c':
                parse_array(v, type, properties_end, arrays_read);
                return;
            default:
                fail(std::string("a property has the unknown type code ") + std::to_string(static_cast<unsigned char>(type)));
        }
    }

    void parse_array(Value& v, char type, uint64_t properties_end, bool read) {
        need(12, properties_end);
        const uint32_t count = read_scalar<uint32_t>(in_);
        const uint32_t encoding = read_scalar<uint32_t>(in_);
        const uint32_t stored = read_scalar<uint32_t>(in_);
        need(stored, properties_end);
        const char kind = type == 'c' ? 'b' : type;
        const uint64_t element = kind == 'd' || kind == 'l' ? 8 : kind == 'b' ? 1 : 4;
        const uint64_t bytes = uint64_t{count} * element;
        if (encoding == 0) {
            if (stored != bytes) fail("an array's length does not match its data");
        } else if (encoding == 1) {
            if (bytes > uint64_t{stored} * kMaxInflateRatio + 64) fail("a compressed array claims more data than it can hold");
        } else {
            fail("an array uses the unknown encoding " + std::to_string(encoding));
        }
        if (!read) {
            v.kind = Value::kRaw;
            in_.skip(stored);
            return;
        }
        // A compressed array is held twice while it inflates: packed and inflated.
        admit(encoding == 1 ? uint64_t{stored} + bytes : bytes);
        v.kind = Value::kArray;
        v.array = dom_.add_array(kind);
        Array& a = dom_.arrays[v.array];
        void* data = nullptr;
        switch (kind) {
            case 'd': a.d.resize(count); data = a.d.data(); break;
            case 'f': a.f.resize(count); data = a.f.data(); break;
            case 'l': a.l.resize(count); data = a.l.data(); break;
            case 'i': a.i.resize(count); data = a.i.data(); break;
            default: a.b.resize(count); data = a.b.data(); break;
        }
        if (encoding == 0) {
            in_.read_exact(data, bytes);
        } else {
            inflate_into(data, bytes, stored);
        }
    }

    // The pool refuses what is over the read's limit when the array is allocated. A large
    // array is also admitted against the memory the process can still take: without a limit,
    // or with one above what the machine (or the process's cgroup) has left, a declared size
    // that cannot be held is refused here, before it is allocated, instead of the kernel
    // killing the process once inflation touches the pages.
    void admit(uint64_t bytes) {
        const uint64_t used = dom_.pool.used.load();
        if (bytes > dom_.pool.limit_bytes || used > dom_.pool.limit_bytes - bytes) return;  // the pool's refusal
        if (used + bytes < next_room_look_) return;
        const uint64_t room = memory_room_bytes();
        if (host_figure(bytes) > room) fail_over_room(used + bytes, room);
        next_room_look_ = used + bytes + kRoomLookBytes;
    }

    void inflate_into(void* out, uint64_t out_bytes, uint32_t stored) {
        CVec<unsigned char> packed{Counted<unsigned char>(dom_.pool)};
        packed.resize(stored);
        in_.read_exact(packed.data(), stored);
        Inflation inflation(dom_.pool);
        z_stream& z = inflation.z;
        z.next_in = packed.data();
        z.avail_in = stored;
        z.next_out = static_cast<Bytef*>(out);
        // out_bytes is at most 2^32 * 8 and uInt is 32-bit: feed the output in pieces, each
        // one counted as work done before the next is given.
        uint64_t left = out_bytes;
        uint64_t counted = 0;
        int rc = Z_OK;
        for (;;) {
            if (z.avail_out == 0 && left > 0) {
                in_.worked(z.total_out - counted);
                counted = z.total_out;
                const uint64_t piece = left < kInflatePiece ? left : kInflatePiece;
                z.avail_out = static_cast<uInt>(piece);
                left -= piece;
            }
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;
            if (z.avail_out == 0 && left == 0) {
                // The output is full: one more byte of room tells whether the stream ends here
                // or holds more than the array claims.
                unsigned char spare;
                z.next_out = &spare;
                z.avail_out = 1;
                rc = inflate(&z, Z_NO_FLUSH);
                if (!(rc == Z_STREAM_END && z.avail_out == 1)) rc = Z_DATA_ERROR;
                break;
            }
            if (rc == Z_BUF_ERROR) break;  // no progress possible: the input ran out
        }
        const uint64_t produced = z.total_out;
        if (rc == Z_MEM_ERROR) fail_out_of_memory();
        if (rc != Z_STREAM_END || produced != out_bytes) fail("a compressed array is broken or does not match its length");
    }

    Input& in_;
    Dom& dom_;
    uint32_t depth_limit_;
    bool wide_ = false;
    uint64_t next_room_look_ = kRoomLookBytes;  // the pool's size at which admit looks at the room again
};

}  // namespace

void parse_binary(Input& input, Dom& dom, uint32_t depth_limit) { BinaryParser(input, dom, depth_limit).run(); }

}  // namespace kr::fbx
