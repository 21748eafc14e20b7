/*
 * Reads a glTF or GLB file into one mesh in world space, and uses the same path to list its
 * objects or to estimate the memory a read takes. read_core() loads and parses the file, checks
 * views and accessors against their buffers, collects the instances and lets first_pass() count
 * what they will produce. A listing or an estimate ends there, since it may hold no more than the
 * JSON. A full read reserves the mesh from the counts and fills it in second_pass(), which relies
 * on the ranges first_pass() has checked and must skip the same primitives.
 */
#include "mesh/gltf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/error.h"
#include "mesh/gltf_accessor.h"
#include "mesh/gltf_buffers.h"
#include "mesh/gltf_document.h"
#include "mesh/gltf_nodes.h"
#include "mesh/loader_common.h"
#include "platform/bulk_read.h"
#include "platform/file_open_check.h"
#include "platform/os.h"

namespace kr {
namespace {

using gltf::Accessor;
using gltf::AttributeKind;
using gltf::Document;
using gltf::GltfInstance;
using gltf::Primitive;
using gltf::ReadContext;
using gltf::Vector;

constexpr uint64_t kMinFileBytes = 12;
constexpr uint64_t kMaxFileBytes = 4ull << 30;
constexpr uint64_t kMaxJsonBytes = 512ull << 20;
// The 12-byte GLB header plus the 8-byte header of the first chunk; the JSON text starts right
// behind it.
constexpr uint64_t kGlbHead = 20;

[[noreturn]] void gltf_fail(const std::string& name, const std::string& text) {
    throw Error("the glTF file " + name + " is broken: " + text);
}

// Copied bytewise because p need not be aligned. GLB fields are little-endian and are taken in
// host order, so the host has to be little-endian too.
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Only set 0 is used: a second UV or color set is passed over. Returns nullptr when the primitive
// lacks the attribute.
const Accessor* find_accessor(const Document& doc, const Primitive& prim, AttributeKind kind) {
    for (const gltf::Attribute& a : prim.attributes) {
        if (a.kind == kind && a.set == 0) return &doc.accessors[static_cast<size_t>(a.accessor)];
    }
    return nullptr;
}

// a * b + c, or false when it does not fit in 64 bits.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
    // Dividing tests the product without computing it, and a == 0 is excluded to keep the division
    // valid. On failure `out` is left as it was.
    if (a != 0 && b > UINT64_MAX / a) return false;
    const uint64_t m = a * b;
    if (m > UINT64_MAX - c) return false;
    out = m + c;
    return true;
}

// Checks that byte ranges stay inside their views and buffers, and throws when they do not. With
// data_checks off only the declared sizes are compared, which works before or without loading
// buffer contents; with it on, the buffer must also have its data in memory. Holds references, so
// the document and the name must outlive it.
class Checks {
public:
    Checks(const Document& doc, const std::string& name) : doc_(doc), name_(name) {}

    // `offset` counts from the start of the view. mul_add() with a factor of 1 serves as an
    // addition that reports overflow.
    void view_range(int64_t view_index, uint64_t offset, uint64_t length, bool data_checks) const {
        if (view_index < 0) gltf_fail(name_, "an accessor has no buffer view");
        const gltf::BufferView& view = doc_.views[static_cast<size_t>(view_index)];
        if (view.buffer < 0) gltf_fail(name_, "an accessor has no buffer view");
        const gltf::Buffer& buffer = doc_.buffers[static_cast<size_t>(view.buffer)];
        if (data_checks) {
            if (view.meshopt) throw Error("the glTF file " + name_ + " uses meshopt compression, which Korrin cannot read");
            if (buffer.data == nullptr) gltf_fail(name_, "an accessor reads a buffer without data");
        }
        uint64_t end = 0;
        if (!mul_add(1, offset, length, end) || end > view.size) gltf_fail(name_, "an accessor reads past its buffer view");
        // Fitting in the view is not enough, since the view's own size comes from the file: a view
        // of 48 bytes at offset 100 needs a buffer of at least 148.
        if (!mul_add(1, view.offset, view.size, end) || end > buffer.byte_length) {
            gltf_fail(name_, "a buffer view reads past its buffer");
        }
    }

