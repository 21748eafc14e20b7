#pragma once
// Which failures are the GPU's. A step that works on the device (a Vulkan context, a GPU scene
// or tables, the uploads and dispatches of a GPU run, a limit of the GPU path) runs through
// on_the_gpu, or throws GpuStepError itself. Callers fall back to the CPU, and release what
// they hold on the device, on this error only: a failure of the inputs is the same on every
// backend, so it keeps its own type and is reported once, as itself.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace kr {

// A failure of a step on the GPU, with the failure's own text and kind.
class GpuStepError : public Error {
public:
    explicit GpuStepError(const std::string& message, int32_t kind = kErrorGeneral) : Error(message, kind) {}
};

// Runs `step`, which works on the GPU: a kr::Error it throws becomes a GpuStepError with the
// same text and kind. A cancellation, and every exception that is not a kr::Error, pass as
// they were thrown.
template <typename Step>
auto on_the_gpu(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const Cancelled&) {
        throw;
    } catch (const GpuStepError&) {
        throw;
    } catch (const Error& e) {
        throw GpuStepError(e.what(), e.kind);
    }
}

}  // namespace kr
