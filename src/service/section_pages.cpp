/*
 * Selects the outputs that go to a section, then has the still unwritten pages of those sections
 * admitted before a job writes to them. Opening, summing, admitting and taking run in that order,
 * so a refusal comes before any page is taken.
 */
#include "service/section_pages.h"

#include "image/map_section.h"
#include "image/shared_section.h"
#include "service/memory_ops.h"

namespace kr::service {

std::vector<SectionWrite> map_section_writes(const std::vector<const OutputLocation*>& outputs, int32_t width,
                                             int32_t height) {
    std::vector<SectionWrite> writes;
    const uint64_t bytes = pipeline::section_bytes(width, height);
    for (const OutputLocation* output : outputs)
        if (output->present && !output->section.empty() && output->size >= bytes)
            writes.push_back({output->section, bytes});
    return writes;
}

void take_section_pages(Service& service, const std::vector<SectionWrite>& writes, uint64_t working) {
    std::vector<Section> sections;
    uint64_t untouched = 0;
    // Every section is opened before anything is admitted, so the admission covers their sum, and
    // one that fails to open stops the call with no page taken.
    for (const SectionWrite& write : writes) {
        if (write.bytes == 0) continue;
        sections.push_back(open_section(write.section, write.bytes));
        untouched += sections.back().untouched_bytes(0, write.bytes);
    }
    // Working bytes alone still need admission.
    if (untouched == 0 && working == 0) return;
    ensure_available_memory(service, untouched + working, "the pages of the client sections",
                            "close other programs, or write the sections in the client first so that their pages "
                            "are its own");
    for (Section& section : sections) section.take_pages(0, section.size());
}

}  // namespace kr::service