    void accessor(const Accessor& a, bool data_checks) const {
        const uint64_t element = gltf::calc_size(a.type, a.component);
        if (element == 0) gltf_fail(name_, "an accessor has an unknown type");
        // Has to come before the span is computed, where a.count - 1 would wrap around for 0.
        if (a.count == 0) return;
        if (a.view >= 0) {
            const uint64_t stride = a.stride != 0 ? a.stride : element;
            uint64_t span = 0;
            // The last element needs its own bytes but no full stride: 3 elements of 12 bytes at
            // stride 16 span 2 * 16 + 12 = 44 bytes. A stride below the element size would make
            // elements overlap and is refused.
            if (stride < element || !mul_add(a.count - 1, stride, element, span)) {
                gltf_fail(name_, "an accessor is larger than its buffer view");
            }
            view_range(a.view, a.offset, span, data_checks);
        }
        // Checked in addition to the base view, which a sparse accessor may lack. Indices and
        // replacement values are tightly packed, so their length is simply count times size.
        if (a.is_sparse) {
            const gltf::Sparse& s = a.sparse;
            const uint64_t index_size = gltf::component_size(s.indices_type);
            if (index_size == 0 || s.indices_view < 0 || s.values_view < 0) gltf_fail(name_, "a sparse accessor is incomplete");
            uint64_t index_bytes = 0;
            uint64_t value_bytes = 0;
            if (!mul_add(s.count, index_size, 0, index_bytes) || !mul_add(s.count, element, 0, value_bytes)) {
                gltf_fail(name_, "a sparse accessor is too large");
            }
            view_range(s.indices_view, s.indices_offset, index_bytes, data_checks);
            view_range(s.values_view, s.values_offset, value_bytes, data_checks);
        }
    }

private:
    const Document& doc_;
    const std::string& name_;
};

// A primitive's triangle count by mode, from its vertex reference count; 0 for the modes
// that draw no triangles.
uint64_t triangle_count(uint32_t mode, uint64_t references) {
    // Seven references make 2 triangles as a list, with one reference left over, but 5 as a strip
    // or fan. The test for fewer than 3 keeps the unsigned subtraction from wrapping.
    switch (mode) {
        case gltf::kTriangles: return references / 3;
        case gltf::kTriangleStrip:
        case gltf::kTriangleFan: return references < 3 ? 0 : references - 2;
        default: return 0;
    }
}

uint64_t reference_count(const Document& doc, const Primitive& prim, const Accessor& position) {
    return prim.indices >= 0 ? doc.accessors[static_cast<size_t>(prim.indices)].count : position.count;
}

// The node's own name wins over the mesh's, and node 7 without either becomes "node_7". The
// listing and the full read both call this, so their object names agree.
std::string object_name(const Document& doc, const GltfInstance& inst) {
    const gltf::Node& node = doc.nodes[inst.node];
    if (node.has_name && !node.name.empty()) return std::string(node.name);
    const gltf::MeshDef& mesh = doc.meshes[static_cast<size_t>(node.mesh)];
    if (mesh.has_name && !mesh.name.empty()) return std::string(mesh.name);
    return "node_" + std::to_string(inst.node);
}

std::string material_name(const Document& doc, int64_t index) {
    const gltf::Material& m = doc.materials[static_cast<size_t>(index)];
    if (m.has_name && !m.name.empty()) return std::string(m.name);
    return "material_" + std::to_string(index);
}

// Fills the counts and each instance's triangle counts.
// Returns the most positions one primitive has: the conversion holds a normal index for each of
// them beside the mesh.
uint64_t first_pass(const Document& doc, Vector<GltfInstance>& instances, const Checks& checks, bool data_checks,
                    const std::string& name, loader::MeshCounts& counts) {
    uint64_t largest = 0;
    // Counted per instance, not per mesh: a mesh that two nodes carry counts twice, because
    // second_pass() writes its vertices once for each of them.
    for (GltfInstance& inst : instances) {
        const gltf::MeshDef& mesh = doc.meshes[static_cast<size_t>(doc.nodes[inst.node].mesh)];
        for (const Primitive& prim : mesh.primitives) {
            if (prim.draco) throw Error("the glTF file " + name + " uses Draco compression, which Korrin cannot read");
            const Accessor* position = find_accessor(doc, prim, AttributeKind::position);
            // Primitives without positions or without triangles are skipped before their ranges
            // are checked with data. second_pass() skips on the same two conditions; if they drift
            // apart, the reserved sizes no longer match what is written.
            if (position == nullptr) continue;
            const uint64_t triangles = triangle_count(prim.mode, reference_count(doc, prim, *position));
            if (triangles == 0) continue;
            checks.accessor(*position, data_checks);
            if (prim.indices >= 0) {
                const Accessor& indices = doc.accessors[static_cast<size_t>(prim.indices)];
                // second_pass() reads indices straight from the view's bytes and would miss the
                // sparse replacements.
                if (indices.is_sparse) gltf_fail(name, "the indices are sparse");
                checks.accessor(indices, data_checks);
            }
            loader::add_count(counts.positions, position->count, "positions", name);
            largest = std::max<uint64_t>(largest, position->count);
            if (const Accessor* normal = find_accessor(doc, prim, AttributeKind::normal)) {
                checks.accessor(*normal, data_checks);
                loader::add_count(counts.normals, normal->count, "normals", name);
            }
            if (const Accessor* uv = find_accessor(doc, prim, AttributeKind::texcoord)) {
                checks.accessor(*uv, data_checks);
                loader::add_count(counts.uvs, uv->count, "UVs", name);
                inst.uv_triangles += triangles;
            }
            if (const Accessor* color = find_accessor(doc, prim, AttributeKind::color)) {
                checks.accessor(*color, data_checks);
                // One colored primitive switches colors on for the whole mesh; second_pass() then
                // pads the others. Materials work the same way below.
                counts.corner_colors = true;
            }
            if (prim.material >= 0) counts.materials = true;
            loader::add_count(counts.triangles, triangles, "triangles", name);
            inst.triangles += triangles;
        }
    }
    return largest;
}

// One attribute of a primitive, checked, read element by element or (sparse) unpacked whole.
class AttributeReader {
public:
    AttributeReader(const Document& doc, const Checks& checks, const std::string& name)
        : doc_(doc), checks_(checks), name_(name) {}

