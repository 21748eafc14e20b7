/*
 * Turns the counters of a finished bake into messages for the user. bake_warnings picks at most
 * one coverage warning, then lets the name matching add its own after it. The helpers build their
 * text from the report and the options alone; the two meshes are read only to find the low objects
 * left without a partner.
 */
#include "pipeline/bake_warnings.h"

#include <cstdio>
#include <string>

#include "bake/name_groups.h"

namespace kr::pipeline {
namespace {

std::string distances_of(const Report& r) {
    // The fixed words take 61 characters and a number in %.9g at most 16, so the longest text has
    // 109 and is not cut.
    char text[200];
    std::snprintf(text, sizeof text, "--front, --rear, --relative-scale: front %.9g and rear %.9g at scale %.9g",
                  double(r.front), double(r.rear), double(r.scale));
    return text;
}

BakeWarning empty_layout(const Options& o) {
    const NormalBakeSettings& s = o.settings;
    return {"nothing_covered",
            "no texel of the " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                " maps lies on the low mesh's UVs (are they all in one point, outside UDIM tile " +
                std::to_string(s.udim) + ", or on triangles of zero area?); the maps hold no baked value"};
}

// Reversed high faces, when they turned away most of the rays that found nothing.
std::string backface_cause_of(const Report& r) {
    return backface_cause_if_dominant(r.rays, r.hits, r.backface_misses, "--ignore-backface 0");
}

// Takes the unmatched objects as well, since a failed name match can be why every ray missed;
// few_hits_of does without them.
BakeWarning nothing_hit(const Report& r, const Options& o, const UnmatchedLowObjects& unmatched) {
    return nothing_hit_warning("none of the " + std::to_string(r.rays) + " rays found the high mesh",
                               "check the ray distances (" + distances_of(r) +
                                   "), the placement of the high mesh over the low one, and the scale of both meshes",
                               unmatched, match_setting(o.match_objects, o.low_suffix, o.high_suffix),
                               backface_cause_of(r));
}

// Covered texels the first padding left empty take the flat normal, so a bake that filled
// none had every miss padded.
BakeWarning few_hits_of(const Report& r, const Options& o) {
    const std::string missed =
        missed_texels(o.padding, o.dilation, "the flat normal", r.coverage_filled == 0);
    return few_hits_warning(r.coverage_texels, r.coverage_hits, "covered texels", missed, distances_of(r),
                            backface_cause_of(r));
}

}  // namespace

std::vector<BakeWarning> bake_warnings(const Report& report, const Options& options, const Mesh& low,
                                       const Mesh& high) {
    UnmatchedLowObjects unmatched;
    // The names are searched again only when the bake counted unmatched objects; otherwise the
    // list stays empty.
    if (options.match_names && report.unmatched_low_objects != 0)
        unmatched = find_unmatched_low_objects(low, high, options.low_suffix, options.high_suffix,
                                               options.match_objects);
    std::vector<BakeWarning> warnings;
    // A bake that cast no rays also has zero hits, but does not count as one whose rays all
    // missed.
    const bool none_hit = report.rays != 0 && report.hits == 0;
    if (report.samples_covered == 0) {
        warnings.push_back(empty_layout(options));
    } else if (none_hit) {
        warnings.push_back(nothing_hit(report, options, unmatched));
    } else if (few_hits(report.coverage_texels, report.coverage_hits)) {
        warnings.push_back(few_hits_of(report, options));
    }
    // Runs whichever branch was taken, so a bake with good coverage can still be warned about its
    // names.
    add_unmatched_warning(warnings, unmatched, none_hit,
                          match_setting(options.match_objects, options.low_suffix, options.high_suffix));
    return warnings;
}

}  // namespace kr::pipeline
