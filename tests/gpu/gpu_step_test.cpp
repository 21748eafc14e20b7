// Which failures of a GPU step become the GPU's: every kr::Error, with its text and kind; not
// a cancellation, and not what is no kr::Error at all.
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gpu/gpu_step.h"

namespace kr {
namespace {

struct Outcome {
    bool gpu = false;  // a GpuStepError came out
    std::string text;
    int32_t kind = -1;  // of a kr::Error, else -1
};

Outcome outcome_of(const std::function<void()>& failing) {
    try {
        on_the_gpu(failing);
    } catch (const GpuStepError& e) {
        return {true, e.what(), e.kind};
    } catch (const Error& e) {
        return {false, e.what(), e.kind};
    } catch (const std::exception& e) {
        return {false, e.what(), -1};
    }
    return {false, "no failure", -1};
}

TEST(GpuStep, KrErrorsBecomeTheGpusWithTheirTextAndKind) {
    const struct {
        std::function<void()> step;
        Outcome expected;
    } cases[] = {
        {[] { throw Error("Vulkan: vkCreateBuffer failed (VkResult -2)"); },
         {true, "Vulkan: vkCreateBuffer failed (VkResult -2)", kErrorGeneral}},
        {[] { throw OutOfMemory(1, "Not enough GPU memory for the scene", 10, 5); },
         {true, "Not enough GPU memory for the scene", kErrorGpuOutOfMemory}},
        {[] { throw OutOfMemory(0, "Not enough memory", 10, 5); },
         {true, "Not enough memory", kErrorHostOutOfMemory}},
        {[] { throw DeviceLost("Vulkan: vkQueueSubmit failed: the graphics device was lost (VkResult -4)"); },
         {true, "Vulkan: vkQueueSubmit failed: the graphics device was lost (VkResult -4)", kErrorDeviceLost}},
        {[] { throw GpuTimeout("Vulkan: the GPU did not finish within 100 ms"); },
         {true, "Vulkan: the GPU did not finish within 100 ms", kErrorTimeout}},
        {[] { throw GpuStepError("transfer: the GPU path takes at most 8 outputs"); },
         {true, "transfer: the GPU path takes at most 8 outputs", kErrorGeneral}},
        // A cancellation stays one, and what is no kr::Error is left to the caller.
        {[] { throw Cancelled(); }, {false, "cancelled", kErrorCancelled}},
        {[] { throw std::bad_alloc(); }, {false, std::bad_alloc().what(), -1}},
        {[] { throw std::runtime_error("a plain failure"); }, {false, "a plain failure", -1}},
    };
    for (const auto& c : cases) {
        const Outcome o = outcome_of(c.step);
        EXPECT_EQ(o.gpu, c.expected.gpu) << c.expected.text;
        EXPECT_EQ(o.text, c.expected.text);
        EXPECT_EQ(o.kind, c.expected.kind) << c.expected.text;
    }
}

TEST(GpuStep, AStepThatSucceedsGivesItsValue) {
    EXPECT_EQ(on_the_gpu([] { return std::string("scene"); }), "scene");
    int runs = 0;
    on_the_gpu([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kr
