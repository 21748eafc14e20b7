// The requests of the mesh queries: rays.hit, cage.check, mesh.lod and cage.fields.
#include "service/request_fields.h"

namespace kr::service::detail {
namespace {

// 2^28. At 24 bytes a ray this comes to 6442450944 bytes, more than 32 bits hold, so the sizes
// derived from the count must stay 64-bit.
constexpr uint64_t kMaxRays = 268435456;
constexpr uint64_t kMaxSamples = 67108864;
constexpr uint64_t kMaxLodTarget = 2147483648;

// Returns the low list and writes the high one through the reference, so a caller fills two fields
// with one call. The low list is read first, so its fault is the one reported when both are wrong.
std::vector<std::string> read_key_lists(const Reader& r, std::vector<std::string>& high) {
    std::vector<std::string> low = r.key_list("low", true);
    high = r.key_list("high", true);
    return low;
}

}  // namespace

RaysHit read_rays_hit(const Reader& r) {
    r.reject_unknown({"id", "op", "high", "count", "t_max", "ignore_backface", "rays", "hits"});
    RaysHit q;
    q.high = r.key_list("high", true);
    q.count = r.count("count");
    // Has to precede the rays section: the limit keeps count * 24 below from wrapping round to a
    // small size that a short section could match.
    if (q.count < 1 || q.count > kMaxRays) r.fail(r.path("count"), "must be 1 to 268435456");
    q.t_max = r.number("t_max");
    // Written as a negated range so that a NaN, which fails every comparison, would be refused
    // too.
    if (!(q.t_max > 0.0 && q.t_max <= 1e6)) r.fail(r.path("t_max"), "must be above 0 and at most 1e6");
    q.ignore_backface = r.boolean_or("ignore_backface", false);
    // A ray takes 24 bytes, so 1000 rays call for a section of 24000.
    q.rays = r.section_ref("rays", q.count * 24);
    // The hits are an output, taken as every query takes its outputs: a section and its size,
    // never a path. Read as an output location, a path gets the answer cage.check and
    // cage.fields give, not an unknown field.
    OutputLocation hits = r.section_output("hits");
    // One byte per ray, and the size must match exactly: 1000 rays need 1000 bytes, and a larger
    // section is refused as well.
    if (hits.size != q.count) r.fail(r.path("hits"), "size must be " + std::to_string(q.count));
    q.hits = SectionRef{std::move(hits.section), hits.size};
    return q;
}

CageCheck read_cage_check(const Reader& r) {
    r.reject_unknown({"id", "op", "low", "high", "front", "rear", "relative_scale", "ignore_backface",
                      "average_normals", "outputs"});
    CageCheck q;
    q.low = read_key_lists(r, q.high);
    // The field's own initial value is passed as the fallback, so the defaults of the two
    // distances live in the settings type and not here.
    q.settings.front = r.distance("front", q.settings.front);
    q.settings.rear = r.distance("rear", q.settings.rear);
    q.settings.relative_scale = r.boolean_or("relative_scale", true);
    // Defaults to true here and in cage.fields, but to false in rays.hit.
    q.settings.ignore_backface = r.boolean_or("ignore_backface", true);
    q.settings.average_normals = r.boolean_or("average_normals", true);
    const Reader outputs = r.object("outputs");
    outputs.reject_unknown({"low_miss", "high_outside"});
    q.low_miss = outputs.section_output("low_miss");
    q.high_outside = outputs.section_output("high_outside");
    return q;
}

MeshLod read_mesh_lod(const Reader& r) {
    r.reject_unknown({"id", "op", "key", "target_tris", "max_error", "section", "size"});
    MeshLod q;
    q.key = r.key("key");
    // An absent member leaves target_tris empty, while a list that is given must hold 1 to 4
    // counts; an explicit empty list is therefore refused and not taken as absent.
    if (const std::optional<Json> targets = r.find("target_tris")) {
        const std::string at = r.path("target_tris");
        if (!targets->is_array() || targets->empty() || targets->size() > 4)
            r.fail(at, "must be a list of 1 to 4 counts");
        for (const Json& t : *targets) {
            // The value is fetched only for a non-negative integer; anything else, 1000.0
            // included, leaves n at 0 and is refused.
            const bool whole = t.is_number_unsigned() || (t.is_number_integer() && t.get<int64_t>() >= 0);
            const uint64_t n = whole ? t.get<uint64_t>() : 0;
            if (!whole || n < 1 || n > kMaxLodTarget) r.fail(at, "counts must be whole numbers from 1 to 2147483648");
            q.target_tris.push_back(n);
        }
    }
    q.max_error = r.number_or("max_error", q.max_error);
    // Runs on the default as well, so a default outside this range would make every request
    // without max_error fail.
    if (!(q.max_error > 0.0 && q.max_error <= 1.0)) r.fail(r.path("max_error"), "must be above 0 and at most 1");
    // Either member alone asks for an output, and then both are read, so half a pair is not
    // silently ignored. A size of 0 is reported against section.
    if (r.find("section") || r.find("size")) {
        q.output.present = true;
        q.output.section = r.string("section", true);
        q.output.size = r.count("size");
        if (q.output.size == 0) r.fail(r.path("section"), "needs a section and its size");
    }
    return q;
}

CageFields read_cage_fields(const Reader& r) {
    r.reject_unknown({"id", "op", "low", "high", "max_distance", "relative_scale", "ignore_backface",
                      "average_normals", "samples", "outputs"});
    CageFields q;
    q.low = read_key_lists(r, q.high);
    q.settings.max_distance = r.number_or("max_distance", q.settings.max_distance);
    if (!(q.settings.max_distance > 0.0 && q.settings.max_distance <= 1e6))
        r.fail(r.path("max_distance"), "must be above 0 and at most 1e6");
    q.settings.relative_scale = r.boolean_or("relative_scale", true);
    q.settings.ignore_backface = r.boolean_or("ignore_backface", true);
    q.settings.average_normals = r.boolean_or("average_normals", true);
    if (r.find("samples")) {
        const Reader s = r.object("samples");
        s.reject_unknown({"section", "size", "count"});
        SampleSection samples;
        samples.count = s.count("count");
        // Bounded before the multiplication below for the same reason as the ray count: 2^26
        // samples of 24 bytes cannot overflow 64 bits.
        if (samples.count < 1 || samples.count > kMaxSamples) s.fail(s.path("count"), "must be 1 to 67108864");
        samples.section = s.string("section", true);
        samples.size = s.count("size");
        // The client states both numbers and they must agree exactly: a count of 1000 goes only
        // with a size of 24000.
        if (samples.size != samples.count * 24) s.fail(s.path("size"), "must be " + std::to_string(samples.count * 24));
        q.samples = std::move(samples);
    }
    const Reader outputs = r.object("outputs");
    outputs.reject_unknown({"high_offset", "low_hits", "sample_hits"});
    q.high_offset = outputs.section_output("high_offset");
    q.low_hits = outputs.section_output("low_hits");
    // sample_hits is tied to samples in both directions: with samples it is read and must hold 8
    // bytes for each, so 1000 samples need 8000.
    if (q.samples) {
        q.sample_hits = outputs.section_output("sample_hits");
        if (q.sample_hits.size != q.samples->count * 8)
            outputs.fail(outputs.path("sample_hits"), "size must be " + std::to_string(q.samples->count * 8));
    } else if (outputs.find("sample_hits")) {
        // Refused and not ignored, so a client that forgot its samples does not wait for a section
        // nobody fills.
        outputs.fail(outputs.path("sample_hits"), "needs samples");
    }
    return q;
}

}  // namespace kr::service::detail
