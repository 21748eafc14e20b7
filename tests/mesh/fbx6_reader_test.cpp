// FBX 6 files (version 6100, ASCII with plain number lists and binary with 32-bit records)
// read into the mesh the same scene gives as an OBJ file in world space: Y up, metres, corner
// by corner.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "fbx_fixture.h"
#include "mesh/fbx.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace fs = std::filesystem;
using namespace kr::test::fbx;

namespace {

// The static folder is created on the first call and shared by the later ones, so files written
// under the same name replace each other within a test run.
fs::path temp_dir() {
    static const TempFolder folder("korrin-fbx6-reader");
    return folder.path;
}

// kBinary and kBinaryCompressed both carry version 6100 and differ just in the flag given to
// Scene6::binary.
enum class Form { kAscii, kBinary, kBinaryCompressed };
const Form kForms[] = {Form::kAscii, Form::kBinary, Form::kBinaryCompressed};
// Names the form in traces and failure messages, since one scene is checked in several forms.
const char* form_name(Form f) { return f == Form::kAscii ? "ascii" : f == Form::kBinary ? "binary" : "binary, compressed"; }

// The version number goes to the binary writer alone; ascii() takes no argument.
std::string bytes_of(const Scene6& s, Form form) {
    return form == Form::kAscii ? s.ascii() : s.binary(6100, form == Form::kBinaryCompressed);
}

// Writes the scene to scene.fbx in the shared folder and loads it from there. The file stays
// behind after the call, holding the form read last. The error texts in ErrorsAreThoseOfFbx7 name
// this file, so renaming it means changing them too.
kr::Mesh read(const Scene6& s, Form form, kr::ObjReadReport* report = nullptr) {
    return kr::load_mesh(write_file(temp_dir() / "scene.fbx", bytes_of(s, form)), {}, report);
}

// The expected mesh has its own file name, so writing it leaves scene.fbx as it was.
kr::Mesh read_obj(const std::string& text) { return kr::load_mesh(write_file(temp_dir() / "expected.obj", text), {}); }

// Returns the message instead of letting the exception out, so that refusals can be compared as
// strings. A scene that loads gives a text that matches no expected message. Exceptions other than
// kr::Error pass through and fail the test.
std::string error_of(const Scene6& s, Form form) {
    try {
        read(s, form);
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The settings of a file in metres with Y up.
std::vector<FNode> metres_y_up() { return {int_prop60("UpAxis", 1), prop60("UnitScaleFactor", {f64(100)}, "double")}; }

// Corner by corner: positions, UVs and normals by value, objects by name.
void expect_same_corners(const kr::Mesh& got, const kr::Mesh& want) {
    // A failed ASSERT leaves just this helper, not the test that called it. Here it keeps the loop
    // below from indexing past the end of the shorter triangle list.
    ASSERT_EQ(got.triangles.size(), want.triangles.size());
    for (size_t t = 0; t < want.triangles.size(); ++t) {
        const kr::Triangle& g = got.triangles[t];
        const kr::Triangle& w = want.triangles[t];
        // Object indices may be numbered differently in the two meshes, so the names they lead to
        // are compared.
        EXPECT_EQ(got.objects[g.object], want.objects[w.object]) << "triangle " << t;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("triangle " + std::to_string(t) + ", corner " + std::to_string(k));
            // Looked up through each mesh's own index: the order and sharing of vertices may
            // differ, as long as each corner lands on the same point.
            const kr::Vec3f& gp = got.positions[g.corners[k].position];
            const kr::Vec3f& wp = want.positions[w.corners[k].position];
            // Node transforms, axis changes and unit scaling bring rounding with them, so
            // positions get a tolerance.
            EXPECT_NEAR(gp.x, wp.x, 1e-6);
            EXPECT_NEAR(gp.y, wp.y, 1e-6);
            EXPECT_NEAR(gp.z, wp.z, 1e-6);
            // A negative index means that the corner has no UV. Both meshes must agree on that
            // before either index is used, or a negative one would reach the array.
            ASSERT_EQ(g.corners[k].uv < 0, w.corners[k].uv < 0);
            if (w.corners[k].uv >= 0) {
                // UVs pass through no node transform, so they must match exactly.
                EXPECT_EQ(got.uvs[g.corners[k].uv].u, want.uvs[w.corners[k].uv].u);
                EXPECT_EQ(got.uvs[g.corners[k].uv].v, want.uvs[w.corners[k].uv].v);
            }
            // The same rule as for UVs: a negative index stands for a missing normal, and the
            // ASSERT guards the lookups below.
            ASSERT_EQ(g.corners[k].normal < 0, w.corners[k].normal < 0);
            if (w.corners[k].normal >= 0) {
                // Normals are turned along with the geometry, hence a tolerance again.
                const kr::Vec3f& gn = got.normals[g.corners[k].normal];
                const kr::Vec3f& wn = want.normals[w.corners[k].normal];
                EXPECT_NEAR(gn.x, wn.x, 1e-6);
                EXPECT_NEAR(gn.y, wn.y, 1e-6);
                EXPECT_NEAR(gn.z, wn.z, 1e-6);
            }
        }
    }
}

// Resolves each triangle's material index to its name, so the order of the material table doesn't
// matter. A mesh without triangle materials gives an empty list, which is what the cases with no
// materials expect.
std::vector<std::string> triangle_materials(const kr::Mesh& m) {
    std::vector<std::string> names;
    for (uint32_t k : m.triangle_materials) names.push_back(m.materials[k]);
    return names;
}

// A cube of six quads, each with the same UV rectangle and its face normal. Integers and
// fractions mixed in one list take the ASCII parser from integer to double elements midway.
Scene6 cube_scene() {
    Scene6 s;
    s.settings = metres_y_up();
    // The last corner of a polygon is stored as -(index + 1), which also marks its end: 0, 3, 2,
    // -2 is the quad 0, 3, 2, 1. The six normals go one to a polygon, while UVIndex has 24
    // entries, one for each of the 6 x 4 corners, choosing among four UV pairs.
    s.objects = {mesh_model6(
        "Cube", {0, 0, 0, 1.5, 0, 0, 1.5, 1.5, 0, 0, 1.5, 0, 0, 0, 1.5, 1.5, 0, 1.5, 1.5, 1.5, 1.5, 0, 1.5, 1.5},
        {0, 3, 2, -2, 4, 5, 6, -8, 0, 1, 5, -5, 2, 3, 7, -7, 3, 0, 4, -8, 1, 2, 6, -6},
        {layer("LayerElementNormal", "ByPolygon", "Direct", "Normals",
               {0, 0, -1, 0, 0, 1, 0, -1, 0, 0, 1, 0, -1, 0, 0, 1, 0, 0}),
         layer("LayerElementUV", "ByPolygonVertex", "IndexToDirect", "UV", {0, 0, 0.5, 0, 0.5, 1, 0, 1}, "UVIndex",
               {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3})})};
    // Connections name the child first and the parent second. "Scene" is the root and has no
    // object of its own in the list.
    s.connections = {connect6("Model", "Cube", "Model", "Scene")};
    return s;
}

// The cube of cube_scene() with OBJ's one-based indices, as position/UV/normal. The first polygon
// 0, 3, 2, 1 with UVs 0 to 3 and normal 0 becomes 1/1/1 4/2/1 3/3/1 2/4/1. The faces keep the
// order of the polygons, because the comparison goes triangle by triangle.
const char* const kCubeObj =
    "o Cube\n"
    "v 0 0 0\nv 1.5 0 0\nv 1.5 1.5 0\nv 0 1.5 0\nv 0 0 1.5\nv 1.5 0 1.5\nv 1.5 1.5 1.5\nv 0 1.5 1.5\n"
    "vt 0 0\nvt 0.5 0\nvt 0.5 1\nvt 0 1\n"
    "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 0 1 0\nvn -1 0 0\nvn 1 0 0\n"
    "f 1/1/1 4/2/1 3/3/1 2/4/1\nf 5/1/2 6/2/2 7/3/2 8/4/2\nf 1/1/3 2/2/3 6/3/3 5/4/3\n"
    "f 3/1/4 4/2/4 8/3/4 7/4/4\nf 4/1/5 1/2/5 5/3/5 8/4/5\nf 2/1/6 3/2/6 7/3/6 6/4/6\n";

// A right triangle in the plane z = 0 with legs of length 1, listed counter-clockwise seen from
// +Z. Its plain corners make the effect of a transform easy to follow by hand.
const std::vector<double> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// One scene with the result it must give in each form. The text in what appears in the trace of a
// failure.
struct Case {
    const char* what;
    Scene6 scene;
    std::string obj;  // the same mesh in world space
    std::vector<std::string> materials;  // per triangle; empty: the mesh has no materials
};

// The expected coordinates are worked out by hand from the transforms, not taken from the reader.
// A new case needs its OBJ faces in the scene's polygon order and one material name per triangle,
// not per polygon.
std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"cube with UVs and face normals", cube_scene(), kCubeObj, {}});
    {
        // Parent scaled by 2, turned a quarter about Y and moved; the child moved along its
        // parent's X. Neither is a mesh's own frame: the triangle goes through both.
        Scene6 s;
        s.settings = metres_y_up();
        // The corner (1, 0, 0) of Leaf moves to (2, 0, 0) by its own translation, is doubled to
        // (4, 0, 0) by the parent's scale, turned to (0, 0, -4), and moved to (1, 2, -1). Scaling
        // after turning would look the same here as the scale is uniform, but moving before either
        // would not.
        s.objects = {model6("Root", "Null",
                            {vec3_60("Lcl Translation", 1, 2, 3), vec3_60("Lcl Rotation", 0, 90, 0), vec3_60("Lcl Scaling", 2, 2, 2)}),
                     mesh_model6("Leaf", kTriangle, {0, 1, -3}, {}, {vec3_60("Lcl Translation", 1, 0, 0)})};
        s.connections = {connect6("Model", "Leaf", "Model", "Root"), connect6("Model", "Root", "Model", "Scene")};
        out.push_back({"child under a moved, turned and scaled parent", s, "o Leaf\nv 1 2 1\nv 1 2 -1\nv 1 4 1\nf 1 2 3\n", {}});
    }
    {
        // Scaled by 2 about (1, 0, 0), then turned a quarter about Z about the same point.
        Scene6 s;
        s.settings = metres_y_up();
        // The corner (1, 0, 0) is the pivot itself and stays put. For (2, 0, 0) the offset from
        // the pivot is (1, 0, 0), doubled to (2, 0, 0) and turned to (0, 2, 0), which gives (1, 2,
        // 0). Without the pivots the first corner would move as well.
        s.objects = {mesh_model6("Pivoted", {1, 0, 0, 2, 0, 0, 1, 1, 0}, {0, 1, -3}, {},
                                 {vec3_60("Lcl Rotation", 0, 0, 90), vec3_60("RotationPivot", 1, 0, 0),
                                  vec3_60("Lcl Scaling", 2, 2, 2), vec3_60("ScalingPivot", 1, 0, 0)})};
        s.connections = {connect6("Model", "Pivoted", "Model", "Scene")};
        out.push_back({"rotation and scaling pivots", s, "o Pivoted\nv 1 0 0\nv 1 2 0\nv -1 0 0\nf 1 2 3\n", {}});
    }
    {
        // The geometric offset moves the model's own geometry, not its child's.
        Scene6 s;
        s.settings = metres_y_up();
        // Base ends up at z = 5, while its child Top stays at z = 0 and gets just its own step of
        // 1 in Y. If the offset were inherited, Top would be at z = 5 too.
        s.objects = {mesh_model6("Base", kTriangle, {0, 1, -3}, {}, {vec3_60("GeometricTranslation", 0, 0, 5)}),
                     mesh_model6("Top", kTriangle, {0, 1, -3}, {}, {vec3_60("Lcl Translation", 0, 1, 0)})};
        s.connections = {connect6("Model", "Base", "Model", "Scene"), connect6("Model", "Top", "Model", "Base")};
        // OBJ numbers vertices through the whole file, so the second object's face starts at 4.
        out.push_back({"geometric translation", s,
                       "o Base\nv 0 0 5\nv 1 0 5\nv 0 1 5\nf 1 2 3\no Top\nv 0 1 0\nv 1 1 0\nv 0 2 0\nf 4 5 6\n", {}});
    }
    {
        // Mirrored on X: the winding turns so that the face keeps facing its normal.
        Scene6 s;
        s.settings = metres_y_up();
        // With X negated, the order 0, 1, 2 runs clockwise seen from +Z and would face -Z, against
        // the stored normal (0, 0, 1). The expected face therefore keeps its first corner and
        // swaps the other two: 1, 3, 2.
        s.objects = {mesh_model6("Mirror", kTriangle, {0, 1, -3},
                                 {layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals", {0, 0, 1, 0, 0, 1, 0, 0, 1})},
                                 {vec3_60("Lcl Scaling", -1, 1, 1)})};
        s.connections = {connect6("Model", "Mirror", "Model", "Scene")};
        out.push_back({"mirrored scale", s, "o Mirror\nv 0 0 0\nv -1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 3//1 2//1\n", {}});
    }
    {
        // 3ds Max's axes (Z up, front -Y) and half-metre units.
        Scene6 s;
        // The file's (x, y, z) becomes (x, z, -y), and 50 centimetres per unit halve it: (0, 2, 2)
        // gives (0, 1, -1). The signs matter: a front axis of +Y would mirror the result.
        s.settings = {int_prop60("UpAxis", 2), int_prop60("UpAxisSign", 1), int_prop60("FrontAxis", 1),
                      int_prop60("FrontAxisSign", -1), int_prop60("CoordAxis", 0), int_prop60("CoordAxisSign", 1),
                      prop60("UnitScaleFactor", {f64(50)}, "double")};
        // The normal turns with the axes from (0, 0, 1) to (0, 1, 0) but isn't scaled. It
        // deliberately isn't perpendicular to the triangle, so a normal computed from the corners
        // would not pass for the stored one.
        s.objects = {mesh_model6("Upright", {0, 0, 0, 2, 0, 0, 0, 2, 2}, {0, 1, -3},
                                 {layer("LayerElementNormal", "AllSame", "Direct", "Normals", {0, 0, 1})})};
        s.connections = {connect6("Model", "Upright", "Model", "Scene")};
        out.push_back({"Z up, half-metre units", s, "o Upright\nv 0 0 0\nv 1 0 0\nv 0 1 -1\nvn 0 1 0\nf 1//1 2//1 3//1\n", {}});
    }
    {
        Scene6 s;  // no GlobalSettings: Y up, centimetres
        // 100 units must come out as 1 metre, the default unit being the centimetre.
        s.objects = {mesh_model6("Small", {0, 0, 0, 100, 0, 0, 0, 100, 0}, {0, 1, -3})};
        s.connections = {connect6("Model", "Small", "Model", "Scene")};
        out.push_back({"no global settings", s, "o Small\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", {}});
    }
    // Two unit quads side by side that share the edge from vertex 2 to vertex 5. Both material
    // cases use this shape.
    const char* const two_quads = "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\nf 1 2 5 4\nf 2 3 6 5\n";
    // Runs the same strip with one material index per polygon and with a single index for the
    // whole mesh.
    for (bool per_face : {true, false}) {
        Scene6 s;
        s.settings = metres_y_up();
        // "Materials: 0" stands alone in the ASCII form; the binary form writes it as a single
        // value too, not as an array.
        const FNode layer_node = per_face ? material_layer("ByPolygon", {1, 0})
                                          : FNode{"LayerElementMaterial", {i32(0)},
                                                  {FNode{"MappingInformationType", {str("AllSame")}, {}},
                                                   FNode{"ReferenceInformationType", {str("IndexToDirect")}, {}},
                                                   FNode{"Materials", {i32(0)}, {}}}};
        // Red comes before Blue both here and in the connections, so index 0 means Red and index 1
        // Blue. Swapping them would change the expected names.
        s.objects = {mesh_model6("Strip", {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0}, {0, 1, 4, -4, 1, 2, 5, -5},
                                 {layer_node}),
                     material6("Red"), material6("Blue")};
        s.connections = {connect6("Model", "Strip", "Model", "Scene"), connect6("Material", "Red", "Model", "Strip"),
                         connect6("Material", "Blue", "Model", "Strip")};
        // Each quad is split into two triangles that both inherit its material, so the indices {1,
        // 0} give Blue twice and then Red twice.
        out.push_back({per_face ? "materials by polygon" : "one material for all", s, std::string("o Strip\n") + two_quads,
                       per_face ? std::vector<std::string>{"Blue", "Blue", "Red", "Red"}
                                : std::vector<std::string>{"Red", "Red", "Red", "Red"}});
    }
    {
        // An unnamed mesh is named by its index among the nodes (the root is 0).
        Scene6 s;
        s.settings = metres_y_up();
        // Group is node 1 and the mesh under it node 2, hence the object name node_2. Another
        // model placed before the mesh would shift the number.
        s.objects = {model6("Group", "Null"), mesh_model6("", kTriangle, {0, 1, -3})};
        s.connections = {connect6("Model", "Group", "Model", "Scene"), connect6("Model", "", "Model", "Group")};
        out.push_back({"unnamed mesh", s, "o node_2\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", {}});
    }
    return out;
}

