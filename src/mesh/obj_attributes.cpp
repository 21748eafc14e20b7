// The attribute pass over an OBJ file: usemtl runs, mtllib names, vertex colours, then the Kd
// colours of the material libraries beside the file. Sequential and tolerant: only the OBJ file
// itself, its agreement with the mesh and the read's memory limit can fail it.
#include "mesh/obj_attributes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "mesh/loader_common.h"
#include "mesh/obj_text.h"
#include "platform/bulk_read.h"
#include "platform/os.h"

namespace kr {
namespace {

using loader::name_heap_bytes;
using loader::saturating_add;
using obj_text::next_token;
using obj_text::parse_float_exact;
using obj_text::trim;

// The heap block glibc gives a request of n bytes: n and its 8-byte header in steps of 16, 32
// at least.
uint64_t block_bytes(uint64_t n) { return std::max<uint64_t>(32, (saturating_add(n, 8 + 15)) / 16 * 16); }

// The heap blocks of a path whose text is `length` bytes long in `parts` elements, whose own
// texts take `part_heaps`: GCC's std::filesystem::path keeps its text and, with two elements or
// more, one block of an 8-byte header and 48 bytes an element.
uint64_t path_heap_bytes(uint64_t length, uint64_t parts, uint64_t part_heaps) {
    const uint64_t text = name_heap_bytes(length);
    return parts > 1 ? text + block_bytes(8 + 48 * parts) + part_heaps : text;
}

uint64_t path_heap_bytes(const std::filesystem::path& path) {
    uint64_t parts = 0, part_heaps = 0;
    for (const std::filesystem::path& part : path) {
        ++parts;
        part_heaps += name_heap_bytes(part.native().size());
    }
    return path_heap_bytes(path.native().size(), parts, part_heaps);
}

// What reading a file of `size` bytes whole holds: its text and the stream's buffer.
uint64_t text_bytes(uint64_t size) { return saturating_add(block_bytes(saturating_add(size, 1)), 8192 + 16); }

// What one entry of an unordered map keyed by a view into the file takes: its node (the next
// link, the 16-byte view, the value, the cached hash) and the buckets' share as the table grows.
constexpr uint64_t kViewEntryBytes = 48 + 3 * 8;

// What the pass holds, counted before it is allocated. Past the limit the pass keeps nothing
// more and reads on only to count, so that its refusal states the whole need rather than the
// limit it ran into.
class Held {
public:
    explicit Held(uint64_t limit) : limit_(limit == 0 ? ~uint64_t(0) : limit) {}

    // False once the count has passed the limit: then nothing more may be kept.
    bool take(uint64_t n) {
        used_ = saturating_add(used_, n);
        peak_ = std::max(peak_, used_);
        over_ = over_ || used_ > limit_;
        return !over_;
    }
    void give(uint64_t n) { used_ -= std::min(used_, n); }
    bool over() const { return over_; }

    [[noreturn]] void refuse(const std::filesystem::path& path) const {
        throw OutOfMemory(0,
                          "the materials of the mesh file " + loader::display_name(path) + " need about " +
                              std::to_string(loader::mib_rounded_up(peak_)) + " MB; the limit is " +
                              std::to_string(loader::mib_rounded_down(limit_)) + " MB",
                          peak_, limit_);
    }

private:
    uint64_t limit_;
    uint64_t used_ = 0;
    uint64_t peak_ = 0;
    bool over_ = false;
};

// The size of a readable regular file, or nothing. Folders, pipes and devices are refused up
// front: a library name in someone's OBJ must not make the reader block on a pipe or stream a
// device.
// The size of a regular file, or nothing, with why in `reason` when it is given (": " + the
// system's text, or " (not a regular file)").
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path, std::string* reason = nullptr) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    uint64_t size = 0;
    if (status.type() == std::filesystem::file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!ec && !std::filesystem::is_regular_file(status)) {
        if (reason) *reason = " (not a regular file)";
        return std::nullopt;
    } else if (!ec) {
        size = std::filesystem::file_size(path, ec);
    }
    if (ec) {
        if (reason) *reason = ": " + platform::os_error_text(ec.value());
        return std::nullopt;
    }
    return size;
}

// The whole file, or nothing, with why in `reason` (": " + the system's text), when it cannot
// be read as the `size` bytes it was found to hold.
std::optional<std::string> read_bytes(const std::filesystem::path& path, uint64_t size, std::string* reason = nullptr) {
    const platform::ReadOnlyFile in(path);
    int error = in.open_error();
    if (in.is_open()) {
        std::string bytes(static_cast<size_t>(size), '\0');
        if (in.read_at(0, bytes.data(), size, &error) == size) return bytes;
        if (reason) *reason = ": " + platform::read_error_text(error);
        return std::nullopt;
    }
    if (reason) *reason = ": " + platform::os_error_text(error);
    return std::nullopt;
}

