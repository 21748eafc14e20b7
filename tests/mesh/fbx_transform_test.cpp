// The FBX transform chain (pivots, offsets, Euler orders, pre/post rotation, inherit types,
// geometric transforms) and the conversion of the file's axes and unit to Y up in metres.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fbx_fixture.h"
#include "mesh/fbx.h"
#include "mesh/fbx_transform.h"
#include "support/mesh_invariants.h"

using namespace kr::test::fbx;
using kr::fbx::Affine;
using kr::fbx::NodeTransform;
using kr::fbx::Vec3d;

namespace {

Vec3d apply(const Affine& a, Vec3d p) {
    return {a.m[0][0] * p.x + a.m[0][1] * p.y + a.m[0][2] * p.z + a.m[0][3],
            a.m[1][0] * p.x + a.m[1][1] * p.y + a.m[1][2] * p.z + a.m[1][3],
            a.m[2][0] * p.x + a.m[2][1] * p.y + a.m[2][2] * p.z + a.m[2][3]};
}

void expect_near(Vec3d a, Vec3d b, const std::string& what = "", double tol = 1e-12) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

// A rotation about one axis, applied to a point, by the right-hand rule.
Vec3d turn(Vec3d p, int axis, double degrees) {
    const double r = degrees * 3.14159265358979323846 / 180.0, c = std::cos(r), s = std::sin(r);
    switch (axis) {
        case 0: return {p.x, c * p.y - s * p.z, s * p.y + c * p.z};
        case 1: return {c * p.x + s * p.z, p.y, -s * p.x + c * p.z};
        default: return {c * p.x - s * p.y, s * p.x + c * p.y, p.z};
    }
}

TEST(FbxTransform, EulerOrdersApplyTheirFirstAxisFirst) {
    const Vec3d angles{30, -50, 75};
    const double by_axis[3] = {angles.x, angles.y, angles.z};
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
    const Vec3d p{0.3, -1.2, 2.5};
    for (int order = 0; order < 6; ++order) {
        Vec3d q = p;
        for (int axis : orders[order]) q = turn(q, axis, by_axis[axis]);
        expect_near(apply(kr::fbx::euler_rotation(angles, order), p), q, std::to_string(order));
    }
    // Quarter turns are exact.
    const Affine quarter = kr::fbx::euler_rotation({90, 0, 0}, 0);
    EXPECT_EQ(quarter.m[1][1], 0.0);
    EXPECT_EQ(quarter.m[2][1], 1.0);
}

TEST(FbxTransform, PivotsAndOffsetsFollowTheFbxFormula) {
    NodeTransform t;
    t.translation = {10, 0, 0};
    t.rotation_offset = {0, 5, 0};
    t.rotation_pivot = {1, 1, 0};
    t.rotation = {0, 0, 90};
    t.scaling_offset = {0, 0, 3};
    t.scaling_pivot = {2, 0, 0};
    t.scaling = {2, 3, 4};
    // By hand: scale about (2,0,0), offset by (0,0,3), rotate a quarter turn about z around
    // (1,1,0), then move by (0,5,0) and (10,0,0).
    const Vec3d p{3, 1, 1};
    Vec3d q{2 + (p.x - 2) * 2, p.y * 3, p.z * 4};
    q = {q.x, q.y, q.z + 3};
    q = {1 - (q.y - 1), 1 + (q.x - 1), q.z};
    q = {q.x + 10, q.y + 5, q.z};
    expect_near(apply(kr::fbx::local_transform(t), p), q);
    // The pivots are fixed points of their own operation.
    NodeTransform pivot_only;
    pivot_only.rotation_pivot = {4, -2, 7};
    pivot_only.rotation = {33, 12, -71};
    expect_near(apply(kr::fbx::local_transform(pivot_only), {4, -2, 7}), {4, -2, 7}, "", 1e-12);
}

TEST(FbxTransform, PreAndPostRotationNeedRotationActive) {
    NodeTransform t;
    t.pre_rotation = {0, 0, 90};
    t.post_rotation = {90, 0, 0};
    t.rotation = {0, 90, 0};
    t.rotation_order = 2;  // YZX; the order too is ignored while rotation is not active
    const Vec3d p{1, 2, 3};
    t.rotation_active = false;
    expect_near(apply(kr::fbx::local_transform(t), p), turn(p, 1, 90));
    t.rotation_active = true;
    const Vec3d want = turn(turn(turn(p, 0, -90), 1, 90), 2, 90);  // post^-1 first, pre last
    expect_near(apply(kr::fbx::local_transform(t), p), want);
}

TEST(FbxTransform, InheritTypesDifferOnlyUnderNonUniformParentScale) {
    NodeTransform parent;
    parent.scaling = {2, 1, 1};
    parent.translation = {0, 0, 5};
    NodeTransform child;
    child.rotation = {0, 0, 90};
    child.translation = {1, 0, 0};
    const Affine parent_world = kr::fbx::local_transform(parent);
    auto world = [&](kr::fbx::InheritType type, const Affine& pw, const Vec3d& ps) {
        child.inherit = type;
        return kr::fbx::world_transform(pw, ps, child);
    };
    // The child's local y axis ends up along -x: scaled by the parent's x scale only when the
    // scale applies before the child's rotation (RSrs).
    const Vec3d y{0, 1, 0};
    expect_near(apply(world(kr::fbx::InheritType::kRSrs, parent_world, parent.scaling), y), {0, 0, 5});
    expect_near(apply(world(kr::fbx::InheritType::kRrSs, parent_world, parent.scaling), y), {1, 0, 5});
    expect_near(apply(world(kr::fbx::InheritType::kRrs, parent_world, parent.scaling), y), {1, 0, 5});
    // The child's local x axis: RrSs scales it by the parent's x scale, Rrs does not.
    const Vec3d x{1, 0, 0};
    expect_near(apply(world(kr::fbx::InheritType::kRrSs, parent_world, parent.scaling), x), {2, 2, 5});
    expect_near(apply(world(kr::fbx::InheritType::kRrs, parent_world, parent.scaling), x), {2, 1, 5});

    // A uniformly scaled, rotated, even mirrored parent gives one answer for every type.
    NodeTransform uniform;
    uniform.scaling = {-3, -3, -3};
    uniform.rotation = {10, 20, 30};
    const Affine uw = kr::fbx::local_transform(uniform);
    const Vec3d p{0.5, -0.25, 2};
    const Vec3d plain = apply(world(kr::fbx::InheritType::kRSrs, uw, uniform.scaling), p);
    expect_near(apply(world(kr::fbx::InheritType::kRrSs, uw, uniform.scaling), p), plain);
    expect_near(apply(world(kr::fbx::InheritType::kRrs, uw, {1, 1, 1}), p), plain);
}

// ---- through files ---------------------------------------------------------------------

kr::Mesh read_ascii(const Scene& s) {
    static const TempFolder folder("korrin-fbx-transform");
    return kr::read_fbx(write_file(folder.path / "t.fbx", s.ascii()), {}, nullptr);
}

const std::vector<double> kTriangle = {1, 2, 3, 2, 2, 3, 1, 3, 3};

TEST(FbxTransform, AxesAndUnitBecomeYUpInMetres) {
    struct Case {
        const char* what;
        int up, up_sign, front, front_sign, coord, coord_sign;
        double unit;
        Vec3d want;  // where the file's point (1, 2, 3) lands
    };
    const Case cases[] = {
        {"Y up, centimetres", 1, 1, 2, 1, 0, 1, 1, {0.01, 0.02, 0.03}},
        {"Y up, metres", 1, 1, 2, 1, 0, 1, 100, {1, 2, 3}},
        {"Z up, front -Y (3ds Max), inches", 2, 1, 1, -1, 0, 1, 2.54, {0.0254, 0.0762, -0.0508}},
        {"X up, right -Y", 0, 1, 2, 1, 1, -1, 100, {-2, 1, 3}},
        {"Y down, front -Z", 1, -1, 2, -1, 0, 1, 100, {1, -2, -3}},
        {"axes that repeat are ignored", 1, 1, 1, 1, 0, 1, 100, {1, 2, 3}},
        {"a unit that is not positive is the default centimetre", 1, 1, 2, 1, 0, 1, -5, {0.01, 0.02, 0.03}},
    };
    for (const Case& c : cases) {
        Scene s;
        s.settings = {int_prop("UpAxis", c.up), int_prop("UpAxisSign", c.up_sign), int_prop("FrontAxis", c.front),
                      int_prop("FrontAxisSign", c.front_sign), int_prop("CoordAxis", c.coord),
                      int_prop("CoordAxisSign", c.coord_sign), prop("UnitScaleFactor", {f64(c.unit)}, "double")};
        s.objects = {model(10, "T"), geometry(20, "", kTriangle, {0, 1, -3})};
        s.connections = {oo(10, 0), oo(20, 10)};
        const kr::Mesh m = read_ascii(s);
        EXPECT_MESH_VALID(m);
        const kr::Vec3f p = m.positions[0];
        expect_near({p.x, p.y, p.z}, c.want, c.what, 1e-6);
    }
}

TEST(FbxTransform, LeftHandedFilesKeepTheirFacing) {
    // Right +X, up +Y, front -Z is left-handed: the conversion mirrors, so the triangle is
    // emitted reversed and faces the same way on screen.
    Scene s;
    s.settings = {int_prop("FrontAxisSign", -1), prop("UnitScaleFactor", {f64(100)}, "double")};
    s.objects = {model(10, "T"), geometry(20, "", kTriangle, {0, 1, -3})};
    s.connections = {oo(10, 0), oo(20, 10)};
    const kr::Mesh m = read_ascii(s);
    const kr::Triangle& t = m.triangles[0];
    EXPECT_EQ(t.corners[1].position, 2u);
    EXPECT_EQ(t.corners[2].position, 1u);
    EXPECT_FLOAT_EQ(m.positions[0].z, -3.0f);
}

TEST(FbxTransform, HierarchyTemplatesAndGeometricTransforms) {
    // Parent: moved by (10, 0, 0), with a geometric offset that must not reach its child.
    // Child: InheritType from the template, rotated a quarter turn about z, moved (0, 1, 0).
    Scene s;
    s.settings = {prop("UnitScaleFactor", {f64(100)}, "double")};
    s.model_template = {vec3("Lcl Scaling", 2, 2, 2), int_prop("InheritType", 1)};
    s.objects = {model(10, "Parent", {vec3("Lcl Translation", 10, 0, 0), vec3("Lcl Scaling", 1, 1, 1),
                                      vec3("GeometricTranslation", 0, 0, 100)}),
                 model(11, "Child", {vec3("Lcl Translation", 0, 1, 0), vec3("Lcl Rotation", 0, 0, 90)}),
                 geometry(20, "", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, -3})};
    s.connections = {oo(10, 0), oo(11, 10), oo(20, 10), oo(20, 11)};
    const kr::Mesh m = read_ascii(s);
    EXPECT_MESH_VALID(m);
    ASSERT_EQ(m.positions.size(), 6u);
    // The parent's instance carries the geometric offset.
    expect_near({m.positions[0].x, m.positions[0].y, m.positions[0].z}, {11, 0, 100}, "parent", 1e-5);
    // The child's: template scale 2, quarter turn, offset (0, 1, 0), then the parent's move.
    expect_near({m.positions[3].x, m.positions[3].y, m.positions[3].z}, {10, 3, 0}, "child", 1e-5);
    expect_near({m.positions[4].x, m.positions[4].y, m.positions[4].z}, {8, 1, 0}, "child", 1e-5);
}

}  // namespace
