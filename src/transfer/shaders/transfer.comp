#version 460
// The GPU transfer: one invocation per target texel of a band. It visits the texel's k x k
// sub-samples on the target's UV raster, finds where each lands on the source (UV to UV: the
// same triangle and weights; mesh to mesh, KR_MESH_TO_MESH: the nearest accepted hit of the
// sub-sample's ray), reads every output's source texture through that triangle's UVs, averages
// the reads and writes the texel's flags and encoded components plus seven band counters.
//
// Every step repeats the CPU transfer's arithmetic in its order (sample_texel.cpp,
// image/sampling.cpp, image/image.cpp, bake/uv_raster.cpp, bake/make_ray.cpp): each operation
// precise, division through kr_div64, float widening and narrowing in integer arithmetic (a
// device may flush subnormals in its conversions). UV to UV therefore gives the CPU's bits;
// mesh to mesh does too wherever the ray query reports the CPU tracer's hit.
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#ifdef KR_MESH_TO_MESH
#extension GL_EXT_ray_query : require
#endif

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant, std430) uniform Push {
    uint width;
    uint height;
    uint k;
    uint y0;
    uint rows;
    uint cell;
    uint cells_x;
    uint flags;  // 1 ignore back faces, 8 UV snapping, 16 bilinear, 32 exact weights, 64 clamp, 128 window
    int tile_u;
    int tile_v;
    uint has_groups;
    uint outputs;
    float front;
    float rear;
    float t_max;
    uint objects;
} pc;

#include "../../gpu/shaders/exact_arith.glsl"

#ifdef KR_MESH_TO_MESH
#define KR_ACCEPT_OWN_PUSH
#define KR_TRACE_FP64
#include "../../gpu/shaders/trace_accept.glsl"
layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 4, std430) readonly buffer HighObjects { uint high_objects[]; };
layout(set = 0, binding = 10, std430) readonly buffer LowFloats { float low_floats[]; };
layout(set = 0, binding = 11, std430) readonly buffer LowInts { int low_ints[]; };
#include "../../gpu/shaders/trace_nearest.glsl"
#endif
layout(set = 0, binding = 5, std430) readonly buffer CellStart { uint cell_start[]; };
layout(set = 0, binding = 6, std430) readonly buffer CellTriangles { int cell_triangles[]; };
layout(set = 0, binding = 7, std430) readonly buffer LowUvs { double low_uvs[]; };
layout(set = 0, binding = 8, std430) readonly buffer Determinants { double determinants[]; };
layout(set = 0, binding = 9, std430) readonly buffer Snapped { double snapped[]; };
layout(set = 0, binding = 12, std430) readonly buffer SourceUvs { double source_uvs[]; };
layout(set = 0, binding = 13, std430) readonly buffer SourceValid { uint source_valid[]; };
layout(set = 0, binding = 14, std430) readonly buffer TexWords { uint tex_words[]; };
layout(set = 0, binding = 15, std430) readonly buffer TexInfo { uint tex_info[]; };
layout(set = 0, binding = 16, std430) readonly buffer BindTable { int bind_table[]; };
layout(set = 0, binding = 17, std430) readonly buffer OutInfo { uint out_info[]; };
layout(set = 0, binding = 18, std430) writeonly buffer OutWords { uint out_words[]; };
layout(set = 0, binding = 19, std430) buffer Counters { uint counters[]; };

#define KR_RASTER_WITHOUT_CENTRE
#include "../../gpu/shaders/resident_raster.glsl"

const uint kMaxOutputs = 8u;
const uint kBilinear = 16u, kExactWeights = 32u, kClamp = 64u, kWindow = 128u;

// A float's bits as the double the host's conversion gives (NaNs quieted), without the
// device's conversion.
double widen(uint bits) {
    uint64_t sign = uint64_t(bits & kSign32) << 32;
    uint magnitude = bits & ~kSign32;
    if (magnitude == 0u) return uint64BitsToDouble(sign);
    if (magnitude >= kInf32) {
        uint64_t payload = uint64_t(magnitude & 0x007fffffu) << 29;
        if (magnitude > kInf32) payload |= kQuiet64;
        return uint64BitsToDouble(sign | kInf64 | payload);
    }
    int e;
    uint m;
    kr_split32(magnitude, e, m);
    return uint64BitsToDouble(sign | (uint64_t(e + 1023) << 52) | (uint64_t(m & 0x007fffffu) << 29));
}

