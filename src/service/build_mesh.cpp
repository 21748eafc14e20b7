// build_mesh: face layouts, the mesh's tables, then every object's arrays copied out of the
// source in 4 MiB pieces and turned into world-space vertices, normals and triangles.
#include "service/build_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/large_array.h"
#include "core/parallel.h"
#include "service/first_error.h"

namespace kr::service {
namespace {

// Triangle totals, for one object and for all together, are held to this limit, so the uint32_t
// triangle numbers stored in FaceLayout cannot wrap.
constexpr uint64_t kMax31 = 0x7fffffffu;
constexpr uint64_t kReadPiece = uint64_t{4} << 20;
constexpr uint64_t kChunk = 65536;

// Calls body(first, end) for chunks of 65536 elements of [0, count) on the shared pool.
template <typename Body>
void for_chunks(uint64_t count, int threads, const Body& body) {
    // The rounding up below gives a last, shorter chunk: 65537 elements make two chunks, [0,
    // 65536) and [65536, 65537). The body may run on several threads at once, so it may write only
    // what belongs to its own elements.
    if (count == 0) return;
    const uint64_t chunks = (count + kChunk - 1) / kChunk;
    parallel_for(static_cast<int>(chunks), threads, [&](int i) {
        const uint64_t first = static_cast<uint64_t>(i) * kChunk;
        body(first, std::min(count, first + kChunk));
    });
}

// Copies `bytes` bytes from `at` into `out` in 4 MiB pieces on the pool; a failure is reported
// for the lowest failing piece, under the field being read, with the source's own message.
void read_bytes(const ArraySource& source, const ObjectDesc& object, const char* field, uint64_t at, uint64_t bytes,
                unsigned char* out, int threads) {
    // Rounded up, so 10 MiB become pieces of 4, 4 and 2 MiB. Every piece writes its own range of
    // `out`, and the pieces need no lock among them.
    const uint64_t pieces = (bytes + kReadPiece - 1) / kReadPiece;
    FirstError failure;
    parallel_for(static_cast<int>(pieces), threads, [&](int i) {
        const uint64_t start = static_cast<uint64_t>(i) * kReadPiece;
        try {
            source.read(at + start, std::min(bytes - start, kReadPiece), out + start);
        } catch (const std::bad_alloc&) {
            // Running out of memory must reach the caller as std::bad_alloc, not as a BuildError
            // that blames the field. Other standard exceptions are kept until the loop has ended
            // and are thrown from the calling thread.
            throw;
        } catch (const std::exception& e) {
            // The piece's byte offset serves as its rank, so the lowest one decides which message
            // is reported.
            failure.record(start, e.what());
        }
    });
    if (failure.failed()) throw BuildError(object.name, field, failure.message());
}

// The copy writes every byte, so the array is not zero-filled first: the pieces' threads share
// the first touch of its pages (in a virtual machine the dearest part of a large copy).
template <typename T>
UninitVector<T> read_array(const ArraySource& source, const ObjectDesc& object, const char* field, const ArrayRef& ref,
                           uint64_t components, int threads) {
    // The byte count below is elements times 4, and the source's bytes are taken as T without
    // conversion, so only four-byte types fit.
    static_assert(sizeof(T) == 4);
    UninitVector<T> values;
    // The memory is obtained before the resize, which then has no need to reallocate. `ref.count`
    // counts records, not numbers: 10 uvs with 2 components make 20 floats, or 80 bytes.
    reserve_large(values, ref.count * components);
    values.resize(ref.count * components);
    read_bytes(source, object, field, ref.at, values.size() * 4, reinterpret_cast<unsigned char*>(values.data()),
               threads);
    return values;
}

// For use after a parallel loop: the loop's bodies only record what they find, and the exception
// is thrown here, once all chunks are done.
void end_if_failed(const FirstError& failure, const ObjectDesc& object, const char* field) {
    if (failure.failed()) throw BuildError(object.name, field, failure.message());
}

// Where each face's triangles go; built before any mesh array is filled.
struct FaceLayout {
    // Face f owns the corners starts[f] up to, but not including, starts[f + 1]. The closing entry
    // lets the last face be measured like the others.
    std::vector<int64_t> starts;            // faces + 1, the last being corners
    // A running sum of corners - 2 per face: faces of 3, 4 and 5 corners start at triangles 0, 1
    // and 3, and the object has 6. Since no two ranges overlap, faces can be filled in any order
    // and in parallel.
    std::vector<uint32_t> first_triangle;   // object-local
    uint64_t triangles = 0;
    // Set when a face has more than four corners; only then are the client's own ngon triangles
    // read.
    bool large_faces = false;
};

// Reads and checks one object's face starts and derives its triangle numbering. `all_triangles`
// runs on from object to object, so the limit on the whole mesh is tested as each layout is added.
FaceLayout face_layout(const ObjectDesc& o, const ArraySource& source, int threads, uint64_t& all_triangles) {
    auto fail = [&](const std::string& text) -> void { throw BuildError(o.name, "face_starts", text); };
    const UninitVector<int32_t> read = read_array<int32_t>(source, o, "face_starts", o.face_starts, 1, threads);
    FaceLayout layout;
    // Room for the closing entry too, so that adding it does not double the list.
    layout.starts.reserve(o.faces + 1);
    layout.starts.assign(read.begin(), read.end());
    // The source may leave out the closing entry, which is then the corner count. If it is present
    // it must equal that count, or the last face would end short of the corners or beyond them.
    if (read.size() == o.faces) {
        layout.starts.push_back(static_cast<int64_t>(o.corners));
    } else if (layout.starts.back() != static_cast<int64_t>(o.corners)) {
        fail("the last entry " + std::to_string(layout.starts.back()) + " is not corners (" + std::to_string(o.corners) +
             ")");
    }
    // With a first start of 0, a last entry equal to `corners` and every size at least 3, the
    // faces cover each corner exactly once, without gaps or overlap.
    if (layout.starts.front() != 0) fail("starts at " + std::to_string(layout.starts.front()) + ", not 0");
    layout.first_triangle.resize(o.faces);
    const int64_t corners = static_cast<int64_t>(o.corners);
    for (uint64_t f = 0; f < o.faces; ++f) {
        // Sizes in 64 bits over starts that lie within the corners: 32-bit differences wrap, and
        // a wrapped size would let corner reads run past corner_verts.
        const int64_t start = layout.starts[f];
        if (start < 0 || start > corners)
            fail("face " + std::to_string(f) + " starts at " + std::to_string(start) + ", outside 0 .. " +
                 std::to_string(corners));
        // The next start has not been range-checked yet at this point; the next turn of the loop
        // does that, and the closing entry is already known to equal `corners`.
        const int64_t size = layout.starts[f + 1] - start;
        if (size < 3) fail("face " + std::to_string(f) + " has " + std::to_string(size) + " corners (at least 3)");
        layout.first_triangle[f] = static_cast<uint32_t>(layout.triangles);
        layout.triangles += static_cast<uint64_t>(size - 2);
        // Tested after each face, so the total stored for the next face always fits in 32 bits.
        if (layout.triangles > kMax31) fail("more than 2^31 - 1 triangles");
        if (size > 4) layout.large_faces = true;
    }
    all_triangles += layout.triangles;
    if (all_triangles > kMax31) fail("more than 2^31 - 1 triangles in all objects");
    return layout;
}

// Where the current object's elements begin in the mesh's shared arrays. Source indices count from
// 0 within their object, and adding these offsets turns them into mesh indices.
struct Bases {
    uint64_t vertex = 0, uv = 0, normal = 0, triangle = 0;
};

// The mesh's material table: every slot name once, in order of first use, and each object's
// slots mapped into it. Names are found through a hash of views into the descriptions, which
// outlive the table: a linear search per name made a list of many distinct names quadratic.
void fill_materials(Mesh& mesh, const std::vector<ObjectDesc>& objects, std::vector<std::vector<uint32_t>>& slots) {
    std::unordered_map<std::string_view, uint32_t> index;
    const auto material = [&](std::string_view name) {
        // The number offered is the table's size before the name is added, which is the place a
        // new name will take. Objects with slots {A, B} and {B, C} give the table A, B, C and the
        // slot lists {0, 1} and {1, 2}.
        const auto [it, added] = index.try_emplace(name, static_cast<uint32_t>(mesh.materials.size()));
        if (added) mesh.materials.emplace_back(name);
        return it->second;
    };
    slots.resize(objects.size());
    for (size_t k = 0; k < objects.size(); ++k) {
        const ObjectDesc& o = objects[k];
        if (o.materials && !o.materials->empty()) {
            slots[k].reserve(o.materials->size());
            for (const std::string& name : *o.materials) slots[k].push_back(material(name));
        } else {
            // An object without materials still gets one slot, under the empty name, because
            // ObjectBuilder::materials clamps into the list and needs at least one entry.
            slots[k].push_back(material(std::string_view()));
        }
    }
}

// Fills one object's part of a mesh whose arrays already have their final size. It keeps
// references to its arguments, so these must outlive it, and the bases must not move while it
// works.
class ObjectBuilder {
public:
    ObjectBuilder(Mesh& mesh, const ObjectDesc& o, uint32_t index, const FaceLayout& layout, const Bases& bases,
                  const ArraySource& source, int threads)
        : mesh_(mesh), o_(o), index_(index), layout_(layout), bases_(bases), source_(source), threads_(threads) {}

