// The FBX reader on the real files of the assimp-testmodels package (binary 7.4/7.5 and
// ASCII 7.4 to 7.7), compared with assimp's own FBX importer: the same triangles and the
// same world bounds once assimp's positions get the file's axis and unit conversion, which
// assimp leaves to the application.
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <array>
#include <string>

#include "core/error.h"
#include "mesh/fbx.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = "/usr/share/assimp/models/FBX";

// transparentTest.fbx has every NUL byte replaced by a space (its version field reads
// 538975364); both importers refuse it, which FbxAssimp.CorruptFileIsRefused checks.
const char* const kCorrupt = "transparentTest.fbx";

std::vector<fs::path> model_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(kModels)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (e.is_regular_file() && ext == ".fbx") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Bounds {
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    double hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    void add(const double p[3]) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    double extent() const { return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}); }
};

double metadata_number(const aiScene* s, const char* key, double fallback) {
    if (s->mMetaData == nullptr) return fallback;
    int32_t i;
    double d;
    float f;
    if (s->mMetaData->Get(key, i)) return i;
    if (s->mMetaData->Get(key, d)) return d;
    if (s->mMetaData->Get(key, f)) return f;
    return fallback;
}

// The file's axes and unit as korrin applies them: rows right, up, front, in metres.
void conversion(const aiScene* s, double c[3][3]) {
    const int axis[3] = {static_cast<int>(metadata_number(s, "CoordAxis", 0)), static_cast<int>(metadata_number(s, "UpAxis", 1)),
                         static_cast<int>(metadata_number(s, "FrontAxis", 2))};
    const double sign[3] = {metadata_number(s, "CoordAxisSign", 1), metadata_number(s, "UpAxisSign", 1),
                            metadata_number(s, "FrontAxisSign", 1)};
    const double metres = metadata_number(s, "UnitScaleFactor", 1) * 0.01;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) c[r][k] = axis[r] == k ? sign[r] * metres : 0.0;
    }
}

void assimp_walk(const aiScene* s, const aiNode* n, const aiMatrix4x4& parent, const double c[3][3], Bounds& b,
                 uint64_t& triangles) {
    const aiMatrix4x4 world = parent * n->mTransformation;
    for (unsigned i = 0; i < n->mNumMeshes; ++i) {
        const aiMesh* m = s->mMeshes[n->mMeshes[i]];
        for (unsigned f = 0; f < m->mNumFaces; ++f) {
            if (m->mFaces[f].mNumIndices != 3) continue;
            ++triangles;
            for (int k = 0; k < 3; ++k) {
                const aiVector3D v = world * m->mVertices[m->mFaces[f].mIndices[k]];
                const double p[3] = {c[0][0] * v.x + c[0][1] * v.y + c[0][2] * v.z, c[1][0] * v.x + c[1][1] * v.y + c[1][2] * v.z,
                                     c[2][0] * v.x + c[2][1] * v.y + c[2][2] * v.z};
                b.add(p);
            }
        }
    }
    for (unsigned k = 0; k < n->mNumChildren; ++k) assimp_walk(s, n->mChildren[k], world, c, b, triangles);
}

Bounds korrin_bounds(const kr::Mesh& m) {
    Bounds b;
    for (const kr::Triangle& t : m.triangles) {
        for (const kr::Corner& c : t.corners) {
            const kr::Vec3f& q = m.positions[c.position];
            const double p[3] = {q.x, q.y, q.z};
            b.add(p);
        }
    }
    return b;
}

TEST(FbxAssimp, EveryReadableFileAgreesWithAssimp) {
    const std::vector<fs::path> files = model_files();
    ASSERT_GE(files.size(), 19u) << "assimp-testmodels is missing; scripts/install-deps.sh installs it";
    int compared = 0;
    for (const fs::path& file : files) {
        if (file.filename() == kCorrupt) continue;
        SCOPED_TRACE(file.string());
        kr::Mesh mesh;
        ASSERT_NO_THROW(mesh = kr::read_fbx(file, {}, nullptr));
        EXPECT_MESH_VALID(mesh);

        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(file.string(), aiProcess_Triangulate);
        ASSERT_NE(scene, nullptr) << importer.GetErrorString();
        double c[3][3];
        conversion(scene, c);
        Bounds theirs;
        uint64_t their_triangles = 0;
        assimp_walk(scene, scene->mRootNode, aiMatrix4x4(), c, theirs, their_triangles);

        EXPECT_EQ(mesh.triangles.size(), their_triangles);
        const Bounds ours = korrin_bounds(mesh);
        // assimp drops transform components it considers negligible (embedded_ascii/box.FBX's
        // model sits 0.11 mm off the origin in korrin's result, on it in assimp's); a
        // thousandth of the model's size absorbs that and nothing larger.
        const double tol = 1e-3 * std::max(ours.extent(), 1e-9);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(ours.lo[k], theirs.lo[k], tol) << "axis " << k;
            EXPECT_NEAR(ours.hi[k], theirs.hi[k], tol) << "axis " << k;
        }
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(files.size()) - 1);
}

TEST(FbxAssimp, CorruptFileIsRefused) {
    const fs::path file = kModels / kCorrupt;
    try {
        kr::read_fbx(file, {}, nullptr);
        FAIL() << "no error";
    } catch (const kr::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot read the FBX file transparentTest.fbx: ", 0), 0u) << e.what();
    }
    Assimp::Importer importer;
    EXPECT_EQ(importer.ReadFile(file.string(), 0), nullptr);
}