// A double rounded to the nearest float (ties to even), as bits; NaNs keep the top of their
// payload and are quieted.
uint narrow(double v) {
    uint64_t bits = doubleBitsToUint64(v);
    uint sign = uint(bits >> 32) & kSign32;
    uint64_t magnitude = bits & ~kSign64;
    if (magnitude == 0UL) return sign;
    if (magnitude >= kInf64) {
        if (magnitude == kInf64) return sign | kInf32;
        return sign | kInf32 | kQuiet32 | uint((magnitude & kFraction64) >> 29);
    }
    int e;
    uint64_t m;
    kr_split64(magnitude, e, m);
    return kr_pack32(sign, e, uint(m >> 26), (m & 0x3ffffffUL) != 0UL);
}

// m >> shift rounded half to even (shift 1 to 63).
uint64_t shift_round_even(uint64_t m, uint shift) {
    uint64_t kept = m >> shift;
    uint64_t rest = m & ((1UL << shift) - 1UL);
    uint64_t half_ulp = 1UL << (shift - 1u);
    if (rest > half_ulp || (rest == half_ulp && (kept & 1UL) != 0UL)) kept += 1UL;
    return kept;
}

// The half nearest v (ties to even), the host's double_to_half: NaN 0x7e00, from 65520 on
// infinity, below 2^-14 a subnormal (1024 there carries into the smallest normal).
uint double_to_half(double v) {
    uint64_t bits = doubleBitsToUint64(v);
    uint sign = (bits & kSign64) != 0UL ? 0x8000u : 0u;
    if (kr_isnan64(bits)) return sign | 0x7e00u;
    uint64_t magnitude = bits & ~kSign64;
    if (magnitude == 0UL) return sign;
    if (magnitude >= doubleBitsToUint64(65520.0LF)) return sign | 0x7c00u;
    int e;
    uint64_t m;
    kr_split64(magnitude, e, m);  // |v| = m 2^(e - 52)
    if (e < -14) {
        // |v| 2^24 = m 2^(e - 28); e - 28 is below -42, so m >> (28 - e) rounds.
        int shift = 28 - e;
        if (shift > 63) return sign;
        return sign | uint(shift_round_even(m, uint(shift)));
    }
    uint64_t r = shift_round_even(m, 42u);  // 11 significant bits
    if (r == 2048UL) {
        r = 1024UL;
        e += 1;
    }
    if (e + 15 >= 31) return sign | 0x7c00u;
    return sign | (uint(e + 15) << 10) | uint(r - 1024UL);
}

double half_to_double(uint h) {
    uint e = (h >> 10) & 0x1fu;
    uint m = h & 0x3ffu;
    double v;
    if (e == 0u) {
        precise double s = double(m) * 5.9604644775390625e-8LF;  // 2^-24
        v = s;
    } else if (e == 31u) {
        v = m != 0u ? uint64BitsToDouble(0x7ff8000000000000UL) : uint64BitsToDouble(kInf64);
    } else {
        v = uint64BitsToDouble((uint64_t(e + 1008u) << 52) | (uint64_t(m) << 42));  // (1024 + m) 2^(e - 25)
    }
    if ((h & 0x8000u) != 0u) v = uint64BitsToDouble(doubleBitsToUint64(v) ^ kSign64);
    return v;
}

// 0 unless v > 0 (NaN too), top from top on, else floor(v + 0.5).
uint quantize_integer(double v, double top) {
    if (!(v > 0.0LF)) return 0u;
    if (v >= top) return uint(top);
    precise double r = v + 0.5LF;
    return uint(floor(r));
}

uint store_bits(double v, uint component) {
    if (component == 0u) return quantize_integer(v, 255.0LF);
    if (component == 1u) return quantize_integer(v, 65535.0LF);
    if (component == 2u) return double_to_half(v);
    return narrow(v);
}

