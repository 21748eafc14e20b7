// Wavefront OBJ geometry in passes over one in-memory copy of the file: a parallel count of
// every piece, a short sequential pass that numbers objects and fixes where each piece writes,
// then a parallel parse straight into the final arrays and a parallel exact triangulation of
// the polygons. Pieces never share an output range, so no pass takes a lock.
#include "mesh/obj_reader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/large_array.h"
#include "core/parallel.h"
#include "mesh/loader_common.h"
#include "mesh/obj_text.h"
#include "mesh/triangulate.h"
#include "platform/bulk_read.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr {
namespace {

using obj_text::cut_for_message;
using obj_text::next_token;

constexpr uint64_t kChunkBytes = 67108864;
constexpr uint64_t kMinPieceBytes = 1048576;
// Corner indices are u32/i32 and every mesh consumer shares the binary format's limit.
constexpr uint64_t kMaxCount = 2147483647;
constexpr uint64_t kTriangulateProgressCorners = 65536;
constexpr auto kTriangulateProgressInterval = std::chrono::nanoseconds(49999999);

struct NameStatement {
    std::string_view name;
    bool is_group = false;
};

// A face of five or more corners whose provisional fan starts at `first_triangle` of the mesh.
struct Polygon {
    uint64_t first_triangle = 0;
    uint64_t corners = 0;
};

struct Piece {
    const char* begin = nullptr;
    const char* end = nullptr;

    // Counting pass.
    uint64_t lines = 0;
    uint64_t positions = 0;
    uint64_t uvs = 0;
    uint64_t normals = 0;
    uint64_t fan_triangles = 0;
    uint64_t polygon_corners = 0;
    uint64_t largest_polygon = 0;
    bool face_before_name = false;
    std::vector<NameStatement> names;
    uint64_t name_statements = 0;  // `o` and `g` lines, kept in `names` or not
    uint64_t name_heaps = 0;       // their names' heap blocks as strings (loader::name_heap_bytes)
    uint64_t key_heaps = 0;        // and as keys 4 bytes longer, as a file with groups keys objects
    uint64_t o_statements = 0;     // the `o` lines among them, which name blocks in a file with groups
    uint64_t o_name_heaps = 0;
    bool has_group = false;
    bool names_dropped = false;  // the read's limit left no room for the list: `names` is cut short

    // Naming pass: global counts before the piece, and the object each name statement selects.
    uint64_t lines_before = 0;
    uint64_t positions_before = 0;
    uint64_t uvs_before = 0;
    uint64_t normals_before = 0;
    uint64_t triangles_before = 0;
    int64_t start_object = -1;
    std::vector<uint32_t> name_objects;

    // Parse pass.
    uint64_t quads_split = 0;
    uint64_t polygons = 0;
    std::vector<Polygon> polygon_list;
    uint64_t error_line = 0;  // 0: no error
    std::string error;
};

// A malformed line; caught at the piece level, never leaves the reader.
struct LineError {
    std::string message;
};

struct FileBytes {
    UninitArray<char> data;
    uint64_t size = 0;
};

// The whole file in one buffer. The 64 MiB chunks are read in parallel: on a large file the
// copy out of the page cache and the first touch of the buffer's pages are otherwise the one
// serial step left, slower than parsing on all threads. The hook still sees one call at a
// time, before each chunk, with the bytes finished so far.
FileBytes read_file(const std::filesystem::path& path, const std::string& shown, const ObjReadOptions& options) {
    const platform::ReadOnlyFile file(platform::path_of_open_file(path, options.source_fd));
    if (!file.is_open()) throw Error("cannot open mesh file: " + shown + ": " + platform::os_error_text(file.open_error()));
    const int64_t end = file.size();
    if (end < 0) throw Error("cannot read mesh file: " + shown + ": " + platform::os_error_text(errno));

    FileBytes bytes;
    bytes.size = static_cast<uint64_t>(end);
    // Not zero-filled: every byte is overwritten by the read. One byte at least, so that an
    // empty file still has a buffer to point into.
    bytes.data.reset(std::max<uint64_t>(bytes.size, 1));

    const uint64_t size = bytes.size;
    const int chunks = static_cast<int>((size + kChunkBytes - 1) / kChunkBytes);
    std::mutex progress_mutex;
    uint64_t done = 0;
    bool cancelled = false;
    parallel_for(chunks, options.threads, [&](int chunk) {
        const uint64_t offset = static_cast<uint64_t>(chunk) * kChunkBytes;
        const uint64_t n = std::min(kChunkBytes, size - offset);
        if (options.progress) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            if (cancelled) return;
            if (!options.progress(done, size)) {
                cancelled = true;
                return;
            }
        }
        int error = 0;
        if (file.read_at(offset, bytes.data.data() + offset, n, &error) != n)
            throw Error("cannot read mesh file: " + shown + ": " + platform::read_error_text(error));
        std::lock_guard<std::mutex> lock(progress_mutex);
        done += n;
    });
    if (cancelled) throw Cancelled();
    if (options.progress && !options.progress(size, size)) throw Cancelled();
    return bytes;
}

