/*
 * Parses a .gltf or .glb held in memory into a Document and checks that its parts fit together.
 * parse_document tells the two formats apart by the first four bytes, finds the JSON text, fills
 * the document's tables section by section and then links them: references are range-checked,
 * parents set and strides settled. A wrong value throws a private Failure, which parse_document
 * turns into a result code. validate_document expects a linked document, since it indexes the
 * tables without further tests. It compares stored index values with their limits only where
 * buffer data is present, so it checks more once the buffers are loaded.
 */
#include "mesh/gltf_document.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "mesh/gltf_accessor.h"
#include "mesh/gltf_json.h"

namespace kr::gltf {
namespace {

// The values as read_u32 gives them on a little-endian machine: the file's bytes 67 6C 54 46 read
// as 0x46546C67.
constexpr uint32_t kGlbMagic = 0x46546C67;       // "glTF"
constexpr uint32_t kGlbJsonChunk = 0x4E4F534A;   // "JSON"
constexpr uint32_t kGlbBinChunk = 0x004E4942;    // "BIN\0"
// Magic, version and total length, four bytes each.
constexpr uint64_t kGlbHeader = 12;
// The chunk's length, then its type, four bytes each; the length does not include these eight
// bytes.
constexpr uint64_t kGlbChunkHeader = 8;

// Carries a result code out of nested parsing to parse_document, which catches it; it must not be
// thrown from code that runs outside that call.
struct Failure {
    int code;
};

[[noreturn]] void fail(int code = kInvalidGltf) { throw Failure{code}; }

// Goes through memcpy because the second chunk's header follows a JSON chunk whose length is not
// checked for alignment.
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Typed reads of JSON values; a value of the wrong kind makes the document invalid.
class Reader {
public:
    explicit Reader(JsonDocument& json) : json_(json) {}

    const JsonValue* member(const JsonValue& object, std::string_view name) const {
        return json_.member(object, name);
    }
    std::span<const JsonValue> array(const JsonValue& v) const {
        if (v.kind != JsonKind::array) fail();
        return json_.children(v);
    }
    std::span<const JsonValue> object(const JsonValue& v) const {
        if (v.kind != JsonKind::object) fail();
        return json_.children(v);
    }
    std::string_view key(const JsonValue& v) const { return json_.key(v); }

