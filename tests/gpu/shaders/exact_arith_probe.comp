#version 460
// Runs one of the correctly rounded functions on every operand pair of a buffer, through the
// float and double wrappers the bake shaders call, so that the results can be compared with
// the host's own division and square root bit for bit.
#extension GL_ARB_gpu_shader_int64 : require

layout(local_size_x = 64) in;

#include "../../../src/gpu/shaders/exact_arith.glsl"

struct Operands {
    uint64_t a;
    uint64_t b;
};

layout(set = 0, binding = 0, std430) readonly buffer Inputs { Operands operands[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Outputs { uint64_t results[]; };
layout(push_constant, std430) uniform Push {
    uint count;
    uint op;  // 0 kr_div32, 1 kr_div64, 2 kr_sqrt32, 3 kr_sqrt64
} pc;

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (id >= pc.count) return;
    Operands o = operands[id];
    uint64_t r = 0UL;
    if (pc.op == 0u) {
        r = uint64_t(floatBitsToUint(kr_div32(uintBitsToFloat(uint(o.a)), uintBitsToFloat(uint(o.b)))));
    } else if (pc.op == 1u) {
        r = doubleBitsToUint64(kr_div64(uint64BitsToDouble(o.a), uint64BitsToDouble(o.b)));
    } else if (pc.op == 2u) {
        r = uint64_t(floatBitsToUint(kr_sqrt32(uintBitsToFloat(uint(o.a)))));
    } else {
        r = doubleBitsToUint64(kr_sqrt64(uint64BitsToDouble(o.a)));
    }
    results[id] = r;
}
