/*
 * Turns a bake's ray and coverage counts into the sentences a user reads when the high mesh was
 * found rarely or not at all. The predicates few_hits and backfaces_dominate judge the counts, the
 * text helpers phrase causes and settings, and the functions that return a BakeWarning join those
 * pieces into one text with a reason tag. A cause travels as a string, and an empty one means
 * there is none to name. No state is kept between calls.
 */
#include "bake/coverage_warnings.h"

#include <cstdio>

namespace kr {
namespace {

// A mesh of thousands of unmatched parts must not bury the terminal.
constexpr size_t kNamesShown = 10;

}  // namespace

// The first test keeps the unsigned subtraction from wrapping when hits exceeds covered. Exactly
// half does not count as few: 2 of 5 gives 2 < 3, true, but 2 of 4 gives 2 < 2, false.
bool few_hits(uint64_t covered, uint64_t hits) { return hits < covered && hits < covered - hits; }

std::string missed_texels(PaddingMode mode, int32_t width, const std::string& fill, bool all_reached) {
    if (width <= 0 || mode == PaddingMode::passthrough) return "the rest hold " + fill;
    if (all_reached || mode == PaddingMode::infinite || mode == PaddingMode::diffusion)
        return "padding spreads their values over the rest";
    // Ring padding stops at its width; transparent and colour padding go on with their own value.
    const std::string beyond = mode == PaddingMode::color ? "the padding colour" : fill;
    return "padding spreads their values up to " + std::to_string(width) + (width == 1 ? " texel" : " texels") +
           " into the rest, which hold " + beyond + " beyond that";
}

bool backfaces_dominate(uint64_t missed, uint64_t turned) { return turned <= missed && turned > missed - turned; }

std::string backface_cause(uint64_t missed, uint64_t turned, const std::string& keep) {
    const std::string rays = turned == missed ? "all " + std::to_string(missed)
                                              : std::to_string(turned) + " of the " + std::to_string(missed);
    return "the high mesh's faces point away from the low one: for " + rays +
           " rays that found nothing, the nearest hit was a back face (are the high mesh's windings or normals "
           "reversed?); " + keep + " keeps such hits";
}

std::string backface_cause_if_dominant(uint64_t rays, uint64_t hits, uint64_t turned, const std::string& keep) {
    // When hits exceeds rays, missed is held at 0 instead of wrapping to a huge count;
    // backfaces_dominate then answers false for whatever value turned has, and the cause stays
    // empty.
    const uint64_t missed = rays >= hits ? rays - hits : 0;
    return backfaces_dominate(missed, turned) ? backface_cause(missed, turned, keep) : std::string();
}

BakeWarning few_hits_warning(uint64_t covered, uint64_t hits, const std::string& unit, const std::string& missed,
                             const std::string& distances, const std::string& cause) {
    char share[32];
    // covered is the divisor and must not be 0, which a true few_hits guarantees. One decimal is
    // kept, so 49.96% prints as 50.0%.
    std::snprintf(share, sizeof share, "%.1f%%", 100.0 * double(hits) / double(covered));
    return {"few_hits",
            "only " + std::to_string(hits) + " of the " + std::to_string(covered) + " " + unit + " (" + share +
                ") found the high mesh, and " + missed + "; " + (cause.empty() ? "" : cause + "; otherwise ") +
                "check that both meshes have the same up axis (one exported Z-up, the other Y-up?), the placement "
                "of the high mesh over the low one, the scale of both meshes, and the ray distances (" +
                distances + ")"};
}

std::string match_setting(bool objects, const std::string& low_suffix, const std::string& high_suffix) {
    return std::string("--match ") + (objects ? "objects" : "name") + ", low suffix \"" + low_suffix +
           "\", high suffix \"" + high_suffix + "\"";
}

std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i > 0 ? ", " : "") + names[i];
    if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return text;
}

BakeWarning nothing_hit_warning(const std::string& none, const std::string& check, const UnmatchedLowObjects& unmatched,
                                const std::string& setting, const std::string& cause) {
    // Missing partners outrank the back-face cause: when no low object has a high partner, that
    // alone explains the misses, so neither cause nor check is mentioned.
    if (!unmatched.names.empty() && !unmatched.any_matched)
        return {"nothing_hit", none + ": no low object has a high object of its name (" + setting +
                                   "); low objects without a partner: " + name_list(unmatched.names)};
    if (!cause.empty()) return {"nothing_hit", none + "; " + cause + "; otherwise " + check};
    return {"nothing_hit", none + "; " + check};
}

void add_unmatched_warning(std::vector<BakeWarning>& warnings, const UnmatchedLowObjects& unmatched, bool none_hit,
                           const std::string& setting) {
    // A partly matched bake gets this warning even when nothing was hit, because
    // nothing_hit_warning lists the names only when no object matched.
    if (unmatched.names.empty() || (!unmatched.any_matched && none_hit)) return;
    warnings.push_back({"unmatched_low_objects", "these low objects have no high object of their name, so their "
                                                 "rays find nothing (" + setting + "): " + name_list(unmatched.names)});
}

}  // namespace kr
