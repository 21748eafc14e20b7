/*
 * Turns a tree of FNode records, each holding FValue properties, into the text or bytes of an FBX
 * file held in one std::string. The small builder functions make single records, Scene or Scene6
 * gathers them, and nodes() arranges them under the top-level records. That tree then goes to
 * to_ascii or to_binary, which walk it recursively and append to the one output string. The two
 * writers share the tree and the rule for when a record gets a child block, so both forms describe
 * the same content. A test fills the scene's vectors, calls ascii() or binary(), and can store the
 * result with write_file inside a TempFolder.
 */
#pragma once
// Small FBX files for the FBX reader's tests, written from one description in either form:
// ASCII, or binary with 32-bit (before 7500) or 64-bit records and optionally compressed
// arrays. A scene written both ways must read into the same mesh. FBX 7 scenes (Scene) number
// their objects; FBX 6 scenes (Scene6) name them and keep each mesh inside its model.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <unistd.h>
#include <zlib.h>

namespace kr::test::fbx {

// One property of a record. The kind says which members count, and the others keep their defaults;
// the writers switch on kind alone, so a value set without the matching kind is ignored.
struct FValue {
    enum Kind { kI32, kI64, kF64, kStr, kName, kArrI32, kArrF64, kRaw } kind = kI32;
    // Shared by kI32 and kI64. Binary output narrows a kI32 to 32 bits while ASCII prints the full
    // number, so the two forms agree only for values that fit in int32_t.
    int64_t i = 0;
    double d = 0;
    std::string s, cls;  // kName: s the name, cls the class ("Model::Cube" / "Cube\0\1Model")
    std::vector<int32_t> ai;
    std::vector<double> ad;
};

inline FValue i32(int64_t v) { FValue x; x.kind = FValue::kI32; x.i = v; return x; }
inline FValue i64(int64_t v) { FValue x; x.kind = FValue::kI64; x.i = v; return x; }
inline FValue f64(double v) { FValue x; x.kind = FValue::kF64; x.d = v; return x; }
inline FValue str(std::string v) { FValue x; x.kind = FValue::kStr; x.s = std::move(v); return x; }
// The class comes first here, as in the ASCII spelling, though the binary spelling puts it last.
// Both parts are kept separately so that each writer can join them in its own order.
inline FValue name(std::string cls, std::string n) {
    FValue x;
    x.kind = FValue::kName;
    x.cls = std::move(cls);
    x.s = std::move(n);
    return x;
}
inline FValue ints(std::vector<int32_t> v) { FValue x; x.kind = FValue::kArrI32; x.ai = std::move(v); return x; }
inline FValue doubles(std::vector<double> v) { FValue x; x.kind = FValue::kArrF64; x.ad = std::move(v); return x; }
// Binary only: a property written as these bytes (its type code first), for broken files.
inline FValue raw(std::string bytes) { FValue x; x.kind = FValue::kRaw; x.s = std::move(bytes); return x; }

// A record: its name, its properties in file order, then its nested records. The tree owns all its
// content by value, so a builder's result can be copied into several scenes.
struct FNode {
    std::string name;
    std::vector<FValue> values;
    std::vector<FNode> children;
};

// ---- ASCII -----------------------------------------------------------------------------

inline std::string ascii_number(double d) {
    // 17 significant digits are enough to get the same double back on reading, so ASCII loses
    // nothing against binary: 0.1 becomes 0.10000000000000001. A whole value such as 1.0 comes out
    // as 1, with no decimal point.
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
}

// FBX 6 writes arrays as plain lists, its writer breaking long ones with the comma at the
// start of the next line.
template <class T>
void ascii_plain_list(std::string& out, const std::vector<T>& v) {
    for (size_t k = 0; k < v.size(); ++k) {
        // The first element gets no separator. After every eighth element the line breaks before
        // the comma, so a list of ten has its one break between v[7] and v[8].
        if (k) out += k % 8 == 0 ? "\n," : ",";
        if constexpr (std::is_same_v<T, double>) {
            out += ascii_number(v[k]);
        } else {
            out += std::to_string(v[k]);
        }
    }
}

// Appends one property as text. Strings and names go between quotes without any escaping, so they
// must not contain a double quote themselves.
inline void ascii_value(std::string& out, const FValue& v, bool plain_lists) {
    // Plain lists affect arrays alone; scalars, strings and names fall through to the switch and
    // look the same in both versions.
    if (plain_lists && v.kind == FValue::kArrI32) {
        ascii_plain_list(out, v.ai);
        return;
    }
    if (plain_lists && v.kind == FValue::kArrF64) {
        ascii_plain_list(out, v.ad);
        return;
    }
    switch (v.kind) {
        case FValue::kI32:
        case FValue::kI64: out += std::to_string(v.i); break;
        case FValue::kF64: out += ascii_number(v.d); break;
        case FValue::kStr:
        case FValue::kRaw: out += "\"" + v.s + "\""; break;
        case FValue::kName: out += "\"" + v.cls + "::" + v.s + "\""; break;
        // The FBX 7 form gives the element count first, then the data in a block of its own: {0,
        // 1, -3} becomes *3 with the line "a: 0,1,-3" between braces. An empty array still gets
        // its block, with count 0.
        case FValue::kArrI32:
            out += '*';
            out += std::to_string(v.ai.size());
            out += " {\n a: ";
            for (size_t k = 0; k < v.ai.size(); ++k) {
                if (k) out += ',';
                out += std::to_string(v.ai[k]);
            }
            out += "\n}";
            break;
        case FValue::kArrF64:
            out += '*';
            out += std::to_string(v.ad.size());
            out += " {\n a: ";
            for (size_t k = 0; k < v.ad.size(); ++k) {
                if (k) out += ',';
                out += ascii_number(v.ad[k]);
            }
            out += "\n}";
            break;
    }
}

inline void ascii_node(std::string& out, const FNode& n, int depth, bool plain_lists) {
    out += std::string(depth, '\t') + n.name + ": ";
    for (size_t k = 0; k < n.values.size(); ++k) {
        if (k) out += ", ";
        ascii_value(out, n.values[k], plain_lists);
    }
    // A record with no properties gets braces even when it has no children, so an empty
    // Properties70 is still a block. A record with properties and no children gets none.
    // binary_node uses the same condition for its closing null record.
    if (!n.children.empty() || n.values.empty()) {
        out += " {\n";
        for (const FNode& c : n.children) ascii_node(out, c, depth + 1, plain_lists);
        out += std::string(depth, '\t') + "}";
    }
    out += "\n";
}

inline std::string to_ascii(const std::vector<FNode>& top, int version) {
    char header[96];
    // Splits the version into digits for the header comment: 7400 gives 7.4.0 and 6100 gives
    // 6.1.0.
    std::snprintf(header, sizeof header, "; FBX %d.%d.%d project file\n; written by korrin's tests\n\n", version / 1000,
                  version / 100 % 10, version % 100);
    std::string out = header;
    // Versions below 7000 use plain lists for arrays; from 7000 on they carry a count and a block.
    for (const FNode& n : top) ascii_node(out, n, 0, version < 7000);
    return out;
}

// ---- binary ----------------------------------------------------------------------------

template <class T>
void put(std::string& out, T v) {
    // Copies the value in the host's byte order. FBX binary is little-endian, so the output is
    // right on a little-endian host.
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

inline std::string deflate_bytes(const void* data, size_t n) {
    // compressBound gives the largest size the packed data can need. compress2 then replaces size
    // with the length really used, and the resize cuts off the unused tail.
    uLongf size = compressBound(static_cast<uLong>(n));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, static_cast<const Bytef*>(data), static_cast<uLong>(n), 9);
    out.resize(size);
    return out;
}

// Writes the type code, then three 32-bit fields: element count, encoding (0 plain, 1 zlib) and
// the byte length of the data that follows. Three int32 values uncompressed give count 3, encoding
// 0 and length 12. The count stays in elements even when the data is packed, since a reader needs
// it to know the unpacked size.
inline void binary_array(std::string& out, char type, const void* data, uint32_t count, size_t element, bool compress) {
    out += type;
    put<uint32_t>(out, count);
    const size_t bytes = count * element;
    if (compress) {
        const std::string packed = deflate_bytes(data, bytes);
        put<uint32_t>(out, 1);
        // The length after packing, not the original one: a reader uses it to find where the next
        // property starts.
        put<uint32_t>(out, static_cast<uint32_t>(packed.size()));
        out += packed;
    } else {
        put<uint32_t>(out, 0);
        put<uint32_t>(out, static_cast<uint32_t>(bytes));
        out.append(static_cast<const char*>(data), bytes);
    }
}

inline void binary_value(std::string& out, const FValue& v, bool compress) {
    switch (v.kind) {
        case FValue::kI32: out += 'I'; put<int32_t>(out, static_cast<int32_t>(v.i)); break;
        case FValue::kI64: out += 'L'; put<int64_t>(out, v.i); break;
        case FValue::kF64: out += 'D'; put<double>(out, v.d); break;
        case FValue::kStr:
        case FValue::kName: {
            // The separator holds a NUL, so its length is given explicitly; a plain literal would
            // end at once and leave the two parts joined. Cube of class Model becomes 4 + 2 + 5 =
            // 11 bytes.
            const std::string s = v.kind == FValue::kStr ? v.s : v.s + std::string("\0\1", 2) + v.cls;
            out += 'S';
            put<uint32_t>(out, static_cast<uint32_t>(s.size()));
            out += s;
            break;
        }
        case FValue::kArrI32:
            binary_array(out, 'i', v.ai.data(), static_cast<uint32_t>(v.ai.size()), 4, compress);
            break;
        case FValue::kArrF64:
            binary_array(out, 'd', v.ad.data(), static_cast<uint32_t>(v.ad.size()), 8, compress);
            break;
        // Goes out without a type code or length added, so the caller's bytes must include them.
        // It still counts as one property in the record's header.
        case FValue::kRaw: out += v.s; break;
    }
}

// Overwrites a header field that was reserved earlier. The place is an index and not a pointer,
// because appending to out may move its storage. The field must already lie inside the string, and
// without wide the value must fit in 32 bits.
inline void binary_offset(std::string& out, size_t at, uint64_t v, bool wide) {
    if (wide) {
        std::memcpy(out.data() + at, &v, 8);
    } else {
        const auto v32 = static_cast<uint32_t>(v);
        std::memcpy(out.data() + at, &v32, 4);
    }
}

// A record header of zeros: three offset fields and the name length byte, so 3 * 4 + 1 = 13 bytes,
// or 3 * 8 + 1 = 25 when wide. It ends a list of records.
inline void binary_null(std::string& out, bool wide) { out.append(wide ? 25 : 13, '\0'); }

// Writes one record and its children. The header fields are end offset, property count and
// property bytes, none of which is known until the content is written, so they are reserved as
// zeros and filled in afterwards. For example, Count with one i32 starting at byte 27 of a narrow
// file has its properties at 27 + 12 + 1 + 5 = 45, takes 5 property bytes and ends at 50.
inline void binary_node(std::string& out, const FNode& n, bool wide, bool compress) {
    const size_t w = wide ? 8 : 4;
    const size_t start = out.size();
    out.append(3 * w, '\0');
    // The name length is a single byte, so a record name can have at most 255 characters.
    out += static_cast<char>(n.name.size());
    out += n.name;
    const size_t props = out.size();
    for (const FValue& v : n.values) binary_value(out, v, compress);
    binary_offset(out, start + w, n.values.size(), wide);
    // Must be measured before the children are appended, as the length covers the properties
    // alone.
    binary_offset(out, start + 2 * w, out.size() - props, wide);
    if (!n.children.empty() || n.values.empty()) {
        for (const FNode& c : n.children) binary_node(out, c, wide, compress);
        binary_null(out, wide);
    }
    // Set last, so that the end lies after the children and their null record. It is an absolute
    // position in the file, which is why out must hold the file from its first byte and a record
    // cannot be built in a separate string and appended.
    binary_offset(out, start, out.size(), wide);
}

inline std::string to_binary(const std::vector<FNode>& top, uint32_t version, bool compress) {
    // The length is passed because the signature contains NUL bytes that would otherwise cut it
    // short. With the four version bytes after it, the first record starts at byte 27.
    std::string out("Kaydara FBX Binary  \0\x1a\0", 23);
    put<uint32_t>(out, version);
    const bool wide = version >= 7500;
    for (const FNode& n : top) binary_node(out, n, wide, compress);
    // Ends the list of top-level records, just as a null record ends a list of children.
    binary_null(out, wide);
    out.append(16, '\0');  // footer stand-in
    return out;
}

// ---- scene pieces ----------------------------------------------------------------------

// P: "name", "type", "label", "flags", values...
inline FNode prop(const std::string& n, std::vector<FValue> numbers, const std::string& type = "Vector3D") {
    FNode p{"P", {str(n), str(type), str(""), str("A")}, {}};
    // The values follow the four leading strings, so the first number is property 4 of the record.
    for (FValue& v : numbers) p.values.push_back(std::move(v));
    return p;
}
inline FNode vec3(const std::string& n, double x, double y, double z) { return prop(n, {f64(x), f64(y), f64(z)}); }
inline FNode int_prop(const std::string& n, int64_t v) { return prop(n, {i32(v)}, "int"); }

inline FNode model(int64_t id, const std::string& n, std::vector<FNode> props = {}) {
    // The id is what oo refers to. Properties70 is written even when props is empty.
    return FNode{"Model", {i64(id), name("Model", n), str("Mesh")}, {FNode{"Version", {i32(232)}, {}}, FNode{"Properties70", {}, std::move(props)}}};
}

// Builds a layer element whose data is an array of doubles. The index array is added only if
// index_name is given, so a layer with direct reference leaves out the last two arguments.
inline FNode layer(const std::string& kind, const std::string& mapping, const std::string& reference,
                   const std::string& data_name, std::vector<double> data, const std::string& index_name = "",
                   std::vector<int32_t> index = {}) {
    FNode n{kind, {i32(0)}, {FNode{"Version", {i32(101)}, {}}, FNode{"MappingInformationType", {str(mapping)}, {}},
                             FNode{"ReferenceInformationType", {str(reference)}, {}},
                             FNode{data_name, {doubles(std::move(data))}, {}}}};
    if (!index_name.empty()) n.children.push_back(FNode{index_name, {ints(std::move(index))}, {}});
    return n;
}

inline FNode material_layer(const std::string& mapping, std::vector<int32_t> materials) {
    return FNode{"LayerElementMaterial", {i32(0)},
                 {FNode{"MappingInformationType", {str(mapping)}, {}}, FNode{"ReferenceInformationType", {str("IndexToDirect")}, {}},
                  FNode{"Materials", {ints(std::move(materials))}, {}}}};
}

// The polygon indices are written as given, so the caller has to mark the last corner of each
// polygon the FBX way, as its bitwise complement: a triangle over vertices 0, 1, 2 is {0, 1, -3}.
inline FNode geometry(int64_t id, const std::string& n, std::vector<double> vertices, std::vector<int32_t> polygons,
                      std::vector<FNode> layers = {}) {
    FNode g{"Geometry", {i64(id), name("Geometry", n), str("Mesh")},
            {FNode{"Vertices", {doubles(std::move(vertices))}, {}}, FNode{"PolygonVertexIndex", {ints(std::move(polygons))}, {}}}};
    for (FNode& l : layers) g.children.push_back(std::move(l));
    return g;
}

inline FNode material(int64_t id, const std::string& n) {
    return FNode{"Material", {i64(id), name("Material", n), str("")}, {FNode{"ShadingModel", {str("phong")}, {}}}};
}

// The child comes first. Both numbers are object ids, and in FBX 7 the parent id 0 stands for the
// scene's root.
inline FNode oo(int64_t child, int64_t parent) { return FNode{"C", {str("OO"), i64(child), i64(parent)}, {}}; }

// An FBX 7 scene to be filled in by a test. The writing methods are const and build the record
// tree anew on each call, so one scene can be written in several versions and forms.
struct Scene {
    std::vector<FNode> settings;  // GlobalSettings properties
    std::vector<FNode> model_template;  // Definitions: the FbxNode template's properties
    std::vector<FNode> objects;
    std::vector<FNode> connections;

