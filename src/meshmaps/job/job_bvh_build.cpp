// The CPU tracer of a mesh-maps job: the Embree build with its one compact retry after a host
// shortage, and the error kind of a stored failure.
#include <new>

#include "core/error.h"
#include "meshmaps/job/job_admission.h"

namespace kr::meshmaps_job {

std::unique_ptr<Tracer> build_bvh_with_retry(const TracerFactory& build, MemoryBudget& budget, EmbreeOptions& options,
                                             EmbreeBuildStats& stats) {
    for (;;) {
        try {
            return build(options, &stats);
        } catch (const OutOfMemory& e) {
            // Only a host shortage of the default build is worth a compact try: a custom build
            // was chosen on purpose, and a GPU shortage is not the BVH's.
            if (is_custom_build(options) || e.where == 1) throw;
        } catch (const std::bad_alloc&) {
            if (is_custom_build(options)) throw;
        }
        memtrace("mm.bvh.retry");
        budget.notice({"bvh", "bad_alloc", 0, 1});
        options = compact_embree_options();
    }
}

std::unique_ptr<Tracer> build_bvh_with_retry(const Mesh& high, const std::vector<int32_t>& groups,
                                             MemoryBudget& budget, EmbreeOptions& options, EmbreeBuildStats& stats) {
    const TracerFactory factory = [&](const EmbreeOptions& o, EmbreeBuildStats* s) {
        return make_embree_tracer_for_meshmaps(high, groups, o, s);
    };
    return build_bvh_with_retry(factory, budget, options, stats);
}

int32_t error_code_of(std::exception_ptr error) {
    if (!error) return kErrorGeneral;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.kind;
    } catch (const std::bad_alloc&) {
        return kErrorHostOutOfMemory;
    } catch (...) {
        return kErrorGeneral;
    }
}

}  // namespace kr::meshmaps_job