// Component c of texel `texel` of texture t.
double load(uint t, uint64_t texel, uint channel) {
    uint64_t offset = uint64_t(tex_info[8u * t]) | (uint64_t(tex_info[8u * t + 1u]) << 32);
    uint channels = tex_info[8u * t + 4u];
    uint component = tex_info[8u * t + 5u];
    uint size = component == 0u ? 1u : (component == 3u ? 4u : 2u);
    uint64_t address = offset + (texel * uint64_t(channels) + uint64_t(channel)) * uint64_t(size);
    uint word = tex_words[uint(address >> 2)] >> (8u * uint(address & 3UL));
    if (component == 0u) return double(word & 0xffu);
    if (component == 1u) return double(word & 0xffffu);
    if (component == 2u) return half_to_double(word & 0xffffu);
    return widen(word);
}

// i taken into [0, n): clamped, or its non-negative remainder.
int64_t address_index(int64_t i, int64_t n, bool clamp_mode) {
    if (clamp_mode) return min(max(i, 0L), n - 1L);
    if (i >= 0L) return i % n;
    return (n - 1L) - ((-i - 1L) % n);
}

uint64_t texel_of(int64_t width, int64_t height, int64_t i, int64_t j) {
    return uint64_t((height - 1L - j) * width + i);
}

// Sums and products of texel values as x86 SSE makes them, whatever the device: a NaN operand
// comes back quieted, and an invalid operation gives the host's default NaN. Two NaNs that
// differ once quieted add to the quiet NaN, as the host's tex::add_texel_values adds them:
// which of the two a plain sum keeps turns on an operand order its compiler is free to swap.
const uint64_t kBlendedNan64 = 0x7ff8000000000000UL;

double x86_add(double a, double b) {
    if (kr_isnan64(doubleBitsToUint64(a)) && kr_isnan64(doubleBitsToUint64(b))) {
        uint64_t quiet_a = doubleBitsToUint64(a) | kQuiet64;
        return uint64BitsToDouble(quiet_a == (doubleBitsToUint64(b) | kQuiet64) ? quiet_a : kBlendedNan64);
    }
    if (kr_isnan64(doubleBitsToUint64(a))) return uint64BitsToDouble(doubleBitsToUint64(a) | kQuiet64);
    if (kr_isnan64(doubleBitsToUint64(b))) return uint64BitsToDouble(doubleBitsToUint64(b) | kQuiet64);
    precise double r = a + b;
    if (kr_isnan64(doubleBitsToUint64(r))) return uint64BitsToDouble(kDefaultNan64);
    return r;
}

double x86_mul(double a, double b) {
    if (kr_isnan64(doubleBitsToUint64(a))) return uint64BitsToDouble(doubleBitsToUint64(a) | kQuiet64);
    if (kr_isnan64(doubleBitsToUint64(b))) return uint64BitsToDouble(doubleBitsToUint64(b) | kQuiet64);
    precise double r = a * b;
    if (kr_isnan64(doubleBitsToUint64(r))) return uint64BitsToDouble(kDefaultNan64);
    return r;
}

// Snaps a bilinear fraction within 1/512 of a texel centre onto it (exact weights).
void snap_fraction(inout double f, inout int64_t i0) {
    if (f < 0.001953125LF) {
        f = 0.0LF;
    } else if (f > 0.998046875LF) {
        f = 0.0LF;
        i0 += 1L;
    }
}

