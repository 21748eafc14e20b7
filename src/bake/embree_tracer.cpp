// The Embree tracer. Every Embree call of korrin lives in this file; calls whose form differs
// between Embree 3 and Embree 4 are kept under RTC_VERSION_MAJOR checks.
#include "bake/embree_tracer.h"

#if __has_include(<embree4/rtcore.h>)
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "bake/exact_triangle.h"
#include "bake/trace_counters.h"
#include "bake/trace_range.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "platform/allocation_guard.h"
#include "platform/fp_state.h"

namespace kr {

namespace {

// Set once a build under an address-space limit has failed. A new device then would make
// Embree's task library rearrange its threads, and a thread it cannot start there ends the
// process; the next tracer is refused as out of memory instead.
std::atomic<bool> embree_space_spent{false};

#if RTC_VERSION_MAJOR >= 4
using QueryContextBase = RTCRayQueryContext;
#else
using QueryContextBase = RTCIntersectContext;
#endif

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kRecordValid = 0x80000000u;

// The refinement the filter computed for the candidate it accepted last. Embree shortens the
// ray at every accepted candidate, so the last one is the hit rtcIntersect1 returns, and the
// final refinement can be taken from here instead of being computed a second time.
struct RefineRecord {
    uint32_t state = 0;  // bit 31: valid; low bits: the floating-point control state
    uint32_t prim = 0;
    float embree_u = 0, embree_v = 0, embree_t = 0;
    float u = 0, v = 0, t = 0;
};

// Embree hands this back to the filter; its own context must come first so that the pointer
// Embree passes is also a pointer to the whole record.
struct FilterContext {
    QueryContextBase base;
    const RayQuery* query;
    const Mesh* mesh;
    const int32_t* groups;  // null: the tracer has no groups
    const CoincidentTriangles* copies;  // null: Embree's slot i is triangle i
    float from_embree;      // Embree's distances times this are the query's (a power of two)
    uint32_t exclude;       // kNone: nothing excluded
    bool refine_cache;
    RefineRecord record;
    uint64_t tests;
    bool backface;  // a candidate in the window was dropped for facing away
};
static_assert(std::is_standard_layout_v<FilterContext>);

// The cached refinement is reused only under the very floating-point state it was computed
// in, so a caller that changed rounding or unmasked exceptions gets a fresh computation.
using platform::all_fp_exceptions_masked;
using platform::fp_control_state;

bool same_bits(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// Moeller-Trumbore in double precision on the exact float corners: u, v and t of the test x.
// Returns false (and leaves u, v, t alone) for a ray parallel to the triangle's plane, so the
// caller keeps Embree's values. t is not clamped: the acceptance window decides about it.
bool refine(const exact::TriangleTest& x, float& u, float& v, float& t) {
    if (x.det == 0.0) return false;
    double bu = x.u_num / x.det;
    double bv = x.v_num / x.det;
    const double bt = x.t_num / x.det;
    bu = bu < 0.0 ? 0.0 : (bu > 1.0 ? 1.0 : bu);
    bv = bv < 0.0 ? 0.0 : (bv > 1.0 ? 1.0 : bv);
    const double sum = bu + bv;
    if (sum > 1.0) {
        bu = bu / sum;
        bv = bv / sum;
    }
    u = static_cast<float>(bu);
    v = static_cast<float>(bv);
    t = static_cast<float>(bt);
    return true;
}

bool exact_test(const Mesh& mesh, uint32_t prim, const RayQuery& q, float& u, float& v,
                float& t) {
    return refine(exact::triangle_test(mesh, prim, q), u, v, t);
}

// Distance and the front/rear slab along the low normal, both strict: a hit exactly at tmax,
// at the origin, or exactly on either slab face does not count. The corners are the test's
// own, widened from the mesh's floats, so the filter reads the triangle once.
bool in_window(const exact::TriangleTest& x, const RayQuery& q, float u, float v, float t) {
    if (!(t > 0.0f && t < q.tmax)) return false;
    const exact::D3& a = x.p0;
    const exact::D3& b = x.p1;
    const exact::D3& c = x.p2;
    const double du = u;
    const double dv = v;
    const double w = (1.0 - du) - dv;
    const float px = static_cast<float>((a.x * w + b.x * du) + c.x * dv);
    const float py = static_cast<float>((a.y * w + b.y * du) + c.y * dv);
    const float pz = static_cast<float>((a.z * w + b.z * du) + c.z * dv);
    const float s = ((px - q.point.x) * q.normal.x + (py - q.point.y) * q.normal.y) +
                    (pz - q.point.z) * q.normal.z;
    return -q.rear < s && s < q.front;
}

bool group_allows(const int32_t* groups, uint32_t prim, const RayQuery& q) {
    if (q.group < 0) return true;
    return groups != nullptr && groups[prim] == q.group;
}

void intersection_filter(const RTCFilterFunctionNArguments* args) {
    FilterContext& ctx = *reinterpret_cast<FilterContext*>(args->context);
    const RayQuery& q = *ctx.query;
    const unsigned n = args->N;
    for (unsigned i = 0; i < n; ++i) {
        if (args->valid[i] == 0) continue;
        uint32_t prim = RTCHitN_primID(args->hit, n, i);
        // Copies share corners, so the chosen one stands for all in the tests below.
        if (ctx.copies != nullptr) prim = ctx.copies->choose(prim, q.group, ctx.exclude);
        if (prim == ctx.exclude || prim == kNone) {
            args->valid[i] = 0;
            continue;
        }
        const float eu = RTCHitN_u(args->hit, n, i);
        const float ev = RTCHitN_v(args->hit, n, i);
        const float et = RTCRayN_tfar(args->ray, n, i);
        float u = eu, v = ev, t = et * ctx.from_embree;
        const exact::TriangleTest x = exact::triangle_test(*ctx.mesh, prim, q);
        refine(x, u, v, t);
        ++ctx.tests;
        if (!in_window(x, q, u, v, t) || !group_allows(ctx.groups, prim, q)) {
            args->valid[i] = 0;
            continue;
        }
        if (q.ignore_backface != 0) {
            const float facing = (RTCHitN_Ng_x(args->hit, n, i) * q.direction.x +
                                  RTCHitN_Ng_y(args->hit, n, i) * q.direction.y) +
                                 RTCHitN_Ng_z(args->hit, n, i) * q.direction.z;
            if (facing >= 0.0f) {
                args->valid[i] = 0;
                ctx.backface = true;
                continue;
            }
        }
        if (ctx.refine_cache) {
            ctx.record = RefineRecord{};
            const uint32_t state = fp_control_state();
            if (all_fp_exceptions_masked(state) && std::isfinite(eu) && std::isfinite(ev) &&
                std::isfinite(et)) {
                ctx.record = RefineRecord{state | kRecordValid, prim, eu, ev, et, u, v, t};
            }
        }
    }
}

}  // namespace

// Embree's callbacks, with Embree's signatures, forwarding to the tracer given as user data.
struct EmbreeCallbacks {
    static void on_error(void* user, RTCError code, const char* message) {
        auto* self = static_cast<EmbreeTracer*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->last_error_ = (message != nullptr && *message != '\0') ? message
                                                                     : "unknown Embree error";
        if (code == RTC_ERROR_OUT_OF_MEMORY) self->out_of_memory_ = true;
    }