    // A count, offset or index: a non-negative integer. Integral floats pass, as they did
    // for every glTF exporter that writes 3.0 for 3.
    uint64_t whole(const JsonValue& v) const {
        switch (v.kind) {
            case JsonKind::unsigned_integer: return v.number.unsigned_integer;
            case JsonKind::integer:
                // Tested before the cast, which would turn -1 into 18446744073709551615.
                if (v.number.integer < 0) fail();
                return static_cast<uint64_t>(v.number.integer);
            case JsonKind::floating: {
                const double d = v.number.floating;
                // Written as !(d >= 0.0) so that NaN fails as well. The upper limit is 2^64, the
                // first double whose cast to uint64_t would be undefined. 3.0 gives 3, while 3.5
                // fails.
                if (!(d >= 0.0) || d >= 18446744073709551616.0 || std::floor(d) != d) fail();
                return static_cast<uint64_t>(d);
            }
            default: fail();
        }
    }
    // Kept within int64_t because a negative index means "none" to check_ref; a larger value cast
    // without this test would look like a missing reference.
    int64_t index(const JsonValue& v) const {
        const uint64_t n = whole(v);
        if (n > uint64_t{INT64_MAX}) fail();
        return static_cast<int64_t>(n);
    }
    float number(const JsonValue& v) const {
        switch (v.kind) {
            case JsonKind::unsigned_integer: return static_cast<float>(v.number.unsigned_integer);
            case JsonKind::integer: return static_cast<float>(v.number.integer);
            case JsonKind::floating: return static_cast<float>(v.number.floating);
            default: fail();
        }
    }
    bool boolean(const JsonValue& v) const {
        if (v.kind != JsonKind::boolean) fail();
        return v.boolean;
    }
    // Moves the text out of the JSON document, so each value can be taken once and its text must
    // not be read afterwards.
    String take_string(const JsonValue& v) {
        if (v.kind != JsonKind::string) fail();
        return std::move(json_.text_storage(v));
    }
    std::string_view text(const JsonValue& v) const {
        if (v.kind != JsonKind::string) fail();
        return json_.text(v);
    }
    // The length must match exactly: a matrix of 12 numbers makes the document invalid instead of
    // being filled up.
    void floats(const JsonValue& v, float* out, size_t n) const {
        auto items = array(v);
        if (items.size() != n) fail();
        for (size_t i = 0; i < n; ++i) out[i] = number(items[i]);
    }
    template <class Fn>
    void each_member(const JsonValue& v, Fn&& fn) {
        for (const JsonValue& m : object(v)) fn(key(m), m);
    }

private:
    JsonDocument& json_;
};

// An unknown code is not an error here. It becomes `invalid`, for which component_size gives 0 and
// is_index_type gives false.
ComponentType component_type_of(uint64_t code) {
    switch (code) {
        case 5120: return ComponentType::r_8;
        case 5121: return ComponentType::r_8u;
        case 5122: return ComponentType::r_16;
        case 5123: return ComponentType::r_16u;
        case 5125: return ComponentType::r_32u;
        case 5126: return ComponentType::r_32f;
        default: return ComponentType::invalid;
    }
}

// The match is exact and case-sensitive; any other name becomes `invalid`, to which calc_size
// gives 0 bytes.
AccessorType accessor_type_of(std::string_view name) {
    if (name == "SCALAR") return AccessorType::scalar;
    if (name == "VEC2") return AccessorType::vec2;
    if (name == "VEC3") return AccessorType::vec3;
    if (name == "VEC4") return AccessorType::vec4;
    if (name == "MAT2") return AccessorType::mat2;
    if (name == "MAT3") return AccessorType::mat3;
    if (name == "MAT4") return AccessorType::mat4;
    return AccessorType::invalid;
}

// "TEXCOORD_1" is kind texcoord, set 1; a name with a leading underscore is an application's
// own attribute. The set number is read like atoi: leading digits, none meaning 0.
Attribute attribute_of(std::string_view name) {
    Attribute a;
    if (!name.empty() && name.front() == '_') {
        a.kind = AttributeKind::custom;
        return a;
    }
    const size_t us = name.find('_');
    // Without an underscore `us` is npos and the stem is the whole name, so "POSITION" matches and
    // keeps the default set.
    const std::string_view stem = name.substr(0, us);
    if (stem == "POSITION") a.kind = AttributeKind::position;
    else if (stem == "NORMAL") a.kind = AttributeKind::normal;
    else if (stem == "TANGENT") a.kind = AttributeKind::tangent;
    else if (stem == "TEXCOORD") a.kind = AttributeKind::texcoord;
    else if (stem == "COLOR") a.kind = AttributeKind::color;
    else if (stem == "JOINTS") a.kind = AttributeKind::joints;
    else if (stem == "WEIGHTS") a.kind = AttributeKind::weights;
    if (us != std::string_view::npos && a.kind != AttributeKind::invalid) {
        uint64_t set = 0;
        // Stops as soon as the set exceeds 32 bits, so the 64-bit sum cannot overflow however many
        // digits follow.
        for (size_t i = us + 1; i < name.size() && name[i] >= '0' && name[i] <= '9' && set <= 0xFFFFFFFFu; ++i) {
            set = set * 10 + static_cast<uint64_t>(name[i] - '0');
        }
        // A set that does not fit makes the attribute invalid instead of wrapping onto a valid
        // one: "TEXCOORD_4294967296" would otherwise become set 0.
        if (set > 0xFFFFFFFFu) a.kind = AttributeKind::invalid;
        else a.set = static_cast<uint32_t>(set);
    }
    return a;
}

// `found` is written only when the object has "extensions", and is null when the named one is
// absent, so callers must look at the result before using it. An "extensions" value that is no
// object makes the document invalid.
bool has_extension(Reader& r, const JsonValue& object, std::string_view name, const JsonValue** found = nullptr) {
    const JsonValue* ext = r.member(object, "extensions");
    if (ext == nullptr) return false;
    r.object(*ext);
    const JsonValue* v = r.member(*ext, name);
    if (found != nullptr) *found = v;
    return v != nullptr;
}

void parse_asset(Reader& r, const JsonValue& v) {
    r.object(v);
    const JsonValue* version = r.member(v, "version");
    // An asset without a version is accepted; only a version that is present and below 2 is
    // refused.
    if (version == nullptr) return;
    // Read like atof: leading spaces, then the longest number; text that is no number is 0.
    std::string_view text = r.text(*version);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    // std::from_chars, unlike atof, does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // from_chars leaves this 0 when no number is found, so an empty version counts as below 2,
    // just like "1.0". "2.1" passes.
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 2) fail(kLegacyGltf);
}

void parse_buffers(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.buffers.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        Buffer& b = doc.buffers.emplace_back();
        if (const JsonValue* uri = r.member(item, "uri")) {
            b.uri = r.take_string(*uri);
            // Set even for an empty URI, which keeps such a buffer apart from one without a URI
            // that takes the GLB's binary chunk.
            b.has_uri = true;
        }
        if (const JsonValue* n = r.member(item, "byteLength")) b.byte_length = r.whole(*n);
    }
}

