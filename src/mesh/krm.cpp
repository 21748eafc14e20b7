#include "mesh/krm.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/error.h"
#include "core/large_array.h"
#include "core/parallel.h"
#include "mesh/loader_common.h"
#include "platform/bulk_read.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr {
namespace {

// The arrays are read and written in their in-memory form; that is only the file's form on a
// little-endian host with these exact record sizes.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Vec3f) == 12 && sizeof(Vec2d) == 16 && sizeof(Corner) == 12 && sizeof(Triangle) == 40);

constexpr char kMagic[8] = {'K', 'R', 'M', 'E', 'S', 'H', '1', '\0'};
constexpr uint64_t kHeaderBytes = 56;
constexpr uint64_t kMaxCount = 2147483647;
constexpr uint32_t kMaxName = 65536;
constexpr uint32_t kKnownFlags = 15;
constexpr uint64_t kChunk = 65536;
constexpr uint64_t kNoBadIndex = ~uint64_t{0};
// An object name's entry in the index that finds duplicates: its node (the next link, the name's
// view, the count and the cached hash) as glibc sizes it, and its buckets, reserved up front.
constexpr uint64_t kDuplicateIndexBytes = 48 + 16;

[[noreturn]] void throw_file_error(const std::filesystem::path& path, const std::string& reason) {
    throw Error(path.string() + ": " + reason);
}

// The header's fields after the magic, as stored; nothing is checked here.
struct Header {
    uint32_t version = 0, flags = 0;
    uint64_t positions = 0, uvs = 0, normals = 0, triangles = 0, objects = 0;
};

Header parse_header(const unsigned char* header) {
    Header h;
    std::memcpy(&h.version, header + 8, 4);
    std::memcpy(&h.flags, header + 12, 4);
    std::memcpy(&h.positions, header + 16, 8);
    std::memcpy(&h.uvs, header + 24, 8);
    std::memcpy(&h.normals, header + 32, 8);
    std::memcpy(&h.triangles, header + 40, 8);
    std::memcpy(&h.objects, header + 48, 8);
    return h;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Sequential reads of the small sections after the arrays (names, tables) through one buffer,
// keeping count of what the file can still hold, so every allocation below is checked against
// the bytes actually there. Reads at least a buffer long go straight to their destination.
class KrmInput {
public:
    KrmInput(const std::filesystem::path& path, const platform::ReadOnlyFile& file, uint64_t offset, uint64_t size)
        : path_(path), file_(file), position_(offset), size_(size) {}

    uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

    void need(uint64_t bytes) const {
        if (bytes > remaining()) fail("the file is truncated");
    }

    void read(void* into, uint64_t bytes) {
        char* out = static_cast<char*>(into);
        while (bytes > 0) {
            if (at_ < end_) {
                const uint64_t n = std::min(bytes, end_ - at_);
                std::memcpy(out, buffer_.get() + at_, n);
                at_ += n;
                position_ += n;
                out += n;
                bytes -= n;
            } else if (bytes >= kBufferBytes) {
                if (file_.read_at(position_, out, bytes) != bytes) fail("the file is truncated");
                position_ += bytes;
                return;
            } else {
                end_ = file_.read_at(position_, buffer_.get(), kBufferBytes);
                at_ = 0;
                if (end_ == 0) fail("the file is truncated");
            }
        }
    }

    void skip(uint64_t bytes) {
        need(bytes);
        const uint64_t buffered = std::min(bytes, end_ - at_);
        at_ += buffered;
        position_ += bytes;
        if (bytes > buffered) at_ = end_ = 0;  // past the buffer: the next read starts afresh
    }

    template <typename T>
    T scalar() {
        T value;
        read(&value, sizeof value);
        return value;
    }

    template <typename T>
    void array(std::vector<T>& into, uint64_t count) {
        need(count * sizeof(T));
        into.resize(count);
        read(into.data(), count * sizeof(T));
    }

    void names(std::vector<std::string>& into, uint64_t count, const char* too_long) {
        need(count * 4);
        into.resize(count);
        for (std::string& name : into) {
            const uint32_t length = scalar<uint32_t>();
            if (length > kMaxName) fail(too_long);
            need(length);
            name.resize(length);
            read(name.data(), length);
        }
    }

    [[noreturn]] void fail(const std::string& reason) const { throw_file_error(path_, reason); }

private:
    static constexpr uint64_t kBufferBytes = 65536;
    const std::filesystem::path& path_;
    const platform::ReadOnlyFile& file_;
    uint64_t position_;  // file offset of the next byte handed out
    uint64_t size_;
    std::unique_ptr<char[]> buffer_{new char[kBufferBytes]};
    uint64_t at_ = 0, end_ = 0;  // the unread part of the buffer
};

// Only ever lowers the value, so the reported index is the lowest bad one of its kind
// whichever chunk finds it first.
void lower_to(std::atomic<uint64_t>& lowest, uint64_t index) {
    uint64_t seen = lowest.load(std::memory_order_relaxed);
    while (index < seen && !lowest.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
    }
}

bool finite2(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
bool finite3(float a, float b, float c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

bool index_ok(int32_t index, uint64_t count) { return index == -1 || (index >= 0 && uint64_t(index) < count); }

// How far a squared length may stray from 1 in a file that promises unit normals. Normalising
// in single precision leaves it within about 1e-6 of 1; a wider bound still weighs nothing a
// 16-bit code could show.
constexpr float kUnitLengthSlack = 0x1p-16f;

// Where the four big arrays lie in the file; they follow the header back to back.
struct ArrayOffsets {
    uint64_t positions, uvs, normals, triangles, end;
};

ArrayOffsets array_offsets(uint64_t P, uint64_t U, uint64_t N, uint64_t F, bool double_uvs) {
    ArrayOffsets at;
    at.positions = kHeaderBytes;
    at.uvs = at.positions + 12 * P;
    at.normals = at.uvs + (double_uvs ? 16 : 8) * U;
    at.triangles = at.normals + 12 * N;
    at.end = at.triangles + 40 * F;
    return at;
}

struct BadIndices {
    std::atomic<uint64_t> position{kNoBadIndex}, uv{kNoBadIndex}, normal{kNoBadIndex}, triangle{kNoBadIndex};
};

// Reads [begin, end) of each array (clipped to its length) straight into the sized arrays and
// checks those elements while they are still in cache. False on a short read.
// `sums`, when given, receives the checksums of the chunk's four parts as read (krm.h).
bool read_chunk(const platform::ReadOnlyFile& file, const ArrayOffsets& at, Mesh& mesh, uint64_t begin, uint64_t end,
                bool double_uvs, bool normalise, uint64_t O, BadIndices& bad, uint64_t* sums) {
    const uint64_t P = mesh.positions.size(), U = mesh.uvs.size(), N = mesh.normals.size();
    const uint64_t F = mesh.triangles.size();
    // Each part is summed right after its read, while its bytes are still in the cache.
    auto read_range = [&](void* data, uint64_t count, uint64_t record, uint64_t offset, uint64_t* sum) {
        const uint64_t first = std::min(begin, count), bytes = (std::min(end, count) - first) * record;
        char* at_first = static_cast<char*>(data) + first * record;
        if (bytes != 0 && file.read_at(offset + first * record, at_first, bytes) != bytes) return false;
        if (sum) *sum = checksum64(bytes == 0 ? nullptr : at_first, bytes, 0);
        return true;
    };
    if (!read_range(mesh.positions.data(), P, 12, at.positions, sums ? sums : nullptr)) return false;
    if (double_uvs) {
        if (!read_range(mesh.uvs.data(), U, 16, at.uvs, sums ? sums + 1 : nullptr)) return false;
    } else if (begin >= U) {
        if (sums) sums[1] = checksum64(nullptr, 0, 0);
    } else {
        // The f32 pairs are read into the back half of their own f64 slots and widened front to
        // back: UV k is written over bytes [16k, 16k + 16) of the slice, and the pairs still to be
        // read from there on start at 8n + 8k >= 16k + 16 for every k < n, so none is overwritten
        // before it is read.
        const uint64_t n = std::min(end, U) - begin;
        char* slice = reinterpret_cast<char*>(mesh.uvs.data() + begin);
        if (file.read_at(at.uvs + begin * 8, slice + 8 * n, 8 * n) != 8 * n) return false;
        if (sums) sums[1] = checksum64(slice + 8 * n, 8 * n, 0);
        for (uint64_t k = 0; k < n; ++k) {
            float uv[2];
            std::memcpy(uv, slice + 8 * n + 8 * k, 8);
            const Vec2d wide{uv[0], uv[1]};
            std::memcpy(slice + 16 * k, &wide, 16);
        }
    }
    if (!read_range(mesh.normals.data(), N, 12, at.normals, sums ? sums + 2 : nullptr)) return false;
    if (!read_range(mesh.triangles.data(), F, 40, at.triangles, sums ? sums + 3 : nullptr)) return false;

    for (uint64_t i = begin; i < std::min(end, P); ++i) {
        const Vec3f& p = mesh.positions[i];
        if (!finite3(p.x, p.y, p.z)) {
            lower_to(bad.position, i);
            break;
        }
    }
    for (uint64_t i = begin; i < std::min(end, U); ++i) {
        if (!finite2(mesh.uvs[i].u, mesh.uvs[i].v)) {
            lower_to(bad.uv, i);
            break;
        }
    }
    for (uint64_t i = begin; i < std::min(end, N); ++i) {
        Vec3f& n = mesh.normals[i];
        if (!finite3(n.x, n.y, n.z)) {
            lower_to(bad.normal, i);
            break;
        }
        const float s = n.x * n.x + n.y * n.y + n.z * n.z;
        // Below the smallest normal float the reciprocal of the length overflows or loses
        // its precision, so such a normal has no usable direction.
        const float len = std::sqrt(s);
        if (s < 1.17549435e-38f || !(len > 0) || !std::isfinite(len)) {
            lower_to(bad.normal, i);
            break;
        }
        // A file that promises unit normals is taken at its word only as far as the lengths
        // bear it out: every consumer of a mesh relies on unit normals, and a normal of length
        // 5 or 1e19 would weigh its corner's shading, so such a normal is normalised as in a
        // file without the promise. The slack keeps the normals korrin itself normalised and
        // wrote (within a few units in the last place of 1) bit for bit.
        if (normalise || std::fabs(s - 1.0f) > kUnitLengthSlack) {
            const float r = 1.0f / len;
            n.x = n.x * r;
            n.y = n.y * r;
            n.z = n.z * r;
        }
    }
    for (uint64_t i = begin; i < std::min(end, F); ++i) {
        const Triangle& t = mesh.triangles[i];
        bool ok = t.object < O;
        for (const Corner& c : t.corners) {
            ok = ok && c.position < P && index_ok(c.uv, U) && index_ok(c.normal, N);
        }
        if (!ok) {
            lower_to(bad.triangle, i);
            break;
        }
    }
    return true;
}

// The big arrays are read and checked in one pass over 65536-element chunks on the pool. The
// chunking is also what makes the reported bad index the lowest of its kind: each chunk stops
// at its own first bad element and lower_to keeps the smallest.
uint64_t chunk_count(const Mesh& mesh) {
    const uint64_t longest = std::max({mesh.positions.size(), mesh.uvs.size(), mesh.normals.size(), mesh.triangles.size()});
    return (longest + kChunk - 1) / kChunk;
}

void read_arrays(const std::filesystem::path& path, const platform::ReadOnlyFile& file, const ArrayOffsets& at,
                 Mesh& mesh, bool double_uvs, bool normalise, uint64_t O, int threads, BadIndices& bad,
                 uint64_t* sums) {
    const int chunks = static_cast<int>(chunk_count(mesh));
    std::atomic<bool> short_read{false};
    parallel_for(chunks, threads, [&](int chunk) {
        if (short_read.load(std::memory_order_relaxed)) return;
        const uint64_t begin = uint64_t(chunk) * kChunk;
        uint64_t* chunk_sums = sums ? sums + 4 * static_cast<uint64_t>(chunk) : nullptr;
        if (!read_chunk(file, at, mesh, begin, begin + kChunk, double_uvs, normalise, O, bad, chunk_sums)) {
            short_read.store(true, std::memory_order_relaxed);
        }
    });
    if (short_read.load()) throw_file_error(path, "the file is truncated");
}

void refuse_bad_elements(const std::filesystem::path& path, const BadIndices& bad) {
    if (const uint64_t i = bad.position.load(); i != kNoBadIndex) {
        throw_file_error(path, "position " + std::to_string(i) + " is not finite");
    }
    if (const uint64_t i = bad.uv.load(); i != kNoBadIndex) {
        throw_file_error(path, "uv " + std::to_string(i) + " is not finite");
    }
    if (const uint64_t i = bad.normal.load(); i != kNoBadIndex) {
        throw_file_error(path, "normal " + std::to_string(i) + " has no direction");
    }
    if (const uint64_t i = bad.triangle.load(); i != kNoBadIndex) {
        throw_file_error(path, "triangle " + std::to_string(i) + " has an index out of range");
    }
}

void refuse_duplicate_objects(const std::filesystem::path& path, const Mesh& mesh) {
    std::unordered_map<std::string_view, uint32_t> occurrences;
    occurrences.reserve(mesh.objects.size());
    for (const std::string& name : mesh.objects) ++occurrences[name];
    for (const std::string& name : mesh.objects) {
        if (occurrences[name] > 1) throw_file_error(path, "duplicate object name '" + name + "'");
    }
}

template <typename T>
void put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

void append_bytes(std::string& out, const void* bytes, size_t count) {
    out.append(static_cast<const char*>(bytes), count);
}

void append_names(std::string& out, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const uint32_t length = static_cast<uint32_t>(name.size());
        append_bytes(out, &length, 4);
        out += name;
    }
}

// Adds to `bytes` what a table of `count` names that starts at `in` takes once read
// (KrmInput::names): the strings, sized at once, and each name's heap block, counted as far as
// the table reads (the reader fails there too). `in` is left after the table.
void add_name_table(KrmInput& in, uint64_t count, uint64_t& bytes) {
    in.need(count * 4);
    bytes += 32 * count;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t length = in.scalar<uint32_t>();
        if (length > kMaxName) in.fail("name too long");
        in.skip(length);
        bytes += loader::name_heap_bytes(length);
    }
}

// What read_krm builds from the names after the arrays beside what the file holds: the object,
// material and block names, and the index of the object names that finds duplicates. Counted as
// far as the tables read; a table that cannot be read fails the reader there too.
uint64_t names_read_bytes(const std::filesystem::path& path, const platform::ReadOnlyFile& file, const Header& h,
                          uint64_t size) {
    uint64_t bytes = 0;
    for (uint64_t count : {h.positions, h.uvs, h.normals, h.triangles, h.objects})
        if (count > kMaxCount) return bytes;
    const ArrayOffsets at = array_offsets(h.positions, h.uvs, h.normals, h.triangles, h.flags & kKrmDoubleUvs);
    if (at.end > size) return bytes;
    try {
        KrmInput in(path, file, at.end, size);
        add_name_table(in, h.objects, bytes);
        bytes += kDuplicateIndexBytes * h.objects;
        if (h.flags & kKrmMaterials) {
            const uint64_t M = in.scalar<uint64_t>();
            if (M > kMaxCount) return bytes;
            in.need(4 * M + 4 * h.triangles);
            add_name_table(in, M, bytes);
            in.skip(4 * h.triangles);
        }
        if (h.flags & kKrmBlocks) {
            const uint64_t B = in.scalar<uint64_t>();
            if (B > kMaxCount) return bytes;
            add_name_table(in, B, bytes);
        }
    } catch (const Error&) {
    }
    return bytes;
}

// What read_krm holds for a file of `size` bytes with header `h`, read from `file` (krm.h,
// krm_read_bytes).
uint64_t read_need(const std::filesystem::path& path, const platform::ReadOnlyFile& file, const Header& h,
                   uint64_t size) {
    // The arrays land in memory in their stored form, except f32 UVs, which widen to f64. A
    // count the file cannot hold is refused by the reader before anything is allocated for it,
    // so only a count that fits the file's size widens the figure. The names are no arrays: a
    // name of a few bytes in the file is a string of 32 in memory, and more with its index.
    const uint64_t widened = (h.flags & kKrmDoubleUvs) || h.uvs > size / 8 ? 0 : 8 * h.uvs;
    return size + widened + names_read_bytes(path, file, h, size);
}

bool any_longer_than(const std::vector<std::string>& names, size_t limit) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& s) { return s.size() > limit; });
}

}  // namespace

