#include "mesh/fbx_placement.h"

#include <cmath>
#include <string_view>

#include "mesh/fbx_transform.h"

namespace kr::fbx {
namespace {

// A node's properties: its own list first, then its class template's, then the FBX SDK's
// defaults the caller passes in. FBX 7 writes "P: name, type, label, flags, values..." in a
// Properties70 list, FBX 6 "Property: name, type, flags, values..." in a Properties60 list.
class Properties {
public:
    Properties(const Dom& dom, uint32_t own, uint32_t fallback) : dom_(dom), own_(own), template_(fallback) {}

    // The numbers of a property, or false when the property is absent or has fewer than `n`
    // of them.
    bool numbers(std::string_view name, double* out, uint32_t n) const {
        for (uint32_t list : {own_, template_}) {
            const uint32_t p = find(list, name);
            if (p == kNone) continue;
            const Node& record = dom_.nodes[p];
            const uint32_t first = dom_.name(p) == "P" ? 4 : 3;
            if (record.value_count < first + n) return false;
            for (uint32_t k = 0; k < n; ++k) {
                const Value& v = dom_.values[record.first_value + first + k];
                if (v.kind == Value::kInt) {
                    out[k] = static_cast<double>(v.i);
                } else if (v.kind == Value::kFloat) {
                    out[k] = v.d;
                } else {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    Vec3d vec3(std::string_view name, Vec3d fallback) const {
        double v[3];
        return numbers(name, v, 3) ? Vec3d{v[0], v[1], v[2]} : fallback;
    }
    double number(std::string_view name, double fallback) const {
        double v;
        return numbers(name, &v, 1) ? v : fallback;
    }
    int64_t integer(std::string_view name, int64_t fallback) const {
        const double v = number(name, static_cast<double>(fallback));
        return v >= -2147483648.0 && v <= 2147483647.0 ? static_cast<int64_t>(v) : fallback;
    }

private:
    uint32_t find(uint32_t list, std::string_view name) const {
        if (list == kNone) return kNone;
        for (uint32_t c = dom_.nodes[list].first_child; c != kNone; c = dom_.nodes[c].next_sibling) {
            const std::string_view record = dom_.name(c);
            if ((record == "P" || record == "Property") && text_of(dom_, c) == name) return c;
        }
        return kNone;
    }

    const Dom& dom_;
    uint32_t own_;
    uint32_t template_;
};

// The property list of an object record, or kNone.
uint32_t property_list(const Dom& dom, uint32_t record) {
    if (record == kNone) return kNone;
    const uint32_t list = dom.child(record, "Properties70");
    return list != kNone ? list : dom.child(record, "Properties60");
}

// Definitions/ObjectType "<type>"/PropertyTemplate/Properties70, or kNone (FBX 6 has no
// templates).
uint32_t template_properties(const Dom& dom, std::string_view type) {
    const uint32_t definitions = dom.child(0, "Definitions");
    if (definitions == kNone) return kNone;
    for (uint32_t c = dom.nodes[definitions].first_child; c != kNone; c = dom.nodes[c].next_sibling) {
        if (dom.name(c) != "ObjectType" || text_of(dom, c) != type) continue;
        const uint32_t t = dom.child(c, "PropertyTemplate");
        if (t != kNone) return dom.child(t, "Properties70");
    }
    return kNone;
}

NodeTransform read_transform(const Properties& p) {
    NodeTransform t;
    t.translation = p.vec3("Lcl Translation", {});
    t.rotation = p.vec3("Lcl Rotation", {});
    t.scaling = p.vec3("Lcl Scaling", {1, 1, 1});
    t.rotation_offset = p.vec3("RotationOffset", {});
    t.rotation_pivot = p.vec3("RotationPivot", {});
    t.scaling_offset = p.vec3("ScalingOffset", {});
    t.scaling_pivot = p.vec3("ScalingPivot", {});
    t.pre_rotation = p.vec3("PreRotation", {});
    t.post_rotation = p.vec3("PostRotation", {});
    t.rotation_order = static_cast<int32_t>(p.integer("RotationOrder", 0));
    t.rotation_active = p.integer("RotationActive", 0) != 0;
    const int64_t inherit = p.integer("InheritType", 0);
    t.inherit = inherit == 1 ? InheritType::kRSrs : inherit == 2 ? InheritType::kRrs : InheritType::kRrSs;
    t.geometric_translation = p.vec3("GeometricTranslation", {});
    t.geometric_rotation = p.vec3("GeometricRotation", {});
    t.geometric_scaling = p.vec3("GeometricScaling", {1, 1, 1});
    return t;
}

// The file's axis and unit system as a matrix to right +X, up +Y, front +Z in metres.
// Axes that do not name three distinct axes are ignored rather than collapsing the scene;
// a unit that is not a positive number is taken as the default centimetre.
Affine system_conversion(const Dom& dom) {
    // FBX 7 writes GlobalSettings at the top level, FBX 6 among its objects.
    uint32_t settings = dom.child(0, "GlobalSettings");
    const uint32_t objects = dom.child(0, "Objects");
    if (settings == kNone && objects != kNone) settings = dom.child(objects, "GlobalSettings");
    const Properties p(dom, property_list(dom, settings), template_properties(dom, "GlobalSettings"));
    const int64_t axis[3] = {p.integer("CoordAxis", 0), p.integer("UpAxis", 1), p.integer("FrontAxis", 2)};
    const double sign[3] = {p.integer("CoordAxisSign", 1) < 0 ? -1.0 : 1.0, p.integer("UpAxisSign", 1) < 0 ? -1.0 : 1.0,
                            p.integer("FrontAxisSign", 1) < 0 ? -1.0 : 1.0};
    double unit = p.number("UnitScaleFactor", 1.0);
    if (!(unit > 0) || !std::isfinite(unit)) unit = 1.0;
    const double metres = unit * 0.01;
    Affine c;
    bool valid = true;
    for (int k = 0; k < 3; ++k) valid = valid && axis[k] >= 0 && axis[k] <= 2;
    valid = valid && axis[0] != axis[1] && axis[1] != axis[2] && axis[0] != axis[2];
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) c.m[r][k] = valid ? (axis[r] == k ? sign[r] * metres : 0.0) : (r == k ? metres : 0.0);
    }
    return c;
}

}  // namespace

// World transforms, parents before children; also the depth limit and cycle check.
void place_nodes(const Dom& dom, Scene& scene, const CVec<uint32_t>& records, uint32_t depth_limit) {
    const size_t count = scene.nodes.size();
    const uint32_t model_template = template_properties(dom, "Model");
    CVec<NodeTransform> transforms{Counted<NodeTransform>(dom.pool)};
    transforms.resize(count);
    CVec<Affine> world{Counted<Affine>(dom.pool)};
    world.resize(count);
    CVec<uint32_t> depth{Counted<uint32_t>(dom.pool)};
    depth.assign(count, kNone);  // kNone: not placed yet
    depth[0] = 0;
    for (size_t k = 1; k < count; ++k) {
        transforms[k] = read_transform(Properties(dom, property_list(dom, records[k]), model_template));
    }
    const Affine conversion = system_conversion(dom);
    CVec<uint32_t> chain{Counted<uint32_t>(dom.pool)};
    for (size_t k = 1; k < count; ++k) {
        // Walk up to the first placed ancestor, then place the chain top-down.
        chain.clear();
        uint32_t at = static_cast<uint32_t>(k);
        while (depth[at] == kNone) {
            chain.push_back(at);
            if (chain.size() > count) fail("its node hierarchy forms a cycle");
            at = scene.nodes[at].parent;
        }
        for (size_t i = chain.size(); i-- > 0;) {
            const uint32_t n = chain[i];
            const uint32_t parent = scene.nodes[n].parent;
            depth[n] = depth[parent] + 1;
            if (depth[n] > depth_limit) throw LoadFailure{ErrorType::kNodeDepthLimit, "the nodes nest too deeply"};
            world[n] = world_transform(world[parent], parent == 0 ? Vec3d{1, 1, 1} : transforms[parent].scaling,
                                       transforms[n]);
        }
    }
    for (size_t k = 1; k < count; ++k) {
        const Affine g = multiply(conversion, multiply(world[k], geometry_transform(transforms[k])));
        for (int col = 0; col < 4; ++col) {
            for (int row = 0; row < 3; ++row) scene.nodes[k].geometry_to_world[col][row] = g.m[row][col];
        }
    }
}

}  // namespace kr::fbx