    // false when the primitive lacks the attribute.
    bool open(const Accessor* accessor, uint64_t min_components) {
        accessor_ = accessor;
        sparse_ = accessor != nullptr && accessor->is_sparse;
        // One reader serves primitive after primitive, so values unpacked for the last one are
        // dropped here, even if this primitive lacks the attribute.
        unpacked_.clear();
        if (accessor == nullptr) return false;
        // The accessor's own component count is kept, not the minimum asked for: RGBA colors give
        // 4 although callers ask for 3, and at() must step by 4 to find the next element.
        components_ = gltf::num_components(accessor->type);
        if (components_ < min_components) gltf_fail(name_, "an attribute has too few components");
        checks_.accessor(*accessor, true);
        if (accessor->is_sparse) {
            // The first call, without a destination, yields the number of floats to make room for;
            // the second writes them and must report the same number.
            const uint64_t n = gltf::unpack_floats(doc_, *accessor, nullptr, 0);
            unpacked_.resize(static_cast<size_t>(n));
            if (gltf::unpack_floats(doc_, *accessor, unpacked_.data(), n) != n) gltf_fail(name_, "a sparse accessor");
        }
        // Plain floats, the common case, are copied straight from the checked byte range.
        direct_ = nullptr;
        // Integer components and accessors without a view take the slower read_float() path in
        // at(). The pointer may be formed only after checks_.accessor() has confirmed that the
        // buffer has data and the range fits.
        if (!sparse_ && accessor->view >= 0 && accessor->component == gltf::ComponentType::r_32f) {
            const gltf::BufferView& view = doc_.views[static_cast<size_t>(accessor->view)];
            direct_ = doc_.buffers[static_cast<size_t>(view.buffer)].data + view.offset + accessor->offset;
        }
        return true;
    }
    uint64_t count() const { return accessor_->count; }