    std::vector<FNode> nodes(int version) const {
        std::vector<FNode> top;
        top.push_back(FNode{"FBXHeaderExtension", {}, {FNode{"FBXHeaderVersion", {i32(1003)}, {}}, FNode{"FBXVersion", {i32(version)}, {}}}});
        top.push_back(FNode{"GlobalSettings", {}, {FNode{"Version", {i32(1000)}, {}}, FNode{"Properties70", {}, settings}}});
        FNode definitions{"Definitions", {}, {FNode{"Version", {i32(100)}, {}}}};
        // Without template properties the ObjectType record is left out, and Definitions holds
        // just its version.
        if (!model_template.empty()) {
            definitions.children.push_back(FNode{"ObjectType", {str("Model")},
                                                 {FNode{"Count", {i32(1)}, {}},
                                                  FNode{"PropertyTemplate", {str("FbxNode")}, {FNode{"Properties70", {}, model_template}}}}});
        }
        top.push_back(definitions);
        top.push_back(FNode{"Objects", {}, objects});
        top.push_back(FNode{"Connections", {}, connections});
        return top;
    }
    // The same version goes into the FBXVersion record and to the writer, which derives the header
    // and the array style from it.
    std::string ascii(int version = 7400) const { return to_ascii(nodes(version), version); }
    std::string binary(uint32_t version = 7400, bool compress = false) const {
        return to_binary(nodes(static_cast<int>(version)), version, compress);
    }
};

// ---- FBX 6 scene pieces ----------------------------------------------------------------

// Property: "name", "type", "flags", values...
inline FNode prop60(const std::string& n, std::vector<FValue> numbers, const std::string& type = "Vector3D") {
    // Three leading strings here, against four in prop, so the numbers start at property 3.
    FNode p{"Property", {str(n), str(type), str("A+")}, {}};
    for (FValue& v : numbers) p.values.push_back(std::move(v));
    return p;
}
inline FNode vec3_60(const std::string& n, double x, double y, double z) { return prop60(n, {f64(x), f64(y), f64(z)}); }
inline FNode int_prop60(const std::string& n, int64_t v) { return prop60(n, {i32(v)}, "int"); }

// Model: "Model::<name>", "<cls>" with its Properties60 and, for a mesh, its geometry.
inline FNode model6(const std::string& n, const std::string& cls, std::vector<FNode> props = {}) {
    return FNode{"Model", {name("Model", n), str(cls)}, {FNode{"Version", {i32(232)}, {}}, FNode{"Properties60", {}, std::move(props)}}};
}
inline FNode mesh_model6(const std::string& n, std::vector<double> vertices, std::vector<int32_t> polygons,
                         std::vector<FNode> layers = {}, std::vector<FNode> props = {}) {
    // The geometry records become direct children of the model, next to its Properties60, so no
    // separate geometry object or connection is needed. The polygon indices follow the same rule
    // as in geometry.
    FNode m = model6(n, "Mesh", std::move(props));
    m.children.push_back(FNode{"MultiLayer", {i32(0)}, {}});
    m.children.push_back(FNode{"Vertices", {doubles(std::move(vertices))}, {}});
    m.children.push_back(FNode{"PolygonVertexIndex", {ints(std::move(polygons))}, {}});
    m.children.push_back(FNode{"GeometryVersion", {i32(124)}, {}});
    for (FNode& l : layers) m.children.push_back(std::move(l));
    return m;
}
inline FNode material6(const std::string& n) {
    return FNode{"Material", {name("Material", n), str("")}, {FNode{"Version", {i32(102)}, {}}, FNode{"ShadingModel", {str("lambert")}, {}}}};
}
// Connect: "OO", "<child class>::<child>", "<parent class>::<parent>"; the scene's root is
// "Model::Scene".
inline FNode connect6(const std::string& child_cls, const std::string& child, const std::string& parent_cls,
                      const std::string& parent) {
    // Objects are linked by class and name instead of by id, so both must match the name given to
    // the object's own record. Going through name() gives the link the same spelling as the object
    // in either form.
    return FNode{"Connect", {str("OO"), name(child_cls, child), name(parent_cls, parent)}, {}};
}

// The FBX 6 counterpart of Scene, used in the same way. Its default version, 6100, selects plain
// array lists in ASCII and 32-bit record fields in binary.
struct Scene6 {
    std::vector<FNode> settings;  // GlobalSettings properties; none: no GlobalSettings record
    std::vector<FNode> objects;
    std::vector<FNode> connections;