std::vector<Piece> cut_pieces(const char* data, uint64_t size, int threads) {
    const uint64_t divisor = std::max<uint64_t>(4ull * static_cast<uint64_t>(resolve_thread_count(threads)), 1);
    const uint64_t piece_size = std::max<uint64_t>(size / divisor + 1, kMinPieceBytes);
    std::vector<Piece> pieces;
    uint64_t start = 0;
    while (start < size) {
        uint64_t end = size;
        if (start + piece_size < size) {
            const uint64_t from = start + piece_size - 1;
            const void* lf = std::memchr(data + from, '\n', size - from);
            if (lf) end = static_cast<uint64_t>(static_cast<const char*>(lf) - data) + 1;
        }
        Piece& piece = pieces.emplace_back();
        piece.begin = data + start;
        piece.end = data + end;
        start = end;
    }
    return pieces;
}

// Calls body(line_begin, line_end) for every line; lines end at line feeds and a last line
// without one counts. body returns false to stop.
template <class Body>
void for_each_line(const char* p, const char* end, Body&& body) {
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = lf ? lf : end;
        if (!body(p, line_end)) return;
        p = lf ? lf + 1 : end;
    }
}

enum class Keyword { other, v, vt, vn, f, o, g };

Keyword classify(std::string_view key) {
    if (key.size() == 1) {
        switch (key[0]) {
            case 'v': return Keyword::v;
            case 'f': return Keyword::f;
            case 'o': return Keyword::o;
            case 'g': return Keyword::g;
            default: return Keyword::other;
        }
    }
    if (key.size() == 2 && key[0] == 'v') {
        if (key[1] == 't') return Keyword::vt;
        if (key[1] == 'n') return Keyword::vn;
    }
    return Keyword::other;
}

bool ends_statement(std::string_view token) { return token.empty() || token[0] == '#'; }

// Keeps a name statement in the piece's list, which grows within `budget` (null: no limit): a
// file of millions of one-line `o` statements holds several times its size in the list alone.
// Where the budget has no room the list stops growing and the statement is only counted.
void keep_name(Piece& piece, const NameStatement& statement, loader::CountingAllocator* budget) {
    ++piece.name_statements;
    const uint64_t length = statement.name.empty() ? 7 : statement.name.size();  // "default"
    piece.name_heaps += loader::name_heap_bytes(length);
    piece.key_heaps += loader::name_heap_bytes(length + 4);
    if (!statement.is_group) {
        ++piece.o_statements;
        piece.o_name_heaps += loader::name_heap_bytes(length);
    }
    piece.has_group = piece.has_group || statement.is_group;
    if (piece.names_dropped) return;
    if (budget != nullptr && piece.names.size() == piece.names.capacity()) {
        // Both blocks are held while the list moves into the larger one.
        const uint64_t from = piece.names.capacity(), to = std::max<uint64_t>(1, 2 * from);
        if (!budget->reserve(to * sizeof(NameStatement))) {
            piece.names_dropped = true;
            return;
        }
        piece.names.reserve(static_cast<size_t>(to));
        budget->release(from * sizeof(NameStatement));
    }
    piece.names.push_back(statement);
}