    // The element's components (at least as many as open() asked for).
    const float* at(uint64_t i) {
        // Except for sparse accessors, the result points into element_, which the next call
        // overwrites: use or copy the values before asking for another element. `i` must be below
        // count(), as it is not checked here.
        if (sparse_) return unpacked_.data() + i * components_;
        if (direct_ != nullptr) {
            std::memcpy(element_, direct_ + i * accessor_->stride, components_ * sizeof(float));
            return element_;
        }
        if (!gltf::read_float(doc_, *accessor_, i, element_, 16)) gltf_fail(name_, "an attribute cannot be read");
        return element_;
    }

private:
    const Document& doc_;
    const Checks& checks_;
    const std::string& name_;
    const Accessor* accessor_ = nullptr;
    uint64_t components_ = 0;
    bool sparse_ = false;
    const uint8_t* direct_ = nullptr;
    Vector<float> unpacked_;
    // Sixteen floats hold a 4x4 matrix, the largest accessor type.
    float element_[16] = {};
};

// The readers live across primitives, while the flags describe the current one. has_normal says
// that the accessor exists, not that each vertex gets a usable normal.
struct PrimitiveAttributes {
    AttributeReader position, normal, uv, color;
    bool has_normal = false, has_uv = false, has_color = false;
};

// Appends the vertices and triangles of each instance to the mesh, whose arrays have been reserved
// from `counts`. Vertices are not shared between instances or primitives.
void second_pass(const Document& doc, const Vector<GltfInstance>& instances, const Checks& checks,
                 const std::string& name, const loader::MeshCounts& counts, loader::LoaderProgress& progress,
                 Mesh& mesh) {
    loader::NameIndex objects(mesh.objects);
    loader::NameIndex materials(mesh.materials);
    // Interned before the file's own materials, because primitives without a material keep index 0
    // below.
    if (counts.materials) materials.intern("");
    PrimitiveAttributes at{AttributeReader(doc, checks, name), AttributeReader(doc, checks, name),
                           AttributeReader(doc, checks, name), AttributeReader(doc, checks, name)};
    // Maps a vertex of the current primitive to its entry in mesh.normals, or -1. It is needed
    // because unusable normals are left out, so normals cannot be addressed by base plus vertex as
    // positions and UVs are.
    Vector<int32_t> normal_of;

    for (const GltfInstance& inst : instances) {
        const uint32_t object = objects.intern(object_name(doc, inst));
        const gltf::MeshDef& def = doc.meshes[static_cast<size_t>(doc.nodes[inst.node].mesh)];
        for (const Primitive& prim : def.primitives) {
            const Accessor* position = find_accessor(doc, prim, AttributeKind::position);
            if (!at.position.open(position, 3)) continue;
            const uint64_t vertices = position->count;
            const uint64_t triangles = triangle_count(prim.mode, reference_count(doc, prim, *position));
            if (triangles == 0) continue;
            at.has_normal = at.normal.open(find_accessor(doc, prim, AttributeKind::normal), 3);
            at.has_uv = at.uv.open(find_accessor(doc, prim, AttributeKind::texcoord), 2);
            at.has_color = at.color.open(find_accessor(doc, prim, AttributeKind::color), 3);
            // A single index selects position, normal, UV and color alike, so a shorter array
            // would be read past its end.
            if ((at.has_normal && at.normal.count() != vertices) || (at.has_uv && at.uv.count() != vertices) ||
                (at.has_color && at.color.count() != vertices)) {
                gltf_fail(name, "the attributes of a primitive differ in length");
            }
            // Taken before anything is appended: with 100 positions already in the mesh, vertex 5
            // of this primitive becomes position 105.
            const uint64_t position_base = mesh.positions.size();
            const uint64_t uv_base = mesh.uvs.size();

            for (uint64_t i = 0; i < vertices; ++i) {
                const float* p = at.position.at(i);
                const double x = p[0], y = p[1], z = p[2];
                const auto& w = inst.world;
                const Vec3f out{static_cast<float>(w[0][0] * x + w[0][1] * y + w[0][2] * z + w[0][3]),
                                static_cast<float>(w[1][0] * x + w[1][1] * y + w[1][2] * z + w[1][3]),
                                static_cast<float>(w[2][0] * x + w[2][1] * y + w[2][2] * z + w[2][3])};
                // Tested after narrowing, because finite input can still fail: 1e39 fits in a
                // double but not in a float.
                if (!std::isfinite(out.x) || !std::isfinite(out.y) || !std::isfinite(out.z)) {
                    gltf_fail(name, "a position is not finite");
                }
                mesh.positions.push_back(out);
                progress.tick();
            }

            // Reset even when no normals are converted, since the triangle loop looks vertices up
            // here whenever has_normal is set, also for an instance whose normals_ok is false.
            normal_of.assign(static_cast<size_t>(vertices), -1);
            if (at.has_normal && inst.normals_ok) {
                const auto& m = inst.normal_matrix;
                for (uint64_t i = 0; i < vertices; ++i) {
                    const float* n = at.normal.at(i);
                    const double x = n[0], y = n[1], z = n[2];
                    const double nx = m[0][0] * x + m[0][1] * y + m[0][2] * z;
                    const double ny = m[1][0] * x + m[1][1] * y + m[1][2] * z;
                    const double nz = m[2][0] * x + m[2][1] * y + m[2][2] * z;
                    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
                    // A zero or non-finite normal is not an error: the vertex keeps -1 and its
                    // corners go without a normal. The rest are divided by their length, as the
                    // normal matrix does not preserve it.
                    if (!std::isfinite(length) || length < 1e-30) continue;
                    normal_of[i] = static_cast<int32_t>(mesh.normals.size());
                    mesh.normals.push_back(Vec3f{static_cast<float>(nx / length), static_cast<float>(ny / length),
                                                 static_cast<float>(nz / length)});
                }
            }

            if (at.has_uv) {
                for (uint64_t i = 0; i < vertices; ++i) {
                    const float* t = at.uv.at(i);
                    if (!std::isfinite(t[0]) || !std::isfinite(t[1])) gltf_fail(name, "a UV is not finite");
                    // V is flipped, so 0.25 becomes 0.75: glTF puts the UV origin in the upper
                    // left corner of the image.
                    mesh.uvs.push_back(Vec2d{static_cast<double>(t[0]), 1.0 - static_cast<double>(t[1])});
                }
            }

            uint32_t material = 0;
            if (counts.materials && prim.material >= 0) material = materials.intern(material_name(doc, prim.material));

            const Accessor* indices = prim.indices >= 0 ? &doc.accessors[static_cast<size_t>(prim.indices)] : nullptr;
            // Checked in the first pass: every index position lies inside the view's data.
            const uint8_t* index_base = nullptr;
            // A null index_base has two meanings, told apart in the loop below: without an index
            // accessor the reference number is itself the vertex, while an accessor without a view
            // stands for zeros.
            if (indices != nullptr && indices->view >= 0) {
                const gltf::BufferView& view = doc.views[static_cast<size_t>(indices->view)];
                index_base = doc.buffers[static_cast<size_t>(view.buffer)].data + view.offset + indices->offset;
            }
            for (uint64_t t = 0; t < triangles; ++t) {
                uint64_t v[3];
                // v first holds places in the reference list, not vertices. Triangle 1 of a list
                // takes places 3, 4, 5.
                if (prim.mode == gltf::kTriangles) {
                    v[0] = 3 * t, v[1] = 3 * t + 1, v[2] = 3 * t + 2;
                } else if (prim.mode == gltf::kTriangleStrip) {
                    // Every other strip triangle has its first two corners exchanged to keep the
                    // winding: t = 0 gives 0, 1, 2 and t = 1 gives 2, 1, 3. In a fan each triangle
                    // shares place 0, so t = 0 gives 1, 2, 0.
                    if (t % 2 == 0) v[0] = t, v[1] = t + 1, v[2] = t + 2;
                    else v[0] = t + 1, v[1] = t, v[2] = t + 2;
                } else {
                    v[0] = t + 1, v[1] = t + 2, v[2] = 0;
                }
                for (uint64_t& k : v) {
                    // Replaces the place by the vertex number stored there. The range test after
                    // it also guards the normal_of and color lookups further down.
                    if (index_base != nullptr) k = gltf::read_index_component(index_base + k * indices->stride, indices->component);
                    else if (indices != nullptr) k = 0;  // indices without a view read as zeros
                    if (k >= vertices) gltf_fail(name, "an index is out of range");
                }
                // Mirroring reverses the winding, and swapping two corners restores it. Done
                // before the corners are filled, so position, UV, normal and color move together.
                if (inst.mirrored) std::swap(v[1], v[2]);
                Triangle tri;
                for (int c = 0; c < 3; ++c) {
                    tri.corners[c].position = static_cast<uint32_t>(position_base + v[c]);
                    tri.corners[c].uv = at.has_uv ? static_cast<int32_t>(uv_base + v[c]) : -1;
                    tri.corners[c].normal = at.has_normal ? normal_of[static_cast<size_t>(v[c])] : -1;
                }
                tri.object = object;
                mesh.triangles.push_back(tri);
                // Kept parallel to mesh.triangles, one entry per triangle, as soon as any counted
                // primitive has a material.
                if (counts.materials) mesh.triangle_materials.push_back(material);
                if (counts.corner_colors) {
                    for (int c = 0; c < 3; ++c) {
                        // Three entries per triangle, in corner order after the mirror swap.
                        // Primitives without colors add black, or the colors of later triangles
                        // would shift. Alpha is dropped.
                        if (at.has_color) {
                            const float* col = at.color.at(v[c]);
                            mesh.corner_colors.push_back(Vec3f{col[0], col[1], col[2]});
                        } else {
                            mesh.corner_colors.push_back(Vec3f{0, 0, 0});
                        }
                    }
                }
                progress.tick();
            }
        }
    }
}

// Looks only at extensions the file marks as required. Those let through do not stop the geometry
// from being read: quantized attributes go through read_float(), and nothing is taken from lights
// or textures, and only the name from materials.
void check_required_extensions(const Document& doc, const std::string& name) {
    for (const gltf::String& ext : doc.extensions_required) {
        const std::string_view e = ext;
        if (e == "KHR_draco_mesh_compression") {
            throw Error("the glTF file " + name + " uses Draco compression, which Korrin cannot read");
        }
        // Matched as a substring, so the vendor prefix does not matter. It has to precede the
        // general refusal below to give the more precise message.
        if (e.find("meshopt") != std::string_view::npos) {
            throw Error("the glTF file " + name + " uses meshopt compression, which Korrin cannot read");
        }
        if (e == "KHR_mesh_quantization" || e == "KHR_lights_punctual" || e.starts_with("KHR_materials_") ||
            e.starts_with("KHR_texture_") || e.starts_with("EXT_texture_")) {
            continue;
        }
        throw Error("the glTF file " + name + " needs the extension " + std::string(e) + ", which Korrin cannot read");
    }
}

// The first bytes of a GLB tell how long its JSON chunk is; the lister reads no further.
uint64_t listing_head(const std::filesystem::path& path, uint64_t size) {
    // Returns how many bytes to load: a JSON chunk of 1000 bytes gives 1020, capped at the file
    // size in case the header claims more. Plain JSON, a file under 20 bytes and a failed read all
    // fall back to the full size, and an oversized chunk is left for read_core() to refuse.
    std::ifstream in(path, std::ios::binary);
    uint8_t head[kGlbHead];
    if (!in.read(reinterpret_cast<char*>(head), kGlbHead)) return size;
    if (std::memcmp(head, "glTF", 4) != 0) return size;
    const uint64_t json = read_u32(head + 12);
    if (json > kMaxJsonBytes) return size;
    return std::min(kGlbHead + json, size);
}

// With `rows` the objects are listed, with `need` the read's peak is measured (both from the
// JSON alone, as the lister reads it); with neither the mesh is read.
Mesh read_core(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report,
               std::vector<MeshObjectInfo>* rows, uint64_t* need = nullptr) {
    const bool head_only = rows != nullptr || need != nullptr;
    if (report != nullptr) *report = ObjReadReport{};
    // Declared ahead of all that takes memory from it, so it is destroyed last; containers and
    // blocks free through it.
    loader::CountingAllocator allocator(options.memory_limit_bytes);
    const ReadContext ctx{path, loader::display_name(path), options, allocator};
    const std::string& name = ctx.name;

    // The model file itself is read through the caller's descriptor when there is one; the
    // path still locates the buffer files beside it.
    const std::filesystem::path opened = platform::path_of_open_file(path, options.source_fd);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(opened, ec);
    if (ec) throw Error("cannot open mesh file: " + loader::path_utf8(path) + ": " + platform::os_error_text(ec.value()));
    if (size < kMinFileBytes) throw Error("the glTF file " + name + " is empty or truncated");
    if (size > kMaxFileBytes) throw Error("the glTF file " + name + " is larger than 4 GB");

    // Must be in place before the first Vector or String is created: a default-constructed one
    // picks up the thread's allocator at that moment and throws on its first allocation if there
    // is none.
    gltf::ReadAllocatorScope scope(allocator);
    try {
        const uint64_t to_read = head_only ? listing_head(opened, size) : size;
        {
            // The model file must open; a failure here is about the model, not a buffer.
            const platform::ReadOnlyFile probe(opened);
            if (!probe.is_open())
                throw Error("cannot open mesh file: " + loader::path_utf8(path) + ": " +
                            platform::os_error_text(probe.open_error()));
        }
        gltf::Block file = gltf::read_file_block(opened, to_read, ctx);
        const uint64_t got = file.size();

        // Four bytes can be compared because files under 12 bytes were refused and listing_head()
        // does not go below that. Reading the length at byte 12 needs the further test against
        // kGlbHead.
        if (std::memcmp(file.data(), "glTF", 4) == 0) {
            if (got < kGlbHead) throw Error("the GLB file " + name + " is truncated");
            if (read_u32(file.data() + 12) > kMaxJsonBytes) {
                throw Error("the glTF file " + name + " has more than 512 MB of JSON");
            }
            // Only the head was loaded, so the total length stored at byte 8 is rewritten to
            // match. A 5,000,000-byte file with 1000 bytes of JSON then presents itself to the
            // parser as a GLB of 1020 bytes.
            if (got < size) {
                const uint32_t head = static_cast<uint32_t>(got);
                std::memcpy(file.data() + 8, &head, 4);
            }
        } else if (got > kMaxJsonBytes) {
            throw Error("the glTF file " + name + " has more than 512 MB of JSON");
        }

        Document doc;
        const int parsed = gltf::parse_document(file.data(), got, doc);
        // The parser reports a refused allocation as a code instead of an exception; it is turned
        // into the same error as the catch block below produces.
        if (parsed == gltf::kOutOfMemory) throw loader::allocator_out_of_memory(allocator, name);
        if (parsed != gltf::kSuccess) {
            throw Error("cannot read the glTF file " + name + " (cgltf error " + std::to_string(parsed) + ")");
        }
        // Done before load_buffers(), so an unsupported file is refused without loading its
        // buffers.
        check_required_extensions(doc, name);
        gltf::load_buffers(doc, ctx, head_only);

        const Checks checks(doc, name);
        // Covers every view and accessor, used or not, by declared sizes alone, since an unused
        // buffer may have no data. Running ahead of validate_document() gives a range error its
        // specific text instead of a number.
        for (size_t i = 0; i < doc.views.size(); ++i) {
            checks.view_range(static_cast<int64_t>(i), 0, doc.views[i].size, false);
        }
        for (const Accessor& a : doc.accessors) checks.accessor(a, false);
        const int valid = gltf::validate_document(doc);
        if (valid != gltf::kSuccess) {
            throw Error("the glTF file " + name + " is not valid glTF (cgltf error " + std::to_string(valid) + ")");
        }

        Vector<GltfInstance> instances = gltf::collect_gltf_instances(doc, name);
        loader::MeshCounts counts;
        const uint64_t largest_primitive = first_pass(doc, instances, checks, !head_only, name, counts);

        if (need != nullptr) {
            // The whole file, the buffers loaded beside it (files and data URIs), the mesh's
            // arrays and the conversion's normal indices, all held at once before the arrays fill.
            uint64_t bytes = size;
            // Only buffers with a URI are added, as a GLB's embedded chunk is already part of the
            // file size. A data URI counts twice on purpose of the sum: as text within the file
            // and as decoded bytes.
            for (const gltf::Buffer& buffer : doc.buffers)
                if (buffer.has_uri) bytes = loader::saturating_add(bytes, buffer.byte_length);
            bytes = loader::saturating_add(bytes, loader::estimate_mesh_bytes(counts));
            // The lister leaves the counts unchecked against the buffers: a count may be absurd.
            *need = loader::saturating_add(bytes, loader::saturating_mul(4, largest_primitive));
            return Mesh{};
        }
        if (rows != nullptr) {
            loader::ListingRows listing;
            for (const GltfInstance& inst : instances) listing.add(object_name(doc, inst), inst.triangles, inst.uv_triangles);
            rows->clear();
            for (size_t i = 0; i < listing.names.size(); ++i) {
                rows->push_back(MeshObjectInfo{listing.names[i], listing.triangles[i], listing.uv_triangles[i]});
            }
            return Mesh{};
        }

        // The 4 bytes per position are for normal_of, which second_pass() allocates only after the
        // mesh has been reserved; adding them now makes a limit that is too small show up before
        // the work starts.
        loader::check_mesh_counts(counts, name, allocator.used.load() + 4 * largest_primitive,
                                  options.memory_limit_bytes);
        Mesh mesh;
        loader::reserve_mesh(counts, mesh, name, allocator.used.load());
        loader::LoaderProgress progress(options, size);
        second_pass(doc, instances, checks, name, counts, progress, mesh);
        // Reached when each primitive was skipped, for instance in a file of points and lines
        // only.
        if (mesh.triangles.empty()) throw Error("the mesh file " + name + " has no triangles");
        progress.finish();
        return mesh;
    } catch (const std::bad_alloc&) {
        // The containers and blocks of the try block are already freed here, but the allocator,
        // declared outside it, is still alive to be asked.
        throw loader::allocator_out_of_memory(allocator, name);
    }
}

}  // namespace

Mesh read_gltf(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report) {
    return read_core(path, options, report, nullptr);
}

// Returns 0 when no estimate can be made, for example for a missing or broken file; the full read
// then reports the actual error. options.memory_limit_bytes applies to the measuring as well.
uint64_t gltf_read_need_bytes(const std::filesystem::path& path, const ObjReadOptions& options) {
    uint64_t need = 0;
    try {
        read_core(path, options, nullptr, nullptr, &need);
    } catch (const OutOfMemory& e) {
        // Not even the JSON fits: the read needs at least what was refused.
        return std::max<uint64_t>(e.needed_bytes, 1);
    } catch (const std::exception&) {
        return 0;
    }
    return need;
}

// Unlike the estimate, errors reach the caller as exceptions. Triangle and UV counts come from
// accessor counts in the JSON, so no vertex data is read.
std::vector<MeshObjectInfo> list_gltf_objects(const std::filesystem::path& path, const ObjReadOptions& options) {
    std::vector<MeshObjectInfo> rows;
    read_core(path, options, nullptr, &rows);
    return rows;
}

}  // namespace kr