TEST(Fbx6Reader, EveryCaseReadsAsItsObjInEveryForm) {
    for (const Case& c : cases()) {
        // The OBJ is read once per case, since the expected mesh doesn't depend on the form of the
        // FBX file.
        const kr::Mesh want = read_obj(c.obj);
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(c.what) + ", " + form_name(form));
            const kr::Mesh got = read(c.scene, form);
            EXPECT_MESH_VALID(got);
            expect_same_corners(got, want);
            // Compared by name after the corners; the list must also have the right length, one
            // entry per triangle, or be empty.
            EXPECT_EQ(triangle_materials(got), c.materials);
        }
    }
}

// The text goes to the loader as it stands, without passing through Scene6, so it covers layouts
// that the fixture's ASCII writer need not produce, such as a number list whose next line starts
// with a comma.
TEST(Fbx6Reader, FileAsTheSdkWritesIt) {
    // The records an FBX 6.1 exporter writes around the geometry: comments, Version5, a
    // camera, a bind pose, layers, bare words, an empty Edges list, lists broken over lines,
    // Relations, and takes with animation keys.
    const std::string text = R"(; FBX 6.1.0 project file
; Copyright (C) 1997-2009 Autodesk Inc. and/or its licensors.
; ----------------------------------------------------

FBXHeaderExtension:  {
	FBXHeaderVersion: 1003
	FBXVersion: 6100
	CreationTimeStamp:  {
		Version: 1000
		Year: 2009
	}
	Creator: "FBX SDK/FBX Plugins version 2010.2"
}
CreationTime: "2009-11-02 10:00:00:000"
Creator: "exporter"

; Object definitions
;------------------------------------------------------------------

Definitions:  {
	Version: 100
	Count: 4
	ObjectType: "Model" {
		Count: 2
	}
	ObjectType: "Material" {
		Count: 1
	}
	ObjectType: "Pose" {
		Count: 1
	}
	ObjectType: "GlobalSettings" {
		Count: 1
	}
}

; Object properties
;------------------------------------------------------------------

Objects:  {
	Model: "Model::Producer Perspective", "Camera" {
		Version: 232
		Properties60:  {
			Property: "Lcl Translation", "Lcl Translation", "A+",0,71.3,287.5
			Property: "FieldOfView", "FieldOfView", "A+",40
		}
		MultiLayer: 0
		MultiTake: 0
		Shading: Y
		Culling: "CullingOff"
		TypeFlags: "Camera"
		Position: 0,71.3,287.5
		Up: 0,1,0
	}
	Model: "Model::Plane", "Mesh" {
		Version: 232
		Properties60:  {
			Property: "QuaternionInterpolate", "bool", "",0
			Property: "Visibility", "Visibility", "A+",1
			Property: "Lcl Translation", "Lcl Translation", "A+",0.000000,0.000000,-25.000000
			Property: "Lcl Rotation", "Lcl Rotation", "A+",-90.000000,0.000000,0.000000
			Property: "Lcl Scaling", "Lcl Scaling", "A+",1.000000,1.000000,1.000000
			Property: "RotationOffset", "Vector3D", "",0,0,0
			Property: "RotationPivot", "Vector3D", "",0,0,0
			Property: "RotationOrder", "enum", "",0
			Property: "InheritType", "enum", "",1
			Property: "GeometricTranslation", "Vector3D", "",0,0,0
			Property: "Show", "bool", "",1
			Property: "NegativePercentShapeSupport", "bool", "",1
			Property: "Color", "ColorRGB", "",0.8,0.8,0.8
		}
		MultiLayer: 0
		MultiTake: 1
		Shading: T
		Culling: "CullingOff"
		Vertices: -50.000000,-50.000000,0.000000,50.000000,-50.000000,0.000000,-50.000000,50.000000,0.000000,50.000000
,50.000000,0.000000
		PolygonVertexIndex: 0,1,3,-3
		Edges: 
		GeometryVersion: 124
		LayerElementNormal: 0 {
			Version: 101
			Name: ""
			MappingInformationType: "ByVertice"
			ReferenceInformationType: "Direct"
			Normals: 0,0,1,0,0,1,0,0,1,0,0,1
		}
		LayerElementUV: 0 {
			Version: 101
			Name: "map1"
			MappingInformationType: "ByPolygonVertex"
			ReferenceInformationType: "IndexToDirect"
			UV: 0,0,1,0,0,1,1,1
			UVIndex: 0,1,3,2
		}
		LayerElementMaterial: 0 {
			Version: 101
			Name: ""
			MappingInformationType: "AllSame"
			ReferenceInformationType: "IndexToDirect"
			Materials: 0
		}
		Layer: 0 {
			Version: 100
			LayerElement:  {
				Type: "LayerElementNormal"
				TypedIndex: 0
			}
			LayerElement:  {
				Type: "LayerElementUV"
				TypedIndex: 0
			}
		}
	}
	Material: "Material::lambert1", "" {
		Version: 102
		ShadingModel: "lambert"
		MultiLayer: 0
		Properties60:  {
			Property: "ShadingModel", "KString", "", "Lambert"
			Property: "DiffuseColor", "ColorRGB", "A",0.5,0.5,0.5
		}
	}
	Pose: "Pose::BIND_POSES", "BindPose" {
		Type: "BindPose"
		Version: 100
		Properties60:  {
		}
		NbPoseNodes: 1
		PoseNode:  {
			Node: "Model::Plane"
			Matrix: 1,0,0,0,0,0,-1,0,0,1,0,0,0,0,-25,1
		}
	}
	GlobalSettings:  {
		Version: 1000
		Properties60:  {
			Property: "UpAxis", "int", "",1
			Property: "UpAxisSign", "int", "",1
			Property: "FrontAxis", "int", "",2
			Property: "FrontAxisSign", "int", "",1
			Property: "CoordAxis", "int", "",0
			Property: "CoordAxisSign", "int", "",1
			Property: "UnitScaleFactor", "double", "",1
		}
	}
}

; Object relations
;------------------------------------------------------------------

Relations:  {
	Model: "Model::Producer Perspective", "Camera" {
	}
	Model: "Model::Plane", "Mesh" {
	}
	Material: "Material::lambert1", "" {
	}
}

; Object connections
;------------------------------------------------------------------

Connections:  {
	Connect: "OO", "Model::Plane", "Model::Scene"
	Connect: "OO", "Material::lambert1", "Model::Plane"
}
;Takes and animation section
;----------------------------------------------------

Takes:  {
	Current: "Take 001"
	Take: "Take 001" {
		FileName: "Take_001.tak"
		LocalTime: 0,46186158000
		Model: "Model::Plane" {
			Version: 1.1
			Channel: "Transform" {
				Channel: "T" {
					Channel: "X" {
						Default: 0
						KeyVer: 4005
						KeyCount: 1
						Key: 0,0,L
						Color: 1,0,0
					}
				}
			}
		}
	}
}
)";
    // The plane is turned a quarter about -X and moved back: it lies flat at y = 0, z from
    // -0.75 to 0.25, facing up; centimetres become metres.
    const kr::Mesh want = read_obj(
        "o Plane\nv -0.5 0 0.25\nv 0.5 0 0.25\nv -0.5 0 -0.75\nv 0.5 0 -0.75\n"
        "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nvn 0 1 0\nf 1/1/1 2/2/1 4/4/1 3/3/1\n");
    // The corner (-50, -50, 0) is turned to (-50, 0, 50), moved to (-50, 0, 25) and scaled by 0.01
    // to (-0.5, 0, 0.25). The bind pose matrix holds the same turn and move as the model's
    // properties, so applying it on top of them would turn the plane twice.
    const kr::Mesh got = kr::load_mesh(write_file(temp_dir() / "sdk.fbx", text), {});
    EXPECT_MESH_VALID(got);
    expect_same_corners(got, want);
    // The one material index covers both halves of the quad, and the name comes without its
    // "Material::" prefix.
    EXPECT_EQ(triangle_materials(got), (std::vector<std::string>{"lambert1", "lambert1"}));
}

