// The nearest accepted hit of one query against the scene's top level `tlas`, shared by the
// resident Normal bake and the GPU transfer. The including shader declares `tlas`, a push block
// `pc` with front and t_max, and includes trace_accept.glsl first.

// The ray of the batched tracers' trace shader: origin point + normal front, direction -normal,
// t in [0, t_max]; the nearest candidate that `accept` takes, the first confirmed of equals.
// After a miss, `kr_backface_dropped` tells that a back face in the window turned the ray away.
bool trace_ray(Query q, out int prim, out float hit_u, out float hit_v) {
    kr_backface_dropped = false;
    prim = -1;
    hit_u = 0.0;
    hit_v = 0.0;
    precise float ox = q.px + q.nx * pc.front;
    precise float oy = q.py + q.ny * pc.front;
    precise float oz = q.pz + q.nz * pc.front;
    vec3 direction = vec3(-q.nx, -q.ny, -q.nz);
    rayQueryEXT rq;
    rayQueryInitializeEXT(rq, tlas, gl_RayFlagsNoneEXT, 0xFF, vec3(ox, oy, oz), 0.0, direction, pc.t_max);
    bool found = false;
    float best_t = 0.0;
    while (rayQueryProceedEXT(rq)) {
        if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        float t = rayQueryGetIntersectionTEXT(rq, false);
        if (found && !(t < best_t)) continue;
        int candidate = rayQueryGetIntersectionPrimitiveIndexEXT(rq, false);
        vec2 uv = rayQueryGetIntersectionBarycentricsEXT(rq, false);
        if (accept(q, direction, uint(candidate), uv.x, uv.y, t)) {
            rayQueryConfirmIntersectionEXT(rq);
            found = true;
            best_t = t;
            prim = candidate;
            hit_u = uv.x;
            hit_v = uv.y;
        }
    }
    return found;
}
