// build_mesh over a fuzzed client description and fuzzed section bytes: a refusal is a
// BuildError, and a mesh it returns keeps the mesh record's invariants. The description is
// decoded from the input's head (counts and array places small enough to land in the bytes
// now and then), the rest is the section.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "service/build_mesh.h"
#include "support/mesh_invariants.h"

namespace {

// Turns one fuzz input into up to three object descriptions and an in-memory byte section, then
// runs build_mesh on them. The array references mix plausible offsets and counts with wild ones,
// so inputs reach both the refusals and the building of a mesh. The source answers a read outside
// its bytes with a SourceError, and a mesh that comes back goes through the invariant check.
class BytesSource : public kr::service::ArraySource {
public:
    explicit BytesSource(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    void read(uint64_t offset, uint64_t size, unsigned char* out) const override {
        // Testing the offset first keeps the subtraction from wrapping, where offset + size could
        // overflow for the full-range offsets array() draws. With 10 bytes, a read of 4 at 8
        // throws, since 4 > 2.
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            throw kr::service::SourceError("outside the section");
        if (size > 0) std::memcpy(out, bytes_.data() + offset, size);
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

kr::service::ArrayRef array(FuzzedDataProvider& in, uint64_t expected) {
    kr::service::ArrayRef ref;
    // Either any 64-bit offset or a multiple of four from 0 to 256.
    ref.at = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 4u * in.ConsumeIntegralInRange<uint64_t>(0, 64);
    ref.count = in.ConsumeBool() ? expected : in.ConsumeIntegralInRange<uint64_t>(0, 80);
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<kr::service::ObjectDesc> objects(in.ConsumeIntegralInRange<int>(0, 3));
    int index = 0;
    for (kr::service::ObjectDesc& o : objects) {
        // Half the draws reuse the plain name, so objects can share one.
        o.name = in.ConsumeBool() ? "o" : "o" + std::to_string(index);
        ++index;
        if (in.ConsumeBool()) o.match = "m";
        for (double& m : o.matrix) m = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : 0.0;
        // Overwrites the diagonal drawn above with one shared sign; with the other entries zero,
        // -1 mirrors the object.
        o.matrix[0] = o.matrix[5] = o.matrix[10] = in.ConsumeBool() ? 1.0 : -1.0;
        for (double& a : o.normal_matrix) a = in.ConsumeIntegralInRange<int>(-1, 1);
        o.vertices = in.ConsumeIntegralInRange<uint64_t>(0, 12);
        o.corners = in.ConsumeIntegralInRange<uint64_t>(0, 24);
        o.faces = in.ConsumeIntegralInRange<uint64_t>(0, 8);
        o.normals_domain = static_cast<kr::service::NormalsDomain>(in.ConsumeIntegralInRange<int>(0, 2));
        o.positions = array(in, o.vertices);
        o.corner_verts = array(in, o.corners);
        // Expects one start per face or one more: 4 or 5 for four faces.
        o.face_starts = array(in, o.faces + (in.ConsumeBool() ? 1 : 0));
        const uint64_t normals = o.normals_domain == kr::service::NormalsDomain::point  ? o.vertices
                                 : o.normals_domain == kr::service::NormalsDomain::face ? o.faces
                                                                                        : o.corners;
        o.normals = array(in, normals);
        if (in.ConsumeBool()) o.uvs = array(in, o.corners);
        if (in.ConsumeBool()) {
            o.ngon_triangles = array(in, 3);
            // Sized by the triangle count actually drawn, so the two arrays can agree even when
            // that count isn't 3.
            o.ngon_faces = array(in, o.ngon_triangles->count);
        }
        if (in.ConsumeBool()) {
            o.materials = std::vector<std::string>{"a", "b"};
            if (in.ConsumeBool()) o.material_index = array(in, o.faces);
        }
        if (in.ConsumeBool()) o.polygroups = array(in, o.faces);
        if (in.ConsumeBool()) o.colors = array(in, o.corners);
    }
    const int threads = in.ConsumeIntegralInRange<int>(1, 3);
    // Must come after every other draw, as it takes all the bytes left.
    const BytesSource source(in.ConsumeRemainingBytes<unsigned char>());
    kr::Mesh mesh;
    try {
        mesh = kr::service::build_mesh(objects, source, threads, [](uint64_t need) {
            // A need above 256 MiB counts as a refusal, caught below.
            if (need > (uint64_t{256} << 20)) throw kr::Error("too large for the fuzzer");
        });
    } catch (const kr::Error&) {
        return 0;
    }
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) {
        std::fprintf(stderr, "build_mesh returned an invalid mesh: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}
