// The shaders' correctly rounded division and square root against the host's own, bit for
// bit: a million random operand pairs per function, spread over every exponent, over results
// near 1 and over the subnormal range, plus the special values one by one. Runs on the device
// (lavapipe), whose fma() is not fused: the functions must not depend on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/vulkan_fixture.h"
#include "shaders/test_exact_arith_probe.h"

namespace kr {
namespace {

enum Op : uint32_t { kDiv32 = 0, kDiv64 = 1, kSqrt32 = 2, kSqrt64 = 3 };

struct Operands {
    uint64_t a;
    uint64_t b;
};

uint64_t host_result(Op op, const Operands& o) {
    switch (op) {
    case kDiv32:
        return std::bit_cast<uint32_t>(std::bit_cast<float>(uint32_t(o.a)) / std::bit_cast<float>(uint32_t(o.b)));
    case kDiv64:
        return std::bit_cast<uint64_t>(std::bit_cast<double>(o.a) / std::bit_cast<double>(o.b));
    case kSqrt32:
        return std::bit_cast<uint32_t>(std::sqrt(std::bit_cast<float>(uint32_t(o.a))));
    default:
        return std::bit_cast<uint64_t>(std::sqrt(std::bit_cast<double>(o.a)));
    }
}

class ExactArith : public testing::Test {
protected:
    void SetUp() override {
        vk::ContextOptions options;
        options.ray_queries = 0;
        options.shader_float64 = 1;
        options.shader_int64 = 1;
        context_ = test::vulkan_context(options);
        ASSERT_TRUE(context_);
        ASSERT_TRUE(context_->float64_enabled && context_->int64_enabled);
        const VkDescriptorType types[2] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
        pipeline_ = context_->compute_pipeline(shaders::test_exact_arith_probe(), types, 8);
    }

    std::vector<uint64_t> run(Op op, const std::vector<Operands>& operands) {
        vk::Context& c = *context_;
        vk::Buffer in = c.create_buffer(operands.size() * sizeof(Operands), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                        vk::MemoryKind::host);
        std::memcpy(in.mapped, operands.data(), operands.size() * sizeof(Operands));
        vk::Buffer out = c.create_buffer(operands.size() * 8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                         vk::MemoryKind::host_prefer_cached);
        c.bind_storage_buffer(pipeline_, 0, in);
        c.bind_storage_buffer(pipeline_, 1, out);
        const uint32_t push[2] = {static_cast<uint32_t>(operands.size()), op};
        c.submit([&](VkCommandBuffer cmd) {
            c.fns.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_.pipeline);
            c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_.layout, 0, 1, &pipeline_.set,
                                          0, nullptr);
            c.fns.vkCmdPushConstants(cmd, pipeline_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
            c.fns.vkCmdDispatch(cmd, static_cast<uint32_t>((operands.size() + 63) / 64), 1, 1);
            auto barrier = vk::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            c.fns.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                       &barrier, 0, nullptr, 0, nullptr);
        });
        std::vector<uint64_t> results(operands.size());
        std::memcpy(results.data(), out.mapped, results.size() * 8);
        return results;
    }

    // Runs the operands and reports the first few that differ from the host, with their count.
    void expect_host_bits(Op op, const std::vector<Operands>& operands, const char* what) {
        const std::vector<uint64_t> got = run(op, operands);
        uint64_t wrong = 0;
        for (size_t i = 0; i < operands.size(); ++i) {
            const uint64_t want = host_result(op, operands[i]);
            if (got[i] == want) continue;
            if (++wrong <= 5)
                ADD_FAILURE() << what << " op " << op << ": a " << std::hex << operands[i].a << " b " << operands[i].b
                              << " gave " << got[i] << ", the host " << want;
        }
        EXPECT_EQ(wrong, 0u) << what << " op " << op << " of " << operands.size();
    }

    std::unique_ptr<vk::Context> context_;
    vk::Pipeline pipeline_;
};

constexpr size_t kRandomPairs = 1000000;

// Three kinds of operands in turn: any bit pattern (every exponent, NaNs and infinities
// among them), pairs whose quotient lies near 1, and pairs whose quotient is subnormal.
std::vector<Operands> random_operands(bool doubles, bool sqrt_only, uint64_t seed) {
    std::mt19937_64 random(seed);
    const int fraction_bits = doubles ? 52 : 23;
    const int bias = doubles ? 1023 : 127;
    const uint64_t fraction_mask = (uint64_t{1} << fraction_bits) - 1;
    const auto make = [&](uint64_t sign, int64_t biased, uint64_t fraction) {
        return (sign << (doubles ? 63 : 31)) | (uint64_t(biased) << fraction_bits) | (fraction & fraction_mask);
    };
    std::vector<Operands> out(kRandomPairs);
    for (size_t i = 0; i < kRandomPairs; ++i) {
        const uint64_t r1 = random(), r2 = random(), r3 = random();
        Operands& o = out[i];
        switch (i % 3) {
        case 0:
            o = {r1, r2};
            if (!doubles) o = {r1 & 0xffffffffu, r2 & 0xffffffffu};
            break;
        case 1: {
            const int64_t e = 1 + int64_t(r3 % uint64_t(2 * bias));
            const int64_t near = std::clamp<int64_t>(e + int64_t(r3 >> 32) % 5 - 2, 1, 2 * bias);
            o = {make(r1 >> 63, e, r1), make(r2 >> 63, near, r2)};
            break;
        }
        default: {
            // a in the low normal or subnormal range over b near 1 or above: subnormal results,
            // the roundings at the subnormal position among them.
            const int64_t e = int64_t(r3 % 4);
            o = {make(r1 >> 63, e, r1), make(r2 >> 63, bias + int64_t((r3 >> 8) % 4), r2)};
            break;
        }
        }
        if (sqrt_only) o.a &= doubles ? ~(uint64_t{1} << 63) : ~uint64_t{0x80000000u};
    }
    return out;
}