    // Called before each allocation with a positive count and after each release with a
    // negative one, possibly from several build threads at once.
    static bool on_memory(void* user, ssize_t bytes, bool /*post*/) {
        auto* self = static_cast<EmbreeTracer*>(user);
        const int64_t count = static_cast<int64_t>(bytes);
        if (count <= 0) {
            self->bytes_in_use_.fetch_add(count);
            platform::guard_give_back_outside(static_cast<uint64_t>(-count));
            return true;
        }
        const int64_t old = self->bytes_in_use_.fetch_add(count);
        const int64_t now = old + count;
        const uint64_t limit = self->options_.memory_limit;
        if (limit != 0 && now > 0 && static_cast<uint64_t>(now) > limit) {
            self->bytes_in_use_.fetch_sub(count);
            return false;
        }
        // The build runs outside the allocation guard (Embree's task library does not expect an
        // allocation to fail), so what it takes is weighed here, where Embree fails cleanly.
        if (!platform::guard_take_outside(static_cast<uint64_t>(count))) {
            self->bytes_in_use_.fetch_sub(count);
            return false;
        }
        int64_t peak = self->peak_bytes_.load();
        while (now > peak && !self->peak_bytes_.compare_exchange_weak(peak, now)) {
        }
        return true;
    }
};

std::string embree_version_text(int64_t version) {
    return "embree " + std::to_string(version / 10000) + "." +
           std::to_string((version / 100) % 100) + "." + std::to_string(version % 100);
}

EmbreeTracer::EmbreeTracer(const Mesh& high, std::vector<int32_t> groups,
                           const EmbreeOptions& options)
    : high_(&high), groups_(std::move(groups)), options_(options) {
    if (!groups_.empty() && groups_.size() != high.triangles.size())
        throw Error("name groups do not match the high mesh");
    copies_ = CoincidentTriangles(high, groups_, options_.threads);
    try {
        build();
    } catch (...) {
        // Under an address-space limit a build that failed has usually run the space out, and
        // releasing its objects makes Embree's task library start a thread, whose failure ends
        // the process. They are left allocated instead: the job fails with the out-of-memory
        // error rather than a crash.
        if (!address_limited_) release();
        else embree_space_spent.store(true);
        scene_ = nullptr;
        device_ = nullptr;
        throw;
    }
}

EmbreeTracer::~EmbreeTracer() { release(); }

void EmbreeTracer::release() noexcept {
    if (scene_ != nullptr) rtcReleaseScene(scene_);
    scene_ = nullptr;
    // Releasing a device makes Embree's task library start a thread; under an address-space
    // limit that can fail and end the process, so such a device stays until the process ends.
    if (device_ != nullptr && !address_limited_) rtcReleaseDevice(device_);
    device_ = nullptr;
}

void EmbreeTracer::fail(const char* prefix) const {
    bool out_of_memory;
    std::string message = prefix;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_of_memory = out_of_memory_;
        message += last_error_.empty() ? std::string("unknown Embree error") : last_error_;
    }
    if (out_of_memory) {
        // Under an address-space limit, say so: the system may still have plenty of memory.
        if (address_limited_) message += "; " + memory_room_note();
        throw OutOfMemory(0, message, 0, 0);
    }
    throw Error(message);
}

namespace {

// Address space one Embree worker takes (its stack and its thread-local build blocks), counted
// generously.
constexpr uint64_t kEmbreeThreadSpace = uint64_t(64) << 20;

// The Embree thread count to ask for: the wanted one, fewer under an address-space limit whose
// room cannot hold that many workers. Embree's task library starts its workers from its own
// threads, where a thread that cannot be created ends the process; starting no more than fit
// keeps that from happening, and a build that still runs short fails on the calling thread.
int32_t embree_threads(int32_t wanted, uint64_t room) {
    if (room == kNoLimit) return wanted;
    const uint64_t fit = std::max<uint64_t>(1, room / 2 / kEmbreeThreadSpace);
    const uint64_t want = static_cast<uint64_t>(resolve_thread_count(wanted));
    return want <= fit ? wanted : static_cast<int32_t>(fit);
}

}  // namespace

// Embree intersects in single precision, where products of coordinates leave the float range
// for meshes of about 1e13 units and more, or 1e-13 and less: their rays would find nothing.
// Such a mesh goes into Embree scaled by a power of two that brings its largest coordinate near
// 1, and every ray with it. Scaling by a power of two is exact, and the answers come from the
// exact test in double on the mesh itself, so they are those of an Embree without the limit.
// Meshes within 2^-20 .. 2^20 are left as they are.
void EmbreeTracer::choose_frame(const Mesh& mesh) {
    float largest = 0.0f;
    for (const Vec3f& p : mesh.positions) {
        for (const float c : {p.x, p.y, p.z}) {
            const float a = std::fabs(c);
            if (a > largest && std::isfinite(a)) largest = a;
        }
    }
    to_embree_ = from_embree_ = 1.0f;
    if (!(largest > 0.0f) || (largest >= 0x1p-20f && largest <= 0x1p20f)) return;
    // Below this, coordinates and their differences are subnormal floats: too few bits are left
    // for the rays' own arithmetic to land where they should.
    constexpr float kSmallest = 0x1p-120f;
    if (largest < kSmallest) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the traced mesh is too small: its largest coordinate is %.9g, and korrin traces meshes "
                      "reaching at least %.9g; scale the mesh up",
                      double(largest), double(kSmallest));
        throw Error(text);
    }
    const int exponent = std::ilogb(largest);
    to_embree_ = std::ldexp(1.0f, -exponent);
    from_embree_ = std::ldexp(1.0f, exponent);
}