void parse_views(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.views.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        BufferView& view = doc.views.emplace_back();
        if (const JsonValue* n = r.member(item, "buffer")) view.buffer = r.index(*n);
        if (const JsonValue* n = r.member(item, "byteOffset")) view.offset = r.whole(*n);
        if (const JsonValue* n = r.member(item, "byteLength")) view.size = r.whole(*n);
        if (const JsonValue* n = r.member(item, "byteStride")) view.stride = r.whole(*n);
        const JsonValue* meshopt = nullptr;
        // Either extension name will do, and the first one found supplies the object. The view's
        // own range is kept beside the compressed one, and validate_document checks both.
        if (has_extension(r, item, "EXT_meshopt_compression", &meshopt) ||
            has_extension(r, item, "KHR_meshopt_compression", &meshopt)) {
            r.object(*meshopt);
            view.meshopt = true;
            if (const JsonValue* n = r.member(*meshopt, "buffer")) view.meshopt_buffer = r.index(*n);
            if (const JsonValue* n = r.member(*meshopt, "byteOffset")) view.meshopt_offset = r.whole(*n);
            if (const JsonValue* n = r.member(*meshopt, "byteLength")) view.meshopt_size = r.whole(*n);
        }
    }
}

// Copies the fields as they stand. The stride is not settled here, because it depends on the view
// and on the element size; link does that once every table is filled.
void parse_accessors(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.accessors.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        Accessor& a = doc.accessors.emplace_back();
        if (const JsonValue* n = r.member(item, "bufferView")) a.view = r.index(*n);
        if (const JsonValue* n = r.member(item, "byteOffset")) a.offset = r.whole(*n);
        if (const JsonValue* n = r.member(item, "componentType")) a.component = component_type_of(r.whole(*n));
        if (const JsonValue* n = r.member(item, "normalized")) a.normalized = r.boolean(*n);
        if (const JsonValue* n = r.member(item, "count")) a.count = r.whole(*n);
        if (const JsonValue* n = r.member(item, "type")) a.type = accessor_type_of(r.text(*n));
        if (const JsonValue* s = r.member(item, "sparse")) {
            r.object(*s);
            // Set by the mere presence of "sparse"; link then requires both the indices view and
            // the values view.
            a.is_sparse = true;
            if (const JsonValue* n = r.member(*s, "count")) a.sparse.count = r.whole(*n);
            if (const JsonValue* idx = r.member(*s, "indices")) {
                r.object(*idx);
                if (const JsonValue* n = r.member(*idx, "bufferView")) a.sparse.indices_view = r.index(*n);
                if (const JsonValue* n = r.member(*idx, "byteOffset")) a.sparse.indices_offset = r.whole(*n);
                if (const JsonValue* n = r.member(*idx, "componentType")) {
                    a.sparse.indices_type = component_type_of(r.whole(*n));
                }
            }
            if (const JsonValue* val = r.member(*s, "values")) {
                r.object(*val);
                if (const JsonValue* n = r.member(*val, "bufferView")) a.sparse.values_view = r.index(*n);
                if (const JsonValue* n = r.member(*val, "byteOffset")) a.sparse.values_offset = r.whole(*n);
            }
        }
    }
}

