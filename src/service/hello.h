#pragma once
#include <string>

#include "service/serve_options.h"

namespace kr::service {

// The fields of the hello reply: version, protocol, GPU summary, thread count, process id and
// the fixed capability lists, as the compact text of one JSON object. The GPU is probed by
// the first call in the process only.
std::string hello_reply(const ServeOptions& options);

}  // namespace kr::service