void EmbreeTracer::build() {
    const platform::UnguardedScope weighed_by_the_monitor;
    const uint64_t room = query_job_limits().process_room;
    address_limited_ = room != kNoLimit;
    if (address_limited_ && embree_space_spent.load())
        throw OutOfMemory(0, "Not enough memory to start the ray tracer (Embree); " + memory_room_note(), 0, 0);
    const int32_t threads = embree_threads(options_.threads, room);
    const std::string config = threads >= 1 ? "threads=" + std::to_string(threads) : std::string();
    device_ = rtcNewDevice(config.empty() ? nullptr : config.c_str());
    if (device_ == nullptr) {
        // A device that failed for want of memory (often its worker threads under an
        // address-space limit) is the host running out of memory, not a broken Embree.
        if (rtcGetDeviceError(nullptr) == RTC_ERROR_OUT_OF_MEMORY)
            throw OutOfMemory(0, "Not enough memory to start the ray tracer (Embree); " + memory_room_note(), 0, 0);
        throw Error("Embree device could not be created");
    }
    rtcSetDeviceErrorFunction(device_, &EmbreeCallbacks::on_error, this);
    rtcSetDeviceMemoryMonitorFunction(device_, &EmbreeCallbacks::on_memory, this);

    scene_ = rtcNewScene(device_);
    if (scene_ == nullptr) fail("Embree scene build failed: ");
    int flags = RTC_SCENE_FLAG_ROBUST;
    if (options_.compact != 0) flags |= RTC_SCENE_FLAG_COMPACT;
    rtcSetSceneFlags(scene_, static_cast<RTCSceneFlags>(flags));
    if (options_.low_quality != 0) rtcSetSceneBuildQuality(scene_, RTC_BUILD_QUALITY_LOW);

    const Mesh& mesh = *high_;
    choose_frame(mesh);
    RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (geometry == nullptr) fail("Embree buffer allocation failed: ");
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.positions.size()));
    const size_t slots = copies_.empty() ? mesh.triangles.size() : copies_.slot_count();
    auto* indices = static_cast<uint32_t*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, slots));
    if (vertices == nullptr || indices == nullptr) {
        rtcReleaseGeometry(geometry);
        fail("Embree buffer allocation failed: ");
    }
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        vertices[3 * i] = mesh.positions[i].x * to_embree_;
        vertices[3 * i + 1] = mesh.positions[i].y * to_embree_;
        vertices[3 * i + 2] = mesh.positions[i].z * to_embree_;
    }
    for (size_t i = 0; i < slots; ++i) {
        const size_t t = copies_.empty() ? i : copies_.first(static_cast<uint32_t>(i));
        for (int k = 0; k < 3; ++k) indices[3 * i + k] = mesh.triangles[t].corners[k].position;
    }
    rtcSetGeometryIntersectFilterFunction(geometry, &intersection_filter);
    rtcCommitGeometry(geometry);
    geometry_id_ = rtcAttachGeometry(scene_, geometry);
    refine_cache_ = env_flag("KR_TRACE_REFINE_CACHE");
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene_);
    if (rtcGetDeviceError(device_) != RTC_ERROR_NONE) fail("Embree scene build failed: ");

    const int64_t peak = peak_bytes_.load();
    const int64_t now = bytes_in_use_.load();
    build_stats_.peak_bytes = peak > 0 ? static_cast<uint64_t>(peak) : 0;
    build_stats_.bytes_after_build = now > 0 ? static_cast<uint64_t>(now) : 0;
}

