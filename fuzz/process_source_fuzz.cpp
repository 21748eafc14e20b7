// The client-memory source over fuzzed ranges of this very process: mapped, unmapped, partly
// mapped and wrapping ranges. Every read either copies or throws SourceError with the lowest
// failing piece; nothing may fault in the service.
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/process_memory.h"
#include "service/array_source.h"

namespace {

// A mapped block to aim at, so that some ranges succeed and some run off its end.
const std::vector<unsigned char>& target() {
    static const std::vector<unsigned char> bytes(1 << 20, 0x5a);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kr::platform::ProcessMemory self;
    if (!self.is_open() && self.open(static_cast<uint32_t>(::getpid())) != 0) std::abort();
    FuzzedDataProvider in(data, size);
    const auto source = kr::service::open_process_source(self, 1);
    uint64_t offset;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: offset = reinterpret_cast<uint64_t>(target().data()) + in.ConsumeIntegralInRange<uint64_t>(0, 2 << 20); break;
        case 1: offset = ~uint64_t{0} - in.ConsumeIntegralInRange<uint64_t>(0, 1 << 16); break;
        default: offset = in.ConsumeIntegral<uint64_t>(); break;
    }
    const uint64_t count = in.ConsumeIntegralInRange<uint64_t>(0, 3 << 20);
    std::vector<unsigned char> out(count);
    try {
        source->read(offset, count, out.data());
    } catch (const kr::service::SourceError&) {
    }
    return 0;
}
