/*
 * Turns a mesh record of the tree into a SceneMesh: control points, faces, an index per corner for
 * each attribute, and a material number per face. Points and faces come first, because the layers
 * are spread over the corners with the faces and vertex indices made there. Indices out of range
 * are clamped, while fractional indices and counts too large for 32 bits fail the load. Arrays are
 * emptied as they are used, so a record can be read only once. The same layer names tell the
 * binary parser which arrays to inflate.
 */
#include "mesh/fbx_geometry.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

namespace kr::fbx {
namespace {

// What selects an attribute's entry: the corner's position in the polygon list, its control point,
// its face, or nothing, in which case entry 0 serves the whole mesh.
enum class Mapping { kNone, kCorner, kVertex, kFace, kAll };

// The layer elements the reader takes, with the records of their values and of their indices.
struct LayerNames {
    std::string_view kind;
    std::string_view data;
    std::string_view index;  // empty: the layer has no index record
};
constexpr LayerNames kNormalLayer{"LayerElementNormal", "Normals", "NormalsIndex"};
constexpr LayerNames kUvLayer{"LayerElementUV", "UV", "UVIndex"};
constexpr LayerNames kColorLayer{"LayerElementColor", "Colors", "ColorIndex"};
constexpr LayerNames kMaterialLayer{"LayerElementMaterial", "Materials", ""};
// is_mesh_array searches this table. The binary parser keeps no data for a layer missing from it,
// so a layer read below has to be listed here too.
constexpr LayerNames kLayers[] = {kNormalLayer, kUvLayer, kColorLayer, kMaterialLayer};

Mapping mapping_of(std::string_view m) {
    if (m == "ByPolygonVertex") return Mapping::kCorner;
    if (m == "ByVertice" || m == "ByVertex" || m == "ByControlPoint") return Mapping::kVertex;
    if (m == "ByPolygon") return Mapping::kFace;
    if (m == "AllSame") return Mapping::kAll;
    return Mapping::kNone;  // ByEdge and anything unknown: not a per-corner attribute
}

// Of several layer elements of one kind the one with the lowest layer number is the first
// set (UV channel 0, colour set 0); the file order breaks ties.
uint32_t first_layer(const Dom& dom, uint32_t geometry, std::string_view kind) {
    uint32_t best = kNone;
    int64_t best_layer = 0;
    for (uint32_t c = dom.nodes[geometry].first_child; c != kNone; c = dom.nodes[c].next_sibling) {
        if (dom.name(c) != kind) continue;
        const Value* v = dom.value(c, 0);
        // A layer without an integer as its first value counts as layer 0.
        const int64_t layer = v != nullptr && v->kind == Value::kInt ? v->i : 0;
        if (best == kNone || layer < best_layer) {
            best = c;
            best_layer = layer;
        }
    }
    return best;
}

// An index list is integers. One written with fractions (or a value list where an index list
// belongs) would have each element cut to a neighbouring index without a word; whole numbers
// written as decimals ("2.0") are taken.
void check_integers(const Array& a, std::string_view record) {
    if (a.type != 'd' && a.type != 'f') return;
    for (uint64_t k = 0; k < a.size(); ++k) {
        const double x = element_double(a, k);
        // The finite test is needed for infinity, which equals its own truncation; NaN would fail
        // the comparison anyway.
        if (std::isfinite(x) && std::trunc(x) == x) continue;
        char text[32];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, x);
        fail(std::string(record) + " holds " + std::string(text, ec == std::errc() ? end : text) +
             ", which is not an integer index");
    }
}

// `count` must be at least 1, or count - 1 wraps; callers rule out zero first. With a count of 8,
// -3 gives 0 and 9 gives 7.
uint32_t clamp_index(int64_t i, uint64_t count) {
    if (i < 0) return 0;
    if (static_cast<uint64_t>(i) >= count) return static_cast<uint32_t>(count - 1);
    return static_cast<uint32_t>(i);
}

// Builds the list 0, 1, 2, ... on first use and shares it between the attributes stored one value
// per corner. They keep the pointer, so the list must not be resized afterwards.
const uint32_t* corner_identity(SceneMesh& mesh) {
    if (mesh.corner_indices.empty()) {
        mesh.corner_indices.resize(mesh.num_indices);
        for (uint64_t c = 0; c < mesh.num_indices; ++c) mesh.corner_indices[c] = static_cast<uint32_t>(c);
    }
    return mesh.corner_indices.data();
}

// Leaves `attr` untouched when the layer, its mapping or its values are missing. Otherwise it
// moves the values out of the tree and gives each corner an index, borrowing an index list the
// mesh already has where one fits and filling `storage` where none does.
void read_attribute(Dom& dom, uint32_t geometry, const LayerNames& names, uint32_t components, SceneMesh& mesh,
                    VertexAttribute& attr, CVec<uint32_t>& storage) {
    const uint32_t layer = first_layer(dom, geometry, names.kind);
    if (layer == kNone) return;
    const Mapping mapping = mapping_of(text_of(dom, dom.child(layer, "MappingInformationType")));
    const std::string_view reference = text_of(dom, dom.child(layer, "ReferenceInformationType"));
    Array* data = array_of(dom, dom.child(layer, names.data));
    if (mapping == Mapping::kNone || data == nullptr) return;
    // An indexed layer whose index record is missing is read as if its values were stored
    // directly.
    Array* index = (reference == "IndexToDirect" || reference == "Index") ? array_of(dom, dom.child(layer, names.index))
                                                                        : nullptr;
    if (index != nullptr) check_integers(*index, names.index);
    CVec<double> values = take_doubles(*data);
    // Leftover numbers that fill no whole value are dropped: 7 numbers in a UV layer make 3 pairs.
    const uint64_t count = values.size() / components;
    if (count == 0) return;
    if (count >= kNone) fail("a mesh has too many values in one layer");
    values.resize(count * components);
    attr.values = std::move(values);
    attr.value_count = count;
    attr.components = components;
    attr.exists = true;

    const uint64_t n = mesh.num_indices;
    if (index == nullptr && mapping == Mapping::kCorner && count >= n) {
        attr.indices = corner_identity(mesh);
        return;
    }
    // Vertex indices are already clamped to the control points, so with at least one value for
    // each of these they need no further clamping and can be shared as they are.
    if (index == nullptr && mapping == Mapping::kVertex && count >= mesh.position.value_count) {
        attr.indices = mesh.vertex_indices.data();
        return;
    }
    storage.resize(n);
    const uint64_t index_count = index != nullptr ? index->size() : 0;
    // With 3 values and the index list 0, 2, 1, source 1 gives 2, while source 5 lies past the
    // list and is clamped to the last value, 2.
    auto pick = [&](uint64_t source) -> uint32_t {
        if (index == nullptr) return clamp_index(source > INT64_MAX ? INT64_MAX : static_cast<int64_t>(source), count);
        // A missing index entry counts as one past the end.
        return clamp_index(source < index_count ? element_int(*index, source) : INT64_MAX, count);
    };
    // The faces cover all corners from 0 to n - 1 without gaps, so each element of `storage` is
    // written. That matters because its resize leaves the elements uninitialised.
    for (uint64_t f = 0; f < mesh.faces.size(); ++f) {
        const Face& face = mesh.faces[f];
        for (uint64_t c = face.index_begin; c < uint64_t{face.index_begin} + face.num_indices; ++c) {
            uint64_t source = 0;
            switch (mapping) {
                case Mapping::kCorner: source = c; break;
                case Mapping::kVertex: source = mesh.vertex_indices[c]; break;
                case Mapping::kFace: source = f; break;
                default: source = 0; break;
            }
            storage[c] = pick(source);
        }
    }
    attr.indices = storage.data();
    // Released only here, since `pick` reads from it throughout the loop.
    if (index != nullptr) index->release();
}

void read_materials(Dom& dom, uint32_t geometry, SceneMesh& mesh) {
    const uint32_t layer = first_layer(dom, geometry, kMaterialLayer.kind);
    const uint64_t faces = mesh.faces.size();
    // No material layer puts every face on material 0, while a layer that is there but gives a
    // face no usable entry leaves that face at -1.
    if (layer == kNone) {
        mesh.face_material.assign(faces, 0);
        return;
    }
    const Mapping mapping = mapping_of(text_of(dom, dom.child(layer, "MappingInformationType")));
    const Array* list = array_of(dom, dom.child(layer, kMaterialLayer.data));
    mesh.face_material.assign(faces, -1);
    // Besides a missing list this stops an empty one, for which entry(0) would read out of bounds.
    if (list == nullptr || list->size() == 0) return;
    check_integers(*list, kMaterialLayer.data);
    auto entry = [&](uint64_t k) -> int32_t {
        const int64_t m = element_int(*list, k);
        return m < INT32_MIN || m > INT32_MAX ? -1 : static_cast<int32_t>(m);
    };
    if (mapping == Mapping::kAll) {
        mesh.face_material.assign(faces, entry(0));
    } else if (mapping == Mapping::kFace) {
        // A short list leaves the remaining faces at -1: for 3 faces, the list 4, 1 gives 4, 1,
        // -1.
        for (uint64_t f = 0; f < faces && f < list->size(); ++f) mesh.face_material[f] = entry(f);
    }
}

}  // namespace

