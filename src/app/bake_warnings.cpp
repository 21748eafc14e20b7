/*
 * Turns the figures of a finished Normal bake into advice on standard error. warn_about_bake first
 * finds the low objects without a partner, then picks at most one diagnosis, testing from the
 * emptiest result to the mildest, and may add the list of partnerless objects after it. The
 * helpers only build and print text from the report and the options, and keep no state between
 * calls.
 */
#include "app/bake_warnings.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "bake/name_groups.h"

namespace kr::app {
namespace {

// A mesh of thousands of unmatched parts must not bury the terminal.
constexpr size_t kNamesShown = 10;

void warn(const std::string& text) {
    std::cerr << "korrin: warning: " << text << '\n';
    std::cerr.flush();
}

// Nine significant digits identify a 32-bit float exactly, so distances that differ never print
// alike.
std::string distances_of(const pipeline::Report& r) {
    char text[160];
    std::snprintf(text, sizeof text, "front %.9g and rear %.9g at scale %.9g", double(r.front), double(r.rear),
                  double(r.scale));
    return text;
}

std::string match_setting(const pipeline::Options& o) {
    return std::string("--match ") + (o.match_objects ? "objects" : "name") + ", low suffix \"" + o.low_suffix +
           "\", high suffix \"" + o.high_suffix + "\"";
}

// Twelve names give the first ten, joined by commas, and " and 2 more"; exactly ten give no such
// ending.
std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i > 0 ? ", " : "") + names[i];
    if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return text;
}

void warn_empty_layout(const pipeline::Options& o) {
    const NormalBakeSettings& s = o.settings;
    warn("no texel of the " + std::to_string(s.width) + " x " + std::to_string(s.height) +
         " maps lies on the low mesh's UVs (are they all in one point, outside UDIM tile " + std::to_string(s.udim) +
         ", or on triangles of zero area?); the maps hold no baked value");
}

void warn_nothing_hit(const pipeline::Report& r, const pipeline::Options& o, const UnmatchedLowObjects& unmatched) {
    const std::string none = "none of the " + std::to_string(r.rays) + " rays found the high mesh";
    // Names are blamed only when not one object found a partner. If some did, the ray distances
    // are the likelier cause, and the caller lists the partnerless objects in a second warning.
    if (!unmatched.names.empty() && !unmatched.any_matched) {
        warn(none + ": no low object has a high object of its name (" + match_setting(o) +
             "); low objects without a partner: " + name_list(unmatched.names));
        return;
    }
    warn(none + "; check the ray distances (--front, --rear, --relative-scale: " + distances_of(r) +
         "), the placement of the high mesh over the low one, and the scale of both meshes");
}

void warn_few_hits(const pipeline::Report& r) {
    char share[32];
    // The caller comes here only when twice the hits is below the texel count, so the divisor is
    // not zero.
    std::snprintf(share, sizeof share, "%.1f%%", 100.0 * double(r.coverage_hits) / double(r.coverage_texels));
    warn("only " + std::to_string(r.coverage_hits) + " of the " + std::to_string(r.coverage_texels) +
         " covered texels (" + share +
         ") found the high mesh, and padding spreads their values over the rest; check that both meshes have the "
         "same up axis (one exported Z-up, the other Y-up?), the placement of the high mesh over the low one, the "
         "scale of both meshes, and the ray distances (--front, --rear, --relative-scale: " +
         distances_of(r) + ")");
}

}  // namespace

void warn_about_bake(const pipeline::Report& report, const pipeline::Options& options, const Mesh& low,
                     const Mesh& high) {
    UnmatchedLowObjects unmatched;
    // Without name matching, or with no unmatched object counted, the search over both meshes is
    // skipped and the list stays empty, which turns off both name warnings below.
    if (options.match_names && report.unmatched_low_objects != 0)
        unmatched = find_unmatched_low_objects(low, high, options.low_suffix, options.high_suffix,
                                               options.match_objects);
    // A bake that traced no rays does not count as having missed.
    const bool nothing_hit = report.rays != 0 && report.hits == 0;
    if (report.samples_covered == 0) {
        warn_empty_layout(options);
    } else if (nothing_hit) {
        // Must be tested before the share of hits: zero hits would pass that test too and get the
        // milder text.
        warn_nothing_hit(report, options, unmatched);
    } else if (report.coverage_hits * 2 < report.coverage_texels) {
        // Doubling the hits avoids a division: 49 of 100 texels warns, 50 of 100 does not.
        warn_few_hits(report);
    }
    // Told above as the cause when nothing matched and nothing was hit.
    if (!unmatched.names.empty() && (unmatched.any_matched || !nothing_hit)) {
        warn("these low objects have no high object of their name, so their rays find nothing (" +
             match_setting(options) + "): " + name_list(unmatched.names));
    }
}

}  // namespace kr::app