    // The order matters: place() reads zero_, verts_, polygroups_ and colors_ without checking
    // them, so those are loaded and validated before any face is placed. mirror() swaps finished
    // corners and so has to follow both face passes.
    void build(const std::vector<uint32_t>* material_slots) {
        positions();
        normals();
        if (o_.uvs) uvs();
        corner_verts();
        if (o_.polygroups) polygroups_ = read_array<int32_t>(source_, o_, "polygroups", *o_.polygroups, 1, threads_);
        if (o_.colors) colors_ = read_array<float>(source_, o_, "colors", *o_.colors, 3, threads_);
        small_faces();
        if (layout_.large_faces) large_faces();
        mirror();
        if (material_slots) materials(*material_slots);
    }

private:
    void positions() {
        // Read straight into the mesh, whose vertex record has the source's layout, and moved
        // into world space in place: no second copy of the largest arrays.
        static_assert(sizeof(Vec3f) == 12);
        Vec3f* const p = mesh_.positions.data() + bases_.vertex;
        read_bytes(source_, o_, "positions", o_.positions.at, o_.vertices * 12, reinterpret_cast<unsigned char*>(p),
                   threads_);
        // Used as three rows of four, the fourth number of each row being the translation.
        const auto& m = o_.matrix;
        FirstError failure;
        for_chunks(o_.vertices, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i) {
                Vec3f& out = p[i];
                // All three inputs are copied out first because the result overwrites them in
                // place. As doubles they also keep the sums in double precision until the one
                // rounding to float.
                const double x = out.x, y = out.y, z = out.z;
                out.x = static_cast<float>(m[0] * x + m[1] * y + m[2] * z + m[3]);
                out.y = static_cast<float>(m[4] * x + m[5] * y + m[6] * z + m[7]);
                out.z = static_cast<float>(m[8] * x + m[9] * y + m[10] * z + m[11]);
                // Catches NaN and infinity from the source as well as values that the matrix
                // pushes out of float's range.
                if (!std::isfinite(out.x) || !std::isfinite(out.y) || !std::isfinite(out.z))
                    failure.record(i, "position " + std::to_string(i) + " is not finite in world space");
            }
        });
        end_if_failed(failure, o_, "positions");
    }

