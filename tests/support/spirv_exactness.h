#pragma once
// Reads an embedded SPIR-V module and lists every place where its floating-point arithmetic
// could end up as a fused multiply-add. Exact shaders must give none: each addition,
// subtraction and multiplication carries NoContraction (GLSL `precise`, which glslang does not
// carry into called functions), and no built-in that multiplies and adds in an order of the
// driver's choosing (fma, dot, cross, length, normalize, mix, ...) appears at all.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kr::test {

// One text per finding, such as "OpFMul %17 without NoContraction" or "GLSL.std.450 Fma %17";
// "malformed module" for words that are not a SPIR-V module. Empty for an exact module.
std::vector<std::string> contraction_findings(std::span<const uint32_t> spirv);

// The capabilities the module declares (OpCapability operands, such as 10 Float64 or 11
// Int64), in module order; empty for words that are not a SPIR-V module.
std::vector<uint32_t> declared_capabilities(std::span<const uint32_t> spirv);

}  // namespace kr::test