void count_piece(Piece& piece, loader::CountingAllocator* budget) {
    for_each_line(piece.begin, piece.end, [&piece, budget](const char* p, const char* e) {
        ++piece.lines;
        const std::string_view key = next_token(p, e);
        switch (classify(key)) {
            case Keyword::v: ++piece.positions; break;
            case Keyword::vt: ++piece.uvs; break;
            case Keyword::vn: ++piece.normals; break;
            case Keyword::o:
            case Keyword::g:
                keep_name(piece, {obj_text::trim(std::string_view(p, static_cast<size_t>(e - p))), key[0] == 'g'},
                          budget);
                break;
            case Keyword::f: {
                if (piece.name_statements == 0) piece.face_before_name = true;
                uint64_t n = 0;
                while (!ends_statement(next_token(p, e))) ++n;
                if (n >= 3) piece.fan_triangles += n - 2;
                if (n >= 5) {
                    piece.polygon_corners += n;
                    piece.largest_polygon = std::max(piece.largest_polygon, n);
                }
                break;
            }
            case Keyword::other: break;
        }
        return true;
    });
}

// Objects and blocks in order of first appearance. With `g` statements in the file an object
// is keyed by (block, name), so one group name may recur once per block.
class Naming {
public:
    Naming(Mesh& mesh, bool has_groups, std::string stem_block, const std::string& shown)
        : mesh_(mesh), has_groups_(has_groups), stem_block_(std::move(stem_block)), shown_(shown), blocks_(mesh.blocks) {}

    void select_block(std::string_view name) { current_block_ = blocks_.intern(name); }

    uint32_t object(std::string_view name) {
        std::string key;
        if (has_groups_) {
            if (current_block_ < 0) select_block(stem_block_);
            const uint32_t block = static_cast<uint32_t>(current_block_);
            key.assign(reinterpret_cast<const char*>(&block), sizeof block);
        }
        key.append(name);
        auto [it, added] = objects_.try_emplace(std::move(key), static_cast<uint32_t>(mesh_.objects.size()));
        if (added) {
            // A file of billions of one-line `o` statements would otherwise wrap the u32 index.
            if (mesh_.objects.size() >= kMaxCount) throw Error("the mesh file " + shown_ + " has too many objects");
            mesh_.objects.emplace_back(name);
            if (has_groups_) mesh_.object_blocks.push_back(static_cast<uint32_t>(current_block_));
        }
        return it->second;
    }

private:
    Mesh& mesh_;
    bool has_groups_;
    std::string stem_block_;
    const std::string& shown_;
    loader::NameIndex blocks_;
    int64_t current_block_ = -1;
    std::unordered_map<std::string, uint32_t> objects_;
};

// The name statements of a file as the counting pass found them.
struct NameTotals {
    uint64_t statements = 0, name_heaps = 0, key_heaps = 0;
    uint64_t o_statements = 0, o_name_heaps = 0;
    uint64_t list_bytes = 0;  // the statements' lists as they stand
};

