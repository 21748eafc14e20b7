// What a mesh-maps job reads from outside before it builds anything, on arbitrary bytes. Byte 0
// picks: even, the text of KR_EMBREE_BUILD and KR_MESHMAPS_BUDGET_POLICY (up to the first NUL),
// checked against the rules read independently here; odd, a source file whose identity must
// hash exactly its first and last 65,536 bytes, whatever its size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "meshmaps/job/job_admission.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s: \"%s\"\n", what, input.c_str());
    std::abort();
}

void check_switches(const std::string& text) {
    bool explicit_build = false;
    const kr::EmbreeOptions o = kr::meshmaps_job::parse_embree_build(text.c_str(), explicit_build);
    if (explicit_build != !text.empty()) fail("explicit flag", text);
    if ((o.compact != 0) != (text.rfind("compact", 0) == 0)) fail("compact flag", text);
    if ((o.low_quality != 0) != (text.find("low") != std::string::npos)) fail("low flag", text);
    const size_t at = text.find("+threads");
    if (at == std::string::npos && o.threads != 0) fail("threads without +threads", text);
    if (at != std::string::npos) {
        // Digits right after the marker (spaces and a sign allowed before them) give the count.
        const char* p = text.c_str() + at + 8;
        char* end = nullptr;
        const long long n = std::strtoll(p, &end, 10);
        if (end != p && n >= INT32_MIN && n <= INT32_MAX && o.threads != n) fail("thread count", text);
    }
    if (o.memory_limit != 0) fail("memory field", text);
    const std::string label = kr::meshmaps_job::bvh_build_label(o);
    if (label.empty() || kr::meshmaps_job::is_custom_build(o) != (label.rfind("default", 0) != 0 || o.threads > 0))
        fail("label", text);

    bool accepted = true;
    int32_t policy = 0;
    try {
        policy = kr::meshmaps_job::parse_budget_policy(text.c_str());
    } catch (const kr::Error&) {
        accepted = false;
    }
    if (accepted != (text.empty() || text == "1" || text == "2")) fail("policy accepted", text);
    if (accepted && policy != (text == "1" ? 1 : 2)) fail("policy value", text);
}

void check_identity(std::string_view bytes) {
    const std::filesystem::path path = kr::fuzz::write_scratch("source.obj", bytes);
    const std::string identity = kr::meshmaps_job::file_identity(path);
    uint64_t hash = 14695981039346656037ull;
    const auto fold = [&](std::string_view part) {
        for (const unsigned char c : part) hash = (hash ^ c) * 1099511628211ull;
    };
    fold(bytes.substr(0, 65536));
    if (bytes.size() > 65536) fold(bytes.substr(bytes.size() - 65536));
    const std::string head = std::to_string(bytes.size()) + "|";
    const size_t second = identity.find('|', head.size());
    if (identity.rfind(head, 0) != 0 || second == std::string::npos) fail("identity shape", identity);
    const size_t third = identity.find('|', second + 1);
    if (identity.substr(second + 1, third - second - 1) != std::to_string(hash)) fail("identity hash", identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        check_switches(std::string(body.substr(0, body.find('\0'))));
    } else {
        check_identity(body);
    }
    return 0;
}
