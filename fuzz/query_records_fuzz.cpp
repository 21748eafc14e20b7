// The records a client writes into its sections for the mesh queries, read as they arrive:
// rays of rays.hit (origin, direction) and samples of cage.fields (position, normal), six
// float32 each, any bit patterns (NaN, infinities, denormals, zero and huge directions).
// The first byte picks the query and its flags, the next four the distance; the rest are the
// records. Hit bytes must be 0 or 1; every distance must be +infinity or lie in [0, r]; a
// refusal must name its cause. The service reads the records of a large request in parts, so
// the records traced in two parts (split where the first byte's high bits say) must give
// exactly what they give traced at once.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/error.h"
#include "service/cage_fields.h"
#include "service/high_scene.h"

namespace {

using kr::Mesh;
using kr::Vec3f;

Mesh box(float half, float z, int n) {
    Mesh m;
    m.objects = {"o"};
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            m.positions.push_back({-half + 2 * half * x / n, -half + 2 * half * y / n, z + 0.01f * ((x + y) % 3)});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = static_cast<uint32_t>(y * (n + 1) + x), b = a + 1, c = a + n + 2, d = a + n + 1;
            kr::Triangle t;
            t.corners[0].position = a, t.corners[1].position = b, t.corners[2].position = c;
            m.triangles.push_back(t);
            t.corners[0].position = a, t.corners[1].position = d, t.corners[2].position = c;  // both windings
            m.triangles.push_back(t);
        }
    return m;
}

[[noreturn]] void fail(const char* what, uint64_t i, float v) {
    std::fprintf(stderr, "%s at record %llu: %g\n", what, static_cast<unsigned long long>(i), v);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Mesh low = box(1, 0, 4);
    static const std::shared_ptr<kr::service::HighScene> high = [] {
        const Mesh a = box(1.2f, 0.05f, 5), b = box(0.5f, -0.04f, 3);
        return kr::service::make_high_scene({&a, &b});
    }();
    if (size < 5) return 0;
    const uint8_t mode = data[0];
    float distance;
    std::memcpy(&distance, data + 1, 4);
    const uint64_t count = (size - 5) / 24;
    std::vector<float> records(6 * count);
    if (count > 0) std::memcpy(records.data(), data + 5, count * 24);
    if ((mode & 1) == 0) {
        std::vector<unsigned char> hits(count, 9);
        try {
            kr::service::trace_hits(*high, records.data(), count, distance, (mode & 2) != 0, hits.data(), 1);
        } catch (const kr::Error& e) {
            // A finite ray the tracer cannot take (coordinates near the float limit) fails the
            // request with its own message; nothing else may refuse a valid t_max.
            const bool out_of_range = std::strstr(e.what(), "a ray outside the range the tracer supports") == e.what();
            if (distance > 0 && std::isfinite(distance) && !out_of_range) {
                std::fprintf(stderr, "%s\n", e.what());
                fail("valid t_max refused", 0, distance);
            }
            return 0;
        }
        for (uint64_t i = 0; i < count; ++i)
            if (hits[i] > 1) fail("hit byte not 0 or 1", i, hits[i]);
        if (count >= 2) {
            const uint64_t split = 1 + (mode >> 4) % (count - 1);
            std::vector<unsigned char> parts(count, 9);
            const bool backfaces = (mode & 2) != 0;
            kr::service::trace_hits(*high, records.data(), split, distance, backfaces, parts.data(), 1);
            kr::service::trace_hits(*high, records.data() + 6 * split, count - split, distance, backfaces,
                                    parts.data() + split, 1);
            for (uint64_t i = 0; i < count; ++i)
                if (parts[i] != hits[i]) fail("a ray traced in a part differs", i, parts[i]);
        }
        return 0;
    }
    kr::service::FieldsSettings s;
    s.max_distance = std::fabs(static_cast<double>(distance));
    s.relative_scale = (mode & 2) != 0;
    s.ignore_backface = (mode & 4) != 0;
    s.average_normals = (mode & 8) != 0;
    kr::service::FieldsResult r;
    try {
        r = kr::service::cage_fields({&low}, *high, records.data(), count, s, 1);
    } catch (const kr::Error&) {
        return 0;
    }
    const float limit = static_cast<float>(r.max_distance) * 1.0001f + 1e-6f;
    for (uint64_t i = 0; i < r.sample_hits.size(); ++i) {
        const float v = r.sample_hits[i];
        if (!(std::isinf(v) && v > 0) && !(v >= 0 && v <= limit)) fail("sample distance out of range", i / 2, v);
    }
    if (count >= 2) {
        const uint64_t split = 1 + (mode >> 4) % (count - 1);
        const float reach = kr::service::scaled_search_distance(r.scale, s.max_distance);
        std::vector<float> parts(2 * count);
        kr::service::sample_distances(*high, records.data(), split, reach, s.ignore_backface, parts.data(), 1);
        kr::service::sample_distances(*high, records.data() + 6 * split, count - split, reach, s.ignore_backface,
                                      parts.data() + 2 * split, 1);
        if (std::memcmp(parts.data(), r.sample_hits.data(), parts.size() * sizeof(float)) != 0)
            fail("a sample taken in a part differs", split, static_cast<float>(count));
    }
    return 0;
}
