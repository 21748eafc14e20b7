#version 460
// The exact-hybrid primary trace of the mesh-maps bake: every candidate triangle near the ray
// is visited (none is confirmed, so traversal reports them all), its intersection is computed
// again in double precision on the float corners (Moeller-Trumbore, as the CPU tracer refines
// its hits), and the ray is answered with triangle -2, "undecided", whenever the winner is not
// clear: a runner-up within eps of it, or a candidate whose test came within a margin of one
// of its limits (an edge, the t range, the front or rear plane, an edge-on face) no farther
// than eps beyond it. The caller traces undecided rays again on the CPU.
//
// The query covers distances from -eps to t_max + eps from the origin, so candidates just
// outside the accepted range are seen and can make a ray undecided. The winner is chosen by
// the hardware distance; the reported t is the double-precision one rounded to float.
//
// Every value of the arithmetic is precise and written out in its order (no fused
// multiply-add); the tolerance tests need not be. Needs shaderFloat64, no 64-bit integers.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64) in;

// The hit point is computed in double from the float weights, as the CPU tracer does.
#define KR_TRACE_FP64
#include "trace_accept.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 4, std430) readonly buffer Queries { Query queries[]; };
layout(set = 0, binding = 5, std430) writeonly buffer Hits { Hit hits[]; };

