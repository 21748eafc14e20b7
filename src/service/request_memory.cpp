// The requests of memory.trim and memory.estimate.
#include <algorithm>

#include "service/request_fields.h"

namespace kr::service::detail {
namespace {

// 2^32, one more than a uint32_t can hold; the limit itself is accepted, so the count has to stay
// at 64 bits.
constexpr uint64_t kMaxEstimateTriangles = 4294967296;
constexpr uint64_t kMaxEstimateSide = 65536;
constexpr uint64_t kMaxTextureBytes = 1099511627776;  // 1 TiB

// Only membership counts, not order: the nine meshmaps outputs and the normal map of a bake.
constexpr std::string_view kEstimateMaps[] = {"normal", "opacity", "ao", "thickness", "curvature",
                                              "height", "world_normal", "id", "position", "bent_normals"};

// Reached only when the request has a transfer member. The result then makes the maps list
// optional in read_memory_estimate.
TransferEstimate read_transfer_estimate(const Reader& r) {
    const Reader t = r.object("transfer");
    t.reject_unknown({"texel_bytes", "texture_bytes"});
    TransferEstimate e;
    // These three refusals name the member alone, without "transfer.".
    const Json& texels = t.required("texel_bytes");
    if (!texels.is_array() || texels.empty() || texels.size() > 64) t.fail("texel_bytes", "must be a list of 1 to 64 sizes");
    for (const Json& v : texels) {
        // Accepts an integer node of either signedness as long as it is not negative, so 4 passes
        // while -1 and 4.0 do not. The value is fetched only after that test; otherwise n stays 0
        // and the request is refused below.
        const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
        const uint64_t n = whole ? v.get<uint64_t>() : 0;
        if (!whole || n < 1 || n > 64) t.fail("texel_bytes", "sizes must be whole numbers from 1 to 64");
        e.texel_bytes.push_back(n);
    }
    // An absent texture_bytes counts as 0, which passes the limit check.
    e.texture_bytes = t.optional_count("texture_bytes").value_or(0);
    if (e.texture_bytes > kMaxTextureBytes) t.fail("texture_bytes", "at most 1 TiB");
    return e;
}

}  // namespace

MemoryTrim read_memory_trim(const Reader& r) {
    r.reject_unknown({"id", "op", "caches"});
    // Leaving caches out means true; a client has to send false to turn it off.
    return MemoryTrim{r.boolean_or("caches", true)};
}

MemoryEstimate read_memory_estimate(const Reader& r) {
    r.reject_unknown({"id", "op", "high", "high_triangles", "size", "height", "antialias", "transfer", "maps",
                      "backend"});
    MemoryEstimate e;
    const bool has_high = r.find("high").has_value();
    if (has_high) e.high = r.key_list("high", true);
    const std::optional<uint64_t> triangles = r.optional_count("high_triangles");
    // The two flags are equal when both members are given and also when neither is, so this one
    // test demands exactly one of them. Both mistakes get the same message.
    if (has_high == triangles.has_value()) r.fail(r.path("high"), "give high keys or high_triangles, not both");
    if (triangles) {
        if (*triangles > kMaxEstimateTriangles) r.fail(r.path("high_triangles"), "at most 4294967296");
        e.high_triangles = *triangles;
    }
    const uint64_t size = r.count("size");
    // A missing height makes the estimate square: size 2048 alone gives 2048 by 2048. A height out
    // of range is reported against size, with a message naming both.
    const uint64_t height = r.optional_count("height").value_or(size);
    if (size < 1 || size > kMaxEstimateSide || height < 1 || height > kMaxEstimateSide)
        r.fail(r.path("size"), "size and height must be 1 to 65536");
    e.size = static_cast<uint32_t>(size);
    e.height = static_cast<uint32_t>(height);
    const uint64_t antialias = r.optional_count("antialias").value_or(1);
    // Only these four factors pass; 0 and 3 are refused, and an absent member counts as 1.
    if (antialias != 1 && antialias != 2 && antialias != 4 && antialias != 8)
        r.fail(r.path("antialias"), "expected 1, 2, 4 or 8");
    e.antialias = static_cast<uint32_t>(antialias);
    if (r.find("transfer")) e.transfer = read_transfer_estimate(r);
    // Without a transfer the maps list is read unconditionally. With one it may be left out, but a
    // list that is given is still checked name by name.
    if (!e.transfer || r.find("maps")) {
        e.maps = r.string_list("maps", true);
        for (const std::string& name : e.maps) {
            if (std::find(std::begin(kEstimateMaps), std::end(kEstimateMaps), name) == std::end(kEstimateMaps))
                r.fail(r.path("maps"), "unknown map \"" + name + "\"");
        }
    }
    // An absent backend means cpu. The names are compared exactly, so "GPU" is refused.
    const std::string backend = r.optional_string("backend", true).value_or("cpu");
    if (backend != "cpu" && backend != "gpu") r.fail(r.path("backend"), "expected cpu or gpu");
    e.gpu = backend == "gpu";
    return e;
}

}  // namespace kr::service::detail