std::string EmbreeTracer::describe() const {
    return embree_version_text(
        static_cast<int64_t>(rtcGetDeviceProperty(device_, RTC_DEVICE_PROPERTY_VERSION)));
}

std::string EmbreeTracer::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

RayHit EmbreeTracer::intersect(const RayQuery& query, uint32_t exclude) const {
    RayHit answer;
    const uint32_t state = fp_control_state();
    if (!(query.tmax > 0.0f)) return answer;
    // Embree stops the process on a ray it cannot take; whoever built this one gets an error.
    RayQuery in_frame = query;  // the ray as Embree takes it
    in_frame.origin = {query.origin.x * to_embree_, query.origin.y * to_embree_, query.origin.z * to_embree_};
    if (!ray_within_trace_limits(in_frame)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "a ray outside the range the tracer supports: origin (%.9g, %.9g, %.9g), direction (%.9g, "
                      "%.9g, %.9g)",
                      double(query.origin.x), double(query.origin.y), double(query.origin.z),
                      double(query.direction.x), double(query.direction.y), double(query.direction.z));
        throw Error(text);
    }

    FilterContext ctx;
#if RTC_VERSION_MAJOR >= 4
    rtcInitRayQueryContext(&ctx.base);
#else
    rtcInitIntersectContext(&ctx.base);