void parse_meshes(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.meshes.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        MeshDef& mesh = doc.meshes.emplace_back();
        if (const JsonValue* n = r.member(item, "name")) {
            mesh.name = r.take_string(*n);
            // Tells a mesh with an empty name from one without a name.
            mesh.has_name = true;
        }
        const JsonValue* prims = r.member(item, "primitives");
        // The entry stays in the table although it has no primitives, because nodes refer to
        // meshes by position.
        if (prims == nullptr) continue;
        auto list = r.array(*prims);
        mesh.primitives.reserve(list.size());
        for (const JsonValue& p : list) {
            r.object(p);
            Primitive& prim = mesh.primitives.emplace_back();
            if (const JsonValue* n = r.member(p, "mode")) {
                const uint64_t mode = r.whole(*n);
                // Saturates instead of truncating: 0x100000004 cut to 32 bits would become mode 4,
                // which is triangles.
                prim.mode = mode > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(mode);
            }
            if (const JsonValue* n = r.member(p, "indices")) prim.indices = r.index(*n);
            if (const JsonValue* n = r.member(p, "material")) prim.material = r.index(*n);
            if (const JsonValue* attrs = r.member(p, "attributes")) {
                // object() serves twice: it fails on a value that is no object, and its size tells
                // how much room to reserve.
                prim.attributes.reserve(r.object(*attrs).size());
                r.each_member(*attrs, [&](std::string_view name, const JsonValue& value) {
                    // Only the name decides the kind. Attributes with an unknown name are kept
                    // too, so their accessors must exist and have the same count as the others.
                    Attribute a = attribute_of(name);
                    a.accessor = r.index(value);
                    prim.attributes.push_back(a);
                });
            }
            // Only the extension's presence is recorded; its contents are not read here.
            prim.draco = has_extension(r, p, "KHR_draco_mesh_compression");
        }
    }
}

void parse_materials(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.materials.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        // Unnamed materials take an entry as well, so that the primitives' material indices keep
        // their meaning.
        Material& m = doc.materials.emplace_back();
        if (const JsonValue* n = r.member(item, "name")) {
            m.name = r.take_string(*n);
            m.has_name = true;
        }
    }
}

void parse_nodes(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.nodes.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        Node& node = doc.nodes.emplace_back();
        if (const JsonValue* n = r.member(item, "name")) {
            node.name = r.take_string(*n);
            node.has_name = true;
        }
        if (const JsonValue* n = r.member(item, "mesh")) node.mesh = r.index(*n);
        if (const JsonValue* kids = r.member(item, "children")) {
            auto list = r.array(*kids);
            node.children.reserve(list.size());
            for (const JsonValue& k : list) {
                const uint64_t child = r.whole(k);
                // Tested before the narrowing cast, or 4294967296 would turn into node 0. Whether
                // the child exists is left to link, since later nodes are not parsed yet.
                if (child > 0xFFFFFFFFu) fail();
                node.children.push_back(static_cast<uint32_t>(child));
            }
        }
        // The matrix and the separate translation, rotation and scale may both be stored;
        // node_transform_local then uses the matrix.
        if (const JsonValue* n = r.member(item, "matrix")) {
            r.floats(*n, node.matrix, 16);
            node.has_matrix = true;
        }
        if (const JsonValue* n = r.member(item, "translation")) r.floats(*n, node.translation, 3);
        if (const JsonValue* n = r.member(item, "rotation")) r.floats(*n, node.rotation, 4);
        if (const JsonValue* n = r.member(item, "scale")) r.floats(*n, node.scale, 3);
        node.gpu_instancing = has_extension(r, item, "EXT_mesh_gpu_instancing");
    }
}

