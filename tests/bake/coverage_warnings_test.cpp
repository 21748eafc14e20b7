#include "bake/coverage_warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

// Back faces are named as the cause only when they turned away more than half of the rays that
// found nothing; a count the tracer could not have made (more than the misses) names nothing.
TEST(CoverageWarnings, BackFacesDominateOnlyPastHalfOfTheMisses) {
    const struct {
        uint64_t missed, turned;
        bool dominate;
    } cases[] = {
        {0, 0, false}, {1, 0, false}, {1, 1, true},   {2, 1, false},  {3, 2, true},
        {4, 2, false}, {736, 736, true}, {736, 369, true}, {736, 368, false}, {5, 6, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backfaces_dominate(c.missed, c.turned), c.dominate) << c.turned << " of " << c.missed;
}

// The cause comes first, then "otherwise" what the warning would have said to check.
TEST(CoverageWarnings, TheBackFaceCauseComesBeforeTheChecks) {
    const std::string cause = backface_cause(8, 6, "--keep-backface");
    EXPECT_EQ(cause,
              "the high mesh's faces point away from the low one: for 6 of the 8 rays that found nothing, the nearest "
              "hit was a back face (are the high mesh's windings or normals reversed?); --keep-backface keeps such "
              "hits");
    EXPECT_EQ(backface_cause(8, 8, "--ignore-backface 0").rfind("the high mesh's faces point away from the low "
                                                                 "one: for all 8 rays that found nothing,", 0),
              0u);

    const UnmatchedLowObjects none;
    EXPECT_EQ(nothing_hit_warning("none of the 8 rays found the high mesh", "check the distances", none, "", cause).text,
              "none of the 8 rays found the high mesh; " + cause + "; otherwise check the distances");
    EXPECT_EQ(nothing_hit_warning("none of the 8 rays found the high mesh", "check the distances", none, "").text,
              "none of the 8 rays found the high mesh; check the distances");
    const std::string few = few_hits_warning(10, 2, "covered texels", "the rest hold nothing", "d", cause).text;
    EXPECT_EQ(few.rfind("only 2 of the 10 covered texels (20.0%) found the high mesh, and the rest hold nothing; " +
                            cause + "; otherwise check that both meshes have the same up axis",
                        0),
              0u)
        << few;
    // No low object with a partner stays the cause named: no ray had a face to meet.
    UnmatchedLowObjects unmatched;
    unmatched.names = {"a_low"};
    EXPECT_EQ(nothing_hit_warning("none of the 8 rays found the high mesh", "check", unmatched, "--match name", cause)
                  .text,
              "none of the 8 rays found the high mesh: no low object has a high object of its name (--match name); "
              "low objects without a partner: a_low");
}

}  // namespace
}  // namespace kr