#endif
    ctx.query = &query;
    ctx.mesh = high_;
    ctx.groups = groups_.empty() ? nullptr : groups_.data();
    ctx.copies = copies_.empty() ? nullptr : &copies_;
    ctx.from_embree = from_embree_;
    ctx.exclude = exclude;
    ctx.refine_cache = refine_cache_;
    ctx.record = RefineRecord{};
    ctx.tests = 0;
    ctx.backface = false;

    RTCRayHit rh;
    rh.ray.org_x = query.origin.x * to_embree_;
    rh.ray.org_y = query.origin.y * to_embree_;
    rh.ray.org_z = query.origin.z * to_embree_;
    rh.ray.tnear = 0.0f;
    rh.ray.dir_x = query.direction.x;
    rh.ray.dir_y = query.direction.y;
    rh.ray.dir_z = query.direction.z;
    rh.ray.time = 0.0f;
    rh.ray.tfar = query.tmax * to_embree_;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
    for (unsigned l = 0; l < RTC_MAX_INSTANCE_LEVEL_COUNT; ++l)
        rh.hit.instID[l] = RTC_INVALID_GEOMETRY_ID;

#if RTC_VERSION_MAJOR >= 4
    RTCIntersectArguments args;
    rtcInitIntersectArguments(&args);
    args.flags = RTC_RAY_QUERY_FLAG_INCOHERENT;
    args.feature_mask = RTC_FEATURE_FLAG_ALL;
    args.context = &ctx.base;
    args.filter = nullptr;
    args.intersect = nullptr;
    rtcIntersect1(scene_, &rh, &args);
#else
    rtcIntersect1(scene_, &ctx.base, &rh);