// Scene roots are stored as plain indices, like children; link checks that each exists and has no
// parent.
void parse_scenes(Reader& r, const JsonValue& v, Document& doc) {
    auto items = r.array(v);
    doc.scenes.reserve(items.size());
    for (const JsonValue& item : items) {
        r.object(item);
        Scene& scene = doc.scenes.emplace_back();
        if (const JsonValue* nodes = r.member(item, "nodes")) {
            auto list = r.array(*nodes);
            scene.nodes.reserve(list.size());
            for (const JsonValue& n : list) {
                const uint64_t index = r.whole(n);
                if (index > 0xFFFFFFFFu) fail();
                scene.nodes.push_back(static_cast<uint32_t>(index));
            }
        }
    }
}

// With a null `out` the entries are only checked to be strings; otherwise their text is moved out
// of the JSON.
void parse_strings(Reader& r, const JsonValue& v, Vector<String>* out) {
    auto items = r.array(v);
    if (out != nullptr) out->reserve(items.size());
    for (const JsonValue& item : items) {
        if (out != nullptr) out->push_back(r.take_string(item));
        else r.text(item);
    }
}

// A missing section leaves its table empty. The sections may refer to one another in any
// direction, so none is checked against another here; that has to wait for link.
void parse_root(JsonDocument& json, Document& doc) {
    Reader r(json);
    const JsonValue& root = json.root();
    r.object(root);
    if (const JsonValue* v = r.member(root, "asset")) parse_asset(r, *v);
    if (const JsonValue* v = r.member(root, "buffers")) parse_buffers(r, *v, doc);
    if (const JsonValue* v = r.member(root, "bufferViews")) parse_views(r, *v, doc);
    if (const JsonValue* v = r.member(root, "accessors")) parse_accessors(r, *v, doc);
    if (const JsonValue* v = r.member(root, "meshes")) parse_meshes(r, *v, doc);
    if (const JsonValue* v = r.member(root, "materials")) parse_materials(r, *v, doc);
    if (const JsonValue* v = r.member(root, "nodes")) parse_nodes(r, *v, doc);
    if (const JsonValue* v = r.member(root, "scenes")) parse_scenes(r, *v, doc);
    if (const JsonValue* v = r.member(root, "scene")) doc.scene = r.index(*v);
    // Checked for form only; just the required extensions are kept.
    if (const JsonValue* v = r.member(root, "extensionsUsed")) parse_strings(r, *v, nullptr);
    if (const JsonValue* v = r.member(root, "extensionsRequired")) parse_strings(r, *v, &doc.extensions_required);
}

// A negative index means "none", which only optional references may be. With a count of 3, the
// indices 0 to 2 pass.
void check_ref(int64_t index, size_t count, bool required) {
    if (index < 0) {
        if (required) fail();
        return;
    }
    if (static_cast<uint64_t>(index) >= count) fail();
}

