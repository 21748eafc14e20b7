// The resolve of the resident Normal bake: the high normal expressed in the low surface's
// tangent frame. The double-precision functions repeat the CPU's resolve (cpu_bake_resolve.cpp)
// operation for operation, including its dot products that add the y term first; the *32
// functions are the single-precision resolve of the fp32 modules, on the device's own division
// and square root. Needs the including shader's Frames binding (14).

dvec3 frame_vec(uint i) { return dvec3(frames[i], frames[i + 1u], frames[i + 2u]); }
vec3 frame_vecf(uint i) { return vec3(float(frames[i]), float(frames[i + 1u]), float(frames[i + 2u])); }

double dot_yxz(dvec3 a, dvec3 b) {
    precise double r = (a.y * b.y + a.x * b.x) + a.z * b.z;
    return r;
}

float dot_yxz32(vec3 a, vec3 b) {
    precise float r = (a.y * b.y + a.x * b.x) + a.z * b.z;
    return r;
}

// w = t.x T + t.y B + t.z N by Cramer's rule, then normalised; false when the frame has no
// inverse or the solution no length.
bool solve_frame(dvec3 T, dvec3 B, dvec3 N, dvec3 w, inout dvec3 tv) {
    dvec3 m = cross3d(B, N);
    dvec3 d = cross3d(w, N);
    dvec3 e = cross3d(B, w);
    double det = dot_yxz(T, m);
    if (det == 0.0LF || !finite64(det)) return false;
    double ct = kr_div64(dot3d(m, w), det);
    double cb = kr_div64(dot_yxz(T, d), det);
    double cn = kr_div64(dot_yxz(T, e), det);
    if (!finite64(ct) || !finite64(cb) || !finite64(cn)) return false;
    precise double squares = (cb * cb + ct * ct) + cn * cn;
    double len = kr_sqrt64(squares);
    if (!(len > 0.0LF) || !finite64(len)) return false;
    double inv = kr_div64(1.0LF, len);
    precise double x = ct * inv;
    precise double y = cb * inv;
    precise double z = cn * inv;
    tv = dvec3(x, y, z);
    return true;
}

// The fall-back of a degenerate frame: w in the orthonormal frame of N and the part of T
// orthogonal to it, bitangent (n x t) sign.
bool solve_orthonormal(dvec3 T, dvec3 N, double sign, dvec3 w, inout dvec3 tv) {
    double n_len = kr_sqrt64(dot_yxz(N, N));
    if (!(n_len > 0.0LF) || !finite64(n_len)) return false;
    double n_inv = kr_div64(1.0LF, n_len);
    precise dvec3 n = dvec3(N.x * n_inv, N.y * n_inv, N.z * n_inv);
    double nt = dot_yxz(n, T);
    precise dvec3 tp = dvec3(T.x - n.x * nt, T.y - n.y * nt, T.z - n.z * nt);
    double t_len = kr_sqrt64(dot_yxz(tp, tp));
    if (!(t_len > 0.0LF) || !finite64(t_len)) return false;
    double t_inv = kr_div64(1.0LF, t_len);
    precise dvec3 t = dvec3(tp.x * t_inv, tp.y * t_inv, tp.z * t_inv);
    precise dvec3 b = dvec3((n.y * t.z - n.z * t.y) * sign, (n.z * t.x - n.x * t.z) * sign,
                            (n.x * t.y - n.y * t.x) * sign);
    precise double th = (t.y * w.y + t.x * w.x) + t.z * w.z;
    precise double bh = (b.y * w.y + w.x * b.x) + b.z * w.z;
    precise double nh = (w.x * n.x + w.y * n.y) + w.z * n.z;
    precise double squares = (bh * bh + th * th) + nh * nh;
    double len = kr_sqrt64(squares);
    if (!(len > 0.0LF) || !finite64(len)) return false;
    double inv = kr_div64(1.0LF, len);
    precise double x = th * inv;
    precise double y = bh * inv;
    precise double z = nh * inv;
    tv = dvec3(x, y, z);
    return true;
}

bool solve_frame32(vec3 T, vec3 B, vec3 N, vec3 w, inout vec3 tv) {
    vec3 m = cross3(B, N);
    vec3 d = cross3(w, N);
    vec3 e = cross3(B, w);
    float det = dot_yxz32(T, m);
    if (det == 0.0 || !finite32(det)) return false;
    precise float ct = dot3(m, w) / det;
    precise float cb = dot_yxz32(T, d) / det;
    precise float cn = dot_yxz32(T, e) / det;
    if (!finite32(ct) || !finite32(cb) || !finite32(cn)) return false;
    return normalize_hw(vec3(ct, cb, cn), tv);
}

bool solve_orthonormal32(vec3 T, vec3 N, float sign, vec3 w, inout vec3 tv) {
    vec3 n = vec3(0.0);
    if (!normalize_hw(N, n)) return false;
    float nt = dot3(n, T);
    precise vec3 tp = vec3(T.x - n.x * nt, T.y - n.y * nt, T.z - n.z * nt);
    vec3 t = vec3(0.0);
    if (!normalize_hw(tp, t)) return false;
    precise vec3 b = vec3((n.y * t.z - n.z * t.y) * sign, (n.z * t.x - n.x * t.z) * sign,
                          (n.x * t.y - n.y * t.x) * sign);
    return normalize_hw(vec3(dot3(w, t), dot3(w, b), dot3(w, n)), tv);
}