Mesh read_krm(const std::filesystem::path& path, int threads, uint64_t* checksum, int source_fd,
              uint64_t memory_limit_bytes) {
    const platform::ReadOnlyFile file(platform::path_of_open_file(path, source_fd));
    if (!file.is_open())
        throw Error("cannot open mesh file: " + path.string() + ": " + platform::os_error_text(file.open_error()));

    unsigned char header[kHeaderBytes];
    if (file.read_at(0, header, kHeaderBytes) != kHeaderBytes) throw_file_error(path, "the file is truncated");
    if (std::memcmp(header, kMagic, 8) != 0) throw_file_error(path, "not a korrin mesh (.krm)");
    const Header h = parse_header(header);
    const uint32_t version = h.version, flags = h.flags;
    const uint64_t P = h.positions, U = h.uvs, N = h.normals, F = h.triangles, O = h.objects;
    if (version != 1) throw_file_error(path, "unsupported .krm version " + std::to_string(version));
    if (flags & ~kKnownFlags) throw_file_error(path, "unsupported .krm flags " + std::to_string(flags));
    for (uint64_t count : {P, U, N, F, O}) {
        if (count > kMaxCount) throw_file_error(path, "too many elements");
    }
    if (F == 0) throw_file_error(path, "mesh has no faces");
    if (O == 0) throw_file_error(path, "mesh has no objects");

    const bool double_uvs = flags & kKrmDoubleUvs;
    // Every count is below 2^31, so these sums cannot overflow.
    const ArrayOffsets at = array_offsets(P, U, N, F, double_uvs);
    uint64_t minimum = at.end + 4 * O;
    if (flags & kKrmMaterials) minimum += 8 + 4 * F;
    const int64_t size = file.size();
    if (size < 0 || uint64_t(size) < minimum) throw_file_error(path, "the file is truncated");
    if (memory_limit_bytes > 0) {
        const uint64_t need = read_need(path, file, h, uint64_t(size));
        if (need > memory_limit_bytes)
            throw loader::mesh_over_limit(loader::display_name(path), F, need, memory_limit_bytes);
    }

    Mesh mesh;
    // Sized for the reads that overwrite them, all four at once: their first touch and
    // zero-fills would otherwise take several times longer than the reads on all threads.
    LargeArraySizer sizer;
    sizer.add(mesh.positions, P);
    sizer.add(mesh.uvs, U);
    sizer.add(mesh.normals, N);
    sizer.add(mesh.triangles, F);
    sizer.run(threads);
    BadIndices bad;
    // Part checksums: the header's, four per chunk, the tables'.
    std::vector<uint64_t> sums;
    if (checksum) sums.assign(2 + 4 * chunk_count(mesh), 0);
    read_arrays(path, file, at, mesh, double_uvs, !(flags & kKrmUnitNormals), O, threads, bad,
                checksum ? sums.data() + 1 : nullptr);
    if (checksum) {
        sums.front() = checksum64(header, kHeaderBytes, 0);
        std::vector<char> tables(static_cast<size_t>(uint64_t(size) - at.end));
        if (file.read_at(at.end, tables.data(), tables.size()) != tables.size()) throw_file_error(path, "the file is truncated");
        sums.back() = checksum64(tables.data(), tables.size(), 0);
        *checksum = checksum64(sums.data(), sums.size() * sizeof(uint64_t), uint64_t(size));
    }

    KrmInput in(path, file, at.end, uint64_t(size));
    in.names(mesh.objects, O, "object name too long");

    if (flags & kKrmMaterials) {
        const uint64_t M = in.scalar<uint64_t>();
        if (M == 0 || M > kMaxCount) in.fail("bad material count " + std::to_string(M));
        in.need(4 * M + 4 * F);
        in.names(mesh.materials, M, "material name too long");
        in.array(mesh.triangle_materials, F);
        for (uint64_t i = 0; i < F; ++i) {
            if (mesh.triangle_materials[i] >= M) {
                in.fail("triangle " + std::to_string(i) + " has a material index out of range");
            }
        }
    }
    if (flags & kKrmBlocks) {
        const uint64_t B = in.scalar<uint64_t>();
        if (B == 0 || B > kMaxCount) in.fail("bad block count " + std::to_string(B));
        in.need(4 * B + 4 * O);
        in.names(mesh.blocks, B, "block name too long");
        in.array(mesh.object_blocks, O);
        for (uint32_t block : mesh.object_blocks) {
            if (block >= B) in.fail("an object has a block index out of range");
        }
    }

    refuse_bad_elements(path, bad);
    refuse_duplicate_objects(path, mesh);
    return mesh;
}

