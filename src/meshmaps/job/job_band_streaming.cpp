// Band streaming of a mesh-maps job: each finished band of rows goes into the sections of the
// maps as preview values mapped by the ranges seen so far, so the add-on shows the maps grow.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/map_section.h"
#include "meshmaps/job/job_outputs.h"

namespace kr::meshmaps_job {
namespace {

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

}  // namespace

// Keeps a pointer to the settings, not a copy, so they must outlive the plan. The table ties each
// preview name to its switch, its output slot and its channel count. The names are matched as text
// in map_value, so a name added here without a branch there would leave its section unwritten.
OutputPlan::OutputPlan(const Outputs& outputs, const MeshMapsSettings& s, int w, int h, TileHook tile_hook)
    : settings(&s), width(w), height(h), tile(std::move(tile_hook)) {
    const uint64_t bytes = pipeline::section_bytes(w, h);
    const struct {
        const char* name;
        bool on;
        int map;
        uint32_t channels;
    } rows[] = {
        {"ao", s.ao_enabled != 0, kAo, 1},
        {"thickness", s.thickness_enabled != 0, kThickness, 1},
        {"curvature", s.curvature_enabled != 0, kCurvature, 1},
        {"height", s.height_enabled != 0, kHeight, 1},
        {"world_normal", s.world_normal_enabled != 0, kWorldNormal, 3},
        {"position", s.position_enabled != 0, kPosition, 3},
        {"id", wants_id_map(s), kId, 3},
        {"bent_normals", s.bent_enabled != 0, kBentNormals, 3},
        {"opacity", true, kOpacity, 1},
    };
    for (const auto& row : rows) {
        const MapOutput& out = outputs[row.map];
        // A map that is off, has no section or has one too small for the raster gets no entry and
        // no error; the job simply streams no preview of it.
        if (!row.on || out.section.empty() || out.section_bytes < bytes) continue;
        entries.push_back({row.name, row.channels, open_shared_section(out.section, bytes)});
    }
}

// Reads one texel of a three-channel map as values to show. An empty float plane sends it to the
// 16-bit codes, which are only divided by 65535 because they already hold the mapped form. False
// means there is nothing to show.
bool fetch_rgb(float out[3], uint64_t i, const std::vector<float>& raw, const MapU16& map, bool is_signed) {
    if (raw.empty()) {
        if (map.codes.empty()) return false;
        for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(map.codes[3 * i + static_cast<uint64_t>(c)] / 65535.0);
        return true;
    }
    const float* v = &raw[3 * i];
    if (!is_signed) {
        for (int c = 0; c < 3; ++c) out[c] = v[c];
        return true;
    }
    // A zero vector marks a texel without a direction; mapped like the others it would come out as
    // mid grey. Real components go from -1..1 to 0..1, so -1 becomes 0 and 0 becomes 0.5.
    if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f) return false;
    for (int c = 0; c < 3; ++c) out[c] = v[c] * 0.5f + 0.5f;
    return true;
}

