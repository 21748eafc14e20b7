#version 460
// Runs the trace shaders' candidate test on candidates given directly (query, triangle,
// barycentrics, distance), so that every rule can be probed at its exact boundary, including
// faces that no ray query would report.
layout(local_size_x = 64) in;

#include "../../../src/gpu/shaders/trace_accept.glsl"

struct Candidate {
    uint query;
    uint prim;
    float u, v, t;
};

layout(set = 0, binding = 0, std430) readonly buffer Candidates { Candidate candidates[]; };
layout(set = 0, binding = 4, std430) readonly buffer Queries { Query queries[]; };
layout(set = 0, binding = 5, std430) writeonly buffer Results { uint accepted[]; };

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    Candidate c = candidates[id];
    Query q = queries[c.query];
    accepted[id] = accept(q, vec3(-q.nx, -q.ny, -q.nz), c.prim, c.u, c.v, c.t) ? 1u : 0u;
}