TEST(Fbx6Reader, CubeCountsItsQuadsAndListsItsObject) {
    kr::ObjReadReport report;
    // Leaves the ASCII form in scene.fbx, which list_mesh_objects opens below. Reading another
    // scene in between would change what it lists.
    const kr::Mesh m = read(cube_scene(), Form::kAscii, &report);
    EXPECT_EQ(report.quads_split, 6u);
    EXPECT_EQ(m.objects, std::vector<std::string>{"Cube"});
    const std::vector<kr::MeshObjectInfo> rows = kr::list_mesh_objects(temp_dir() / "scene.fbx", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Cube");
    // Six quads split into two triangles each, and each corner has a UV, so both counts are 12.
    EXPECT_EQ(rows[0].triangles, 12u);
    EXPECT_EQ(rows[0].uv_triangles, 12u);
    // The same scene must hash alike whether it came from text or from compressed binary. This
    // read overwrites scene.fbx, so it comes after the listing; m is already in memory and isn't
    // affected.
    EXPECT_EQ(kr::mesh_hash(m), kr::mesh_hash(read(cube_scene(), Form::kBinaryCompressed)));
}

TEST(Fbx6Reader, ColoursAndEitherNameFormInBinaryFiles) {
    // A binary file that names its objects "Model::Leaf" as the ASCII form does still connects
    // them; vertex colours come through as in FBX 7.
    Scene6 s;
    s.settings = metres_y_up();
    s.objects = {model6("Root", "Null", {vec3_60("Lcl Translation", 0, 0, 4)}),
                 mesh_model6("Leaf", kTriangle, {0, 1, -3},
                             {layer("LayerElementColor", "ByVertice", "Direct", "Colors", {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1})})};
    s.connections = {connect6("Model", "Leaf", "Model", "Root"), connect6("Model", "Root", "Model", "Scene")};
    std::vector<FNode> top = s.nodes(6100);
    // Rewrites the names in the first two objects and the first two connections, relying on
    // nodes() placing those lists third and fourth at the top level. Both ends have to change
    // together for the names to keep matching.
    for (FNode* n : {&top[2].children[0], &top[2].children[1], &top[3].children[0], &top[3].children[1]}) {
        for (FValue& v : n->values) {
            // Turns a class and name pair into one plain string, so the class Model and the name
            // Leaf become "Model::Leaf". Values of other kinds stay as they are.
            if (v.kind == FValue::kName) v = str(v.cls + "::" + v.s);
        }
    }
    // Calls the FBX reader directly on nodes serialised here, because Scene6::binary would write
    // the names in its usual form.
    const kr::Mesh m = kr::read_fbx(write_file(temp_dir() / "text_names.fbx", to_binary(top, 6100, false)), {});
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.objects, std::vector<std::string>{"Leaf"});
    ASSERT_EQ(m.positions.size(), 3u);
    // The triangle lies at z = 0 in Leaf's own frame, so the 4 can come only from Root's
    // translation. It shows that the connection between the two was resolved.
    EXPECT_EQ(m.positions[0].z, 4.0f);
    // Colours are stored as four numbers per vertex, red, green and blue in turn, and come out as
    // one entry per triangle corner.
    ASSERT_EQ(m.corner_colors.size(), 3u);
    EXPECT_EQ(m.corner_colors[1].x, 0.0f);
    EXPECT_EQ(m.corner_colors[1].y, 1.0f);
    EXPECT_EQ(m.corner_colors[2].z, 1.0f);
}

