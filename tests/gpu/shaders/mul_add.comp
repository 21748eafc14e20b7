#version 460
// result[i] = a[i] * b[i] + c[i], rounded after the product and after the sum. The default
// module is written the way exact shaders must be; the variants show what the exactness check
// of the embedded modules has to catch.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer A { float a[]; };
layout(set = 0, binding = 1) readonly buffer B { float b[]; };
layout(set = 0, binding = 2) readonly buffer C { float c[]; };
layout(set = 0, binding = 3) writeonly buffer Result { float result[]; };
layout(push_constant) uniform Push { uint count; } pc;

#if defined(KR_FUSED)
float mul_add(float x, float y, float z) { return fma(x, y, z); }
#elif defined(KR_LOOSE)
float mul_add(float x, float y, float z) { return x * y + z; }
#elif defined(KR_DOT)
float mul_add(float x, float y, float z) { return dot(vec2(x, z), vec2(y, 1.0)); }
#else
// Every value is declared precise here: glslang does not carry `precise` from a caller's
// variable into the body of a called function.
float mul_add(float x, float y, float z) {
    precise float p = x * y;
    precise float r = p + z;
    return r;
}
#endif

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count) return;
#if defined(KR_PRECISE_CALLER)
    precise float r = mul_add(a[i], b[i], c[i]);
    result[i] = r;
#else
    result[i] = mul_add(a[i], b[i], c[i]);
#endif
}
