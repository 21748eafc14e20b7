#pragma once
#include <string>

#include "gpu/vk_probe.h"
#include "service/serve_options.h"

namespace kr::service {

// The fields of the hello reply: version, protocol, GPU summary, thread count, process id and
// the fixed capability lists, as the compact text of one JSON object. The GPU is probed by the
// first call in the process that `admit_probe` lets probe (vk::ProbeAdmission): its refusal
// reaches the caller, and the next call asks again.
std::string hello_reply(const ServeOptions& options, const vk::ProbeAdmission& admit_probe = {});

}  // namespace kr::service
