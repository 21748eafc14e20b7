#version 460
// One padded box per high triangle for the exact-v3 primary tracer's own bottom level. The box
// is the triangle's bounds grown by 2^-16 of (its largest absolute coordinate + 2 t_max), so a
// ray that passes near the triangle, within the trace shader's tolerance anywhere along its
// range, always reaches it as a candidate whatever rounding the hardware's box test does.
//
// The pass may run as a two-dimensional grid: the device caps workgroups per dimension
// (maxComputeWorkGroupCount, 65,535 at the Vulkan minimum), so rows of gl_NumWorkGroups.x
// workgroups follow each other and the triangle index runs on across them.

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 1, std430) readonly buffer Indices { uint indices[]; };
layout(set = 0, binding = 2, std430) writeonly buffer Boxes { float boxes[]; };

layout(push_constant, std430) uniform Push {
    uint count;
    float t_max;
} pc;

vec3 corner(uint k) {
    uint i = indices[k];
    return vec3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
}

void main() {
    uint id = gl_GlobalInvocationID.y * (gl_NumWorkGroups.x * 64u) + gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    vec3 a = corner(3 * id);
    vec3 b = corner(3 * id + 1);
    vec3 c = corner(3 * id + 2);
    vec3 lo = min(min(a, b), c);
    vec3 hi = max(max(a, b), c);
    vec3 reach = max(abs(lo), abs(hi));
    float m = max(max(reach.x, reach.y), reach.z);
    precise float pad = (m + 2.0 * pc.t_max) * 1.52587890625e-05;
    precise vec3 low = lo - vec3(pad);
    precise vec3 high = hi + vec3(pad);
    boxes[6 * id] = low.x;
    boxes[6 * id + 1] = low.y;
    boxes[6 * id + 2] = low.z;
    boxes[6 * id + 3] = high.x;
    boxes[6 * id + 4] = high.y;
    boxes[6 * id + 5] = high.z;
}
