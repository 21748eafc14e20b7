// The candidate test of the trace shaders and the resident Normal bake, shared with the tests
// that probe it directly. The including shader declares nothing of its own at bindings 1 to 3.
//
// Every arithmetic step of the hit point, the signed distance, the edge vectors, the cross
// product and the facing test is precise and written out in its order, so no compiler fuses
// or reorders it. glslang does not carry `precise` into called functions: each helper declares
// its own precise values. KR_TRACE_FP64 computes the hit point in double and rounds it to float;
// KR_TRACE_LOCAL_HIT computes it in single precision from the first corner (below).

struct Query {
    float px, py, pz;
    int match_group;
    float nx, ny, nz;
    uint flags;  // 1: active, 2: ignore back faces
};

struct Hit {
    int triangle;
    float u, v, t;
};

layout(set = 0, binding = 1, std430) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 2, std430) readonly buffer Indices { uint indices[]; };
layout(set = 0, binding = 3, std430) readonly buffer Groups { int groups[]; };
// A shader with a push block of its own declares it as `pc`, with members has_groups, front,
// rear and t_max, and defines KR_ACCEPT_OWN_PUSH before including this file.
#ifndef KR_ACCEPT_OWN_PUSH
layout(push_constant, std430) uniform Push {
    uint count;
    uint has_groups;
    float front;
    float rear;
    float t_max;
} pc;
#endif

// Set when `accept` turns a candidate down for facing away and for nothing else; trace_ray
// clears it, so after a miss it tells that the ray's nearest hit was a back face.
bool kr_backface_dropped = false;

vec3 vertex_position(uint i) {
    return vec3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
}

#ifdef KR_TRACE_FP64
vec3 hit_position(vec3 a, vec3 b, vec3 c, float u, float v) {
    precise double du = double(u);
    precise double dv = double(v);
    precise double w0 = (1.0LF - du) - dv;
    precise double x = (double(a.x) * w0 + double(b.x) * du) + double(c.x) * dv;
    precise double y = (double(a.y) * w0 + double(b.y) * du) + double(c.y) * dv;
    precise double z = (double(a.z) * w0 + double(b.z) * du) + double(c.z) * dv;
    return vec3(float(x), float(y), float(z));
}
#elif defined(KR_TRACE_LOCAL_HIT)
// The blend in world coordinates rounds each corner's product at the size of the coordinates, an
// error of a few units in the last place that grows with the distance from the origin (some
// hundredths at 100,000 units, wider than a narrow accept window). From the first corner, the
// edge vectors of a small triangle far out are exact differences and only the final addition
// rounds at that size, as the double blend rounded to float does.
vec3 hit_position(vec3 a, vec3 b, vec3 c, float u, float v) {
    precise float x = ((b.x - a.x) * u + (c.x - a.x) * v) + a.x;
    precise float y = ((b.y - a.y) * u + (c.y - a.y) * v) + a.y;
    precise float z = ((b.z - a.z) * u + (c.z - a.z) * v) + a.z;
    return vec3(x, y, z);
}
#else
vec3 hit_position(vec3 a, vec3 b, vec3 c, float u, float v) {
    precise float w0 = (1.0 - u) - v;
    precise float x = (a.x * w0 + b.x * u) + c.x * v;
    precise float y = (a.y * w0 + b.y * u) + c.y * v;
    precise float z = (a.z * w0 + b.z * u) + c.z * v;
    return vec3(x, y, z);
}
#endif

bool accept(Query q, vec3 direction, uint prim, float u, float v, float t) {
    if (!(t > 0.0 && t < pc.t_max)) return false;
    vec3 a = vertex_position(indices[3 * prim]);
    vec3 b = vertex_position(indices[3 * prim + 1]);
    vec3 c = vertex_position(indices[3 * prim + 2]);
    vec3 hit = hit_position(a, b, c, u, v);
    precise float dx = hit.x - q.px;
    precise float dy = hit.y - q.py;
    precise float dz = hit.z - q.pz;
    precise float s = (dx * q.nx + dy * q.ny) + dz * q.nz;
    if (!(-pc.rear < s && s < pc.front)) return false;
    if (q.match_group >= 0 && pc.has_groups != 0u && groups[prim] != q.match_group) return false;
    if ((q.flags & 2u) != 0u) {
        precise float e1x = b.x - a.x;
        precise float e1y = b.y - a.y;
        precise float e1z = b.z - a.z;
        precise float e2x = c.x - a.x;
        precise float e2y = c.y - a.y;
        precise float e2z = c.z - a.z;
        precise float fx = e1y * e2z - e1z * e2y;
        precise float fy = e1z * e2x - e1x * e2z;
        precise float fz = e1x * e2y - e1y * e2x;
        precise float facing = (direction.x * fx + direction.y * fy) + direction.z * fz;
        // Only faces whose normal opposes the ray pass; edge-on faces fail.
        if (facing >= 0.0) {
            kr_backface_dropped = true;
            return false;
        }
    }
    return true;
}

