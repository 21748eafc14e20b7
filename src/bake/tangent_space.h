#pragma once
// korrin's own MikkTSpace: per-corner tangent frames that equal, in float arithmetic, those of
// Morten Mikkelsen's reference implementation (mikktspace.c). Renderers rebuild the same frames
// from the same mesh, which is what makes a baked tangent-space normal map decode correctly.
//
// The interface mirrors the reference's context so that callers read the same: a table of
// callbacks plus a user pointer. Faces of 3 or 4 vertices are processed (quads are split along
// the same diagonal as the reference), faces of any other size are skipped and get no frames.
#include <cstdint>

namespace kr {

struct MikkTSpaceContext;

struct MikkTSpaceInterface {
    // Required. Faces are numbered 0 .. m_getNumFaces - 1, vertices 0 .. count - 1.
    int (*m_getNumFaces)(const MikkTSpaceContext* context) = nullptr;
    int (*m_getNumVerticesOfFace)(const MikkTSpaceContext* context, int face) = nullptr;
    // Required. Must answer the same values every time they are asked for the same corner.
    void (*m_getPosition)(const MikkTSpaceContext* context, float position_out[3], int face, int vertex) = nullptr;
    void (*m_getNormal)(const MikkTSpaceContext* context, float normal_out[3], int face, int vertex) = nullptr;
    void (*m_getTexCoord)(const MikkTSpaceContext* context, float texcoord_out[2], int face, int vertex) = nullptr;

    // Optional. Unit tangent and the bitangent sign (+1 or -1): bitangent = sign * cross(normal, tangent).
    void (*m_setTSpaceBasic)(const MikkTSpaceContext* context, const float tangent[3], float sign, int face,
                             int vertex) = nullptr;
    // Optional. The full space: unit tangent and bitangent directions, their magnitudes and whether the
    // UV mapping preserves orientation there.
    void (*m_setTSpace)(const MikkTSpaceContext* context, const float tangent[3], const float bitangent[3],
                        float magnitude_s, float magnitude_t, bool orientation_preserving, int face,
                        int vertex) = nullptr;
};

struct MikkTSpaceContext {
    const MikkTSpaceInterface* m_pInterface = nullptr;
    void* m_pUserData = nullptr;
};

// Computes a tangent space for every vertex of every 3- or 4-vertex face and hands each one to the
// set callbacks, face by face in face order, vertex by vertex; nothing is set before all are known.
// Vertices are welded on exactly equal position, normal and UV (float ==). Returns false, having
// set nothing, when a required callback is missing, there is no 3- or 4-vertex face, the face
// count exceeds what 32-bit corner indices hold, or working memory cannot be allocated.
// Runs on the calling thread; O(n log n) in the number of corners for ordinary meshes.
bool genTangSpaceDefault(const MikkTSpaceContext* context);

// As genTangSpaceDefault, which uses 180 degrees: a vertex's faces whose projected tangents or
// bitangents are at least this angle apart get separate tangent spaces.
bool genTangSpace(const MikkTSpaceContext* context, float angular_threshold_degrees);

}  // namespace kr
