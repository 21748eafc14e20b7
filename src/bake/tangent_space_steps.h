#pragma once
// The records and steps shared by the files of korrin's MikkTSpace generator (tangent_space*.cpp).
// Not a public interface: callers use tangent_space.h.
//
// Every float expression here is written in the reference implementation's operation order; with
// contraction off this reproduces its results bit for bit, which is the whole point of the port.
#include <cmath>
#include <cfloat>
#include <vector>

namespace kr::mikk {

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

struct Vec2 {
    float x = 0, y = 0;
};

inline bool veq(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline Vec3 vadd(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 vsub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 vscale(float s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
inline float length_squared(Vec3 v) { return v.x * v.x + v.y * v.y + v.z * v.z; }
inline float length(Vec3 v) { return std::sqrt(length_squared(v)); }
inline Vec3 normalize(Vec3 v) { return vscale(1 / length(v), v); }
inline float vdot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// NaN counts as zero here, as in the reference; callers rely on that to leave NaN vectors alone.
inline bool not_zero(float x) { return std::fabs(x) > FLT_MIN; }
inline bool vnot_zero(Vec3 v) { return not_zero(v.x) || not_zero(v.y) || not_zero(v.z); }

// The component of v orthogonal to the unit normal n, normalised when it is not (near) zero.
inline Vec3 project_normalized(Vec3 n, Vec3 v) {
    Vec3 r = vsub(v, vscale(vdot(n, v), n));
    if (vnot_zero(r)) r = normalize(r);
    return r;
}

enum : int {
    kMarkDegenerate = 1,
    kQuadOneDegenerateTriangle = 2,
    kGroupWithAny = 4,
    kOrientPreserving = 8,
};

// Every corner of every 3- or 4-vertex face, read once through the callbacks. A corner's number
// ("slot") is its face's first slot plus its vertex number; slots increase with face and vertex,
// exactly as the reference's face * 4 + vertex indices do, so every comparison of corner numbers
// orders them the same way.
struct Corners {
    std::vector<Vec3> position;
    std::vector<Vec3> normal;
    std::vector<Vec2> texcoord;
    std::vector<int> face_first_slot;    // per face; -1 for faces that are skipped
    std::vector<int> face_vertex_count;  // per face, as the callback answered
    int triangle_count = 0;              // after splitting quads
};

struct TriInfo {
    int neighbors[3] = {-1, -1, -1};
    int group[3] = {-1, -1, -1};  // group of each corner, -1 while unassigned
    Vec3 os, ot;                  // normalised first-order UV derivatives
    float mag_s = 0, mag_t = 0;   // their magnitudes before normalisation
    int org_face = 0;             // the face this triangle came from (two triangles per quad)
    int flags = 0;
    int first_slot = 0;
    unsigned char vert_num[4] = {0, 0, 0, 0};  // face vertex number of each triangle corner
};

struct Group {
    int first = 0;    // into the group face buffer
    int count = 0;
    int vertex_rep = 0;
    bool orient_preserving = false;
};

struct TSpace {
    Vec3 os{1, 0, 0};
    float mag_s = 1;
    Vec3 ot{0, 1, 0};
    float mag_t = 1;
    int counter = 0;  // how many group spaces were averaged in (corners shared by a quad's halves)
    bool orient = false;
};

// Builds the triangle list (3 corner slots per triangle, quads split along the reference's
// diagonal) and fills each triangle's face, first slot and vertex numbers.
void build_triangle_list(const Corners& corners, std::vector<TriInfo>& tris, std::vector<int>& list);

// Replaces every slot of the list by the representative the reference's spatial weld picks for
// the corners of equal position, normal and UV.
void weld_corners(const Corners& corners, std::vector<int>& list);

// Moves degenerate triangles behind the good ones, marking quads with one degenerate half.
void degen_prologue(std::vector<TriInfo>& tris, std::vector<int>& list, int good_count, int total_count);

// Derivatives, orientation and edge neighbours of the good triangles.
void init_tri_info(std::vector<TriInfo>& tris, const std::vector<int>& list, const Corners& corners,
                   int good_count);

// Groups the corners that share a welded vertex, are connected through shared edges and agree
// in orientation. Fills groups and the face buffer they point into; returns the group count.
int build_groups(std::vector<TriInfo>& tris, std::vector<Group>& groups, std::vector<int>& group_faces,
                 const std::vector<int>& list, int good_count);

// One space per corner of the good triangles, from their groups.
void generate_tspaces(std::vector<TSpace>& spaces, const std::vector<TriInfo>& tris,
                      const std::vector<Group>& groups, int group_count, const std::vector<int>& group_faces,
                      const std::vector<int>& list, const Corners& corners, float threshold_cos);

}  // namespace kr::mikk
