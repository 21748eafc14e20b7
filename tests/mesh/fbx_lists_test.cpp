// The FBX reader on number lists that are malformed without a bad token: empty entries at the
// start, in the middle or at the end of a list, indices with fractions, and control-point
// lists that are not whole positions. Each would load a mesh other than the file's (values
// dropped, shifted or cut to a neighbouring index), so each is refused with a message that
// names the fault; the same lists written well still load. A value with two signs is no number,
// whichever sign comes first: read as the second sign's number, "+-1" would be a value the file
// does not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "fbx_fixture.h"
#include "mesh/fbx.h"
#include "support/mesh_invariants.h"

using namespace kr::test::fbx;

namespace {

const std::filesystem::path& temp_dir() {
    static const TempFolder folder("korrin-fbx-lists");
    return folder.path;
}

// "ok" for a read that returns a valid mesh of `triangles` triangles, else the message.
std::string outcome(const std::string& bytes, size_t triangles = 2) {
    try {
        const kr::Mesh m = kr::read_fbx(write_file(temp_dir() / "scene.fbx", bytes), {}, nullptr);
        const std::string violation = kr::test::mesh_invariant_violation(m);
        if (!violation.empty()) return "invalid mesh: " + violation;
        return m.triangles.size() == triangles ? "ok" : std::to_string(m.triangles.size()) + " triangles";
    } catch (const kr::Error& e) {
        return e.what();
    }
}

std::string cannot_read(const std::string& why) { return "cannot read the FBX file scene.fbx: " + why; }

// A quad with UVs by index, a translation and one material, as an FBX 6 exporter writes it.
const char* const kQuad6 = R"(; FBX 6.1.0 project file
FBXHeaderExtension:  {
	FBXVersion: 6100
}
Objects:  {
	Model: "Model::Quad", "Mesh" {
		Properties60:  {
			Property: "Lcl Translation", "Lcl Translation", "A+",0,0,0
		}
		Vertices: 0,0,0,1,0,0,1,1,0,0,1,0
		PolygonVertexIndex: 0,1,2,-4
		LayerElementUV: 0 {
			MappingInformationType: "ByPolygonVertex"
			ReferenceInformationType: "IndexToDirect"
			UV: 0,0,1,0,1,1,0,1
			UVIndex: 0,1,2,3
		}
		LayerElementMaterial: 0 {
			MappingInformationType: "AllSame"
			ReferenceInformationType: "IndexToDirect"
			Materials: 0
		}
	}
	Material: "Material::Red", "" {
		ShadingModel: "lambert"
	}
}
Connections:  {
	Connect: "OO", "Model::Quad", "Model::Scene"
	Connect: "OO", "Material::Red", "Model::Quad"
}
)";

// The same quad as FBX 7 writes it, with "*N { a: ... }" arrays.
const char* const kQuad7 = R"(; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXVersion: 7400
}
Objects:  {
	Geometry: 20, "Geometry::Quad", "Mesh" {
		Vertices: *12 {
			a: 0,0,0,1,0,0,1,1,0,0,1,0
		}
		PolygonVertexIndex: *4 {
			a: 0,1,2,-4
		}
		LayerElementUV: 0 {
			MappingInformationType: "ByPolygonVertex"
			ReferenceInformationType: "IndexToDirect"
			UV: *8 {
				a: 0,0,1,0,1,1,0,1
			}
			UVIndex: *4 {
				a: 0,1,2,3
			}
		}
	}
	Model: 10, "Model::Quad", "Mesh" {
		Properties70:  {
			P: "Lcl Translation", "Lcl Translation", "", "A",0,0,0
		}
	}
}
Connections:  {
	C: "OO",10,0
	C: "OO",20,10
}
)";

struct Case {
    const char* what;
    const char* text;         // kQuad6 or kQuad7
    const char* from;         // text replaced
    const char* to;           // by this
    std::string want;         // "ok" or the message
};