TEST(Fbx6Reader, ErrorsAreThoseOfFbx7) {
    const double inf = HUGE_VAL;
    struct Refusal {
        const char* what;
        Scene6 scene;
        std::string want;
    };
    // Builds a scene with one mesh under the root, so that each refusal differs from a readable
    // file in a single respect. The properties are optional and default to none.
    auto single = [](std::vector<double> vertices, std::vector<int32_t> polygons, std::vector<FNode> props = {}) {
        Scene6 s;
        s.settings = metres_y_up();
        s.objects = {mesh_model6("Thing", std::move(vertices), std::move(polygons), {}, std::move(props))};
        s.connections = {connect6("Model", "Thing", "Model", "Scene")};
        return s;
    };
    Scene6 cycle = single(kTriangle, {0, 1, -3});
    cycle.objects.push_back(model6("Other", "Null"));
    // Replaces the connection made by single() instead of adding to it. Each model is now the
    // other's parent, and neither hangs from the scene root, so the cycle has to be found without
    // reaching it from there.
    cycle.connections = {connect6("Model", "Thing", "Model", "Other"), connect6("Model", "Other", "Model", "Thing")};
    Scene6 no_mesh;
    no_mesh.objects = {model6("Camera", "Camera")};
    // The polygon list 0, -2, 1, -3 holds the two-corner faces 0, 1 and 1, 2, which yield no
    // triangle. The value 1e300 is finite as a double but far above the largest float, about
    // 3.4e38, so it fails as a position and not as a transform.
    const Refusal refusals[] = {
        {"faces of two corners", single(kTriangle, {0, -2, 1, -3}), "the mesh file scene.fbx has no triangles"},
        {"a model without a mesh", no_mesh, "the mesh file scene.fbx has no triangles"},
        {"a transform that is not finite", single(kTriangle, {0, 1, -3}, {vec3_60("Lcl Translation", inf, 0, 0)}),
         "the FBX file scene.fbx has a transform that is not finite"},
        {"a position past float", single({0, 0, 0, 1e300, 0, 0, 0, 1, 0}, {0, 1, -3}),
         "the FBX file scene.fbx has a position that is not finite"},
        {"a cycle", cycle, "cannot read the FBX file scene.fbx: its node hierarchy forms a cycle"},
    };
    for (const Refusal& e : refusals) {
        // The message must be identical for text and binary input; what and the form tell which
        // combination failed.
        for (Form form : {Form::kAscii, Form::kBinary}) EXPECT_EQ(error_of(e.scene, form), e.want) << e.what << ", " << form_name(form);
    }
}

}  // namespace
