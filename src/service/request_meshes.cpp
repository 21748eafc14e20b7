// The requests of the mesh operations: mesh.objects, the three loads, mesh.release and
// mesh.preview, with the client object descriptions of the memory and section loads.
#include <algorithm>
#include <set>

#include "service/request_fields.h"

namespace kr::service::detail {
namespace {

constexpr size_t kMaxObjectNames = 4096;
constexpr size_t kMaxObjectNameBytes = 1024;
// The total binds before the other two limits together do: 4096 names of 1024 bytes would be 4
// MiB, while this allows 256 KiB, an average of 64 bytes for a full list.
constexpr size_t kMaxObjectNamesTotal = 262144;

// Turns a JSON list into an array of fixed length. The copy writes as many values as it was given,
// so it relies on number_array, which is told N, to return no more than that; a longer list would
// run past the end of out.
template <size_t N>
std::array<double, N> fixed_numbers(const Reader& r, std::string_view name) {
    const std::vector<double> values = r.number_array(name, N);
    std::array<double, N> out{};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// The names of a file's objects to keep, sorted so that repeats sit side by side.
std::vector<std::string> read_object_names(const Reader& r) {
    std::vector<std::string> names = r.string_list("objects", true);
    const std::string at = r.path("objects");
    // The count is checked before the sort, so an oversized list is refused without being sorted
    // first.
    if (names.size() > kMaxObjectNames) r.fail(at, "at most 4096 names");
    std::sort(names.begin(), names.end());
    // Equal names are neighbours only because of the sort above. The sorted order is also what the
    // caller gets, so the client's own order is lost.
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) r.fail(at, "names must not repeat");
    size_t total = 0;
    for (const std::string& name : names) {
        // Each name is limited before its size is added, so with at most 4096 names the sum stays
        // far from overflowing.
        if (name.empty() || name.size() > kMaxObjectNameBytes) r.fail(at, "names must be 1 to 1024 bytes");
        total += name.size();
    }
    if (total > kMaxObjectNamesTotal) r.fail(at, "the names must total at most 262144 bytes");
    return names;
}

// Reads one client object for the memory and process loads. Members read through the optional_
// calls may be missing and leave their field unset, while the others go through the plain calls.
// The faults are raised on o, whose path names the element of the objects list.
ObjectDesc read_object(const Reader& o) {
    o.reject_unknown({"name", "match", "matrix", "normal_matrix", "vertices", "corners", "faces", "positions",
                      "corner_verts", "face_starts", "ngon_triangles", "ngon_faces", "normals", "uvs",
                      "normals_domain", "materials", "material_index", "polygroups", "colors"});
    ObjectDesc d;
    d.name = o.string("name", true);
    d.match = o.optional_string("match", true);
    d.matrix = fixed_numbers<16>(o, "matrix");
    d.normal_matrix = fixed_numbers<9>(o, "normal_matrix");
    d.vertices = o.count("vertices");
    d.corners = o.count("corners");
    d.faces = o.count("faces");
    d.positions = o.array_ref("positions");
    d.corner_verts = o.array_ref("corner_verts");
    d.face_starts = o.array_ref("face_starts");
    d.ngon_triangles = o.optional_array_ref("ngon_triangles");
    d.ngon_faces = o.optional_array_ref("ngon_faces");
    d.normals = o.array_ref("normals");
    d.uvs = o.optional_array_ref("uvs");
    // The three spellings are matched exactly, in capitals; "point" is refused like any unknown
    // word.
    const std::string domain = o.string("normals_domain", true);
    if (domain == "POINT") d.normals_domain = NormalsDomain::point;
    else if (domain == "FACE") d.normals_domain = NormalsDomain::face;
    else if (domain == "CORNER") d.normals_domain = NormalsDomain::corner;
    else o.fail(o.path("normals_domain"), "expected POINT, FACE or CORNER");
    // An absent list leaves d.materials unset, whereas an empty list sets it to an empty vector.
    // The material_index check below tells the two apart.
    if (const std::optional<Json> materials = o.find("materials")) {
        // Material names may be empty (a slot without a material), unlike every other name.
        const std::string at = o.path("materials");
        if (!materials->is_array()) o.fail(at, "expected a list of strings, got " + describe_value(*materials));
        std::vector<std::string> names;
        names.reserve(materials->size());
        for (size_t j = 0; j < materials->size(); ++j) {
            // The fault test has to precede string_view(), which is meant for a string node. The
            // text is then copied into names, so the description owns it and does not depend on
            // the parsed line.
            const Json name = (*materials)[j];
            if (const std::optional<std::string> fault = Reader::string_fault(name, false))
                o.fail(Reader::element_path(at, j), *fault);
            names.emplace_back(name.string_view());
        }
        d.materials = std::move(names);
    }
    d.material_index = o.optional_array_ref("material_index");
    // Only one direction is required: materials without an index pass, an index without materials
    // does not. An empty materials list is enough to satisfy it.
    if (d.material_index && !d.materials) o.fail(o.path("material_index"), "needs \"materials\"");
    d.polygroups = o.optional_array_ref("polygroups");
    d.colors = o.optional_array_ref("colors");
    return d;
}

// Shared by read_load_shm and read_load_process. At least one object is required, and each element
// must itself be an object before a nested reader is made for it. That reader carries the
// element's path, so a fault deep inside one of many objects still says which one.
std::vector<ObjectDesc> read_objects(const Reader& r) {
    const Json& list = r.required("objects");
    const std::string at = r.path("objects");
    if (!list.is_array()) r.fail(at, "expected a list of objects, got " + describe_value(list));
    if (list.empty()) r.fail(at, "must not be empty");
    std::vector<ObjectDesc> objects;
    objects.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string element = Reader::element_path(at, i);
        if (!list[i].is_object()) r.fail(element, "expected an object, got " + describe_value(list[i]));
        objects.push_back(read_object(r.nested_at(list[i], element)));
    }
    return objects;
}

}  // namespace