const std::string kBegins = " begins with an empty entry (a comma before its first value)";
const std::string kHolds = " holds an empty entry (two commas in a row)";
const std::string kEnds = " ends with an empty entry (a comma after its last value)";
const std::string kNotNumber = "an array holds a value that is not a number";

const Case kCases[] = {
    {"FBX 6 as written", kQuad6, "", "", "ok"},
    {"empty entries opening the vertices", kQuad6, "Vertices: 0,", "Vertices: ,,0,", cannot_read("the list of Vertices" + kBegins)},
    {"one comma opening the vertices", kQuad6, "Vertices: 0,", "Vertices: ,0,", cannot_read("the list of Vertices" + kBegins)},
    {"empty entries opening the UV indices", kQuad6, "UVIndex: 0,1,2,3", "UVIndex: ,,0,1,2,3",
     cannot_read("the list of UVIndex" + kBegins)},
    {"an empty entry amid the vertices", kQuad6, "1,1,0,0,1,0", "1,1,0,,0,1,0", cannot_read("the list of Vertices" + kHolds)},
    {"an empty entry amid the corners", kQuad6, "0,1,2,-4", "0,1,,2,-4", cannot_read("the list of PolygonVertexIndex" + kHolds)},
    {"an empty entry amid a property's values", kQuad6, "\"A+\",0,0,0", "\"A+\",0,,0,0",
     cannot_read("the list of Property" + kHolds)},
    {"a comma closing the vertices before the next record", kQuad6, "0,0,1,0\n", "0,0,1,0,\n",
     cannot_read("the list of Vertices" + kEnds)},
    {"a comma closing the UV indices before their layer's end", kQuad6, "UVIndex: 0,1,2,3", "UVIndex: 0,1,2,3,",
     cannot_read("the list of UVIndex" + kEnds)},
    {"a comma closing a property's values", kQuad6, "\"A+\",0,0,0", "\"A+\",0,0,0,", cannot_read("the list of Property" + kEnds)},
    {"a fractional corner", kQuad6, "0,1,2,-4", "0,1.5,2,-4", cannot_read("PolygonVertexIndex holds 1.5, which is not an integer index")},
    {"a fractional UV index", kQuad6, "UVIndex: 0,1,2,3", "UVIndex: 0,1,2.25,3",
     cannot_read("UVIndex holds 2.25, which is not an integer index")},
    {"a fractional material", kQuad6, "Materials: 0", "Materials: 0.5", cannot_read("Materials holds 0.5, which is not an integer index")},
    {"eleven coordinates", kQuad6, "0,0,1,0\n", "0,0,1\n",
     cannot_read("Vertices holds 11 numbers, which is not a multiple of 3 (x, y, z for each control point)")},
    {"indices written as whole decimals", kQuad6, "0,1,2,-4", "0,1.0,2e0,-4.0", "ok"},
    {"a list broken over lines, the comma opening the next", kQuad6, "Vertices: 0,0,0,1,0,0,", "Vertices: 0,0,0,1,0,0\n,", "ok"},
    {"one comma opening a record's text", kQuad6, "ShadingModel: \"lambert\"", "Content: ,\n\t\t\"eA==\"", "ok"},
    {"one sign on each number", kQuad6, "Vertices: 0,0,0,1", "Vertices: +0,-0,0,+1.0", "ok"},
    {"a plus before a minus amid the vertices", kQuad6, "1,1,0,0,1,0", "1,1,0,+-1.0,1,0", cannot_read(kNotNumber)},
    {"a minus before a plus amid the vertices", kQuad6, "1,1,0,0,1,0", "1,1,0,-+1.0,1,0", cannot_read(kNotNumber)},
    {"a plus before a minus amid the corners", kQuad6, "0,1,2,-4", "0,1,2,+-4", cannot_read(kNotNumber)},
    {"FBX 7 as written", kQuad7, "", "", "ok"},
    {"one comma opening an array", kQuad7, "a: 0,0,0,1", "a: ,0,0,0,1", cannot_read("the list of Vertices" + kBegins)},
    {"an empty entry amid an array", kQuad7, "a: 0,1,2,-4", "a: 0,1,,2,-4", cannot_read("the list of PolygonVertexIndex" + kHolds)},
    {"a comma closing an array", kQuad7, "a: 0,1,2,3", "a: 0,1,2,3,", cannot_read("the list of UVIndex" + kEnds)},
    {"a comma closing a property's values, FBX 7", kQuad7, "\"A\",0,0,0", "\"A\",0,0,0,", cannot_read("the list of P" + kEnds)},
    {"a plus before a minus in an array", kQuad7, "a: 0,0,0,1", "a: 0,0,0,+-1", cannot_read(kNotNumber)},
    {"a fractional corner in an array", kQuad7, "a: 0,1,2,-4", "a: 0,1.5,2,-4",
     cannot_read("PolygonVertexIndex holds 1.5, which is not an integer index")},
    {"eleven coordinates in an array", kQuad7, "1,1,0,0,1,0", "1,1,0,0,1",
     cannot_read("Vertices holds 11 numbers, which is not a multiple of 3 (x, y, z for each control point)")},
};