TEST(FbxAssimp, CompressedAndPlainArraysGiveTheSameMesh) {
    const kr::Mesh packed = kr::read_fbx(kModels / "boxWithCompressedCTypeArray.FBX", {}, nullptr);
    const kr::Mesh plain = kr::read_fbx(kModels / "boxWithUncompressedCTypeArray.FBX", {}, nullptr);
    EXPECT_EQ(packed.triangles.size(), 12u);
    EXPECT_EQ(kr::mesh_hash(packed), kr::mesh_hash(plain));
}

TEST(FbxAssimp, ZUpAsciiBoxComesOutYUpInMetres) {
    // 3ds Max scene: Z up, front -Y, one unit a metre; a 47.24-unit box scaled by 0.0254.
    const kr::Mesh m = kr::load_mesh(kModels / "embedded_ascii" / "box.FBX", {});
    EXPECT_MESH_VALID(m);
    const Bounds b = korrin_bounds(m);
    const double lo[3] = {-0.6 + 0.000114116, 0, -0.6}, hi[3] = {0.6 + 0.000114116, 1.2, 0.6};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(b.lo[k], lo[k], 1e-5) << k;
        EXPECT_NEAR(b.hi[k], hi[k], 1e-5) << k;
    }
}

// Union of triangles that share positions: one group per node instance.
std::vector<uint32_t> islands(const kr::Mesh& m) {
    std::vector<uint32_t> parent(m.positions.size());
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const kr::Triangle& t : m.triangles) {
        parent[find(t.corners[1].position)] = find(t.corners[0].position);
        parent[find(t.corners[2].position)] = find(t.corners[0].position);
    }
    std::vector<uint32_t> island(m.triangles.size());
    for (size_t t = 0; t < m.triangles.size(); ++t) island[t] = find(m.triangles[t].corners[0].position);
    return island;
}

TEST(FbxAssimp, MirroredAndPivotedCubesFaceOutwards) {
    // Cube2 is scaled by -0.1 on y; a Cube1 has rotation and scaling pivots and offsets. The
    // three plain boxes (12 triangles each) must face away from their centres; every
    // triangle, also of the fourth, rounded and non-convex shape, must wind the way its
    // normals point.
    const kr::Mesh m = kr::read_fbx(kModels / "cubes_with_mirroring_and_pivot.fbx", {}, nullptr);
    EXPECT_MESH_VALID(m);
    const std::vector<uint32_t> island = islands(m);
    std::map<uint32_t, std::array<double, 4>> centre;  // sum x, y, z, count
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        for (const kr::Corner& c : m.triangles[t].corners) {
            auto& s = centre[island[t]];
            const kr::Vec3f& p = m.positions[c.position];
            s[0] += p.x, s[1] += p.y, s[2] += p.z, s[3] += 1;
        }
    }
    std::map<uint32_t, int> island_triangles;
    for (uint32_t i : island) ++island_triangles[i];
    int boxes = 0, outward = 0, agreeing = 0;
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        const kr::Triangle& tri = m.triangles[t];
        const kr::Vec3f& a = m.positions[tri.corners[0].position];
        const kr::Vec3f& b = m.positions[tri.corners[1].position];
        const kr::Vec3f& c = m.positions[tri.corners[2].position];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, v[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const auto& s = centre[island[t]];
        const double d[3] = {(a.x + b.x + c.x) / 3 - s[0] / s[3], (a.y + b.y + c.y) / 3 - s[1] / s[3],
                             (a.z + b.z + c.z) / 3 - s[2] / s[3]};
        if (island_triangles[island[t]] == 12) {
            ++boxes;
            if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0) ++outward;
        }
        bool agree = true;
        for (const kr::Corner& k : tri.corners) {
            ASSERT_GE(k.normal, 0);
            const kr::Vec3f& w = m.normals[k.normal];
            agree = agree && n[0] * w.x + n[1] * w.y + n[2] * w.z > 0;
        }
        agreeing += agree;
    }
    EXPECT_EQ(boxes, 36);
    EXPECT_EQ(outward, boxes);
    EXPECT_EQ(agreeing, static_cast<int>(m.triangles.size()));
}

TEST(FbxAssimp, ObjectNamesOfRealFiles) {
    const kr::Mesh unnamed = kr::read_fbx(kModels / "cubes_nonames.fbx", {}, nullptr);
    EXPECT_EQ(unnamed.objects, (std::vector<std::string>{"node_1", "node_2", "node_3", "node_4"}));
    // Two nodes share the name Куб1 (UTF-8): one object.
    const kr::Mesh named = kr::read_fbx(kModels / "cubes_with_names.fbx", {}, nullptr);
    EXPECT_EQ(named.objects, (std::vector<std::string>{"Cube2", "\xD0\x9A\xD1\x83\xD0\xB1" "1", "Cube3"}));
    const std::vector<kr::MeshObjectInfo> rows = kr::list_mesh_objects(kModels / "cubes_with_names.fbx", {});
    ASSERT_EQ(rows.size(), 3u);
    uint64_t sum = 0;
    for (const kr::MeshObjectInfo& r : rows) {
        sum += r.triangles;
        EXPECT_EQ(r.uv_triangles, r.triangles);
    }
    EXPECT_EQ(sum, named.triangles.size());
    EXPECT_EQ(rows[1].name, named.objects[1]);
}

}  // namespace
