// The cgroup memory reader on arbitrary file contents: the fuzzer writes the process's cgroup
// list, the files of a two-level tree under both v1 and v2 layouts and the process's status
// file, parts separated by a 0x01 byte. The walk must end, a found limit must be a real one
// (below 2^62), a query that failed must report no limit, and the page cache counted as room
// never takes a group's usage below nothing or above what its usage file says, whatever the
// kernel's files could hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "platform/memory.h"

namespace {

// Where each part after the cgroup list goes, under the fake cgroup root. The first part's
// first byte chooses whether the root is a v2 hierarchy (cgroup.controllers present).
constexpr const char* kFiles[] = {
    "a/b/memory.max",
    "a/b/memory.current",
    "a/b/memory.stat",
    "a/memory.max",
    "a/memory.current",
    "a/memory.stat",
    "memory/a/b/memory.limit_in_bytes",
    "memory/a/b/memory.usage_in_bytes",
    "memory/a/b/memory.stat",
    "memory/a/memory.limit_in_bytes",
    "memory/a/memory.usage_in_bytes",
    "memory/a/memory.stat",
    "memory/memory.limit_in_bytes",
    "memory/memory.usage_in_bytes",
    "memory/memory.stat",
    "status",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\x01') {
            parts.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    namespace fs = std::filesystem;
    const fs::path root = kr::fuzz::scratch_folder() / "fs";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "memory" / "a" / "b", ec);
    fs::create_directories(root / "a" / "b", ec);
    const bool v2 = !parts[0].empty() && (static_cast<unsigned char>(parts[0][0]) & 1) != 0;
    if (v2) kr::fuzz::write_scratch("fs/cgroup.controllers", "memory\n");
    const fs::path self = kr::fuzz::write_scratch("self", parts[0]);
    for (size_t p = 1; p < parts.size() && p - 1 < std::size(kFiles); ++p) {
        const std::string name = kFiles[p - 1];
        kr::fuzz::write_scratch(name == "status" ? name : "fs/" + name, parts[p]);
    }

    const kr::platform::CgroupMemory m =
        kr::platform::read_cgroup_memory(root, self, kr::fuzz::scratch_folder() / "status");
    if (m.limited && m.limit >= (uint64_t(1) << 62)) {
        std::fprintf(stderr, "a limit of 2^62 or more was taken for a real one\n");
        std::abort();
    }
    if (m.query_failed && m.limited) {
        std::fprintf(stderr, "a failed query reported a limit\n");
        std::abort();
    }
    if (m.limited) {
        // The usage taken is one of the tree's usage files, less what its page cache gives back.
        bool within = false;
        for (const char* file : {"a/b/memory.current", "a/memory.current", "memory/a/b/memory.usage_in_bytes",
                                 "memory/a/memory.usage_in_bytes", "memory/memory.usage_in_bytes"}) {
            std::FILE* in = std::fopen((root / file).c_str(), "r");
            unsigned long long usage = 0;
            if (in != nullptr && std::fscanf(in, "%llu", &usage) == 1 && m.usage <= usage) within = true;
            if (in != nullptr) std::fclose(in);
        }
        if (!within) {
            std::fprintf(stderr, "a usage above every usage file was taken\n");
            std::abort();
        }
    }
    return 0;
}