void write_krm(const std::filesystem::path& path, const Mesh& mesh, uint32_t flags, uint64_t* checksum) {
    if (flags > kKnownFlags) throw_file_error(path, "unsupported .krm flags " + std::to_string(flags));
    const uint64_t P = mesh.positions.size(), U = mesh.uvs.size(), N = mesh.normals.size();
    const uint64_t F = mesh.triangles.size(), O = mesh.objects.size();
    for (uint64_t count : {P, U, N, F, O}) {
        if (count > kMaxCount) throw_file_error(path, "too many elements");
    }
    if (F == 0) throw_file_error(path, "mesh has no faces");
    if (O == 0) throw_file_error(path, "mesh has no objects");
    if (any_longer_than(mesh.objects, kMaxName)) throw_file_error(path, "object name too long");
    const uint64_t M = mesh.materials.size(), B = mesh.blocks.size();
    if (flags & kKrmMaterials) {
        if (M == 0 || M > kMaxCount || mesh.triangle_materials.size() != F) {
            throw_file_error(path, "kKrmMaterials needs a material table and one material per triangle");
        }
        if (any_longer_than(mesh.materials, kMaxName)) throw_file_error(path, "material name too long");
        for (uint32_t m : mesh.triangle_materials) {
            if (m >= M) throw_file_error(path, "a triangle has a material index out of range");
        }
    }
    if (flags & kKrmBlocks) {
        if (B == 0 || B > kMaxCount || mesh.object_blocks.size() != O) {
            throw_file_error(path, "kKrmBlocks needs a block table and one block per object");
        }
        // The reader refuses both, so a file written with them could never be read back.
        if (any_longer_than(mesh.blocks, kMaxName)) throw_file_error(path, "block name too long");
        for (uint32_t b : mesh.object_blocks) {
            if (b >= B) throw_file_error(path, "an object has a block index out of range");
        }
    }

    TemporaryRules rules;
    rules.own_name = true;
    AtomicFile file(path, rules);
    unsigned char header[kHeaderBytes];
    std::memcpy(header, kMagic, 8);
    put<uint32_t>(header + 8, 1);
    put<uint32_t>(header + 12, flags);
    put<uint64_t>(header + 16, P);
    put<uint64_t>(header + 24, U);
    put<uint64_t>(header + 32, N);
    put<uint64_t>(header + 40, F);
    put<uint64_t>(header + 48, O);
    file.write(header, kHeaderBytes);
    const bool double_uvs = flags & kKrmDoubleUvs;
    // The part checksums of the reader's layout (krm.h), taken from the bytes as written.
    std::vector<uint64_t> sums;
    const uint64_t chunks = chunk_count(mesh);
    auto part_sum = [&](const void* data, uint64_t count, uint64_t record, uint64_t chunk) {
        const uint64_t first = std::min(chunk * kChunk, count), bytes = (std::min(first + kChunk, count) - first) * record;
        return checksum64(bytes == 0 ? nullptr : static_cast<const char*>(data) + first * record, bytes, 0);
    };
    if (checksum) {
        sums.assign(2 + 4 * chunks, 0);
        sums.front() = checksum64(header, kHeaderBytes, 0);
        parallel_for(static_cast<int>(chunks), 0, [&](int k) {
            const uint64_t chunk = static_cast<uint64_t>(k);
            uint64_t* at = sums.data() + 1 + 4 * chunk;
            at[0] = part_sum(mesh.positions.data(), P, sizeof(Vec3f), chunk);
            if (double_uvs) at[1] = part_sum(mesh.uvs.data(), U, sizeof(Vec2d), chunk);
            at[2] = part_sum(mesh.normals.data(), N, sizeof(Vec3f), chunk);
            at[3] = part_sum(mesh.triangles.data(), F, sizeof(Triangle), chunk);
        });
    }
    file.write(mesh.positions.data(), P * sizeof(Vec3f));
    if (double_uvs) {
        file.write(mesh.uvs.data(), U * sizeof(Vec2d));
    } else {
        std::vector<float> slice;
        for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
            const uint64_t begin = std::min(chunk * kChunk, U), end = std::min(U, begin + kChunk);
            slice.clear();
            for (uint64_t i = begin; i < end; ++i) {
                slice.push_back(static_cast<float>(mesh.uvs[i].u));
                slice.push_back(static_cast<float>(mesh.uvs[i].v));
            }
            file.write(slice.data(), slice.size() * sizeof(float));
            if (checksum) sums[2 + 4 * chunk] = checksum64(slice.data(), slice.size() * sizeof(float), 0);
        }
    }
    file.write(mesh.normals.data(), N * sizeof(Vec3f));
    file.write(mesh.triangles.data(), F * sizeof(Triangle));
    std::string tables;
    append_names(tables, mesh.objects);
    if (flags & kKrmMaterials) {
        append_bytes(tables, &M, 8);
        append_names(tables, mesh.materials);
        append_bytes(tables, mesh.triangle_materials.data(), F * 4);
    }
    if (flags & kKrmBlocks) {
        append_bytes(tables, &B, 8);
        append_names(tables, mesh.blocks);
        append_bytes(tables, mesh.object_blocks.data(), O * 4);
    }
    file.write(tables.data(), tables.size());
    file.commit();
    if (checksum) {
        sums.back() = checksum64(tables.data(), tables.size(), 0);
        const uint64_t size = kHeaderBytes + P * sizeof(Vec3f) + U * (double_uvs ? sizeof(Vec2d) : 8) +
                              N * sizeof(Vec3f) + F * sizeof(Triangle) + tables.size();
        *checksum = checksum64(sums.data(), sums.size() * sizeof(uint64_t), size);
    }
}

