#pragma once
// The memory of the client sections the service writes into. A client makes a section at its
// size, but its pages come into being only when first written, and the kernel charges each to
// the process that writes it first: a section the client never filled costs the service its
// whole size (a 16384 x 16384 preview, 1 GiB) the moment it is written, under the service's
// memory limit. So those pages are admitted before anything is written, and taken at once, so
// that the work that follows is admitted beside them.
#include <cstdint>
#include <string>
#include <vector>

#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

// The first `bytes` bytes of `section` are written.
struct SectionWrite {
    std::string section;
    uint64_t bytes = 0;
};

// The outputs that go to a section, each with the bytes a width x height map takes there
// (pipeline::section_bytes). A section declared smaller is left out: the job refuses it as it
// always has.
std::vector<SectionWrite> map_section_writes(const std::vector<const OutputLocation*>& outputs, int32_t width,
                                             int32_t height);

// Opens each section (kr::open_section's errors), admits the pages of the written bytes that no
// one wrote yet with `working` bytes the writing holds beside them (ensure_available_memory:
// BudgetRefused "Not enough memory for the pages of the client sections: ..." when they do not
// fit, after the caches were released), then takes those pages. Writes of 0 bytes are skipped.
void take_section_pages(Service& service, const std::vector<SectionWrite>& writes, uint64_t working = 0);

}  // namespace kr::service