// What the naming pass builds from the name statements, held to the end of the read, at most:
// the object each statement selects; per name (each statement's may be new, and "default"
// for faces before any) its map entry and its place in the mesh's list, where n strings of 32
// bytes take bit_ceil(n) places and half as many more while the list moves into a larger block;
// in a file with groups, where every object has its block's index (4 bytes, as the list) and
// every `o` statement may name a new block, the same for the blocks; then the heap blocks of
// the names, their keys (4 bytes longer with groups) and the blocks' names and keys, as the
// counting pass summed them (loader::name_heap_bytes).
uint64_t naming_bytes(const NameTotals& t, bool groups) {
    using loader::saturating_add;
    using loader::saturating_mul;
    // Without statements the one object, "default", is within the read's working reserve.
    if (t.statements == 0) return 0;
    // The strings of a list of `names` names as it grows, with the names' map entries.
    const auto listed = [](uint64_t names) {
        const uint64_t places = names > (uint64_t(1) << 62) ? ~uint64_t(0) : std::bit_ceil(names);
        return saturating_add(saturating_mul(names, loader::kNameEntryBytes), saturating_mul(places, 48));
    };
    const uint64_t objects = t.statements + 1;
    uint64_t bytes = saturating_add(saturating_mul(t.statements, sizeof(uint32_t)), listed(objects));
    if (!groups) return saturating_add(bytes, saturating_mul(t.name_heaps, 2));
    const uint64_t places = objects > (uint64_t(1) << 62) ? ~uint64_t(0) : std::bit_ceil(objects);
    bytes = saturating_add(bytes, saturating_add(listed(t.o_statements + 1), saturating_mul(places, 6)));
    return saturating_add(bytes, saturating_add(saturating_add(t.key_heaps, t.name_heaps),
                                                saturating_mul(t.o_name_heaps, 2)));
}

// Numbers out of the type's range either overflowed or underflowed; where the first significant
// digit sits against the decimal point, moved by the exponent, tells which. Underflow reads as
// zero (the value is finite), overflow is refused like an infinity.
bool underflows(std::string_view t) {
    size_t i = 0;
    const size_t n = t.size();
    auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
    if (i < n && t[i] == '-') ++i;
    bool found = false;
    int64_t magnitude = 0;
    for (; digit(i); ++i) {
        if (found) ++magnitude;
        else if (t[i] != '0') found = true;
    }
    if (i < n && t[i] == '.') {
        ++i;
        for (int64_t j = 1; digit(i); ++i, ++j)
            if (!found && t[i] != '0') {
                found = true;
                magnitude = -j;
            }
    }
    int64_t exponent = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        for (; digit(i); ++i) exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
        if (negative) exponent = -exponent;
    }
    return found && magnitude + exponent < 0;
}

template <class T>
struct FastDecimal;
template <>
struct FastDecimal<float> {
    static constexpr int kDigits = 7;  // below 2^24
    static constexpr float kPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};
template <>
struct FastDecimal<double> {
    static constexpr int kDigits = 15;  // below 2^53
    static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};

// Plain decimals ("-12.345678") with few digits, the form nearly every exporter writes. Both
// the digits read as an integer and the power of ten are exact in T, so one IEEE division
// rounds the decimal value correctly: the same result as the full conversion (Clinger's fast
// path). Anything else returns false and goes the long way.
template <class T>
bool parse_plain_decimal(std::string_view token, T& value) {
    const char* p = token.data();
    const char* e = p + token.size();
    const bool negative = p < e && *p == '-';
    if (negative) ++p;
    uint64_t m = 0;
    int digits = 0;
    int fraction = -1;  // digits after the point; -1 before a point
    for (; p < e; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (d <= 9) {
            m = m * 10 + d;
            ++digits;
            if (fraction >= 0) ++fraction;
        } else if (*p == '.' && fraction < 0) {
            fraction = 0;
        } else {
            return false;
        }
    }
    constexpr int kMaxFraction = static_cast<int>(std::size(FastDecimal<T>::kPow10)) - 1;
    if (digits == 0 || digits > FastDecimal<T>::kDigits || fraction > kMaxFraction) return false;
    const T magnitude = static_cast<T>(m) / FastDecimal<T>::kPow10[fraction < 0 ? 0 : fraction];
    value = negative ? -magnitude : magnitude;
    return true;
}

template <class T>
bool parse_real(std::string_view token, T& value) {
    if (!token.empty() && token[0] == '+') token.remove_prefix(1);
    if (token.empty()) return false;
    if (parse_plain_decimal(token, value)) return true;
    const char* b = token.data();
    const char* e = b + token.size();
    const auto r = std::from_chars(b, e, value, std::chars_format::general);
    if (r.ptr != e) return false;
    if (r.ec == std::errc::result_out_of_range) {
        if (!underflows(token)) return false;
        value = token[0] == '-' ? -T(0) : T(0);
        return true;
    }
    return r.ec == std::errc() && std::isfinite(value);
}

