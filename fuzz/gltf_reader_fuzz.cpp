// The glTF reader and its lister on arbitrary bytes. An input that begins with "glTF" is a
// GLB file; any other input is a .gltf file whose buffers may be data URIs or the buffer file
// "m.bin", which holds what follows the marker line "%%BIN%%" (nothing when there is none).
// Every input must either read into a mesh that keeps the record's invariants or fail with a
// kr::Error; a file that reads must also list, with rows that match the mesh, and is then
// traced as a bake would trace it (fuzz_trace.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "fuzz_trace.h"
#include "mesh/gltf.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kMarker = "\n%%BIN%%\n";
    const bool glb = input.substr(0, 4) == "glTF";
    const size_t split = glb ? std::string_view::npos : input.find(kMarker);
    const std::string_view model = input.substr(0, split);
    const std::string_view bin = split == std::string_view::npos ? std::string_view() : input.substr(split + kMarker.size());
    const auto path = kr::fuzz::write_scratch(glb ? "m.glb" : "m.gltf", model);
    kr::fuzz::write_scratch("m.bin", bin);

    kr::ObjReadOptions options;
    options.memory_limit_bytes = 256u << 20;
    options.progress = [](uint64_t done, uint64_t total) { return done <= total; };
    kr::Mesh mesh;
    try {
        mesh = kr::read_gltf(path, options, nullptr);
    } catch (const kr::Error&) {
        // The lister must fail or succeed without harm as well.
        try {
            (void)kr::list_gltf_objects(path, options);
        } catch (const kr::Error&) {
        }
        return 0;
    }
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) fail("read_gltf returned an invalid mesh", violation);

    std::vector<kr::MeshObjectInfo> rows;
    try {
        rows = kr::list_gltf_objects(path, options);
    } catch (const kr::Error& e) {
        fail("the lister refused a file the reader accepted", e.what());
    }
    if (rows.size() != mesh.objects.size()) fail("listing", "row count differs from the objects");
    std::vector<uint64_t> triangles(rows.size(), 0), uv_triangles(rows.size(), 0);
    for (const kr::Triangle& t : mesh.triangles) {
        ++triangles[t.object];
        if (t.corners[0].uv >= 0 && t.corners[1].uv >= 0 && t.corners[2].uv >= 0) ++uv_triangles[t.object];
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name != mesh.objects[i]) fail("listing", "row names differ from the objects");
        if (rows[i].triangles != triangles[i]) fail("listing", "row triangles differ from the mesh");
        if (rows[i].uv_triangles != uv_triangles[i]) fail("listing", "row UV triangles differ from the mesh");
    }
    (void)kr::mesh_hash(mesh);
    kr::fuzz::trace_mesh(mesh);
    return 0;
}
