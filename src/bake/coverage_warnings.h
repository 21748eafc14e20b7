#pragma once
// The warnings every bake shares: a bake whose maps come out empty or nearly so still
// succeeds, so the user is told what happened and what usually causes it. The texts carry no
// prefix: each command puts its own in front, and the service also sends them as events, since
// an add-on's user never sees the coverage figures of a report.
#include <cstdint>
#include <string>
#include <vector>

#include "bake/name_groups.h"
#include "image/padding.h"

namespace kr {

struct BakeWarning {
    // "nothing_covered", "nothing_hit", "few_hits", "unmatched_low_objects"; the transfer adds
    // "no_source_uvs" and "nothing_sampled"
    std::string reason;
    std::string text;
};

// Fewer than half of the covered texels (or sub-samples) found the high mesh; callers tell
// a bake that found nothing at all first, in words of its own.
bool few_hits(uint64_t covered, uint64_t hits);

// What became of the covered texels that found nothing, as the end of the few-hits sentence:
// padding spreads the hits' values into them as far as its mode and width reach, and the rest
// hold `fill` (what the bake writes where nothing was found). `all_reached` is for a caller
// that counted that padding reached every one of them.
std::string missed_texels(PaddingMode mode, int32_t width, const std::string& fill, bool all_reached = false);

// "only H of the C <unit> (P%) found the high mesh, and <missed>; check ... (<distances>)".
// `distances` names the distance options and their values, as the bake's report has them.
BakeWarning few_hits_warning(uint64_t covered, uint64_t hits, const std::string& unit, const std::string& missed,
                             const std::string& distances);

// How name matching was asked for: "--match name, low suffix "_low", high suffix "_high"".
std::string match_setting(bool objects, const std::string& low_suffix, const std::string& high_suffix);

// The names, the first ten of them and a count of the rest.
std::string name_list(const std::vector<std::string>& names);

// The warning of a bake whose rays all missed: `none` ("none of the N ... found the high mesh"),
// then, when no low object has a high partner, that as the cause, else `check` (what to check).
BakeWarning nothing_hit_warning(const std::string& none, const std::string& check, const UnmatchedLowObjects& unmatched,
                                const std::string& setting);

// Adds the warning about low objects that name matching left without a high partner, unless the
// nothing-hit warning already gave them as its cause (no partner at all and nothing hit).
void add_unmatched_warning(std::vector<BakeWarning>& warnings, const UnmatchedLowObjects& unmatched, bool none_hit,
                           const std::string& setting);

}  // namespace kr