// Every reference in range, parents linked (a node may have one parent), scene roots without
// a parent, accessor strides settled.
void link(Document& doc) {
    for (const MeshDef& mesh : doc.meshes) {
        for (const Primitive& p : mesh.primitives) {
            check_ref(p.indices, doc.accessors.size(), false);
            check_ref(p.material, doc.materials.size(), false);
            for (const Attribute& a : p.attributes) check_ref(a.accessor, doc.accessors.size(), true);
        }
    }
    // The view is checked before its stride is read, as the index goes straight into the table.
    for (Accessor& a : doc.accessors) {
        check_ref(a.view, doc.views.size(), false);
        if (a.is_sparse) {
            check_ref(a.sparse.indices_view, doc.views.size(), true);
            check_ref(a.sparse.values_view, doc.views.size(), true);
        }
        // A stride given by the view wins. Otherwise the elements are packed tightly, so a float
        // vec3 gets a stride of 12. The size includes the matrix padding that read_element
        // expects.
        a.stride = a.view >= 0 ? doc.views[static_cast<size_t>(a.view)].stride : 0;
        if (a.stride == 0) a.stride = calc_size(a.type, a.component);
    }
    for (const BufferView& v : doc.views) {
        // Every view needs a buffer, since validate_document and the accessor reads index the
        // buffer table without a test.
        check_ref(v.buffer, doc.buffers.size(), true);
        if (v.meshopt) check_ref(v.meshopt_buffer, doc.buffers.size(), true);
    }
    for (size_t i = 0; i < doc.nodes.size(); ++i) {
        for (uint32_t child : doc.nodes[i].children) {
            if (child >= doc.nodes.size()) fail();
            Node& c = doc.nodes[child];
            // Also fails when one parent lists the same child twice. With at most one parent each,
            // the parents form plain chains, which the cycle search in validate_document relies
            // on. A node that is its own child passes here and is caught there.
            if (c.parent >= 0) fail();
            c.parent = static_cast<int64_t>(i);
        }
        check_ref(doc.nodes[i].mesh, doc.meshes.size(), false);
    }
    // Must follow the loop over the nodes, because a root can be told from a child only when all
    // parents are set.
    for (const Scene& s : doc.scenes) {
        for (uint32_t n : s.nodes) {
            if (n >= doc.nodes.size() || doc.nodes[n].parent >= 0) fail();
        }
    }
    check_ref(doc.scene, doc.scenes.size(), false);
}

void parse_json_text(uint8_t* text, uint64_t size, Document& doc) {
    // Everything from a NUL byte on is ignored: some exporters pad the JSON chunk with NULs
    // instead of spaces.
    const void* nul = std::memchr(text, 0, size);
    // Pointer and size shrink together, so the JSON parser sees only the text before the first
    // NUL.
    if (nul != nullptr) size = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - text);
    JsonDocument json;
    if (!parse_json(reinterpret_cast<char*>(text), size, json)) fail(kInvalidJson);
    // The JSON document ends with this function, so whatever `doc` keeps has to be copied or moved
    // out of it.
    parse_root(json, doc);
    link(doc);
}

// parse_document has checked that the 12 header bytes are there, so the version and the length can
// be read at once. All later bounds use the real size, not the length in the header.
void parse_glb(uint8_t* p, uint64_t size, Document& doc) {
    const uint32_t version = read_u32(p + 4);
    // Version 1 is reported as legacy, version 3 as an unknown format.
    if (version != 2) fail(version < 2 ? kLegacyGltf : kUnknownFormat);
    // Only a header length beyond the data fails; extra bytes after the stated length are
    // tolerated.
    if (read_u32(p + 8) > size) fail(kDataTooShort);
    // Ensures that the first chunk's length and type, bytes 12 to 19, can be read.
    if (kGlbHeader + kGlbChunkHeader > size) fail(kDataTooShort);
    // Widened to 64 bits so that adding the headers to a length near 2^32 cannot wrap past the
    // size test.
    const uint64_t json_length = read_u32(p + kGlbHeader);
    if (kGlbHeader + kGlbChunkHeader + json_length > size) fail(kDataTooShort);
    if (read_u32(p + kGlbHeader + 4) != kGlbJsonChunk) fail(kUnknownFormat);
    uint8_t* json = p + kGlbHeader + kGlbChunkHeader;
    const uint64_t bin_header = kGlbHeader + kGlbChunkHeader + json_length;
    // The binary chunk is optional, and fewer than eight bytes left over are ignored. With 100
    // bytes of JSON its header starts at 120, so a size of 128 or more means a second chunk is
    // expected.
    if (bin_header + kGlbChunkHeader <= size) {
        const uint64_t bin_length = read_u32(p + bin_header);
        if (bin_header + kGlbChunkHeader + bin_length > size) fail(kDataTooShort);
        if (read_u32(p + bin_header + 4) != kGlbBinChunk) fail(kUnknownFormat);
        // Points into the caller's bytes, which must therefore outlive the document.
        doc.bin = p + bin_header + kGlbChunkHeader;
        doc.bin_size = bin_length;
    }
    parse_json_text(json, json_length, doc);
    doc.glb = true;
}

}  // namespace

