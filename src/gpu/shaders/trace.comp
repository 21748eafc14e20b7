#version 460
// Traces one ray per invocation for the GPU tracers. Each ray is rebuilt from its surface point
// and normal and the batch's shared distances, and every triangle on its way is a candidate
// (the scene's triangles are not opaque) that `accept` confirms or skips with the rules of the
// CPU tracer: distance strictly inside (0, t_max), signed distance along the normal strictly
// inside (-rear, front), the ray's name group, and, when asked, front faces only.
//
// The origin is computed precisely, in the order the CPU checks it (trace_accept.glsl holds
// the candidate test).
//
// KR_TRACE_FP64 computes the hit point in double and rounds it to float; the module then needs
// shaderFloat64 and still no 64-bit integers.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64) in;

#include "trace_accept.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 4, std430) readonly buffer Queries { Query queries[]; };
layout(set = 0, binding = 5, std430) writeonly buffer Hits { Hit hits[]; };

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    Query q = queries[id];
    Hit result = Hit(-1, 0.0, 0.0, 0.0);
    if ((q.flags & 1u) != 0u && pc.t_max > 0.0) {
        precise float ox = q.px + q.nx * pc.front;
        precise float oy = q.py + q.ny * pc.front;
        precise float oz = q.pz + q.nz * pc.front;
        vec3 direction = vec3(-q.nx, -q.ny, -q.nz);
        rayQueryEXT rq;
        rayQueryInitializeEXT(rq, tlas, gl_RayFlagsNoneEXT, 0xFF, vec3(ox, oy, oz), 0.0, direction, pc.t_max);
        bool found = false;
        while (rayQueryProceedEXT(rq)) {
            if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
            float t = rayQueryGetIntersectionTEXT(rq, false);
            if (found && !(t < result.t)) continue;
            int prim = rayQueryGetIntersectionPrimitiveIndexEXT(rq, false);
            vec2 uv = rayQueryGetIntersectionBarycentricsEXT(rq, false);
            if (accept(q, direction, uint(prim), uv.x, uv.y, t)) {
                rayQueryConfirmIntersectionEXT(rq);
                found = true;
                result = Hit(prim, uv.x, uv.y, t);
            }
        }
    }
    hits[id] = result;
}
