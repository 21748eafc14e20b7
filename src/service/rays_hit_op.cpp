#include <algorithm>
#include <chrono>
#include <cstring>

#include "service/failure_reply.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/query_admission.h"
#include "service/query_ops.h"
#include "service/query_sections.h"
#include "service/reply.h"

namespace kr::service {

void rays_hit_op(int64_t id, const RaysHit& request, Service& service, LineWriter& writer) {
    const auto start = std::chrono::steady_clock::now();
    try {
        admit_key_lists(service, {&request.high}, kQueryBytesPerListing, 1);
        // The hits are kept whole, to be written once every ray is traced, and writing them may
        // take the section's pages (charged to the writer where the client has not touched them);
        // the rays are read a part at a time.
        const uint64_t working = 2 * request.count + record_part_bytes(request.count);
        const auto scene = service.queries.high.scene_for(service.meshes, request.high, [&](uint64_t bytes) {
            admit_query(service, bytes, working);
        });
        Section rays_section = open_section(request.rays.section, request.rays.size);
        Section hits_section = open_section(request.hits.section, request.hits.size);
        hits_section.take_pages(0, request.hits.size);
        std::vector<unsigned char> hits(request.count, 0);
        // Each ray is read once: the client may change its section while they are traced.
        for_each_record_part(rays_section, request.count, [&](uint64_t first, const float* rays, uint64_t n) {
            trace_hits(*scene, rays, n, static_cast<float>(request.t_max), request.ignore_backface, hits.data() + first,
                       service.threads);
        });
        hits_section.write(0, hits.data(), request.count);
        nlohmann::ordered_json fields;
        fields["count"] = request.count;
        fields["hits"] = static_cast<uint64_t>(std::count(hits.begin(), hits.end(), 1));
        fields["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "rays.hit: ", e, "the ray query"));
    }
}

}  // namespace kr::service
