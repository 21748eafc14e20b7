// The identity of a source file that keys the cached OBJ attributes of mesh-maps jobs: cheap
// to take however large the file is (at most 128 KiB are read), and different after any edit.
#include <fstream>

#include "meshmaps/job/job_admission.h"
#include "platform/file_identity.h"

namespace kr::meshmaps_job {

void hash_stream(std::istream& in, uint64_t position, std::vector<char>& buffer, uint64_t& hash) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(position));
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
        hash ^= static_cast<uint8_t>(buffer[static_cast<size_t>(i)]);
        hash *= 1099511628211ull;
    }
}

std::string file_identity(const std::filesystem::path& path) {
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    // Only a regular file is opened: a pipe or a device named by a material library would block
    // the job or never end.
    if (!id || !id->regular) return "missing";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    constexpr uint64_t kSpan = 65536;
    uint64_t hash = 14695981039346656037ull;
    std::vector<char> buffer(static_cast<size_t>(std::min(id->size, kSpan)));
    hash_stream(in, 0, buffer, hash);
    if (id->size > kSpan) hash_stream(in, id->size - kSpan, buffer, hash);
    return std::to_string(id->size) + "|" + std::to_string(id->write_time) + "|" + std::to_string(hash) + "|" +
           std::to_string(id->change_time);
}

}  // namespace kr::meshmaps_job
