// The .krm reader on arbitrary bytes: a refusal is a kr::Error, anything it returns keeps the
// mesh record's invariants, and a mesh it returns writes and reads back to the same hash, with
// the checksum the writer summed equal to the one the reader sums.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "mesh/krm.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = kr::fuzz::write_scratch(
        "m.krm", std::string_view(reinterpret_cast<const char*>(data), size));
    kr::Mesh mesh;
    uint64_t input_checksum = 0;
    try {
        mesh = kr::read_krm(path, 1, &input_checksum);
    } catch (const kr::Error&) {
        return 0;
    }
    // The unit-normal flag spares only normals already of unit length, so every normal read is.
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) {
        std::fprintf(stderr, "read_krm returned an invalid mesh: %s\n", violation.c_str());
        std::abort();
    }
    uint32_t flags = kr::kKrmDoubleUvs | kr::kKrmUnitNormals;
    if (!mesh.materials.empty()) flags |= kr::kKrmMaterials;
    if (!mesh.blocks.empty()) flags |= kr::kKrmBlocks;
    const auto copy = kr::fuzz::scratch_folder() / "copy.krm";
    uint64_t written = 0, read = 0;
    kr::write_krm(copy, mesh, flags, &written);
    if (kr::mesh_hash(kr::read_krm(copy, 1, &read)) != kr::mesh_hash(mesh)) {
        std::fprintf(stderr, "a .krm mesh did not read back unchanged\n");
        std::abort();
    }
    if (read != written) {
        std::fprintf(stderr, "the reader's checksum differs from the writer's\n");
        std::abort();
    }
    return 0;
}
