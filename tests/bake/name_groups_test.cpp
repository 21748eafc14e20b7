#include "bake/name_groups.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace kr {
namespace {

// One triangle per object, so triangle groups read like object groups.
Mesh named(const std::vector<std::string>& objects) {
    Mesh m;
    m.objects = objects;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (size_t i = 0; i < objects.size(); ++i) {
        Triangle t;
        for (uint32_t k = 0; k < 3; ++k) t.corners[k].position = k;
        t.object = static_cast<uint32_t>(i);
        m.triangles.push_back(t);
    }
    return m;
}

struct Expect {
    std::vector<int32_t> high;
    std::vector<int32_t> low;
    uint64_t unmatched;
};

void expect_groups(const NameGroups& g, const Expect& e) {
    EXPECT_EQ(g.high_triangle_groups, e.high);
    EXPECT_EQ(g.low_object_groups, e.low);
    EXPECT_EQ(g.unmatched_low_objects, e.unmatched);
}

TEST(NameGroups, KeysWithoutSuffixes) {
    struct Case {
        std::vector<std::string> low, high;
        bool objects;
        Expect expect;
    } cases[] = {
        {{"Body_low", "Head_low"}, {"Body_high", "Head_high"}, false, {{0, 1}, {0, 1}, 0}},
        {{"Head_low", "Body_low"}, {"Body_high", "Head_high"}, false, {{0, 1}, {1, 0}, 0}},
        // Case folding only in objects mode (suffixes included).
        {{"body_low"}, {"Body_high"}, true, {{0}, {0}, 0}},
        {{"BODY_LOW"}, {"Body_High"}, true, {{0}, {0}, 0}},
        {{"body_low"}, {"Body_high"}, false, {{0}, {1}, 1}},
        // A name that is exactly the suffix has the empty key.
        {{"_low"}, {"_high"}, false, {{0}, {0}, 0}},
        // Shorter than the suffix, or not ending with it: the whole name is the key.
        {{"low", "x_lo"}, {"low", "x_lo_high"}, false, {{0, 1}, {0, 1}, 0}},
        {{"a_low"}, {"a"}, false, {{0}, {0}, 0}},
        {{"a_low"}, {"a_low"}, false, {{0}, {1}, 1}},
        {{"x", "y"}, {"a_high", "b_high", "a_high"}, false, {{0, 1, 0}, {2, 3}, 2}},
        // Plain object names never share an unmatched group.
        {{"z_low", "z_low"}, {"a_high"}, false, {{0}, {1, 2}, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low[0] + " / " + c.high[0]);
        expect_groups(match_name_groups(named(c.low), named(c.high), "_low", "_high", c.objects),
                      c.expect);
    }
}

TEST(NameGroups, EmptySuffixesUseWholeNames) {
    expect_groups(match_name_groups(named({"a", "b"}), named({"b"}), "", "", false),
                  {{0}, {1, 0}, 1});
}

TEST(NameGroups, MatchNamesAndBlocksShareUnmatchedGroups) {
    Mesh low = named({"p0", "p1", "p2", "p3"});
    low.match_names = {"arm_low", "arm_low", "leg_low", "torso_low"};
    const Mesh high = named({"torso_high"});
    expect_groups(match_name_groups(low, high, "_low", "_high", false), {{0}, {1, 1, 2, 0}, 2});

    // Blocks name the parts only in objects mode; in name mode the objects' own names count.
    Mesh blocked = named({"a", "b", "c"});
    blocked.blocks = {"Arm_low", "Leg_low"};
    blocked.object_blocks = {0, 0, 1};
    expect_groups(match_name_groups(blocked, named({"arm_high"}), "_low", "_high", true),
                  {{0}, {0, 0, 1}, 1});
    expect_groups(match_name_groups(blocked, named({"arm_high"}), "_low", "_high", false),
                  {{0}, {1, 2, 3}, 3});
}

// The names a warning shows: the unmatched ones as the mesh holds them, each once, in order.
TEST(NameGroups, UnmatchedLowObjectsAreNamedOnce) {
    struct Case {
        std::vector<std::string> low, high;
        bool objects;
        std::vector<std::string> names;
        bool any_matched;
    } cases[] = {
        {{"Body_low", "Head_low"}, {"Body_high", "Head_high"}, false, {}, true},
        {{"Body_low", "Tail_low", "Tail_low", "Fin_low"}, {"body_high"}, true, {"Tail_low", "Fin_low"}, true},
        {{"Body_low"}, {"body_high"}, false, {"Body_low"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low[0]);
        const UnmatchedLowObjects u = find_unmatched_low_objects(named(c.low), named(c.high), "_low", "_high", c.objects);
        EXPECT_EQ(u.names, c.names);
        EXPECT_EQ(u.any_matched, c.any_matched);
    }
    Mesh low = named({"p0", "p1"});
    low.match_names = {"arm_low", "leg_low"};
    EXPECT_EQ(find_unmatched_low_objects(low, named({"arm_high"}), "_low", "_high", false).names,
              std::vector<std::string>{"leg_low"});
}

TEST(NameGroups, ToLowerTouchesOnlyAsciiCapitals) {
    EXPECT_EQ(to_lower(true, "AbZ_\xC3\x84q@["), "abz_\xC3\x84q@[");
    EXPECT_EQ(to_lower(false, "AbZ"), "AbZ");
}

TEST(NameGroups, InconsistentNameTablesAreRefused) {
    Mesh low = named({"a", "b"});
    low.match_names = {"a"};
    EXPECT_THROW(match_name_groups(low, named({"a"}), "", "", false), Error);
    Mesh high = named({"a"});
    high.triangles[0].object = 4;
    EXPECT_THROW(match_name_groups(named({"a"}), high, "", "", false), Error);
}

}  // namespace
}  // namespace kr
