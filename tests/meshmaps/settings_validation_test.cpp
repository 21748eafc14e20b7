// The settings checks of a mesh-maps bake and the two predicates on the settings.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/error.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr {
namespace {

// Checks which mesh-map settings a bake accepts, which message a refused one gives, and what the
// two predicates on the settings answer. Both tests run tables whose rows change a
// default-constructed MeshMapsSettings through a callback, so a row lists just the fields that
// matter to it. This helper turns the validator's outcome into a string the table can compare: the
// text of a thrown Error, or an empty string when nothing is thrown. Another kind of exception
// passes through and fails the test.
std::string message_of(const MeshMapsSettings& s) {
    try {
        validate_mesh_maps_settings(s);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// The validator stops at the first broken rule, so the order of its checks is part of what callers
// see. Rows that break two rules at once pin that order; the rest break one rule, or none and
// expect an empty message.
TEST(ValidateMeshMapsSettings, FirstFailureInOrder) {
    // NaN compares false with everything, so a check written as "refuse if value <= 0" would let
    // it through. The NaN rows demand the same refusal as for zero.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void(MeshMapsSettings&)> set;
        const char* message;
    } cases[] = {
        {"defaults, all off", [](MeshMapsSettings&) {}, ""},
        {"maps off are not checked",
         [](MeshMapsSettings& s) { s.ao_rays = s.thickness_rays = s.curvature_rays = s.bent_rays = 0; }, ""},
        {"all on", [](MeshMapsSettings& s) { s.ao_enabled = s.thickness_enabled = s.curvature_enabled = s.bent_enabled = 1; }, ""},
        {"ao 0 rays", [](MeshMapsSettings& s) { s.ao_enabled = 1; s.ao_rays = 0; },
         "meshmaps: ambient occlusion rays must be 1 to 1000"},
        {"ao 1001 rays", [](MeshMapsSettings& s) { s.ao_enabled = 1; s.ao_rays = 1001; },
         "meshmaps: ambient occlusion rays must be 1 to 1000"},
        {"ao 1000 rays", [](MeshMapsSettings& s) { s.ao_enabled = 1; s.ao_rays = 1000; }, ""},
        {"ao before thickness",
         [](MeshMapsSettings& s) {
             // Both ray counts are out of range, and the occlusion one has to be the one reported.
             s.ao_enabled = s.thickness_enabled = 1;
             s.ao_rays = 0;
             s.thickness_rays = 0;
         },
         "meshmaps: ambient occlusion rays must be 1 to 1000"},
        {"thickness rays", [](MeshMapsSettings& s) { s.thickness_enabled = 1; s.thickness_rays = 5000; },
         "meshmaps: thickness rays must be 1 to 1000"},
        {"curvature rays", [](MeshMapsSettings& s) { s.curvature_enabled = 1; s.curvature_rays = 0; },
         "meshmaps: curvature rays must be 1 to 1000"},
        {"curvature radius", [](MeshMapsSettings& s) { s.curvature_enabled = 1; s.curvature_radius = 0; },
         "meshmaps: the curvature radius must be positive"},
        {"curvature radius NaN", [=](MeshMapsSettings& s) { s.curvature_enabled = 1; s.curvature_radius = nan; },
         "meshmaps: the curvature radius must be positive"},
        {"bent rays", [](MeshMapsSettings& s) { s.bent_enabled = 1; s.bent_rays = 0; },
         "meshmaps: bent normals rays must be 1 to 1000"},
        {"bent distance", [](MeshMapsSettings& s) { s.bent_enabled = 1; s.bent_max = -1; },
         "meshmaps: the bent normals distance must be positive"},
        {"bent distance before ao distance",
         [](MeshMapsSettings& s) {
             // For distances the order differs from the ray counts: bent normals come before
             // occlusion, although both maxima are 0 here.
             s.bent_enabled = s.ao_enabled = 1;
             s.bent_max = 0;
             s.ao_max = 0;
         },
         "meshmaps: the bent normals distance must be positive"},
        {"ao distance", [=](MeshMapsSettings& s) { s.ao_enabled = 1; s.ao_max = nan; },
         "meshmaps: the occlusion distance must be positive"},
        {"thickness distance", [](MeshMapsSettings& s) { s.thickness_enabled = 1; s.thickness_max = 0; },
         "meshmaps: the thickness distance must be positive"},
        {"minimum distances are free",
         [](MeshMapsSettings& s) {
             // Neither a negative minimum nor a large one is refused, even with both maps enabled.
             s.ao_enabled = s.thickness_enabled = 1;
             s.ao_min = -5;
             s.thickness_min = 100;
         },
         ""},
    };
    for (const auto& c : cases) {
        // Fresh settings for each row keep one row's changes out of the next.
        MeshMapsSettings s;
        c.set(s);
        EXPECT_EQ(message_of(s), c.message) << c.name;
    }
}

// A same-name rule asks for name groups at value 1; the row with value 2 does not. The occlusion
// rule counts even while its map is off, whereas the bent normals rule counts just when bent
// normals are enabled.
TEST(MeshMapsSettingsPredicates, NameGroupsAndIdMap) {
    const struct {
        const char* name;
        std::function<void(MeshMapsSettings&)> set;
        bool groups;
    } cases[] = {
        {"defaults", [](MeshMapsSettings&) {}, false},
        {"match by name", [](MeshMapsSettings& s) { s.match_by_name = 1; }, true},
        {"ao same-name, ao off", [](MeshMapsSettings& s) { s.ao_self_occlusion = 1; }, true},
        {"thickness same-name", [](MeshMapsSettings& s) { s.thickness_self_occlusion = 1; }, true},
        {"curvature same-name", [](MeshMapsSettings& s) { s.curvature_self_intersection = 1; }, true},
        {"bent same-name, bent off", [](MeshMapsSettings& s) { s.bent_self_occlusion = 1; }, false},
        {"bent same-name, bent on",
         [](MeshMapsSettings& s) {
             s.bent_self_occlusion = 1;
             s.bent_enabled = 1;
         },
         true},
        {"other rule values", [](MeshMapsSettings& s) { s.ao_self_occlusion = 2; }, false},
    };
    for (const auto& c : cases) {
        MeshMapsSettings s;
        c.set(s);
        EXPECT_EQ(needs_name_groups(s), c.groups) << c.name;
    }
    // The vector stays empty on purpose of the check below: a link that points at it is enough, so
    // the pointer decides and not the contents.
    const std::vector<Vec3f> colours;
    MeshMapsSettings s;
    EXPECT_FALSE(wants_id_map(s));
    // Each pass sets one of the three colour links on fresh settings, which shows that any single
    // source is enough for an ID map.
    for (int which = 0; which < 3; ++which) {
        MeshMapsSettings t;
        (which == 0   ? t.links.id_triangle_colours
         : which == 1 ? t.links.id_vertex_colours
                      : t.links.id_corner_colours) = &colours;
        EXPECT_TRUE(wants_id_map(t)) << which;
    }
}

}  // namespace
}  // namespace kr
