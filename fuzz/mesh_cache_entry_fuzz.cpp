// The mesh cache's entry reader on arbitrary entries: the input is what follows the key lines in
// the .key (the counters, with the .krc's size and checksum), optionally followed by a NUL and
// the bytes of the .krc, which otherwise is the true entry of the source. Whatever the files
// hold, a load never throws, never calls the caller's own files another user's, and a hit is a
// mesh that keeps the record's invariants; with the true body it is the source's mesh itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "mesh/krm.h"
#include "mesh/mesh_cache.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "mesh cache entry: %s\n", what);
    std::abort();
}

struct Fixture {
    std::filesystem::path source;
    std::string key;
    std::string true_body;
    uint64_t true_hash = 0;
};

// The source is the quad the seeds' .key tails were written for (lines 11, one body).
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made;
        made.source = kr::fuzz::write_scratch(
            "low.obj",
            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0.25 0.25\nvt 0.75 0.25\nvt 0.75 0.75\nvt 0.25 0.75\n"
            "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n");
        const kr::MeshCache cache(kr::fuzz::scratch_folder() / "cache", 1 << 30);
        made.key = *cache.key_for(made.source, {});
        kr::ObjReadReport report;
        const kr::Mesh mesh = kr::load_mesh(made.source, {}, &report);
        cache.store(made.key, mesh, report);
        made.true_hash = kr::mesh_hash(mesh);
        const std::filesystem::path krc = cache.entry_path(made.key, ".krc");
        std::FILE* in = std::fopen(krc.c_str(), "rb");
        for (int c; in && (c = std::fgetc(in)) != EOF;) made.true_body.push_back(static_cast<char>(c));
        if (in) std::fclose(in);
        return made;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view tail = input.substr(0, nul);
    const bool true_body = nul == std::string_view::npos;
    const kr::MeshCache cache(kr::fuzz::scratch_folder() / "cache", 1 << 30);
    const std::filesystem::path key_path = cache.entry_path(f.key, ".key"), krc_path = cache.entry_path(f.key, ".krc");
    const std::string key_text = f.key + std::string(tail);
    kr::fuzz::write_scratch("cache/" + key_path.filename().string(), key_text);
    kr::fuzz::write_scratch("cache/" + krc_path.filename().string(),
                            true_body ? std::string_view(f.true_body) : input.substr(nul + 1));
    std::string refused;
    kr::ObjReadReport report;
    std::optional<kr::Mesh> mesh;
    try {
        mesh = cache.load(f.key, 1, &report, &refused);
    } catch (...) {
        fail("load threw");
    }
    if (!refused.empty()) fail("the caller's own entry was called another user's");
    if (!mesh) return 0;
    if (!kr::test::mesh_invariant_violation(*mesh).empty()) fail("a hit broke the mesh record's invariants");
    if (true_body && kr::mesh_hash(*mesh) != f.true_hash) fail("the true body read back as another mesh");
    return 0;
}
