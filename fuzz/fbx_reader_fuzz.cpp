// The FBX reader on arbitrary bytes, binary and ASCII alike (the first bytes decide which
// parser runs). Every input must either read into a mesh that keeps the record's invariants
// or fail with a kr::Error; the memory limit bounds every allocation of the parse. A mesh that
// reads is then traced as a bake would trace it (fuzz_trace.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "fuzz_trace.h"
#include "mesh/fbx.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* file = size == 0 ? std::fopen("/dev/null", "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) return 0;
    kr::ObjReadOptions options;
    options.memory_limit_bytes = 256u << 20;
    options.progress = [](uint64_t done, uint64_t total) { return done <= total; };
    kr::Mesh mesh;
    try {
        mesh = kr::fbx::read_stream(file, size, "fuzz.fbx", options, nullptr);
    } catch (const kr::Error&) {
        std::fclose(file);
        return 0;
    }
    std::fclose(file);
    const std::string violation = kr::test::mesh_invariant_violation(mesh);
    if (!violation.empty()) {
        std::fprintf(stderr, "read_stream returned an invalid mesh: %s\n", violation.c_str());
        std::abort();
    }
    (void)kr::mesh_hash(mesh);
    kr::fuzz::trace_mesh(mesh);
    return 0;
}