void check_cancel(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

// Calls body(line begin, line end) for every line; a run told to stop ends within a few
// thousand lines or a megabyte of text, however long the file. Bodies that take long over one
// line check on their own.
template <class Body>
void for_each_line(std::string_view text, const std::atomic<bool>* cancel, Body&& body) {
    constexpr unsigned kLinesBetweenChecks = 4096;
    constexpr size_t kBytesBetweenChecks = size_t(1) << 20;
    const char* p = text.data();
    const char* end = p + text.size();
    const char* next_check = p + std::min(text.size(), kBytesBetweenChecks);
    unsigned lines = 0;
    while (p < end) {
        if (++lines == kLinesBetweenChecks || p >= next_check) {
            lines = 0;
            next_check = p + std::min(static_cast<size_t>(end - p), kBytesBetweenChecks);
            check_cancel(cancel);
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = lf ? lf : end;
        body(p, line_end);
        p = lf ? lf + 1 : end;
    }
}

// Up to `max` tokens of the line, stopping at the first one that starts with "#".
size_t tokens_of(const char* p, const char* e, std::string_view* out, size_t max) {
    size_t n = 0;
    for (;;) {
        const std::string_view t = next_token(p, e);
        if (t.empty() || t[0] == '#') return n;
        if (n < max) out[n] = t;
        ++n;
    }
}

// The text after the keyword that opens the line, trimmed; "#" text stays part of it.
std::string_view rest_after(const char* p, const char* e, std::string_view keyword) {
    const std::string_view line(p, static_cast<size_t>(e - p));
    const size_t at = line.find(keyword);
    return trim(line.substr(at + keyword.size()));
}

// The material names of the file with their index and the list's growth, counted as they come.
class Materials {
public:
    Materials(std::vector<std::string>& names, Held& held) : names_(names), index_(names), held_(held) {}

    // The name's index. A new name past the limit is counted and not kept (0 stands for it).
    uint32_t intern(std::string_view name) {
        if (const std::optional<uint32_t> known = index_.find(name)) return *known;
        // The list's strings move to a block twice as large, both held meanwhile; the name is a
        // string in the list and a key in the index.
        if (count_ == places_) {
            const uint64_t from = places_;
            places_ = std::max<uint64_t>(1, 2 * places_);
            held_.take(32 * places_);
            held_.give(32 * from);
        }
        ++count_;
        if (!held_.take(loader::kNameEntryBytes + 2 * name_heap_bytes(name.size()))) return 0;
        if (names_.capacity() < places_) names_.reserve(static_cast<size_t>(places_));
        return index_.intern(name);
    }
    std::optional<uint32_t> find(std::string_view name) const { return index_.find(name); }
    uint64_t count() const { return count_; }

private:
    std::vector<std::string>& names_;
    loader::NameIndex index_;
    Held& held_;
    uint64_t count_ = 0, places_ = 0;
};

// The elements and text of the OBJ file's folder, from which each library's path is made.
struct FolderShape {
    std::string text;  // with a separator at its end unless it is empty
    uint64_t parts = 0;
    uint64_t part_heaps = 0;
};

FolderShape folder_shape(const std::filesystem::path& folder) {
    FolderShape f;
    f.text = folder.native();
    if (!f.text.empty() && f.text.back() != '/') f.text += '/';
    for (const std::filesystem::path& part : folder) {
        ++f.parts;
        f.part_heaps += name_heap_bytes(part.native().size());
    }
    return f;
}

// A library beside the OBJ file: its path's text and what its path will hold on the heap.
struct LibraryPath {
    std::string text;
    uint64_t heap_bytes = 0;
};

// The library `token` names, or nothing for a name that would reach outside the OBJ file's
// folder. Names are judged as Windows reads them: backslashes separate and a drive letter makes
// a name rooted, so a file written on Windows resolves the same here. A plain file name, the
// usual case, is its own normal form.
std::optional<LibraryPath> library_path(const FolderShape& folder, std::string_view token) {
    const bool drive = token.size() >= 2 && token[1] == ':' &&
                       ((token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z'));
    if (drive) return std::nullopt;
    uint64_t parts = folder.parts, part_heaps = folder.part_heaps;
    std::string normal;
    if (token.find_first_of("/\\") == std::string_view::npos && token != "." && token != "..") {
        normal = token;
        ++parts;
        part_heaps += name_heap_bytes(token.size());
    } else {
        std::string name(token);
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::filesystem::path path = std::filesystem::path(name).lexically_normal();
        if (path.has_root_name() || path.has_root_directory()) return std::nullopt;
        for (const std::filesystem::path& element : path) {
            if (element == "..") return std::nullopt;
            ++parts;
            part_heaps += name_heap_bytes(element.native().size());
        }
        normal = path.native();
    }
    LibraryPath library;
    library.text.reserve(folder.text.size() + normal.size());
    library.text.append(folder.text).append(normal);
    library.heap_bytes = path_heap_bytes(library.text.size(), parts, part_heaps);
    return library;
}

// What a library holds while the libraries are found, besides its place in the list of
// namings: its path and slot in the list of libraries, and its entry in the index of paths
// that keeps the last naming of each.
uint64_t found_library_bytes(const LibraryPath& library) {
    return sizeof(std::filesystem::path) + library.heap_bytes + kViewEntryBytes + 1;
}

// The index of the library names as written: each name's last naming, the top bit marking a
// name that reaches out of the folder.
using Namings = std::unordered_map<std::string_view, uint64_t>;
constexpr uint64_t kOutside = uint64_t(1) << 63;

// Every library named, each once in the order of its last naming: a library's colours replace
// those of every library read before it, so reading them in that order gives what reading every
// naming in turn gives. `namings` is emptied here.
std::vector<std::filesystem::path> named_libraries(Namings& namings, const FolderShape& folder,
                                                   const std::atomic<bool>* cancel) {
    std::vector<std::pair<uint64_t, std::string_view>> named;
    named.reserve(namings.size());
    for (const auto& [token, last] : namings)
        if (!(last & kOutside)) named.emplace_back(last, token);
    Namings().swap(namings);
    std::sort(named.begin(), named.end());

    std::vector<std::filesystem::path> libraries;
    libraries.reserve(named.size());
    for (size_t i = 0; i < named.size(); ++i) {
        if (i % 256 == 0) check_cancel(cancel);
        if (std::optional<LibraryPath> library = library_path(folder, named[i].second))
            libraries.emplace_back(std::move(library->text));
    }
    // Two names of one library ("a.mtl", "./a.mtl") keep the later naming's place.
    std::vector<char> keep(libraries.size(), 0);
    {
        std::unordered_set<std::string_view> seen;
        for (size_t i = libraries.size(); i-- > 0;) keep[i] = seen.insert(libraries[i].native()).second;
    }
    size_t kept = 0;
    for (size_t i = 0; i < libraries.size(); ++i)
        if (keep[i]) libraries[kept++] = std::move(libraries[i]);
    libraries.resize(kept);
    return libraries;
}

// Reads one library's Kd colours into the materials' colours, or counts its text when that is
// past the limit.
void read_library(const std::filesystem::path& path, const Materials& materials, std::vector<Vec3f>& colors,
                  Held& held, const std::atomic<bool>* cancel) {
    check_cancel(cancel);
    const std::optional<uint64_t> size = regular_file_size(path);
    if (!size) return;
    const uint64_t bytes = text_bytes(*size);
    // One library is held at a time, so one past the limit leaves the next one its own count.
    const bool fits = held.take(bytes);
    const std::optional<std::string> text = fits ? read_bytes(path, *size) : std::nullopt;
    if (text) {
        std::optional<uint32_t> current;
        for_each_line(*text, cancel, [&](const char* p, const char* e) {
            std::string_view tokens[4];
            const size_t n = tokens_of(p, e, tokens, 4);
            if (n == 0) return;
            if (tokens[0] == "newmtl") {
                // Only the materials the file uses take a colour; an empty name takes none.
                const std::string_view name = rest_after(p, e, "newmtl");
                current = name.empty() ? std::nullopt : materials.find(name);
            } else if (tokens[0] == "Kd" && n >= 4 && current) {
                Vec3f c;
                if (parse_float_exact(tokens[1], c.x) && parse_float_exact(tokens[2], c.y) &&
                    parse_float_exact(tokens[3], c.z))
                    colors[*current] = c;
            }
        });
    }
    held.give(bytes);
}

}  // namespace

uint64_t obj_attributes_base_bytes(uint64_t file_size, const Mesh& mesh) {
    // The small blocks every pass takes (the folder's name, the first names and their tables).
    constexpr uint64_t kSmallBytes = 4096;
    const uint64_t arrays = 4 * uint64_t(mesh.triangles.size()) + 12 * uint64_t(mesh.positions.size()) + kSmallBytes;
    return saturating_add(text_bytes(file_size), arrays);
}

ObjAttributes read_obj_attributes(const std::filesystem::path& path, const Mesh& mesh,
                                  const std::atomic<bool>* cancel, uint64_t memory_limit_bytes) {
    const std::string shown = path.string();
    std::string reason;
    const std::optional<uint64_t> size = regular_file_size(path, &reason);
    if (!size) throw Error("cannot open " + shown + reason);
    Held held(memory_limit_bytes);
    if (!held.take(obj_attributes_base_bytes(*size, mesh))) held.refuse(path);
    std::optional<std::string> text = read_bytes(path, *size, &reason);
    if (!text) throw Error("cannot open " + shown + reason);

    ObjAttributes a;
    a.triangle_materials.reserve(mesh.triangles.size());
    a.vertex_colors.reserve(mesh.positions.size());
    const auto mismatch = [&shown] { return Error("OBJ attributes do not match the mesh read from " + shown); };
    Materials materials(a.materials, held);
    std::optional<uint32_t> current;
    bool has_colors = false;
    // Each library name as written, with its last naming; a name is kept once however often it
    // comes, and what finding its library will hold is counted beside.
    const FolderShape folder = folder_shape(path.parent_path());
    Namings namings;
    uint64_t naming = 0, distinct = 0, library_need = 0;

    for_each_line(*text, cancel, [&](const char* p, const char* e) {
        std::string_view tokens[7];
        const size_t n = tokens_of(p, e, tokens, 7);
        if (n == 0) return;
        const std::string_view key = tokens[0];
        if (key == "v") {
            if (a.vertex_colors.size() == mesh.positions.size()) throw mismatch();
            Vec3f c;
            if (n >= 7 && parse_float_exact(tokens[4], c.x) && parse_float_exact(tokens[5], c.y) &&
                parse_float_exact(tokens[6], c.z)) {
                a.vertex_colors.push_back(c);
                has_colors = true;
            } else {
                a.vertex_colors.push_back(Vec3f{0, 0, 0});
            }
        } else if (key == "usemtl") {
            current = materials.intern(rest_after(p, e, "usemtl"));
        } else if (key == "mtllib") {
            // A line may name millions of libraries, so the stop is looked at along it.
            const char* q = p;
            next_token(q, e);
            for (;;) {
                const std::string_view t = next_token(q, e);
                if (t.empty() || t[0] == '#') break;
                if (++naming % 4096 == 0) check_cancel(cancel);
                if (const auto it = namings.find(t); it != namings.end()) {
                    it->second = (it->second & kOutside) | naming;
                    continue;
                }
                ++distinct;
                const std::optional<LibraryPath> library = library_path(folder, t);
                if (library) library_need = saturating_add(library_need, found_library_bytes(*library));
                if (held.take(kViewEntryBytes)) namings.emplace(t, library ? naming : naming | kOutside);
            }
        } else if (key == "f") {
            if (!current) current = materials.intern("default");
            const size_t corners = n - 1;
            const size_t count = corners >= 3 ? corners - 2 : 1;
            if (mesh.triangles.size() - a.triangle_materials.size() < count) throw mismatch();
            a.triangle_materials.insert(a.triangle_materials.end(), count, *current);
        }
    });

    if (a.triangle_materials.size() != mesh.triangles.size() || a.vertex_colors.size() != mesh.positions.size())
        throw mismatch();
    if (!has_colors) a.vertex_colors.clear();
    const uint64_t color_bytes = 12 * materials.count();
    held.take(color_bytes);

    // The namings' index gives way to a list of the namings in order, and that to the libraries.
    const uint64_t order_bytes = sizeof(std::pair<uint64_t, std::string_view>) * distinct;
    held.take(order_bytes);
    held.give(kViewEntryBytes * distinct);
    held.take(library_need);
    if (held.over()) held.refuse(path);
    a.material_libraries = named_libraries(namings, folder, cancel);
    text.reset();
    held.give(order_bytes + library_need + text_bytes(*size));
    for (const std::filesystem::path& library : a.material_libraries)
        held.take(sizeof(std::filesystem::path) + path_heap_bytes(library));

    a.material_colors.assign(a.materials.size(), Vec3f{0.8f, 0.8f, 0.8f});
    for (const std::filesystem::path& library : a.material_libraries)
        read_library(library, materials, a.material_colors, held, cancel);
    if (held.over()) held.refuse(path);
    return a;
}

void attach_obj_attributes(Mesh& mesh, const std::filesystem::path& path, const std::atomic<bool>* cancel,
                           uint64_t memory_limit_bytes) {
    ObjAttributes a = read_obj_attributes(path, mesh, cancel, memory_limit_bytes);
    mesh.materials = std::move(a.materials);
    mesh.triangle_materials = std::move(a.triangle_materials);
}

}  // namespace kr