MeshObjects read_mesh_objects(const Reader& r) {
    r.reject_unknown({"id", "op", "path", "progress"});
    MeshObjects m;
    m.path = r.string("path", true);
    m.progress = r.boolean_or("progress", false);
    return m;
}

// Here objects is a list of names to pick from the file, not the descriptions the other two loads
// take. The orientation can come from up or from matrix, and both end in l.matrix.
LoadFile read_load_file(const Reader& r) {
    r.reject_unknown({"id", "op", "uvs", "key", "path", "up", "matrix", "progress", "objects", "quads", "token", "hash"});
    LoadFile l;
    l.uvs = r.boolean_or("uvs", false);
    l.key = r.key("key");
    l.path = r.string("path", true);
    // With Z, as with no up at all, l.matrix stays unset unless the request gives a matrix.
    if (const std::optional<std::string> up = r.optional_string("up", true)) {
        if (r.find("matrix")) r.fail(r.path("up"), "give up or matrix, not both");
        // The matrix is stored row by row, so the point (1, 2, 3) of the file becomes (1, -3, 2).
        if (*up == "Y") {
            // A Y-up file into korrin's Z-up frame: the file's y becomes z and its z becomes -y.
            l.matrix = std::array<double, 16>{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
        } else if (*up != "Z") {
            r.fail(r.path("up"), "expected Y or Z");
        }
    }
    // Cannot overwrite the Y-up matrix set above, because a request with both members has already
    // been refused.
    if (r.find("matrix")) {
        // Row by row, elements 12 to 15 are the last row and 3, 7 and 11 hold the translation. A
        // matrix written column by column with a nonzero translation has it in 12 to 14 and is
        // refused here.
        const std::array<double, 16> m = fixed_numbers<16>(r, "matrix");
        // Compared exactly: a projective last row has no meaning for a mesh.
        if (m[12] != 0.0 || m[13] != 0.0 || m[14] != 0.0 || m[15] != 1.0)
            r.fail(r.path("matrix"), "the last row must be 0 0 0 1");
        l.matrix = m;
    }
    l.progress = r.boolean_or("progress", false);
    if (r.find("objects")) l.objects = read_object_names(r);
    if (const std::optional<std::string> quads = r.optional_string("quads", true)) {
        if (*quads != "split" && *quads != "reject") r.fail(r.path("quads"), "expected split or reject");
        l.quads = *quads;
    }
    // Fills both fields through references; the three loads share this call so that token and hash
    // follow the same rules in each.
    r.read_token_hash(l.token, l.hash);
    return l;
}

LoadShm read_load_shm(const Reader& r) {
    r.reject_unknown({"id", "op", "key", "section", "size", "objects", "token", "hash"});
    LoadShm l;
    l.key = r.key("key");
    l.section = r.string("section", true);
    l.size = r.count("size");
    // A count of 0 is a valid number to the reader, so the empty section has to be refused
    // separately.
    if (l.size == 0) r.fail(r.path("size"), "must be positive");
    l.objects = read_objects(r);
    r.read_token_hash(l.token, l.hash);
    return l;
}

LoadProcess read_load_process(const Reader& r) {
    r.reject_unknown({"id", "op", "key", "pid", "objects", "token", "hash"});
    LoadProcess l;
    l.key = r.key("key");
    const uint64_t pid = r.count("pid");
    // Checked while still 64 bits wide: 4294967297 narrowed first would name process 1.
    if (pid < 1 || pid > UINT32_MAX) r.fail(r.path("pid"), "out of range");
    l.pid = static_cast<uint32_t>(pid);
    l.objects = read_objects(r);
    r.read_token_hash(l.token, l.hash);
    return l;
}

MeshRelease read_mesh_release(const Reader& r) {
    r.reject_unknown({"id", "op", "keys"});
    return MeshRelease{r.key_list("keys", false)};
}

MeshPreview read_mesh_preview(const Reader& r) {
    r.reject_unknown({"id", "op", "key", "section", "size"});
    MeshPreview p;
    p.key = r.key("key");
    p.section = r.string("section", true);
    p.size = r.count("size");
    // The same rule as for a memory load: a section of zero bytes is refused.
    if (p.size == 0) r.fail(r.path("size"), "must be positive");
    return p;
}

}  // namespace kr::service::detail
