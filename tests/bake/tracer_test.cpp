/*
 * Drives Tracer's batch and exclusion calls through a stub whose answers are copied from the
 * query, so a wrong slot or a lost query shows up in the hit itself. The tests fill queries, hand
 * them to trace_batch and read the hits back by index. They also cover an empty batch, an error
 * thrown inside trace, and trace_excluding on a tracer that leaves it to the base class.
 */
#include "bake/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "core/error.h"

namespace kr {
namespace {

// Answers each query with its group as the triangle, so a batch shows which query landed
// where; query group -7 throws.
class EchoTracer : public Tracer {
public:
    std::string describe() const override { return "echo"; }
    RayHit trace(const RayQuery& q) const override {
        calls.fetch_add(1);
        if (q.group == -7) throw Error("echo failure");
        return RayHit{q.group, 0.5f, 0.25f, q.tmax};
    }
    bool is_gpu() const override { return true; }
    bool verify_hit(const RayQuery&, RayHit&) const override { return false; }
    bool has_name_groups() const override { return false; }
    TracerStats stats() const override { return {}; }
    // Mutable because trace is const, atomic so that calls made at the same time still add up.
    mutable std::atomic<int> calls{0};
};

TEST(Tracer, BatchAnswersEveryQueryInItsSlot) {
    const EchoTracer tracer;
    for (uint64_t count : {1u, 1024u, 1025u, 3000u}) {
        std::vector<RayQuery> queries(count);
        for (uint64_t i = 0; i < count; ++i) {
            queries[i].group = static_cast<int32_t>(i);
            queries[i].tmax = static_cast<float>(i);
        }
        // One slot more than the batch holds. Groups run from 0 upwards, so -9 in the last slot
        // can only be the value set here.
        std::vector<RayHit> hits(count + 1, RayHit{-9, 0, 0, 0});
        tracer.trace_batch(queries.data(), hits.data(), count, 4);
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(hits[i].prim, static_cast<int32_t>(i));
            ASSERT_EQ(hits[i].t, static_cast<float>(i));
        }
        EXPECT_EQ(hits[count].prim, -9) << "wrote past the batch";
    }
}

TEST(Tracer, EmptyBatchDoesNothing) {
    const EchoTracer tracer;
    // Null arrays are allowed here because a count of 0 leaves nothing to read or write.
    tracer.trace_batch(nullptr, nullptr, 0, 0);
    EXPECT_EQ(tracer.calls.load(), 0);
}

TEST(Tracer, BatchPassesTraceFailuresOn) {
    const EchoTracer tracer;
    std::vector<RayQuery> queries(2048);
    queries[1500].group = -7;
    std::vector<RayHit> hits(queries.size());
    EXPECT_THROW(tracer.trace_batch(queries.data(), hits.data(), queries.size(), 2), Error);
}

TEST(Tracer, BaseExclusionOnlyAcceptsNone) {
    const EchoTracer tracer;
    RayQuery q;
    q.group = 3;
    q.tmax = 2;
    const RayHit plain = tracer.trace(q);
    const RayHit none = tracer.trace_excluding(q, -1);
    EXPECT_EQ(none.prim, plain.prim);
    EXPECT_EQ(none.t, plain.t);
    // Neither value is the query's own group, 3, so the refusal depends on asking for an
    // exclusion, not on a match.
    for (int32_t exclude : {0, 5}) {
        try {
            tracer.trace_excluding(q, exclude);
            ADD_FAILURE() << "exclusion " << exclude << " was accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "tracer does not support secondary self exclusion");
            EXPECT_EQ(e.kind, kErrorGeneral);
        }
    }
}

}  // namespace
}  // namespace kr