TEST_F(ExactArith, AMillionRandomOperandsGiveTheHostsBits) {
    expect_host_bits(kDiv32, random_operands(false, false, 1), "random");
    expect_host_bits(kDiv64, random_operands(true, false, 2), "random");
    expect_host_bits(kSqrt32, random_operands(false, true, 3), "random");
    expect_host_bits(kSqrt64, random_operands(true, true, 4), "random");
}

TEST_F(ExactArith, SpecialValuesGiveTheHostsBits) {
    const std::vector<uint32_t> floats = {
        0x00000000, 0x80000000,              // +0, -0
        0x7f800000, 0xff800000,              // +inf, -inf
        0x7fc00000, 0xffc00000, 0x7fc12345,  // quiet NaNs, one with a payload
        0x7f800001, 0xff812345,              // signalling NaNs
        0x00000001, 0x80000001, 0x00000003,  // the smallest subnormals
        0x007fffff, 0x00400000, 0x00000100,  // the largest subnormal, others
        0x00800000, 0x7f7fffff, 0xff7fffff,  // the smallest normal, the largest finite
        0x3f800000, 0x40000000, 0x40400000,  // 1, 2, 3
        0x40a00000, 0xc0a00000, 0x3f800001,  // 5, -5, 1 + ulp
        0x3fffffff, 0x34000000, 0x4b7fffff,  // just below 2, 2^-23, 2^24 - 1
    };
    const std::vector<uint64_t> doubles = {
        0x0000000000000000, 0x8000000000000000, 0x7ff0000000000000, 0xfff0000000000000,
        0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000012345, 0x7ff0000000000001,
        0xfff0000000054321, 0x0000000000000001, 0x8000000000000001, 0x0000000000000003,
        0x000fffffffffffff, 0x0008000000000000, 0x0000000000000100, 0x0010000000000000,
        0x7fefffffffffffff, 0xffefffffffffffff, 0x3ff0000000000000, 0x4000000000000000,
        0x4008000000000000, 0x4014000000000000, 0xc014000000000000, 0x3ff0000000000001,
        0x3fffffffffffffff, 0x3cb0000000000000, 0x433fffffffffffff,
    };
    // Every ordered pair: NaN propagation and quieting, 0/0, inf/inf, x/0, 0/x, overflow
    // (largest / smallest), underflow to zero, the exact ties at the subnormal position
    // (smallest subnormal / 2, 3 x smallest / 2), 1/3, -0/5.
    std::vector<Operands> pairs32, pairs64, singles32, singles64;
    for (uint32_t a : floats) {
        singles32.push_back({a, 0});
        for (uint32_t b : floats) pairs32.push_back({a, b});
    }
    for (uint64_t a : doubles) {
        singles64.push_back({a, 0});
        for (uint64_t b : doubles) pairs64.push_back({a, b});
    }
    expect_host_bits(kDiv32, pairs32, "special");
    expect_host_bits(kDiv64, pairs64, "special");
    expect_host_bits(kSqrt32, singles32, "special");
    expect_host_bits(kSqrt64, singles64, "special");

    // The cases named on their own, with the values the host must give.
    const std::vector<uint64_t> named = run(kDiv64, {{std::bit_cast<uint64_t>(1.0), std::bit_cast<uint64_t>(3.0)},
                                                     {std::bit_cast<uint64_t>(-0.0), std::bit_cast<uint64_t>(5.0)},
                                                     {0x0000000000000001, std::bit_cast<uint64_t>(2.0)},
                                                     {0x0000000000000003, std::bit_cast<uint64_t>(2.0)}});
    EXPECT_EQ(std::bit_cast<double>(named[0]), 1.0 / 3.0);
    EXPECT_EQ(named[1], 0x8000000000000000u);  // -0
    EXPECT_EQ(named[2], 0u);                   // half the smallest subnormal: a tie, to even
    EXPECT_EQ(named[3], 2u);                   // 1.5 of it: a tie, to even
    const uint64_t subnormal = 0x000123456789abcd;
    const std::vector<uint64_t> root = run(kSqrt64, {{subnormal, 0}});
    EXPECT_EQ(root[0], std::bit_cast<uint64_t>(std::sqrt(std::bit_cast<double>(subnormal))));
}

}  // namespace
}  // namespace kr