int parse_document(uint8_t* bytes, uint64_t size, Document& out) {
    // Holds for plain JSON as well; it lets the magic and the rest of a GLB header be read without
    // further tests.
    if (size < kGlbHeader) return kDataTooShort;
    try {
        // Filled apart from `out`, which is replaced only on success and keeps its old contents on
        // any failure.
        Document doc;
        if (read_u32(bytes) == kGlbMagic) parse_glb(bytes, size, doc);
        else parse_json_text(bytes, size, doc);
        out = std::move(doc);
        return kSuccess;
    } catch (const Failure& f) {
        return f.code;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::length_error&) {
        // A container asked for more than its largest possible size throws length_error rather
        // than bad_alloc; both count as running out of memory.
        return kOutOfMemory;
    }
}

namespace {

// Finds the largest index stored. No entries give 0, the same as a lone index 0, so callers test
// the count first. The buffer must have data and the range must already be checked.
uint64_t index_bound(const Document& doc, const BufferView& view, uint64_t offset, uint64_t stride,
                     ComponentType type, uint64_t count) {
    const uint8_t* base = doc.buffers[static_cast<size_t>(view.buffer)].data + view.offset + offset;
    uint64_t bound = 0;
    for (uint64_t i = 0; i < count; ++i) bound = std::max(bound, read_index_component(base + i * stride, type));
    return bound;
}

// Other types must be refused before their indices are used, because read_index_component would
// read each of them as 0.
bool is_index_type(ComponentType t) {
    return t == ComponentType::r_8u || t == ComponentType::r_16u || t == ComponentType::r_32u;
}

// a + b * c with the products and sums saturating, for size comparisons that must not wrap.
uint64_t span_end(uint64_t a, uint64_t b, uint64_t c) {
    // Dividing first shows an overflow before it happens, and b = 0 is set apart because it cannot
    // divide. span_end(100, 12, 9) is 208.
    if (b != 0 && c > UINT64_MAX / b) return UINT64_MAX;
    const uint64_t m = b * c;
    return a > UINT64_MAX - m ? UINT64_MAX : a + m;
}

}  // namespace