    void normals() {
        const uint64_t count = o_.normals.count;
        Vec3f* const n = mesh_.normals.data() + bases_.normal;
        read_bytes(source_, o_, "normals", o_.normals.at, count * 12, reinterpret_cast<unsigned char*>(n), threads_);
        // One flag per normal for place(). Bytes rather than vector<bool>, whose neighbouring
        // elements share storage and could not be written by several threads without a data race.
        zero_.assign(count, 0);
        // A 3x3 matrix by rows, without translation, as normals are directions.
        const auto& a = o_.normal_matrix;
        FirstError failure;
        for_chunks(count, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i) {
                const double x = n[i].x, y = n[i].y, z = n[i].z;
                double w[3] = {a[0] * x + a[1] * y + a[2] * z, a[3] * x + a[4] * y + a[5] * z,
                               a[6] * x + a[7] * y + a[8] * z};
                const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                // A normal with no usable length in double is accepted, not an error: it is
                // flagged, and place() gives its corners the index -1. The (0, 0, 1) put in its
                // place only keeps the stored array valid.
                if (!std::isfinite(length) || length <= 1e-30) {
                    zero_[i] = 1;
                    w[0] = 0, w[1] = 0, w[2] = 1;
                }
                const float fx = static_cast<float>(w[0]), fy = static_cast<float>(w[1]), fz = static_cast<float>(w[2]);
                Vec3f& out = n[i];
                const float squared = fx * fx + fy * fy + fz * fz;
                const float flength = std::sqrt(squared);
                // A second test, now in float, where squares leave the range much sooner. A vector
                // (1e-25, 0, 0) passes the double test above, but its square underflows to 0 here,
                // and 1e25 overflows to infinity; both are reported as failures. An ordinary (0,
                // 3, 4) has length 5 and becomes about (0, 0.6, 0.8).
                if (std::isfinite(fx) && std::isfinite(fy) && std::isfinite(fz) && squared >= 1.1754944e-38f &&
                    flength > 0 && std::isfinite(flength)) {
                    const float inverse = 1.0f / flength;
                    out = {fx * inverse, fy * inverse, fz * inverse};
                } else {
                    failure.record(i, "normal " + std::to_string(i) + " has no direction in float32");
                    out = {0, 0, 1};
                }
            }
        });
        end_if_failed(failure, o_, "normals");
    }

    void uvs() {
        const UninitVector<float> t = read_array<float>(source_, o_, "uvs", *o_.uvs, 2, threads_);
        FirstError failure;
        for_chunks(o_.corners, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i) {
                const float u = t[2 * i], v = t[2 * i + 1];
                // One uv per corner, stored in corner order, so place() finds it as the uv base
                // plus the corner's number.
                mesh_.uvs[bases_.uv + i] = {u, v};
                if (!std::isfinite(u) || !std::isfinite(v)) failure.record(i, "uv " + std::to_string(i) + " is not finite");
            }
        });
        end_if_failed(failure, o_, "uvs");
    }

    void corner_verts() {
        verts_ = read_array<int32_t>(source_, o_, "corner_verts", o_.corner_verts, 1, threads_);
        FirstError failure;
        // Each entry must name a vertex of this object, since place() uses it both to index point
        // normals and to form the mesh's position index. An unchecked value could reach into
        // another object's vertices.
        const int64_t vertices = static_cast<int64_t>(o_.vertices);
        for_chunks(o_.corners, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i)
                if (verts_[i] < 0 || verts_[i] >= vertices)
                    failure.record(i, "corner " + std::to_string(i) + " names vertex " + std::to_string(verts_[i]) +
                                          " of " + std::to_string(vertices));
        });
        end_if_failed(failure, o_, "corner_verts");
    }

    // Triangle `t` (object-local) of face f, with the three object corners given.
    void place(uint64_t t, uint64_t f, const uint64_t q[3]) {
        // With a vertex base of 100, object vertex 7 becomes position 107; uvs and normals are
        // shifted by their own bases in the same way.
        Triangle& tri = mesh_.triangles[bases_.triangle + t];
        for (int k = 0; k < 3; ++k) {
            const uint64_t corner = q[k];
            const uint64_t vertex = static_cast<uint64_t>(verts_[corner]);
            Corner& c = tri.corners[k];
            c.position = static_cast<uint32_t>(bases_.vertex + vertex);
            // -1 marks a corner without a uv. Objects with and without uvs can therefore share one
            // mesh, and those without take no room in the uv array.
            c.uv = o_.uvs ? static_cast<int32_t>(bases_.uv + corner) : -1;
            // The normals' domain decides what they are counted by: the vertex, the face, or else
            // the single corner. The same key finds the zero flag, which is kept per source
            // normal.
            const uint64_t key = o_.normals_domain == NormalsDomain::point  ? vertex
                                 : o_.normals_domain == NormalsDomain::face ? f
                                                                            : corner;
            c.normal = zero_[key] ? -1 : static_cast<int32_t>(bases_.normal + key);
            if (!colors_.empty())
                mesh_.corner_colors[3 * (bases_.triangle + t) + k] = {colors_[3 * corner], colors_[3 * corner + 1],
                                                                      colors_[3 * corner + 2]};
        }
        tri.object = index_;
        // The source has one polygroup per face, so all triangles of a face get the same value.
        // The cast wraps a negative number: -1 becomes 4294967295.
        if (!polygroups_.empty())
            mesh_.polygroups[bases_.triangle + t] = static_cast<uint32_t>(polygroups_[f]);
    }

    void small_faces() {
        for_chunks(o_.faces, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t f = first; f < end; ++f) {
                const uint64_t s = static_cast<uint64_t>(layout_.starts[f]);
                // Faces with more than four corners match neither branch, and their triangle range
                // stays unwritten until large_faces() fills it.
                const int64_t n = layout_.starts[f + 1] - layout_.starts[f];
                const uint64_t t = layout_.first_triangle[f];
                if (n == 3) {
                    const uint64_t q[3] = {s, s + 1, s + 2};
                    place(t, f, q);
                } else if (n == 4) {
                    // The quad is cut along the diagonal between its second and fourth corners.
                    // Both triangles keep the face's turning direction.
                    const uint64_t a[3] = {s, s + 1, s + 3};
                    const uint64_t b[3] = {s + 1, s + 2, s + 3};
                    place(t, f, a);
                    place(t + 1, f, b);
                }
            }
        });
    }

    // Takes the client's triangulation, where entry r gives three object corners and the face they
    // belong to. It runs serially because a face's triangles may be scattered through the list,
    // and `placed` counts how many each has so far.
    void large_faces() {
        if (!o_.ngon_triangles) throw BuildError(o_.name, "ngon_triangles", "missing: a face has more than four corners");
        const UninitVector<int32_t> tris =
            read_array<int32_t>(source_, o_, "ngon_triangles", *o_.ngon_triangles, 3, threads_);
        const UninitVector<int32_t> faces = read_array<int32_t>(source_, o_, "ngon_faces", *o_.ngon_faces, 1, threads_);
        std::vector<uint32_t> placed(o_.faces, 0);
        const int64_t face_count = static_cast<int64_t>(o_.faces);
        const int64_t corners = static_cast<int64_t>(o_.corners);
        for (uint64_t r = 0; r < faces.size(); ++r) {
            const int64_t f = faces[r];
            if (f < 0 || f >= face_count)
                throw BuildError(o_.name, "ngon_faces", "entry " + std::to_string(r) + " names face " + std::to_string(f) +
                                                            " of " + std::to_string(face_count));
            const int64_t n = layout_.starts[f + 1] - layout_.starts[f];
            // Triangles listed for faces of three or four corners are ignored, as small_faces()
            // has already filled those.
            if (n <= 4) continue;
            // Has to come before place(): a face of 5 corners has room for 3 triangles, and a
            // fourth would overwrite the first triangle of the next face.
            if (placed[f] == static_cast<uint64_t>(n - 2))
                throw BuildError(o_.name, "ngon_triangles", "face " + std::to_string(f) +
                                                                " has more than (corners - 2) = " + std::to_string(n - 2) +
                                                                " triangles");
            uint64_t q[3];
            for (int k = 0; k < 3; ++k) {
                // Checked here because place() indexes verts_ and colors_ with the corner
                // directly.
                const int64_t corner = tris[3 * r + k];
                if (corner < 0 || corner >= corners)
                    throw BuildError(o_.name, "ngon_triangles", "entry " + std::to_string(r) + ": corner " +
                                                                    std::to_string(corner) + " of " +
                                                                    std::to_string(corners));
                q[k] = static_cast<uint64_t>(corner);
            }
            place(layout_.first_triangle[f] + placed[f], static_cast<uint64_t>(f), q);
            ++placed[f];
        }
        // The loop above stops only a surplus. This pass finds faces with too few triangles, or
        // none, whose remaining places in the mesh would otherwise stay unfilled.
        for (uint64_t f = 0; f < o_.faces; ++f) {
            const int64_t n = layout_.starts[f + 1] - layout_.starts[f];
            if (n > 4 && placed[f] != static_cast<uint64_t>(n - 2))
                throw BuildError(o_.name, "ngon_triangles", "face " + std::to_string(f) + " has " +
                                                                std::to_string(placed[f]) +
                                                                " triangles, expected (corners - 2) = " +
                                                                std::to_string(n - 2));
        }
    }

    // A matrix that mirrors reverses the way each triangle turns, so swapping two corners restores
    // the facing. Scaling x by -1 gives a determinant of -1 and triggers the swap.
    void mirror() {
        const auto& m = o_.matrix;
        // Determinant of the 3x3 part only; entries 3, 7 and 11 are the translation and have no
        // effect on orientation.
        const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                           m[2] * (m[4] * m[9] - m[5] * m[8]);
        // Written as a negation so that a NaN determinant, like a zero one, leaves the triangles
        // as they are.
        if (!(det < 0)) return;
        const bool colors = !mesh_.corner_colors.empty();
        for_chunks(layout_.triangles, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t t = bases_.triangle + first; t < bases_.triangle + end; ++t) {
                std::swap(mesh_.triangles[t].corners[1], mesh_.triangles[t].corners[2]);
                // The uv and normal indices move with the Corner, but colours lie in an array of
                // their own and must be swapped along with it.
                if (colors) std::swap(mesh_.corner_colors[3 * t + 1], mesh_.corner_colors[3 * t + 2]);
            }
        });
    }

    void materials(const std::vector<uint32_t>& slots) {
        UninitVector<int32_t> index;
        if (o_.material_index) index = read_array<int32_t>(source_, o_, "material_index", *o_.material_index, 1, threads_);
        // Never below 0, as fill_materials gives each object at least one slot; std::clamp
        // requires its upper bound not to lie under the lower one.
        const int64_t last = static_cast<int64_t>(slots.size()) - 1;
        for_chunks(o_.faces, threads_, [&](uint64_t first, uint64_t end) {
            for (uint64_t f = first; f < end; ++f) {
                // Indices out of range are pulled to the nearest slot instead of being refused:
                // with two slots, 5 becomes 1 and -3 becomes 0. Without a material_index every
                // face takes slot 0.
                const int64_t slot = std::clamp<int64_t>(index.empty() ? 0 : index[f], 0, last);
                const int64_t n = layout_.starts[f + 1] - layout_.starts[f];
                const uint64_t t = bases_.triangle + layout_.first_triangle[f];
                for (int64_t k = 0; k < n - 2; ++k) mesh_.triangle_materials[t + k] = slots[slot];
            }
        });
    }

    Mesh& mesh_;
    const ObjectDesc& o_;
    uint32_t index_;
    const FaceLayout& layout_;
    const Bases& bases_;
    const ArraySource& source_;
    int threads_;
    // Source arrays that place() looks things up in for every triangle. They live as long as the
    // builder, and polygroups_ and colors_ stay empty when the object has none.
    UninitVector<int32_t> verts_, polygroups_;
    UninitVector<float> colors_;
    std::vector<unsigned char> zero_;
};