SceneMesh::SceneMesh(loader::CountingAllocator& a)
    : faces(Counted<Face>(a)), position(a), normal(a), uv(a), color(a), face_material(Counted<int32_t>(a)),
      materials(Counted<uint32_t>(a)), vertex_indices(Counted<uint32_t>(a)), corner_indices(Counted<uint32_t>(a)),
      normal_indices(Counted<uint32_t>(a)), uv_indices(Counted<uint32_t>(a)), color_indices(Counted<uint32_t>(a)) {}

// Expects a new `mesh`, as faces are appended. If either the points or the polygons are missing,
// it returns with the mesh unchanged.
void read_mesh(Dom& dom, uint32_t geometry, SceneMesh& mesh) {
    Array* vertices = array_of(dom, dom.child(geometry, "Vertices"));
    Array* polygons = array_of(dom, dom.child(geometry, "PolygonVertexIndex"));
    if (vertices == nullptr || polygons == nullptr) return;
    // A list cut short, or one number lost from it, would leave the faces pointing at control
    // points it no longer has, or at the wrong ones.
    if (vertices->size() % 3 != 0) {
        fail("Vertices holds " + std::to_string(vertices->size()) +
             " numbers, which is not a multiple of 3 (x, y, z for each control point)");
    }
    check_integers(*polygons, "PolygonVertexIndex");
    CVec<double> points = take_doubles(*vertices);
    const uint64_t point_count = points.size() / 3;
    if (point_count >= kNone) fail("a mesh has too many control points");
    const uint64_t n = polygons->size();
    // Corners are addressed with 32 bits, as in every korrin mesh.
    if (n >= kNone) fail("a mesh has too many polygon corners");
    mesh.num_indices = n;
    mesh.vertex_indices.resize(n);
    uint64_t begin = 0;
    for (uint64_t c = 0; c < n; ++c) {
        const int64_t raw = element_int(*polygons, c);
        // The last corner of each polygon is stored as its bitwise complement.
        const bool last = raw < 0;
        const int64_t v = last ? ~raw : raw;
        mesh.vertex_indices[c] = point_count == 0 ? 0 : clamp_index(v, point_count);
        // The end of the list also closes a polygon that has no complemented corner. The list 0,
        // 1, -3, 3, 4, 5 gives vertices 0, 1, 2 and 3, 4, 5, with faces {0, 3} and {3, 3}.
        if (last || c + 1 == n) {
            mesh.faces.push_back(Face{static_cast<uint32_t>(begin), static_cast<uint32_t>(c + 1 - begin)});
            begin = c + 1;
        }
    }
    // Gives the polygon list back to the pool before the layers ask it for memory.
    polygons->release();
    if (point_count > 0) {
        mesh.position.values = std::move(points);
        mesh.position.value_count = point_count;
        mesh.position.components = 3;
        mesh.position.exists = true;
        // Points into the mesh's own vector, so vertex_indices must keep its size from here on.
        mesh.position.indices = mesh.vertex_indices.data();
    }

    // Has to follow the position block, because read_attribute compares its value count with the
    // number of control points.
    read_attribute(dom, geometry, kNormalLayer, 3, mesh, mesh.normal, mesh.normal_indices);
    read_attribute(dom, geometry, kUvLayer, 2, mesh, mesh.uv, mesh.uv_indices);
    read_attribute(dom, geometry, kColorLayer, 4, mesh, mesh.color, mesh.color_indices);
    read_materials(dom, geometry, mesh);
}

// Relies on dom.version and on the node's values having been read; before that the class value is
// missing and the answer is false.
bool is_mesh_record(const Dom& dom, uint32_t node) {
    const std::string_view record = dom.name(node);
    // FBX 7: Geometry: id, "Name", "Mesh". FBX 6: Model: "Model::Name", "Mesh".
    const bool fbx6 = dom.version < 7000;
    if (record != (fbx6 ? "Model" : "Geometry")) return false;
    const Value* cls = dom.value(node, fbx6 ? 1 : 2);
    return cls != nullptr && cls->kind == Value::kString && dom.str(cls->text) == "Mesh";
}

// An empty `layer` asks about arrays directly in the mesh record. Within a layer only its own
// names count: "UVIndex" is taken in "LayerElementUV" but "Normals" is not.
bool is_mesh_array(std::string_view layer, std::string_view name) {
    if (layer.empty()) return name == "Vertices" || name == "PolygonVertexIndex";
    for (const LayerNames& l : kLayers) {
        // The test for an empty index name keeps an unnamed record in a material layer from
        // matching.
        if (l.kind == layer) return name == l.data || (!l.index.empty() && name == l.index);
    }
    return false;
}

}  // namespace kr::fbx