// Reads `count` components of which the first `required` must be present; absent optional
// ones are left as they are. With float_range, a component that has no finite float value is
// refused as invalid too.
template <class T>
void read_components(const char*& p, const char* e, T* out, int count, int required, const char* what,
                     bool float_range = false) {
    for (int k = 0; k < count; ++k) {
        const std::string_view token = next_token(p, e);
        if (ends_statement(token)) {
            if (k < required) throw LineError{std::string("missing ") + what + " component"};
            return;
        }
        if (!parse_real(token, out[k]) || (float_range && !std::isfinite(static_cast<float>(out[k]))))
            throw LineError{std::string("invalid ") + what + " component '" + cut_for_message(token) + "'"};
    }
}

// [+][-]digits within the signed 64-bit range.
bool parse_index(std::string_view part, int64_t& value) {
    size_t i = 0;
    if (i < part.size() && part[i] == '+') ++i;
    bool negative = false;
    if (i < part.size() && part[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == part.size()) return false;
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t m = 0;
    for (; i < part.size(); ++i) {
        const unsigned d = static_cast<unsigned char>(part[i]) - static_cast<unsigned>('0');
        if (d > 9) return false;
        if (m > (kLimit - d) / 10) return false;
        m = m * 10 + d;
    }
    if (negative) {
        value = m == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
        return true;
    }
    if (m == kLimit) return false;
    value = static_cast<int64_t>(m);
    return true;
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_invalid_index(std::string_view part, const char* what) {
    throw LineError{std::string("invalid ") + what + " index '" + cut_for_message(part) + "'"};
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_index_out_of_range(std::string_view part, const char* what) {
    throw LineError{std::string(what) + " index out of range: " + cut_for_message(part)};
}

// A 1-based or negative (counting back from the elements read so far) index, as 0-based.
inline int64_t resolve_index(std::string_view part, uint64_t count, const char* what) {
    const int64_t n = static_cast<int64_t>(count);  // count <= 2^31 - 1
    // Nearly every index is a short run of plain digits; 18 of them cannot overflow.
    if (!part.empty() && part.size() <= 18) {
        uint64_t m = 0;
        size_t i = 0;
        for (; i < part.size(); ++i) {
            const unsigned d = static_cast<unsigned char>(part[i]) - static_cast<unsigned>('0');
            if (d > 9) break;
            m = m * 10 + d;
        }
        if (i == part.size()) {
            if (m == 0) throw_invalid_index(part, what);
            if (m > static_cast<uint64_t>(n)) throw_index_out_of_range(part, what);
            return static_cast<int64_t>(m) - 1;
        }
    }
    int64_t value = 0;
    if (!parse_index(part, value) || value == 0) throw_invalid_index(part, what);
    const int64_t resolved = value > 0 ? value - 1 : n + value;
    if (resolved < 0 || resolved >= n) throw_index_out_of_range(part, what);
    return resolved;
}

class PieceParser {
public:
    PieceParser(Piece& piece, Mesh& mesh, Triangle* triangles, bool reject_quads)
        : piece_(piece), mesh_(mesh), triangles_(triangles), reject_quads_(reject_quads),
          line_(piece.lines_before), position_(piece.positions_before), uv_(piece.uvs_before),
          normal_(piece.normals_before), triangle_(piece.triangles_before),
          triangle_end_(piece.triangles_before + piece.fan_triangles), object_(piece.start_object) {}

    void run() {
        for_each_line(piece_.begin, piece_.end, [this](const char* p, const char* e) {
            ++line_;
            try {
                parse_line(p, e);
            } catch (LineError& error) {
                piece_.error_line = line_;
                piece_.error = std::move(error.message);
                return false;
            }
            return true;
        });
    }

private:
    void parse_line(const char* p, const char* e) {
        switch (classify(next_token(p, e))) {
            case Keyword::v: {
                float xyz[3];
                read_components(p, e, xyz, 3, 3, "vertex position");
                mesh_.positions[position_++] = Vec3f{xyz[0], xyz[1], xyz[2]};
                break;
            }
            case Keyword::vt: {
                double uv[2] = {0.0, 0.0};
                // Read in double, but a coordinate beyond float's range has no finite float
                // value where UVs are used: refused as a position beyond it is.
                read_components(p, e, uv, 2, 1, "texture coordinate", true);
                mesh_.uvs[uv_++] = Vec2d{uv[0], uv[1]};
                break;
            }
            case Keyword::vn: {
                float n[3];
                read_components(p, e, n, 3, 3, "normal");
                const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                if (!(length > 0.0f) || std::isinf(length)) throw LineError{"zero-length normal"};
                const float inv = 1.0f / length;
                mesh_.normals[normal_++] = Vec3f{n[0] * inv, n[1] * inv, n[2] * inv};
                break;
            }
            case Keyword::o:
            case Keyword::g: object_ = piece_.name_objects[name_++]; break;
            case Keyword::f: parse_face(p, e); break;
            case Keyword::other: break;
        }
    }

    // Corner tokens are a few bytes long: a plain scan for the slashes beats a library search.
    static size_t slash_in(std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '/') return i;
        return std::string_view::npos;
    }

    Corner parse_corner(std::string_view token) const {
        const size_t slash1 = slash_in(token);
        const std::string_view vertex = token.substr(0, slash1);
        Corner c;
        c.position = static_cast<uint32_t>(resolve_index(vertex, position_, "vertex"));
        if (slash1 == std::string_view::npos) return c;
        const std::string_view rest = token.substr(slash1 + 1);
        const size_t slash2 = slash_in(rest);
        const std::string_view texture = rest.substr(0, slash2);
        if (!texture.empty()) c.uv = static_cast<int32_t>(resolve_index(texture, uv_, "texture coordinate"));
        if (slash2 == std::string_view::npos) return c;
        const std::string_view normal = rest.substr(slash2 + 1);
        if (!normal.empty()) c.normal = static_cast<int32_t>(resolve_index(normal, normal_, "normal"));
        return c;
    }

    void emit(const Corner& a, const Corner& b, const Corner& c) {
        // The counting pass sized this piece's range with the same tokenizer; running past it
        // would mean the two passes disagree.
        if (triangle_ >= triangle_end_) throw Error("internal error: OBJ face count changed between passes");
        Triangle& t = triangles_[triangle_++];
        t.corners[0] = a;
        t.corners[1] = b;
        t.corners[2] = c;
        t.object = static_cast<uint32_t>(object_);
    }

    void parse_face(const char* p, const char* e) {
        corners_.clear();
        for (;;) {
            const std::string_view token = next_token(p, e);
            if (ends_statement(token)) break;
            corners_.push_back(parse_corner(token));
        }
        const size_t n = corners_.size();
        if (n < 3) throw LineError{"face with fewer than three corners"};
        if (reject_quads_ && n >= 5)
            throw LineError{"face with " + std::to_string(n) +
                            " corners, but polygons are set to be rejected; triangulate the mesh before export"};
        if (reject_quads_ && n == 4)
            throw LineError{"quad face, but quads are set to be rejected; triangulate the mesh before export"};
        if (object_ < 0) throw Error("internal error: OBJ face without an object");
        const Corner* c = corners_.data();
        if (n == 3) {
            emit(c[0], c[1], c[2]);
        } else if (n == 4) {
            emit(c[0], c[1], c[3]);
            emit(c[1], c[2], c[3]);
            ++piece_.quads_split;
        } else {
            piece_.polygon_list.push_back({triangle_, n});
            for (size_t i = 1; i + 1 < n; ++i) emit(c[0], c[i], c[i + 1]);
            ++piece_.polygons;
        }
    }

    Piece& piece_;
    Mesh& mesh_;
    Triangle* triangles_;
    bool reject_quads_;
    uint64_t line_;
    uint64_t position_;
    uint64_t uv_;
    uint64_t normal_;
    uint64_t triangle_;
    uint64_t triangle_end_;
    size_t name_ = 0;
    int64_t object_;
    std::vector<Corner> corners_;
};

// Replaces the provisional fans of the polygons with kr::triangulate_polygon's triangles.
// Returns the number of inexact polygons; throws kr::Cancelled when the hook asks.
uint64_t triangulate_polygons(std::vector<Piece>& pieces, Mesh& mesh, const ObjReadOptions& options,
                              uint64_t file_size) {
    bool any = false;
    for (const Piece& piece : pieces) any = any || !piece.polygon_list.empty();
    if (!any) return 0;

    std::atomic<uint64_t> inexact{0};
    std::atomic<bool> cancelled{false};
    std::mutex progress_mutex;
    auto last_report = std::chrono::steady_clock::now();

    parallel_for(static_cast<int>(pieces.size()), options.threads, [&](int index) {
        const Piece& piece = pieces[static_cast<size_t>(index)];
        std::vector<Corner> corners;
        std::vector<uint32_t> out;
        uint64_t since_report = 0;
        for (const Polygon& polygon : piece.polygon_list) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const uint64_t n = polygon.corners;
            Triangle* fan = mesh.triangles.data() + polygon.first_triangle;
            corners.assign({fan[0].corners[0], fan[0].corners[1], fan[0].corners[2]});
            for (uint64_t k = 1; k < n - 2; ++k) corners.push_back(fan[k].corners[2]);
            out.clear();
            if (!triangulate_polygon(mesh.positions, corners.data(), n, out))
                inexact.fetch_add(1, std::memory_order_relaxed);
            if (out.size() != 3 * (n - 2)) throw Error("internal error: a polygon gave the wrong number of triangles");
            for (uint64_t k = 0; k < n - 2; ++k)
                for (int j = 0; j < 3; ++j) {
                    const uint32_t at = out[3 * k + static_cast<uint64_t>(j)];
                    if (at >= n) throw Error("internal error: a polygon triangle names a corner outside it");
                    fan[k].corners[j] = corners[at];
                }
            since_report += n;
            if (since_report >= kTriangulateProgressCorners) {
                since_report = 0;
                if (options.progress) {
                    std::lock_guard<std::mutex> lock(progress_mutex);
                    const auto now = std::chrono::steady_clock::now();
                    if (!cancelled.load() && now - last_report > kTriangulateProgressInterval) {
                        last_report = now;
                        if (!options.progress(file_size, file_size)) cancelled.store(true);
                    }
                }
            }
        }
    });
    if (cancelled.load()) throw Cancelled();
    return inexact.load();
}

}  // namespace

