// The mesh loader's entry on arbitrary bytes under a name the input picks: the format decision
// (magic, extension, first bytes), the refusal of files that are plainly no mesh, and whichever
// reader is chosen. The first byte picks the file name; the rest is the file. Every input must
// either read into a mesh that keeps the record's invariants or fail with a kr::Error, and a
// file that would go to the OBJ reader although its first bytes are another format's signature
// must be refused, never read. The need a read is admitted with, told from the file before it is
// read, never fails, and covers the arrays of every .krm or glTF mesh that reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "mesh/mesh_load.h"
#include "mesh/non_mesh_file.h"
#include "mesh/read_admission.h"
#include "support/mesh_invariants.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

constexpr const char* kNames[] = {"m.obj", "m", "m.data", "m.png", "m.PNG", "m.mtl", "m.exr", "m.krm", "m.gltf", "m.fbx"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto path = kr::fuzz::write_scratch(name, bytes);

    kr::ObjReadOptions options;
    options.threads = 1;
    options.memory_limit_bytes = 256u << 20;
    options.progress = [](uint64_t done, uint64_t total) { return done <= total; };
    const kr::MeshFormat format = kr::detect_mesh_format(path);
    const bool to_obj = format == kr::MeshFormat::obj;
    uint64_t need = 0;
    try {
        need = kr::mesh_read_need_bytes(path, -1, format, bytes.size(), options.memory_limit_bytes);
    } catch (const std::exception& e) {
        fail("the need of a read threw", e.what());
    }
    const std::string signature = kr::non_mesh_signature(bytes.substr(0, kr::kNonMeshLookahead));
    kr::Mesh mesh;
    try {
        mesh = kr::load_mesh(path, options, nullptr);
    } catch (const kr::Error& e) {
        if (to_obj && !signature.empty() && std::string(e.what()) != kr::non_mesh_message(path, signature))
            fail("a file with a signature was not named by it", e.what());
        return 0;
    }
    if (to_obj && !signature.empty()) fail("read as OBJ although it begins with the signature of", signature);
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) fail("load_mesh returned an invalid mesh", violation);
    if (format == kr::MeshFormat::krm || format == kr::MeshFormat::gltf) {
        const uint64_t arrays =
            12 * (uint64_t(mesh.positions.size()) + mesh.normals.size() + mesh.corner_colors.size()) +
            16 * uint64_t(mesh.uvs.size()) + 40 * uint64_t(mesh.triangles.size());
        if (need < arrays) fail("the need of a read is below the arrays it gave", std::to_string(need));
    }
    return 0;
}
