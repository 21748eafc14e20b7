// A resident sub-sample rebuilt on the low mesh from its raster record: the point and the unit
// shading normal at its barycentrics, with the host's operations in the host's order (see
// triangle_point, corner_normal and interpolate_corner_vec3), so that the GPU and the CPU agree
// bit for bit on which sub-samples have a valid low normal and where they lie.
//
// Needs exact_arith.glsl and the low mesh of the scene at bindings 1 to 4 under the names
// positions, indices, normal_indices and normals.

// Word 0 or 1 of a record without a sub-sample.
const uint kResidentNone = 0xFFFFFFFFu;

vec3 resident_position(uint tri, uint c) {
    uint i = indices[3u * tri + c];
    return vec3(positions[3u * i], positions[3u * i + 1u], positions[3u * i + 2u]);
}

// The triangle's unit face normal: the float cross product of its edges scaled by
// 1 / sqrt(|n|^2) while that square is a normal float; beyond the float range the same
// direction from the edges in double.
bool resident_face_normal(uint tri, out vec3 n) {
    n = vec3(0.0);
    vec3 p0 = resident_position(tri, 0u), p1 = resident_position(tri, 1u), p2 = resident_position(tri, 2u);
    precise vec3 a = p1 - p0;
    precise vec3 b = p2 - p0;
    vec3 c = cross3(a, b);
    float square = dot3(c, c);
    if (square >= 1.17549435e-38 && square <= 3.40282347e38) {
        float r = kr_div32(1.0, kr_sqrt32(square));
        precise vec3 scaled = vec3(c.x * r, c.y * r, c.z * r);
        n = scaled;
        return true;
    }
    precise dvec3 da = dvec3(p1) - dvec3(p0);
    precise dvec3 db = dvec3(p2) - dvec3(p0);
    dvec3 dc = cross3d(da, db);
    double length = kr_sqrt64(dot3d(dc, dc));
    if (!(length > 0.0LF) || !finite64(length)) return false;
    n = vec3(float(kr_div64(dc.x, length)), float(kr_div64(dc.y, length)), float(kr_div64(dc.z, length)));
    return true;
}

// The stored normal of a corner, else the triangle's unit face normal.
bool resident_corner_normal(uint tri, uint c, out vec3 n) {
    int k = normal_indices[3u * tri + c];
    if (k < 0) return resident_face_normal(tri, n);
    uint i = uint(k);
    n = vec3(normals[3u * i], normals[3u * i + 1u], normals[3u * i + 2u]);
    return true;
}

// The unit blend of the three corner normals at (u, v); false when a corner has none or the
// blend has no direction.
bool resident_shading_normal(uint tri, float u, float v, out vec3 n) {
    n = vec3(0.0);
    vec3 m0, m1, m2;
    if (!resident_corner_normal(tri, 0u, m0) || !resident_corner_normal(tri, 1u, m1) ||
        !resident_corner_normal(tri, 2u, m2))
        return false;
    return normalize32(blend3(m0, m1, m2, u, v), n);
}

vec3 resident_point(uint tri, float u, float v) {
    return blend3(resident_position(tri, 0u), resident_position(tri, 1u), resident_position(tri, 2u), u, v);
}
