#version 460
// The exact-v3 primary trace: one ray per invocation against the tracer's own bottom level of
// padded boxes, one per high triangle. The hardware only gathers candidates: no box is ever
// confirmed, so the query reports every box the ray's range passes. Each candidate triangle
// is then intersected in double precision (Moeller-Trumbore) with error bounds on its
// barycentric margin and its distance, and a ray whose nearest accepted hit cannot be told
// apart from another candidate, or from one the bounds cannot settle, is answered -2
// (undecided) for the caller to trace on the CPU. Decided rays name the triangle the exact
// test picks and its double distance rounded to float.
//
// The ray, the intersection, the hit point, the signed distance and the facing test are
// precise and written out in their order; the three divisions are correctly rounded by
// integer arithmetic, so every device answers alike. The error bounds are estimates with a
// wide margin and use the device's own square root.
#extension GL_EXT_ray_query : require
#extension GL_ARB_gpu_shader_int64 : require

#define KR_TRACE_FP64
layout(local_size_x = 64) in;

#include "trace_accept.glsl"
#include "exact_arith.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 4, std430) readonly buffer Queries { Query queries[]; };
layout(set = 0, binding = 5, std430) writeonly buffer Hits { Hit hits[]; };

const double kFar = 1e300LF;

// The hardware distance of the padded-box query is no use here: the candidate's own exact
// distance decides. Returns the triangle -2 for undecided.
Hit trace_exact(Query q) {
    precise float ox = q.px + q.nx * pc.front;
    precise float oy = q.py + q.ny * pc.front;
    precise float oz = q.pz + q.nz * pc.front;
    precise vec3 direction = vec3(-q.nx, -q.ny, -q.nz);
    float reach = max(max(abs(ox), abs(oy)), max(abs(oz), pc.t_max));
    precise float eps = max(pc.t_max * 0.0009765625, reach * 1.52587890625e-05);
    precise vec3 start = vec3(ox, oy, oz) - direction * eps;
    precise float range = pc.t_max + 2.0 * eps;
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, tlas, gl_RayFlagsNoneEXT, 0xFF, start, 0.0, direction, range);

    bool found = false;
    double best = 0.0LF, best_err = 0.0LF, other_lo = kFar, suspect_lo = kFar;
    int best_prim = -1;
    float best_u = 0.0, best_v = 0.0, best_t = 0.0;
    dvec3 d = dvec3(direction);
    dvec3 origin = dvec3(ox, oy, oz);
    double deps = double(eps);
    double t_max = double(pc.t_max);

    while (rayQueryProceedEXT(rq)) {
        if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionAABBEXT) continue;
        int prim = rayQueryGetIntersectionPrimitiveIndexEXT(rq, false);
        if (prim == best_prim) continue;
        if (q.match_group >= 0 && pc.has_groups != 0u && groups[prim] != q.match_group) continue;
        vec3 a = vertex_position(indices[3 * prim]);
        vec3 b = vertex_position(indices[3 * prim + 1]);
        vec3 c = vertex_position(indices[3 * prim + 2]);
        precise dvec3 da = dvec3(a);
        precise dvec3 e1 = dvec3(b) - da;
        precise dvec3 e2 = dvec3(c) - da;
        dvec3 p = cross3d(d, e2);
        double det = dot3d(e1, p);
        precise dvec3 s = origin - da;
        if (det == 0.0LF) {
            // A degenerate triangle along the range: nothing can be said about the ray.
            suspect_lo = -kFar;
            continue;
        }
        dvec3 qv = cross3d(s, e1);
        double u = kr_div64(dot3d(s, p), det);
        double v = kr_div64(dot3d(d, qv), det);
        double dist = kr_div64(dot3d(e2, qv), det);

        // Bounds (not tight, only safe) on the error of u, v and dist from the rounding of the
        // inputs and of the double arithmetic.
        double le1 = sqrt(dot3d(e1, e1));
        double le2 = sqrt(dot3d(e2, e2));
        precise double scale = (sqrt(dot3d(s, s)) + le1) + le2;
        precise double g = 9.5367431640625e-07LF * scale;
        double adet = abs(det);
        precise double berr = max(0.0009765625LF, g * scale / adet);
        precise double terr = deps + g * scale * scale / adet;
        precise double margin = min(min(u, v), (1.0LF - u) - v);
        precise double far_end = t_max + terr;
        precise double to_end = dist - t_max;
        if (margin < -berr) continue;
        if (dist < -terr || dist > far_end) continue;
        bool sus = margin < berr || abs(dist) < terr || abs(to_end) < terr;

        double cu = clamp(u, 0.0LF, 1.0LF);
        double cv = clamp(v, 0.0LF, 1.0LF);
        precise double sum = cu + cv;
        if (sum > 1.0LF) {
            cu = kr_div64(cu, sum);
            cv = kr_div64(cv, sum);
        }
        float fu = float(cu);
        float fv = float(cv);
        float te = float(dist);
        bool accept = te > 0.0 && te < pc.t_max;

        vec3 hit = hit_position(a, b, c, fu, fv);
        precise float hx = hit.x - q.px;
        precise float hy = hit.y - q.py;
        precise float hz = hit.z - q.pz;
        precise float sd = (hx * q.nx + hy * q.ny) + hz * q.nz;
        accept = accept && sd > -pc.rear && sd < pc.front;
        precise float to_front = sd - pc.front;
        precise float to_rear = sd + pc.rear;
        if (abs(to_front) < eps || abs(to_rear) < eps) sus = true;

        if ((q.flags & 2u) != 0u) {
            precise vec3 f1 = b - a;
            precise vec3 f2 = c - a;
            vec3 nf = cross3(f1, f2);
            float facing = dot3(direction, nf);
            if (facing >= 0.0) accept = false;
            precise float spread = (abs(nf.x) + abs(nf.y) + abs(nf.z)) * 0.0009765625;
            precise double nerr = double(spread) + 3.0LF * g * (le1 + le2);
            if (double(abs(facing)) <= nerr) sus = true;
        }

        precise double low = dist - terr;
        if (sus) {
            // Too close to a limit to trust: it never wins, and a winner must be clear of it.
            suspect_lo = min(suspect_lo, low);
            continue;
        }
        if (!accept) continue;
        if (!found || dist < best) {
            precise double old_low = best - best_err;
            if (found) other_lo = min(other_lo, old_low);
            found = true;
            best = dist;
            best_err = terr;
            best_prim = prim;
            best_u = fu;
            best_v = fv;
            best_t = te;
        } else {
            other_lo = min(other_lo, low);
        }
    }

    precise double best_high = best + best_err;
    bool undecided = found ? (other_lo <= best_high || suspect_lo <= best_high) : suspect_lo < kFar;
    if (undecided) return Hit(-2, 0.0, 0.0, 0.0);
    if (found) return Hit(best_prim, best_u, best_v, best_t);
    return Hit(-1, 0.0, 0.0, 0.0);
}

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    Query q = queries[id];
    Hit result = Hit(-1, 0.0, 0.0, 0.0);
    if ((q.flags & 1u) != 0u && pc.t_max > 0.0) result = trace_exact(q);
    hits[id] = result;
}
