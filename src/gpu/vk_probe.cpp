#include "gpu/vk_probe.h"

namespace kr::vk {

// This build carries no GPU path yet: the probe answers that none can run.
DeviceInfo probe() { return DeviceInfo{}; }

}  // namespace kr::vk