#endif

    count_trace(TraceCounter::filter_refine_calls, ctx.tests);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        // The filter dropped a back face in the window and took nothing: the ray's nearest hit
        // was a back face, since a front face anywhere in the window would have been taken.
        if (ctx.backface) count_trace(TraceCounter::backface_misses);
        return answer;
    }

    // The filter accepted this slot under the same choice, so a copy qualifies.
    const uint32_t prim = copies_.empty() ? rh.hit.primID : copies_.choose(rh.hit.primID, query.group, exclude);
    answer.prim = static_cast<int32_t>(prim);
    answer.u = rh.hit.u;
    answer.v = rh.hit.v;
    answer.t = rh.ray.tfar * from_embree_;

    bool reused = false;
    if (refine_cache_) {
        const RefineRecord& r = ctx.record;
        reused = rh.hit.geomID == geometry_id_ && rh.hit.instID[0] == RTC_INVALID_GEOMETRY_ID &&
                 (r.state & kRecordValid) != 0 && all_fp_exceptions_masked(state) &&
                 (r.state & ~kRecordValid) == state && r.prim == prim &&
                 std::isfinite(answer.u) && std::isfinite(answer.v) &&
                 std::isfinite(answer.t) && same_bits(answer.u, r.embree_u) &&
                 same_bits(answer.v, r.embree_v) && same_bits(answer.t, r.embree_t);
        if (reused) {
            answer.u = r.u;
            answer.v = r.v;
            answer.t = r.t;
        }
        count_trace(reused ? TraceCounter::final_refine_cache_hit
                           : TraceCounter::final_refine_cache_miss);
    }
    if (!reused) {
        exact_test(*high_, prim, query, answer.u, answer.v, answer.t);
        count_trace(TraceCounter::final_refine_calls);
    }
    return answer;
}

RayHit EmbreeTracer::trace(const RayQuery& query) const { return intersect(query, kNone); }

RayHit EmbreeTracer::trace_excluding(const RayQuery& query, int32_t exclude) const {
    return intersect(query, static_cast<uint32_t>(exclude));
}

bool EmbreeTracer::verify_hit(const RayQuery& query, RayHit& hit) const {
    if (hit.prim < 0 || static_cast<uint64_t>(hit.prim) >= high_->triangles.size()) return false;
    if (!(query.tmax > 0.0f)) return false;
    const auto prim = static_cast<uint32_t>(hit.prim);
    float u = hit.u, v = hit.v, t = hit.t;
    const exact::TriangleTest x = exact::triangle_test(*high_, prim, query);
    if (!refine(x, u, v, t)) return false;
    if (!in_window(x, query, u, v, t)) return false;
    if (!group_allows(groups_.empty() ? nullptr : groups_.data(), prim, query)) return false;
    hit.u = u;
    hit.v = v;
    hit.t = t;
    return true;
}

std::unique_ptr<Tracer> make_embree_tracer(const Mesh& high, std::vector<int32_t> groups,
                                           bool* retried_compact) {
    if (retried_compact != nullptr) *retried_compact = false;
    try {
        return std::make_unique<EmbreeTracer>(high, groups, EmbreeOptions{});
    } catch (const OutOfMemory& e) {
        if (e.kind != kErrorHostOutOfMemory) throw;
    } catch (const std::bad_alloc&) {
    }
    memtrace("embree.retry_compact");
    if (retried_compact != nullptr) *retried_compact = true;
    EmbreeOptions compact;
    compact.compact = 1;
    return std::make_unique<EmbreeTracer>(high, std::move(groups), compact);
}

std::unique_ptr<Tracer> make_embree_tracer_for_transfer(const Mesh& high,
                                                        std::vector<int32_t> groups) {
    return std::make_unique<EmbreeTracer>(high, std::move(groups), EmbreeOptions{});
}

std::unique_ptr<Tracer> make_embree_tracer_for_meshmaps(const Mesh& high,
                                                        std::vector<int32_t> groups,
                                                        const EmbreeOptions& options,
                                                        EmbreeBuildStats* stats) {
    auto tracer = std::make_unique<EmbreeTracer>(high, std::move(groups), options);
    if (stats != nullptr) *stats = tracer->build_stats();
    return tracer;
}

}  // namespace kr