// The CPU sampler (image/sampling.cpp) on texture t: false when the window refuses (u, v).
bool sample_texture(uint t, double u, double v, out double values[4]) {
    for (uint c = 0u; c < 4u; ++c) values[c] = 0.0LF;
    int64_t width = int64_t(tex_info[8u * t + 2u]);
    int64_t height = int64_t(tex_info[8u * t + 3u]);
    uint channels = tex_info[8u * t + 4u];
    uint component = tex_info[8u * t + 5u];
    bool clamp_mode = (pc.flags & kClamp) != 0u;
    if ((pc.flags & kWindow) != 0u) {
        const double lo = -9.99999974737875163555145263671875e-6LF;  // -1e-5 as a float
        const double hi = 1.000010013580322265625LF;                  // 1.00001 as a float
        if (!(u >= lo && u <= hi && v >= lo && v <= hi)) return false;
    } else if (!clamp_mode) {
        precise double fu = u - floor(u);
        precise double fv = v - floor(v);
        u = fu;
        v = fv;
    }
    precise double x = double(width) * u;
    precise double y = double(height) * v;
    if (clamp_mode) {
        x = min(max(x, -1.0LF), double(width) + 1.0LF);
        y = min(max(y, -1.0LF), double(height) + 1.0LF);
    }
    if ((pc.flags & kBilinear) == 0u) {
        int64_t ix = address_index(int64_t(floor(x)), width, clamp_mode);
        int64_t iy = address_index(int64_t(floor(y)), height, clamp_mode);
        uint64_t texel = texel_of(width, height, ix, iy);
        for (uint c = 0u; c < channels; ++c) values[c] = load(t, texel, c);
        return true;
    }
    precise double xp = x - 0.5LF;
    precise double yp = y - 0.5LF;
    int64_t x0 = int64_t(floor(xp));
    int64_t y0 = int64_t(floor(yp));
    precise double fx = xp - double(x0);
    precise double fy = yp - double(y0);
    bool exact = (pc.flags & kExactWeights) != 0u;
    if (exact) {
        snap_fraction(fx, x0);
        snap_fraction(fy, y0);
    }
    int64_t ix0 = address_index(x0, width, clamp_mode), ix1 = address_index(x0 + 1L, width, clamp_mode);
    int64_t iy0 = address_index(y0, height, clamp_mode), iy1 = address_index(y0 + 1L, height, clamp_mode);
    uint64_t t00 = texel_of(width, height, ix0, iy0), t10 = texel_of(width, height, ix1, iy0);
    uint64_t t01 = texel_of(width, height, ix0, iy1), t11 = texel_of(width, height, ix1, iy1);
    if (exact) {
        for (uint c = 0u; c < channels; ++c) {
            precise double gx = 1.0LF - fx;
            precise double gy = 1.0LF - fy;
            double a;
            if (fx == 0.0LF) {
                a = load(t, t00, c);
                if (fy != 0.0LF) a = x86_add(x86_mul(load(t, t01, c), fy), x86_mul(a, gy));
            } else {
                a = x86_add(x86_mul(load(t, t10, c), fx), x86_mul(load(t, t00, c), gx));
                if (fy != 0.0LF) {
                    double b = x86_add(x86_mul(load(t, t11, c), fx), x86_mul(load(t, t01, c), gx));
                    a = x86_add(x86_mul(b, fy), x86_mul(a, gy));
                }
            }
            values[c] = a;
        }
        return true;
    }
    precise double sx = fx * 256.0LF + 0.5LF;
    precise double sy = fy * 256.0LF + 0.5LF;
    int fx8 = int(floor(sx)), fy8 = int(floor(sy));
    int w11 = (fx8 * fy8 + 128) >> 8;
    int w[4] = int[4](256 - fx8 - fy8 + w11, fx8 - w11, fy8 - w11, w11);
    uint64_t taps[4] = uint64_t[4](t00, t10, t01, t11);
    if (component <= 1u) {
        for (uint c = 0u; c < channels; ++c) {
            int64_t sum = 0L;
            for (uint i = 0u; i < 4u; ++i) sum += int64_t(load(t, taps[i], c)) * int64_t(w[i]);
            precise double r = double(sum) * 0.00390625LF;
            values[c] = r;
        }
        return true;
    }
    for (uint c = 0u; c < channels; ++c) {
        // Zero weights are skipped, and the first term starts the sum, as on the CPU.
        double sum = 0.0LF;
        bool first = true;
        for (uint i = 0u; i < 4u; ++i) {
            if (w[i] == 0) continue;
            double term = x86_mul(load(t, taps[i], c), double(w[i]));
            sum = first ? term : x86_add(sum, term);
            first = false;
        }
        values[c] = x86_mul(sum, 0.00390625LF);
    }
    return true;
}

#ifdef KR_MESH_TO_MESH
vec3 low_vec(uint i) { return vec3(low_floats[i], low_floats[i + 1u], low_floats[i + 2u]); }
#endif

