#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shaders/exact_v3_trace.h"
#include "shaders/padded_boxes.h"
#include "shaders/resident_exact.h"
#include "shaders/resident_fp32.h"
#include "shaders/resident_fp32_resolve.h"
#include "shaders/test_exact_arith_probe.h"
#include "shaders/test_mul_add.h"
#include "shaders/test_mul_add_dot.h"
#include "shaders/test_mul_add_fused.h"
#include "shaders/test_mul_add_precise_caller.h"
#include "shaders/trace_exact_hybrid.h"
#include "shaders/trace_fp32.h"
#include "shaders/trace_fp64.h"
#include "shaders/transfer_mesh_to_mesh.h"
#include "shaders/transfer_uv_to_uv.h"
#include "support/spirv_exactness.h"

namespace {

struct Module {
    const char* name;
    std::span<const uint32_t> (*words)();
};

// Every embedded module whose floating-point arithmetic must be exact: each shader that
// promises results bit for bit with the CPU adds its module here.
const Module kExactModules[] = {
    {"test_mul_add", kr::shaders::test_mul_add},
    {"trace_fp32", kr::shaders::trace_fp32},
    {"trace_fp64", kr::shaders::trace_fp64},
    {"trace_exact_hybrid", kr::shaders::trace_exact_hybrid},
    {"resident_exact", kr::shaders::resident_exact},
    {"test_exact_arith_probe", kr::shaders::test_exact_arith_probe},
    {"transfer_uv_to_uv", kr::shaders::transfer_uv_to_uv},
    {"transfer_mesh_to_mesh", kr::shaders::transfer_mesh_to_mesh},
    {"exact_v3_trace", kr::shaders::exact_v3_trace},
    {"padded_boxes", kr::shaders::padded_boxes},
};

TEST(ExactShaders, NoEmbeddedExactModuleCanFuseAMultiplyAdd) {
    for (const Module& m : kExactModules) {
        const std::vector<std::string> findings = kr::test::contraction_findings(m.words());
        EXPECT_TRUE(findings.empty()) << m.name << ": " << testing::PrintToString(findings);
    }
}

// The fp64 trace module runs on contexts made without 64-bit integers, the fp32 one on
// devices without 64-bit floats.
TEST(ExactShaders, TraceModulesDeclareOnlyTheArithmeticTheirContextsEnable) {
    constexpr uint32_t kFloat64 = 10, kInt64 = 11;
    const auto declares = [](std::span<const uint32_t> words, uint32_t capability) {
        const std::vector<uint32_t> caps = kr::test::declared_capabilities(words);
        return std::find(caps.begin(), caps.end(), capability) != caps.end();
    };
    EXPECT_TRUE(declares(kr::shaders::trace_fp64(), kFloat64));
    EXPECT_FALSE(declares(kr::shaders::trace_fp64(), kInt64));
    EXPECT_FALSE(declares(kr::shaders::trace_fp32(), kFloat64));
    EXPECT_FALSE(declares(kr::shaders::trace_fp32(), kInt64));
    EXPECT_TRUE(declares(kr::shaders::trace_exact_hybrid(), kFloat64));
    EXPECT_FALSE(declares(kr::shaders::trace_exact_hybrid(), kInt64));
    // The exact primary modules declare round-to-nearest floats; the plain ones leave it open.
    constexpr uint32_t kRoundingModeRte = 4467;
    EXPECT_TRUE(declares(kr::shaders::trace_exact_hybrid(), kRoundingModeRte));
    EXPECT_TRUE(declares(kr::shaders::exact_v3_trace(), kRoundingModeRte));
    EXPECT_FALSE(declares(kr::shaders::trace_fp64(), kRoundingModeRte));
    EXPECT_FALSE(declares(kr::shaders::trace_fp32(), kRoundingModeRte));
}

// The resident bake checks for exactly these before it builds its pipeline: 64-bit floats and
// integers, subgroup arithmetic and ray queries, and for the exact module round-to-nearest
// float arithmetic (RoundingModeRTE), which only that module declares.
TEST(ExactShaders, ResidentModulesDeclareWhatTheBakeChecksFor) {
    const std::vector<uint32_t> wanted = {1, 10, 11, 61, 63, 4472};  // Shader ... RayQueryKHR
    const std::vector<uint32_t> wanted_exact = {1, 10, 11, 61, 63, 4467, 4472};
    const auto sorted_caps = [](std::span<const uint32_t> words) {
        std::vector<uint32_t> caps = kr::test::declared_capabilities(words);
        std::sort(caps.begin(), caps.end());
        return caps;
    };
    EXPECT_EQ(sorted_caps(kr::shaders::resident_exact()), wanted_exact);
    EXPECT_EQ(sorted_caps(kr::shaders::resident_fp32_resolve()), wanted);
    EXPECT_EQ(sorted_caps(kr::shaders::resident_fp32()), wanted);
}

// The GPU transfer checks for 64-bit floats and integers, subgroup arithmetic and round-to-nearest
// floats (RoundingModeRTE, 4467), and for ray queries in mesh to mesh only: UV to UV runs on
// contexts made without them.
TEST(ExactShaders, TransferModulesDeclareWhatTheTransferChecksFor) {
    const auto sorted_caps = [](std::span<const uint32_t> words) {
        std::vector<uint32_t> caps = kr::test::declared_capabilities(words);
        std::sort(caps.begin(), caps.end());
        return caps;
    };
    EXPECT_EQ(sorted_caps(kr::shaders::transfer_uv_to_uv()), (std::vector<uint32_t>{1, 10, 11, 61, 63, 4467}));
    EXPECT_EQ(sorted_caps(kr::shaders::transfer_mesh_to_mesh()),
              (std::vector<uint32_t>{1, 10, 11, 61, 63, 4467, 4472}));
}

bool any_contains(const std::vector<std::string>& findings, const std::string& part) {
    for (const std::string& f : findings)
        if (f.find(part) != std::string::npos) return true;
    return false;
}

TEST(ExactShaders, TheCheckCatchesEachWayAMultiplyAddSlipsIn) {
    const struct {
        const char* what;
        std::span<const uint32_t> words;
        std::vector<const char*> expected;
    } cases[] = {
        {"fma() itself", kr::shaders::test_mul_add_fused(), {"GLSL.std.450 Fma %"}},
        {"precise at the caller does not reach into the helper", kr::shaders::test_mul_add_precise_caller(),
         {"OpFMul %", "OpFAdd %", " without NoContraction"}},
        {"dot() adds its products in an order of the driver's choosing", kr::shaders::test_mul_add_dot(),
         {"OpDot %"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> findings = kr::test::contraction_findings(c.words);
        for (const char* part : c.expected)
            EXPECT_TRUE(any_contains(findings, part)) << c.what << " lacks '" << part << "' in "
                                                      << testing::PrintToString(findings);
    }
}

TEST(ExactShaders, WordsThatAreNoModuleAreReported) {
    const std::vector<uint32_t> good(kr::shaders::test_mul_add().begin(), kr::shaders::test_mul_add().end());
    std::vector<uint32_t> overrun = good;
    overrun.push_back((3u << 16) | 1u);  // a three-word instruction with one word left
    std::vector<uint32_t> wrong_magic = good;
    wrong_magic[0] = 0x03022307;
    std::vector<uint32_t> zero_length = good;
    zero_length[5] = 0;
    const std::vector<std::vector<uint32_t>> cases = {{}, {0x07230203, 0, 0, 0}, overrun, wrong_magic, zero_length};
    for (const auto& words : cases)
        EXPECT_EQ(kr::test::contraction_findings(words), std::vector<std::string>{"malformed module"});
}

}  // namespace