    std::vector<FNode> nodes(int version) const {
        std::vector<FNode> top;
        top.push_back(FNode{"FBXHeaderExtension", {}, {FNode{"FBXHeaderVersion", {i32(1003)}, {}}, FNode{"FBXVersion", {i32(version)}, {}}}});
        top.push_back(FNode{"Definitions", {}, {FNode{"Version", {i32(100)}, {}}, FNode{"Count", {i32(1)}, {}},
                                                FNode{"ObjectType", {str("Model")}, {FNode{"Count", {i32(1)}, {}}}}}});
        // A copy of the objects, so adding the settings record leaves the scene itself unchanged.
        // The settings go inside Objects, after the test's own records, whereas Scene writes them
        // as a top-level record.
        FNode objs{"Objects", {}, objects};
        if (!settings.empty()) {
            objs.children.push_back(FNode{"GlobalSettings", {}, {FNode{"Version", {i32(1000)}, {}}, FNode{"Properties60", {}, settings}}});
        }
        top.push_back(objs);
        top.push_back(FNode{"Connections", {}, connections});
        return top;
    }
    std::string ascii(int version = 6100) const { return to_ascii(nodes(version), version); }
    std::string binary(uint32_t version = 6100, bool compress = false) const {
        return to_binary(nodes(static_cast<int>(version)), version, compress);
    }
};

// A scratch folder per test process, removed when the process ends.
struct TempFolder {
    explicit TempFolder(const std::string& stem)
        : owner(::getpid()), path(std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(owner))) {
        // Also succeeds when the folder already exists, and then keeps what is in it.
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { remove(); }
    // Removes the folder and everything in it, in the process that made it only: a child that
    // was forked holds the same object. A child that ends with _Exit, which runs no destructor,
    // calls it first.
    void remove() const {
        if (::getpid() != owner) return;
        // The overload with an error code reports a file system failure without throwing, which
        // matters because the destructor calls this.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Must stay declared before path: members are initialised in declaration order, and the path's
    // name is built from owner.
    int owner;
    std::filesystem::path path;
};

// Replaces a file that already exists; the parent folder must be there. Binary mode keeps newlines
// and other bytes as they are. The stream closes on return, so the returned path can go straight
// to a reader in the same expression.
inline std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace kr::test::fbx