TEST(FbxLists, MalformedListsAreRefusedByTheirFault) {
    for (const Case& c : kCases) {
        std::string text = c.text;
        if (*c.from != '\0') {
            const size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos) << c.what;
            ASSERT_EQ(text.find(c.from, at + 1), std::string::npos) << c.what << ": the text to replace is not unique";
            text.replace(at, std::string(c.from).size(), c.to);
        }
        EXPECT_EQ(outcome(text), c.want) << c.what;
    }
}

// The mesh an FBX 6 list gives once it is read: a short list used to keep its faces, each
// index past its end clamped onto the last control point.
TEST(FbxLists, WellFormedListsGiveTheirMesh) {
    const kr::Mesh m = kr::read_fbx(write_file(temp_dir() / "quad.fbx", kQuad6), {}, nullptr);
    ASSERT_EQ(m.positions.size(), 4u);
    EXPECT_EQ(m.positions[3].y, 0.01f);  // centimetres
    ASSERT_EQ(m.triangles.size(), 2u);
    EXPECT_EQ(m.triangles[0].corners[2].position, 3u);
    EXPECT_EQ(m.uvs.size(), 4u);
    EXPECT_EQ(m.materials, (std::vector<std::string>{"", "Red"}));
}

// The binary forms share the mesh reader: a Vertices array that is not whole positions and a
// fractional corner in a double array are refused as in the text forms.
TEST(FbxLists, BinaryArraysFollowTheSameRules) {
    const std::vector<double> eleven = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1};
    const std::string not_whole = cannot_read("Vertices holds 11 numbers, which is not a multiple of 3 (x, y, z for each control point)");
    Scene s;
    s.objects = {model(10, "Quad"), geometry(20, "Quad", eleven, {0, 1, 2, -4})};
    s.connections = {oo(10, 0), oo(20, 10)};
    EXPECT_EQ(outcome(s.binary(7400)), not_whole);
    EXPECT_EQ(outcome(s.binary(7500, true)), not_whole);
    Scene6 s6;
    s6.objects = {mesh_model6("Quad", eleven, {0, 1, 2, -4})};
    s6.connections = {connect6("Model", "Quad", "Model", "Scene")};
    EXPECT_EQ(outcome(s6.binary(6100)), not_whole);

    s.objects[1].children[0].values = {doubles({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0})};
    ASSERT_EQ(outcome(s.binary(7400)), "ok");
    s.objects[1].children[1].values = {doubles({0, 1.5, 2, -4})};
    EXPECT_EQ(outcome(s.binary(7400)), cannot_read("PolygonVertexIndex holds 1.5, which is not an integer index"));
    s.objects[1].children[1].values = {doubles({0, 1, 2, -4})};
    EXPECT_EQ(outcome(s.binary(7400)), "ok");
}

}  // namespace