uint64_t normal_count(const ObjectDesc& o) { return o.normals.count; }

}  // namespace

Mesh build_mesh(const std::vector<ObjectDesc>& objects, const ArraySource& source, int threads,
                const AdmitBuild& admit) {
    check_descriptions(objects, source.size());
    // Comes after the checks, whose success build_need_bytes relies on, and before the first array
    // is read, so a refused load has not yet taken that memory.
    if (admit) admit(build_need_bytes(objects));

    std::vector<FaceLayout> layouts;
    layouts.reserve(objects.size());
    uint64_t triangles = 0;
    // All layouts come first because the triangle arrays are sized once for all objects, and the
    // total is known only when every face has been measured.
    for (const ObjectDesc& o : objects) layouts.push_back(face_layout(o, source, threads, triangles));
    if (triangles == 0) throw BuildError(objects.back().name, "face_starts", "the objects have no faces");

    Mesh mesh;
    uint64_t positions = 0, uvs = 0, normals = 0;
    bool any_match = false, any_polygroups = false, any_colors = false, any_materials = false;
    for (const ObjectDesc& o : objects) {
        positions += o.vertices;
        // Must count by the same rules as the advance of the bases at the end of the object loop,
        // or objects would overlap or run past the arrays.
        if (o.uvs) uvs += o.corners;
        normals += normal_count(o);
        any_match = any_match || o.match.has_value();
        any_polygroups = any_polygroups || o.polygroups.has_value();
        any_colors = any_colors || o.colors.has_value();
        any_materials = any_materials || o.materials.has_value();
    }
    // Sized once, their pages made resident by all threads rather than by one serial zero-fill.
    LargeArraySizer sizer;
    sizer.add(mesh.positions, positions);
    sizer.add(mesh.uvs, uvs);
    sizer.add(mesh.normals, normals);
    sizer.add(mesh.triangles, triangles);
    // An optional per-triangle array exists as soon as one object needs it, and then covers every
    // triangle in the mesh, so the same triangle number works in all these arrays.
    if (any_polygroups) sizer.add(mesh.polygroups, triangles);
    if (any_colors) sizer.add(mesh.corner_colors, 3 * triangles);
    if (any_materials) sizer.add(mesh.triangle_materials, triangles);
    sizer.run(threads);
    for (const ObjectDesc& o : objects) mesh.objects.push_back(o.name);
    // Either empty or as long as mesh.objects; objects without a match name of their own then
    // stand under their object name.
    if (any_match)
        for (const ObjectDesc& o : objects) mesh.match_names.push_back(o.match ? *o.match : o.name);
    std::vector<std::vector<uint32_t>> slots;
    if (any_materials) fill_materials(mesh, objects, slots);

    Bases bases;
    for (size_t k = 0; k < objects.size(); ++k) {
        const ObjectDesc& o = objects[k];
        {
            // The inner scope destroys the builder, and with it the object's read buffers, before
            // the next object's are allocated. It also ends the builder's reference to `bases`
            // before these advance.
            ObjectBuilder builder(mesh, o, static_cast<uint32_t>(k), layouts[k], bases, source, threads);
            // Null when no object has materials: triangle_materials was not sized in that case and
            // must not be written.
            builder.build(any_materials ? &slots[k] : nullptr);
        }
        bases.vertex += o.vertices;
        if (o.uvs) bases.uv += o.corners;
        bases.normal += normal_count(o);
        bases.triangle += layouts[k].triangles;
        // This layout is not needed again, so its memory is given back now and not held until all
        // the objects are built.
        layouts[k] = FaceLayout{};
    }
    return mesh;
}

}  // namespace kr::service
