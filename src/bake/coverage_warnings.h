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

// The rays that found nothing were mostly turned away by back faces: more than half of the
// `missed` rays had a back face for their nearest hit (the tracer's count, `turned`).
bool backfaces_dominate(uint64_t missed, uint64_t turned);

// That cause in words, for the warnings to name before anything else they suggest: "the high
// mesh's faces point away from the low one: for T of the M rays that found nothing ... ;
// <keep> keeps such hits". `keep` is the command's option that keeps back-face hits.
std::string backface_cause(uint64_t missed, uint64_t turned, const std::string& keep);

// The back-face cause of a bake that cast `rays` and had `hits` of them find the high mesh,
// `turned` of the rest turned away by back faces: backface_cause when back faces dominate the
// rays that found nothing, else "" (the warnings then name no cause).
std::string backface_cause_if_dominant(uint64_t rays, uint64_t hits, uint64_t turned, const std::string& keep);

// "only H of the C <unit> (P%) found the high mesh, and <missed>; check ... (<distances>)".
// `distances` names the distance options and their values, as the bake's report has them.
// A `cause` (backface_cause) comes before the checks, which then read "otherwise check".
BakeWarning few_hits_warning(uint64_t covered, uint64_t hits, const std::string& unit, const std::string& missed,
                             const std::string& distances, const std::string& cause = {});

// How name matching was asked for: "--match name, low suffix "_low", high suffix "_high"".
std::string match_setting(bool objects, const std::string& low_suffix, const std::string& high_suffix);

// The names, the first ten of them and a count of the rest.
std::string name_list(const std::vector<std::string>& names);

// The warning of a bake whose rays all missed: `none` ("none of the N ... found the high mesh"),
// then, when no low object has a high partner, that as the cause, else the back-face `cause`
// when one is given and then "otherwise" `check`, else `check` (what to check).
BakeWarning nothing_hit_warning(const std::string& none, const std::string& check, const UnmatchedLowObjects& unmatched,
                                const std::string& setting, const std::string& cause = {});

// Adds the warning about low objects that name matching left without a high partner, unless the
// nothing-hit warning already gave them as its cause (no partner at all and nothing hit).
void add_unmatched_warning(std::vector<BakeWarning>& warnings, const UnmatchedLowObjects& unmatched, bool none_hit,
                           const std::string& setting);

}  // namespace kr