uint64_t krm_file_bytes(const Mesh& mesh, uint32_t flags) {
    const auto table = [](const std::vector<std::string>& names) {
        uint64_t bytes = 0;
        for (const std::string& name : names) bytes += 4 + name.size();
        return bytes;
    };
    uint64_t bytes = kHeaderBytes + mesh.positions.size() * sizeof(Vec3f) +
                     mesh.uvs.size() * ((flags & kKrmDoubleUvs) ? sizeof(Vec2d) : 8) +
                     mesh.normals.size() * sizeof(Vec3f) + mesh.triangles.size() * sizeof(Triangle) +
                     table(mesh.objects);
    if (flags & kKrmMaterials) bytes += 8 + table(mesh.materials) + 4 * mesh.triangles.size();
    if (flags & kKrmBlocks) bytes += 8 + table(mesh.blocks) + 4 * mesh.objects.size();
    return bytes;
}

uint64_t krm_read_bytes(const std::filesystem::path& path, int source_fd) {
    const platform::ReadOnlyFile file(platform::path_of_open_file(path, source_fd));
    if (!file.is_open()) return 0;
    const int64_t size = file.size();
    unsigned char header[kHeaderBytes];
    if (size < 0 || file.read_at(0, header, kHeaderBytes) != kHeaderBytes || std::memcmp(header, kMagic, 8) != 0)
        return 0;
    return read_need(path, file, parse_header(header), uint64_t(size));
}

bool is_krm_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    char head[8];
    return std::fread(head, 1, 8, file.get()) == 8 && std::memcmp(head, kMagic, 8) == 0;
}

}  // namespace kr
