// The OBJ reader and its attribute pass on arbitrary bytes. The input is an OBJ file,
// optionally followed by the marker line "%%MTL%%" and the text of a material library that
// the OBJ part can name as "m.mtl". Every input must either read into a mesh that keeps the
// record's invariants (with attributes that line up with it) or fail with a kr::Error; a mesh
// that reads is then traced as a bake would trace it (fuzz_trace.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "fuzz_trace.h"
#include "mesh/mesh_load.h"
#include "mesh/obj_attributes.h"
#include "mesh/obj_reader.h"
#include "support/mesh_invariants.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kMarker = "\n%%MTL%%\n";
    const size_t split = input.find(kMarker);
    const std::string_view obj = input.substr(0, split);
    const std::string_view mtl = split == std::string_view::npos ? std::string_view() : input.substr(split + kMarker.size());
    const auto obj_path = kr::fuzz::write_scratch("m.obj", obj);
    kr::fuzz::write_scratch("m.mtl", mtl);

    kr::ObjReadOptions options;
    options.threads = 1;
    options.quads = size % 3 == 0 ? 1 : 0;  // both quad modes, decided by the input alone
    options.memory_limit_bytes = 256u << 20;
    options.progress = [](uint64_t done, uint64_t total) { return done <= total; };
    kr::Mesh mesh;
    try {
        mesh = kr::read_obj(obj_path, options, nullptr);
    } catch (const kr::Error&) {
        return 0;
    }
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) fail("read_obj returned an invalid mesh", violation);

    kr::ObjAttributes a;
    try {
        a = kr::read_obj_attributes(obj_path, mesh);
        if (a.material_colors.size() != a.materials.size() || a.triangle_materials.size() != mesh.triangles.size())
            fail("attributes", "array lengths disagree");
        for (uint32_t m : a.triangle_materials)
            if (m >= a.materials.size()) fail("attributes", "material index out of range");
        if (!a.vertex_colors.empty() && a.vertex_colors.size() != mesh.positions.size())
            fail("attributes", "vertex colours do not match the positions");
    } catch (const kr::Error& e) {
        // The geometry pass accepted the file, so the attribute pass must line up with it.
        fail("attributes refused a file the reader accepted", e.what());
    }
    // Under a memory limit, decided by the input, the pass gives the same attributes or refuses
    // with a need past its limit.
    const uint64_t limit = kr::obj_attributes_base_bytes(obj.size(), mesh) + (size % 61) * 128;
    try {
        const kr::ObjAttributes limited = kr::read_obj_attributes(obj_path, mesh, nullptr, limit);
        if (limited.materials != a.materials || limited.triangle_materials != a.triangle_materials ||
            limited.material_libraries != a.material_libraries ||
            limited.material_colors.size() != a.material_colors.size())
            fail("attributes", "a limited read differs from the unlimited one");
    } catch (const kr::OutOfMemory& e) {
        if (e.needed_bytes <= limit) fail("attributes refused within their limit", e.what());
    } catch (const kr::Error& e) {
        fail("a limited attribute read failed otherwise", e.what());
    }
    try {
        kr::attach_obj_attributes(mesh, obj_path);
    } catch (const kr::Error& e) {
        fail("attach refused a file the reader accepted", e.what());
    }
    const std::string attached = kr::test::mesh_invariant_violation(mesh);
    if (!attached.empty()) fail("attach_obj_attributes broke the mesh", attached);
    (void)kr::mesh_hash(mesh);
    kr::fuzz::trace_mesh(mesh);
    return 0;
}