int validate_document(const Document& doc) {
    // Views first, so that every later read of index data stays inside its buffer.
    for (const BufferView& v : doc.views) {
        // With a factor of 1 this is a saturating offset + size, so a huge offset cannot wrap
        // round to a small end.
        if (doc.buffers[static_cast<size_t>(v.buffer)].byte_length < span_end(v.offset, 1, v.size)) return kDataTooShort;
        if (v.meshopt &&
            doc.buffers[static_cast<size_t>(v.meshopt_buffer)].byte_length < span_end(v.meshopt_offset, 1, v.meshopt_size)) {
            return kDataTooShort;
        }
    }
    for (const Accessor& a : doc.accessors) {
        const uint64_t element = calc_size(a.type, a.component);
        // An empty accessor needs no bytes; skipping it also keeps count - 1 from wrapping.
        if (a.view >= 0 && a.count > 0) {
            // The last element needs only its own size, not a full stride. Three float vec3
            // elements at stride 16 need 2 * 16 + 12 = 44 bytes, not 48.
            const uint64_t need = span_end(span_end(a.offset, a.stride, a.count - 1), 1, element);
            if (doc.views[static_cast<size_t>(a.view)].size < need) return kDataTooShort;
        }
        if (a.is_sparse) {
            const Sparse& s = a.sparse;
            const BufferView& iv = doc.views[static_cast<size_t>(s.indices_view)];
            const BufferView& vv = doc.views[static_cast<size_t>(s.values_view)];
            const uint64_t index_size = component_size(s.indices_type);
            // The indices and the values are both tightly packed, which is how unpack_floats steps
            // through them.
            if (iv.size < span_end(s.indices_offset, index_size, s.count) ||
                vv.size < span_end(s.values_offset, element, s.count)) {
                return kDataTooShort;
            }
            // Must come before index_bound, which would see only zeros in an unsupported type.
            if (!is_index_type(s.indices_type)) return kInvalidGltf;
            // Without data, as for a buffer that was only checked for a listing, the values cannot
            // be tested here; unpack_floats tests each sparse index again when it reads.
            if (doc.buffers[static_cast<size_t>(iv.buffer)].data != nullptr && s.count > 0 &&
                index_bound(doc, iv, s.indices_offset, index_size, s.indices_type, s.count) >= a.count) {
                return kDataTooShort;
            }
        }
    }
    for (const MeshDef& mesh : doc.meshes) {
        for (const Primitive& p : mesh.primitives) {
            if (p.attributes.empty()) continue;
            // The first attribute's count stands for the primitive's vertex count: the other
            // attributes must match it, and the indices must stay below it.
            const Accessor& first = doc.accessors[static_cast<size_t>(p.attributes.front().accessor)];
            for (const Attribute& at : p.attributes) {
                if (doc.accessors[static_cast<size_t>(at.accessor)].count != first.count) return kInvalidGltf;
            }
            if (p.indices < 0) continue;
            const Accessor& idx = doc.accessors[static_cast<size_t>(p.indices)];
            if (!is_index_type(idx.component)) return kInvalidGltf;
            if (idx.view >= 0 && !idx.is_sparse && idx.count > 0) {
                const BufferView& view = doc.views[static_cast<size_t>(idx.view)];
                // Runs only where the buffer has data. With 4 vertices the largest index allowed
                // is 3.
                if (doc.buffers[static_cast<size_t>(view.buffer)].data != nullptr &&
                    index_bound(doc, view, idx.offset, idx.stride, idx.component, idx.count) >= first.count) {
                    return kDataTooShort;
                }
            }
        }
    }
    // Parents form chains (a node has at most one); a chain that comes back on itself is a
    // cycle. Walking every node's chain to its end would be quadratic in a long chain, so a walk
    // stops at the first node an earlier walk has already seen end at a root.
    enum : uint8_t { kUnseen = 0, kOnWalk = 1, kEndsAtRoot = 2 };
    Vector<uint8_t> seen(doc.nodes.size(), kUnseen);
    for (size_t start = 0; start < doc.nodes.size(); ++start) {
        int64_t at = static_cast<int64_t>(start);
        // Climbs until it passes a root, meets a node already known to end at one, or comes back
        // to a node of this same walk.
        while (at >= 0 && seen[static_cast<size_t>(at)] == kUnseen) {
            seen[static_cast<size_t>(at)] = kOnWalk;
            at = doc.nodes[static_cast<size_t>(at)].parent;
        }
        // Earlier walks have turned all their marks into kEndsAtRoot, so kOnWalk can only come
        // from this one. If nodes 0 and 1 are each other's parent, the walk from 0 marks both and
        // arrives at 0 again.
        if (at >= 0 && seen[static_cast<size_t>(at)] == kOnWalk) return kInvalidGltf;
        // Climbs the same nodes a second time to mark them as done. Without this the next walk to
        // reach them would take them for a cycle. Each node is marked at most twice, so the work
        // stays linear.
        for (at = static_cast<int64_t>(start); at >= 0 && seen[static_cast<size_t>(at)] == kOnWalk;
             at = doc.nodes[static_cast<size_t>(at)].parent) {
            seen[static_cast<size_t>(at)] = kEndsAtRoot;
        }
    }
    return kSuccess;
}

}  // namespace kr::gltf