// Gives the preview value of texel `i`, or false when the section should keep what it has. The
// ranges in the plan must already cover this texel, which is why process_band_rows widens them
// before it calls here.
bool map_value(const OutputPlan& plan, std::string_view name, const MeshMapsResult& r,
               const std::vector<float>& weights, uint64_t i, float out[3]) {
    const MeshMapsSettings& s = *plan.settings;
    const bool hit = r.hit[i] != 0;
    if (name == "opacity") {
        out[0] = hit ? 1.0f : 0.0f;
        return true;
    }
    // Opacity is answered before this test because it has to write 0 for empty texels too; the
    // other maps leave them alone.
    if (r.empty[i]) return false;
    if (name == "world_normal") return fetch_rgb(out, i, r.world_normal_raw, r.world_normal_map, true);
    if (name == "position") return fetch_rgb(out, i, r.position_raw, r.position_map, false);
    if (name == "id") return hit && fetch_rgb(out, i, r.id_raw, r.id_map, false);
    // A covered texel without a hit or a direction shows (0.5, 0.5, 1), the encoded form of the
    // vector (0, 0, 1).
    if (name == "bent_normals") {
        if (hit && fetch_rgb(out, i, r.bent_normals_raw, r.bent_normals_map, true)) return true;
        out[0] = 0.5f;
        out[1] = 0.5f;
        out[2] = 1.0f;
        return true;
    }
    if (name == "thickness") {
        if (!hit) {
            out[0] = 0.0f;
            return true;
        }
        const double v = double(r.thickness_raw[i]) * weights[i];
        // Range 1 stretches between the extremes seen so far: with 0.2 and 0.6, a value of 0.3
        // gives 0.25. While both extremes are equal it gives 0 instead of dividing by zero.
        if (s.thickness_range == 1) {
            out[0] = plan.thickness_max > plan.thickness_min
                         ? static_cast<float>((v - plan.thickness_min) / (double(plan.thickness_max) - plan.thickness_min))
                         : 0.0f;
        } else if (s.thickness_range == 2) {
            out[0] = static_cast<float>(v);
        } else {
            // The evaluators normalise thickness by the ray length already, as the final map does.
            out[0] = clamp01(v);
        }
        return true;
    }
    if (name == "ao") {
        out[0] = hit ? clamp01(double(r.ao_raw[i]) * weights[i]) : 1.0f;
        return true;
    }
    if (name == "height") {
        out[0] = 0.5f;
        if (!hit) return true;
        const double h = r.height_raw[i];
        switch (s.height_range) {
            case 0:
            case 1: {
                // Heights are centred on 0.5. Mode 1 divides by the largest absolute height so
                // far, mode 0 by the front or rear distance according to the sign: h = -1 with a
                // distance of 4 gives 0.375. A zero divisor leaves 0.5.
                const double d = s.height_range == 1 ? double(plan.height_abs) : (h >= 0 ? r.front : r.rear);
                if (d > 0) out[0] = static_cast<float>(h * 0.5 / d + 0.5);
                break;
            }
            case 2:
                if (plan.height_max > plan.height_min)
                    out[0] = static_cast<float>((h - plan.height_min) / (double(plan.height_max) - plan.height_min));
                break;
            default:
                out[0] = s.height_divisor > 0 ? clamp01(h / s.height_divisor) : 0.0f;
                break;
        }
        return true;
    }
    if (name == "curvature") {
        out[0] = 0.5f;
        if (!hit) return true;
        const double k = double(r.curvature_raw[i]) * weights[i];
        if (s.curvature_from_normal_map) {
            out[0] = clamp01(0.5 + double(s.curvature_multiplier) * r.scale * k / 200.0);
            return true;
        }
        // Each sign has its own limit, so one strong crease does not flatten the bumps. A fixed
        // limit of the wrong sign is raised to 0, which leaves the texel at 0.5.
        const double m = s.curvature_auto_range ? (k > 0 ? plan.curvature_pos : plan.curvature_neg)
                         : k > 0                ? std::max(double(s.curvature_max), 0.0)
                                                : std::max(-double(s.curvature_min), 0.0);
        if (m > 0) {
            // The logarithm lifts weak curvature: a tenth of the limit gives log 3 / log 21 / 2,
            // about 0.18, so 0.68 or 0.32. At the limit and beyond, the result is 1 or 0.
            const double t = std::log1p(20.0 * std::min(std::abs(k) / m, 1.0)) / std::log(21.0) * 0.5;
            out[0] = static_cast<float>(k > 0 ? 0.5 + t : 0.5 - t);
        }
        return true;
    }
    return false;
}

// Widens the ranges over the whole band first, then maps and writes its rows. Rows of earlier
// bands are not mapped again, so they keep the values their narrower ranges gave. `first + count`
// must stay within the height, or the section offset goes wrong.
void OutputPlan::process_band_rows(uint32_t first, uint32_t count, const MeshMapsResult& r,
                                   const std::vector<float>& weights) {
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t begin = uint64_t(first) * w;
    const uint64_t end = uint64_t(first + count) * w;
    for (uint64_t i = begin; i < end; ++i) {
        // Texels without a hit stay out of the ranges, so their plane values cannot stretch the
        // preview.
        if (!r.hit[i]) continue;
        if (!r.thickness_raw.empty()) {
            const float t = r.thickness_raw[i] * weights[i];
            thickness_min = std::min(thickness_min, t);
            thickness_max = std::max(thickness_max, t);
        }
        if (!r.height_raw.empty()) {
            const float h = r.height_raw[i];
            height_min = std::min(height_min, h);
            height_max = std::max(height_max, h);
            height_abs = std::max(height_abs, std::abs(h));
        }
        if (!r.curvature_raw.empty()) {
            const double k = double(r.curvature_raw[i]) * weights[i];
            curvature_pos = std::max(curvature_pos, k);
            // The negative side is kept as a magnitude: k = -3 raises it to at least 3.
            curvature_neg = std::max(curvature_neg, -k);
        }
    }
    std::vector<float> row(static_cast<size_t>(w) * 4);
    for (Entry& e : entries) {
        for (uint32_t y = first; y < first + count; ++y) {
            // Sections hold the bottom row first; a texel without a value keeps what the section
            // holds, so the row is read before it is written.
            const uint64_t offset = uint64_t(height - 1 - static_cast<int>(y)) * w * 16;
            e.section->section().read(offset, row.data(), w * 16);
            for (uint64_t x = 0; x < w; ++x) {
                float v[3];
                if (!map_value(*this, e.name, r, weights, uint64_t(y) * w + x, v)) continue;
                float* texel = &row[4 * x];
                // A scalar is spread over red, green and blue so that it shows as grey.
                if (e.channels == 1) {
                    texel[0] = texel[1] = texel[2] = v[0];
                } else {
                    std::memcpy(texel, v, sizeof v);
                }
                texel[3] = 1.0f;
            }
            e.section->section().write(offset, row.data(), w * 16);
        }
        // The hook runs once per map, after all the band's rows are in the section. Its last
        // argument is the row just past the band.
        if (tile) tile(e.name, first, count, static_cast<int32_t>(first + count));
    }
}

}  // namespace kr::meshmaps_job