void check_obj_counts(const std::string& shown, uint64_t triangles, uint64_t positions, uint64_t uvs,
                      uint64_t normals) {
    if (triangles <= kMaxCount && positions <= kMaxCount && uvs <= kMaxCount && normals <= kMaxCount) return;
    throw Error("the mesh file " + shown + " is too large (" + std::to_string(triangles) + " triangles, " +
                std::to_string(positions) + " positions, " + std::to_string(uvs) + " texture coordinates, " +
                std::to_string(normals) + " normals)");
}

Mesh read_obj(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report) {
    const std::string shown = path.string();
    FileBytes file = read_file(path, shown, options);
    std::vector<Piece> pieces = cut_pieces(file.data.data(), file.size, options.threads);
    const int piece_count = static_cast<int>(pieces.size());

    // The name statements' list grows within what the limit leaves beside the file.
    std::optional<loader::CountingAllocator> name_budget;
    if (options.memory_limit_bytes > 0)
        name_budget.emplace(options.memory_limit_bytes > file.size ? options.memory_limit_bytes - file.size : 1);
    loader::CountingAllocator* budget = name_budget ? &*name_budget : nullptr;
    parallel_for(piece_count, options.threads,
                 [&pieces, budget](int i) { count_piece(pieces[static_cast<size_t>(i)], budget); });

    // The global totals before every piece.
    uint64_t lines = 0, positions = 0, uvs = 0, normals = 0, triangles = 0, polygon_corners = 0, largest = 0;
    NameTotals names;
    bool has_groups = false, names_dropped = false;
    for (Piece& piece : pieces) {
        piece.lines_before = lines;
        piece.positions_before = positions;
        piece.uvs_before = uvs;
        piece.normals_before = normals;
        piece.triangles_before = triangles;
        lines += piece.lines;
        positions += piece.positions;
        uvs += piece.uvs;
        normals += piece.normals;
        triangles += piece.fan_triangles;
        polygon_corners += piece.polygon_corners;
        largest = std::max(largest, piece.largest_polygon);
        names.statements += piece.name_statements;
        names.name_heaps += piece.name_heaps;
        names.key_heaps += piece.key_heaps;
        names.o_statements += piece.o_statements;
        names.o_name_heaps += piece.o_name_heaps;
        names.list_bytes += piece.names.capacity() * sizeof(NameStatement);
        has_groups = has_groups || piece.has_group;
        names_dropped = names_dropped || piece.names_dropped;
    }
    check_obj_counts(shown, triangles, positions, uvs, normals);

    if (options.memory_limit_bytes > 0) {
        const uint64_t workers = static_cast<uint64_t>(
            std::max(std::min(resolve_thread_count(options.threads), piece_count), 1));
        uint64_t needed = 16 * (5 * triangles + uvs + 8 * std::min(polygon_corners, workers * largest)) + file.size +
                          12 * (positions + normals) + names.list_bytes + naming_bytes(names, has_groups);
        // A list cut short was refused more than the limit allows beside the file.
        if (names_dropped) needed = std::max(needed, loader::saturating_add(file.size, name_budget->refused_peak));
        if (names_dropped || needed > options.memory_limit_bytes) {
            throw loader::mesh_over_limit(loader::display_name(path), triangles, needed, options.memory_limit_bytes);
        }
    }

    // Naming: the objects in first-appearance order.
    Mesh mesh;
    std::string stem = path.stem().string();
    Naming naming(mesh, has_groups, stem.empty() ? std::string("default") : std::move(stem), shown);
    int64_t current = -1;
    for (Piece& piece : pieces) {
        if (current < 0 && piece.face_before_name) current = naming.object("default");
        piece.start_object = current;
        piece.name_objects.reserve(piece.names.size());
        for (const NameStatement& s : piece.names) {
            if (has_groups && !s.is_group) naming.select_block(s.name.empty() ? std::string_view("default") : s.name);
            current = naming.object(s.name.empty() ? std::string_view("default") : s.name);
            piece.name_objects.push_back(static_cast<uint32_t>(current));
        }
    }

    // The counting pass fixed every piece's output range, so pieces write their triangles to
    // their final place at once instead of into private lists that would be copied after.
    size_large(mesh.positions, positions, options.threads);
    size_large(mesh.uvs, uvs, options.threads);
    size_large(mesh.normals, normals, options.threads);
    size_large(mesh.triangles, triangles, options.threads);
    const bool reject_quads = options.quads == 1;
    parallel_for(piece_count, options.threads, [&](int i) {
        PieceParser(pieces[static_cast<size_t>(i)], mesh, mesh.triangles.data(), reject_quads).run();
    });
    for (const Piece& piece : pieces)
        if (piece.error_line != 0) throw Error(shown + ":" + std::to_string(piece.error_line) + ": " + piece.error);
    if (triangles == 0) throw Error("mesh has no faces: " + shown);
    // Nothing reads the text after the parse (names were copied by the naming pass), and
    // polygon-heavy files still have their triangulation ahead.
    file.data = UninitArray<char>();

    const uint64_t inexact = triangulate_polygons(pieces, mesh, options, file.size);

    if (report) {
        ObjReadReport r;
        r.lines = lines;
        for (const Piece& piece : pieces) {
            r.quads_split += piece.quads_split;
            r.polygons += piece.polygons;
        }
        r.polygons_inexact = inexact;
        *report = r;
    }
    return mesh;
}

}  // namespace kr