void main() {
    uint c_covered = 0u, c_rays = 0u, c_hits = 0u, c_invalid = 0u, c_window = 0u, c_gutter = 0u;
    uint c_backface = 0u;
    uint x = gl_GlobalInvocationID.x;
    uint row = gl_GlobalInvocationID.y;
    if (x < pc.width && row < pc.rows) {
        uint y = pc.y0 + row;
        uint k = pc.k;
        uint counts[kMaxOutputs];
        double sums[4u * kMaxOutputs];
        for (uint o = 0u; o < kMaxOutputs; ++o) counts[o] = 0u;
        for (uint i = 0u; i < 4u * kMaxOutputs; ++i) sums[i] = 0.0LF;
        bool any_covered = false;
        for (uint dy = 0u; dy < k; ++dy) {
            for (uint dx = 0u; dx < k; ++dx) {
                double b1, b2;
                int tri = raster_sample(x * k + dx, y * k + dy, k, false, b1, b2);
                if (tri < 0) continue;
                any_covered = true;
                ++c_covered;
                int source = tri;
                uint key = 0u;
#ifdef KR_MESH_TO_MESH
                float fb1 = float(b1), fb2 = float(b2);
                uint lo = 18u * uint(tri);
                vec3 n = vec3(0.0);
                if (low_ints[2u * uint(tri)] == 0 ||
                    !normalize32(blend3(low_vec(lo + 9u), low_vec(lo + 12u), low_vec(lo + 15u), fb1, fb2), n))
                    continue;
                vec3 p = blend3(low_vec(lo), low_vec(lo + 3u), low_vec(lo + 6u), fb1, fb2);
                ++c_rays;
                if (!(pc.t_max > 0.0)) continue;
                Query q;
                q.px = p.x;
                q.py = p.y;
                q.pz = p.z;
                q.match_group = low_ints[2u * uint(tri) + 1u];
                q.nx = n.x;
                q.ny = n.y;
                q.nz = n.z;
                q.flags = 1u | ((pc.flags & 1u) != 0u ? 2u : 0u);
                int prim;
                float hu, hv;
                if (!trace_ray(q, prim, hu, hv)) {
                    if (kr_backface_dropped) ++c_backface;
                    continue;
                }
                ++c_hits;
                source = prim;
                b1 = double(hu);
                b2 = double(hv);
                key = high_objects[uint(prim)];
#endif
                uint s = uint(source);
                if ((source_valid[s >> 5] & (1u << (s & 31u))) == 0u) {
                    ++c_invalid;
                    continue;
                }
                uint o6 = 6u * s;
                precise double w0 = (1.0LF - b1) - b2;
                precise double u = (w0 * source_uvs[o6] + b1 * source_uvs[o6 + 2u]) + b2 * source_uvs[o6 + 4u];
                precise double v = (w0 * source_uvs[o6 + 1u] + b1 * source_uvs[o6 + 3u]) + b2 * source_uvs[o6 + 5u];
                if (!finite64(u) || !finite64(v)) {
                    ++c_invalid;
                    continue;
                }
                for (uint o = 0u; o < pc.outputs; ++o) {
                    int t = bind_table[o * pc.objects + key];
                    if (t < 0) continue;
                    double values[4];
                    if (!sample_texture(uint(t), u, v, values)) {
                        ++c_window;
                        continue;
                    }
                    uint channels = out_info[2u * o];
                    for (uint c = 0u; c < channels; ++c)
                        sums[4u * o + c] = counts[o] == 0u ? values[c] : x86_add(sums[4u * o + c], values[c]);
                    counts[o] += 1u;
                }
            }
        }
        if (!any_covered) ++c_gutter;
        uint base = (row * pc.width + x) * (1u + 4u * pc.outputs);
        uint flags = any_covered ? 1u : 0u;
        for (uint o = 0u; o < pc.outputs; ++o) {
            if (counts[o] == 0u) continue;
            flags |= 2u << o;
            uint channels = out_info[2u * o];
            uint component = out_info[2u * o + 1u];
            for (uint c = 0u; c < channels; ++c)
                out_words[base + 1u + 4u * o + c] = store_bits(kr_div64(sums[4u * o + c], double(counts[o])), component);
        }
        out_words[base] = flags;
    }
    // Every invocation takes part, so the subgroup sums are whole; one atomic per counter and
    // subgroup.
    uint totals[7] = uint[7](subgroupAdd(c_covered), subgroupAdd(c_rays), subgroupAdd(c_hits), subgroupAdd(c_invalid),
                             subgroupAdd(c_window), subgroupAdd(c_gutter), subgroupAdd(c_backface));
    if (subgroupElect()) {
        for (uint i = 0u; i < 7u; ++i)
            if (totals[i] != 0u) atomicAdd(counters[i], totals[i]);
    }
}