const float kNone = 3.0e38;
const float kTMaxShare = 0.0009765625;       // 2^-10
const float kReachShare = 1.52587890625e-05;  // 2^-16
const double kFlatDet = 9.094947017729282e-13LF;  // 2^-40
const double kEdgeMargin = 0.0009765625LF;        // 2^-10
const float kFacingMargin = 0.0009765625;         // 2^-10

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    Query q = queries[id];
    Hit result = Hit(-1, 0.0, 0.0, 0.0);
    if ((q.flags & 1u) == 0u || !(pc.t_max > 0.0)) {
        hits[id] = result;
        return;
    }

    precise float ox = q.px + q.nx * pc.front;
    precise float oy = q.py + q.ny * pc.front;
    precise float oz = q.pz + q.nz * pc.front;
    precise float dx = -q.nx;
    precise float dy = -q.ny;
    precise float dz = -q.nz;

    float reach = max(max(abs(ox), abs(oy)), max(abs(oz), pc.t_max));
    precise float eps_t = pc.t_max * kTMaxShare;
    precise float eps_reach = reach * kReachShare;
    float eps = max(eps_t, eps_reach);

    precise float sx0 = ox - dx * eps;
    precise float sy0 = oy - dy * eps;
    precise float sz0 = oz - dz * eps;
    precise float reach_t = pc.t_max + 2.0 * eps;
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, tlas, gl_RayFlagsNoneEXT, 0xFF, vec3(sx0, sy0, sz0), 0.0, vec3(dx, dy, dz), reach_t);

    bool found = false;
    float best = 0.0;
    float second = kNone;
    float suspect = kNone;
    int best_prim = -1;
    float best_u = 0.0;
    float best_v = 0.0;
    float best_t = 0.0;
    double ddx = double(dx);
    double ddy = double(dy);
    double ddz = double(dz);

    while (rayQueryProceedEXT(rq)) {
        if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        precise float thw = rayQueryGetIntersectionTEXT(rq, false) - eps;
        int prim = rayQueryGetIntersectionPrimitiveIndexEXT(rq, false);
        uint p = uint(prim);
        if (q.match_group >= 0 && pc.has_groups != 0u && groups[p] != q.match_group) continue;
        vec3 a = vertex_position(indices[3u * p]);
        vec3 b = vertex_position(indices[3u * p + 1u]);
        vec3 c = vertex_position(indices[3u * p + 2u]);
        bool sus = false;

        precise double e1x = double(b.x) - double(a.x);
        precise double e1y = double(b.y) - double(a.y);
        precise double e1z = double(b.z) - double(a.z);
        precise double e2x = double(c.x) - double(a.x);
        precise double e2y = double(c.y) - double(a.y);
        precise double e2z = double(c.z) - double(a.z);
        precise double px = ddy * e2z - ddz * e2y;
        precise double py = ddz * e2x - ddx * e2z;
        precise double pz = ddx * e2y - ddy * e2x;
        precise double det = (e1x * px + e1y * py) + e1z * pz;
        precise double l1 = (e1x * e1x + e1y * e1y) + e1z * e1z;
        precise double l2 = (e2x * e2x + e2y * e2y) + e2z * e2z;

        vec2 uv = rayQueryGetIntersectionBarycentricsEXT(rq, false);
        float fu = uv.x;
        float fv = uv.y;
        float te = thw;
        precise double det2 = det * det;
        precise double flat_limit = (kFlatDet * l1) * l2;
        if (det == 0.0LF || det2 < flat_limit) sus = true;
        if (det != 0.0LF) {
            precise double sxd = double(ox) - double(a.x);
            precise double syd = double(oy) - double(a.y);
            precise double szd = double(oz) - double(a.z);
            precise double qx = syd * e1z - szd * e1y;
            precise double qy = szd * e1x - sxd * e1z;
            precise double qz = sxd * e1y - syd * e1x;
            precise double u = ((sxd * px + syd * py) + szd * pz) / det;
            precise double v = ((ddx * qx + ddy * qy) + ddz * qz) / det;
            precise double dist = ((e2x * qx + e2y * qy) + e2z * qz) / det;
            precise double w = (1.0LF - u) - v;
            if (min(min(u, v), w) < kEdgeMargin) sus = true;
            double cu = u < 0.0LF ? 0.0LF : (u > 1.0LF ? 1.0LF : u);
            double cv = v < 0.0LF ? 0.0LF : (v > 1.0LF ? 1.0LF : v);
            precise double sum = cu + cv;
            if (sum > 1.0LF) {
                precise double nu = cu / sum;
                precise double nv = cv / sum;
                cu = nu;
                cv = nv;
            }
            fu = float(cu);
            fv = float(cv);
            te = float(dist);
        }

        bool accepted = te > 0.0 && te < pc.t_max;
        precise float past_t_max = te - pc.t_max;
        if (abs(te) < eps || abs(past_t_max) < eps) sus = true;

        vec3 hit = hit_position(a, b, c, fu, fv);
        precise float hx = hit.x - q.px;
        precise float hy = hit.y - q.py;
        precise float hz = hit.z - q.pz;
        precise float sd = (hx * q.nx + hy * q.ny) + hz * q.nz;
        accepted = accepted && sd > -pc.rear && sd < pc.front;
        precise float to_front = sd - pc.front;
        precise float to_rear = sd + pc.rear;
        if (abs(to_front) < eps || abs(to_rear) < eps) sus = true;

        if ((q.flags & 2u) != 0u) {
            precise float f1x = b.x - a.x;
            precise float f1y = b.y - a.y;
            precise float f1z = b.z - a.z;
            precise float f2x = c.x - a.x;
            precise float f2y = c.y - a.y;
            precise float f2z = c.z - a.z;
            precise float nfx = f1y * f2z - f1z * f2y;
            precise float nfy = f1z * f2x - f1x * f2z;
            precise float nfz = f1x * f2y - f1y * f2x;
            precise float facing = (dx * nfx + dy * nfy) + dz * nfz;
            if (facing >= 0.0) accepted = false;
            precise float face_size = (abs(nfx) + abs(nfy)) + abs(nfz);
            precise float facing_margin = face_size * kFacingMargin;
            if (abs(facing) <= facing_margin) sus = true;
        }

        if (sus) suspect = min(suspect, thw);
        if (!accepted) continue;
        if (!found || thw < best) {
            if (found) second = best;
            found = true;
            best = thw;
            best_prim = prim;
            best_u = fu;
            best_v = fv;
            best_t = te;
        } else {
            second = min(second, thw);
        }
    }

    precise float gap = second - best;
    precise float near_best = best + eps;
    bool undecided = found ? (gap <= eps || suspect <= near_best) : suspect < kNone;
    if (undecided) result = Hit(-2, 0.0, 0.0, 0.0);
    else if (found) result = Hit(best_prim, best_u, best_v, best_t);
    hits[id] = result;
}
