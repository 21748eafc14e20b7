// korrin's glTF reader against an independent importer (assimp) on real sample files:
// the same number of triangles and the same world-space bounding box.
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include "mesh/gltf.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

// The files come from an installed assimp model package, so the test needs that folder on the
// machine. It is a string and ends in a slash because names are joined to it with plain +.
const std::string kSamples = "/usr/share/assimp/models/glTF2/";

// The bounds start inside out, so the first point added sets both ends on each axis. A summary
// with no triangles keeps lo at FLT_MAX and hi at -FLT_MAX.
struct Summary {
    uint64_t triangles = 0;
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    void add(float x, float y, float z) {
        const float p[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
};

// Bounds over the vertices that triangles use, so that vertices of skipped points and lines
// do not count for either side.
Summary summarise(const Mesh& mesh) {
    Summary s;
    s.triangles = mesh.triangles.size();
    for (const Triangle& t : mesh.triangles) {
        for (const Corner& c : t.corners) {
            const Vec3f& p = mesh.positions[c.position];
            s.add(p.x, p.y, p.z);
        }
    }
    return s;
}

Summary summarise_with_assimp(const std::string& file) {
    Assimp::Importer importer;
    // PreTransformVertices bakes the node transforms into the vertices, so the loop below can walk
    // the flat mesh list and still get world-space points. Triangulate splits larger polygons,
    // which makes the counts comparable.
    const aiScene* scene = importer.ReadFile(file, aiProcess_Triangulate | aiProcess_PreTransformVertices);
    EXPECT_NE(scene, nullptr) << importer.GetErrorString();
    Summary s;
    // EXPECT_NE records the failure but does not stop, so this return keeps the loop from using a
    // null scene.
    if (scene == nullptr) return s;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[m];
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            // Points and lines stay as faces of one or two indices after triangulation; they are
            // left out here as in summarise.
            if (face.mNumIndices != 3) continue;
            ++s.triangles;
            for (unsigned k = 0; k < 3; ++k) {
                const aiVector3D& v = mesh->mVertices[face.mIndices[k]];
                s.add(v.x, v.y, v.z);
            }
        }
    }
    return s;
}

TEST(GltfAgainstAssimp, TriangleCountsAndBoundsAgree) {
    const char* files[] = {
        "2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
        "ClearCoat-glTF/ClearCoatTest.gltf",
        "BoxTexcoords-glTF/boxTexcoords.gltf",
        "BoxTextured-glTF-Embedded/BoxTextured.gltf",
        "textureTransform/TextureTransformTest.gltf",
        "glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_05.gltf",
        "glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_06.gltf",
        "glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf",
    };
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const Mesh mesh = read_gltf(kSamples + name, {});
        EXPECT_MESH_VALID(mesh);
        const Summary ours = summarise(mesh);
        const Summary theirs = summarise_with_assimp(kSamples + name);
        EXPECT_EQ(ours.triangles, theirs.triangles);
        for (int k = 0; k < 3; ++k) {
            // The tolerance follows the size of the model but never falls below 1e-4: an extent of
            // 50 allows 0.005, an extent of 0.5 still allows 0.0001.
            const float tolerance = 1e-4f * std::max(1.0f, theirs.hi[k] - theirs.lo[k]);
            EXPECT_NEAR(ours.lo[k], theirs.lo[k], tolerance) << "axis " << k;
            EXPECT_NEAR(ours.hi[k], theirs.hi[k], tolerance) << "axis " << k;
        }
    }
}

}  // namespace
}  // namespace kr
