// Completion of a mesh-maps job's 16-bit maps after the bake: Y-up world normals, padding of
// every map around its UV islands, and the fills for covered texels no ray reached.
#include <cstring>
#include <utility>

#include "image/mean_dilation.h"
#include "meshmaps/job/job_outputs.h"
#include "meshmaps/tonemap.h"

namespace kr::meshmaps_job {
namespace {

// Texels whose three codes are not all 0: the vector maps' own record of where a value is.
std::vector<uint8_t> nonzero_texels(const MapU16& map) {
    const size_t n = map.codes.size() / 3;
    std::vector<uint8_t> valid(n);
    for (size_t i = 0; i < n; ++i)
        valid[i] = (map.codes[3 * i] | map.codes[3 * i + 1] | map.codes[3 * i + 2]) != 0 ? 1 : 0;
    return valid;
}

// Turns the empty mask round, since dilate_mean takes the texels that do hold a value.
std::vector<uint8_t> not_empty(const std::vector<uint8_t>& empty) {
    std::vector<uint8_t> valid(empty.size());
    for (size_t i = 0; i < empty.size(); ++i) valid[i] = empty[i] ? 0 : 1;
    return valid;
}

// Thickness is padded in float and mapped again, so that its range covers the padded texels.
void pad_thickness(MeshMapsResult& r, const MeshMapsSettings& settings, int32_t dilation, int32_t threads) {
    tex::ImageData image(r.width, r.height, 1, tex::ComponentType::f32);
    std::memcpy(image.bytes.data(), r.thickness_raw.data(), r.thickness_raw.size() * sizeof(float));
    // The image now holds the values, so the plane can go before the padding. Swapping with an
    // empty vector gives the memory back, where clear() would keep the capacity.
    if (settings.compact_vector_maps && settings.release_float_planes) std::vector<float>().swap(r.thickness_raw);
    const std::vector<uint8_t> filled = dilate_mean_image(image, r.hit, dilation, threads);

    MeshMapsResult padded;
    padded.width = r.width;
    padded.height = r.height;
    padded.scale = r.scale;
    padded.front = r.front;
    padded.rear = r.rear;
    padded.hit = r.hit;
    // Padded texels count as hits in this copy only, so the mapping includes them. The hit mask of
    // `r` must stay as the rays left it, because complete_maps counts hits from it.
    for (size_t i = 0; i < padded.hit.size(); ++i) padded.hit[i] |= filled[i];
    padded.thickness_raw.resize(padded.hit.size());
    std::memcpy(padded.thickness_raw.data(), image.bytes.data(), padded.thickness_raw.size() * sizeof(float));
    std::vector<uint8_t>().swap(image.bytes);

    // The copy carries no plane but thickness, so every other map is switched off before the
    // mapping.
    MeshMapsSettings only = settings;
    only.ao_enabled = 0;
    only.curvature_enabled = 0;
    only.height_enabled = 0;
    only.world_normal_enabled = 0;
    only.position_enabled = 0;
    only.bent_enabled = 0;
    only.links.id_triangle_colours = nullptr;
    only.links.id_vertex_colours = nullptr;
    only.links.id_corner_colours = nullptr;
    tonemap_mesh_maps(padded, only);
    r.thickness_map = std::move(padded.thickness_map);
}

}  // namespace

// Each map is padded from the texels that hold a value in it: hits for the scalar and ID maps,
// nonzero codes for the normals, covered texels for position, where three zero codes can be a real
// place. `ao_padded` is set only when there is an AO map, and complete_maps needs it afterwards.
void pad_maps(MeshMapsResult& r, const MeshMapsSettings& settings, int32_t dilation, int32_t threads,
              std::vector<uint8_t>& ao_padded) {
    dilate_mean_empty(r.opacity_map, r.empty, dilation, threads);
    if (!r.ao_map.codes.empty()) ao_padded = dilate_mean(r.ao_map, r.hit, dilation, threads);
    for (MapU16* map : {&r.curvature_map, &r.height_map, &r.id_map})
        if (!map->codes.empty()) dilate_mean(*map, r.hit, dilation, threads);
    for (MapU16* map : {&r.world_normal_map, &r.bent_normals_map})
        if (!map->codes.empty()) dilate_mean(*map, nonzero_texels(*map), dilation, threads);
    if (!r.position_map.codes.empty()) dilate_mean(r.position_map, not_empty(r.empty), dilation, threads);
    if (settings.thickness_enabled && !r.thickness_map.codes.empty()) pad_thickness(r, settings, dilation, threads);
}

// Turns (x, y, z) into (x, z, -y); 65535 - y is the negation in codes, so (32768, 65535, 32768)
// becomes (32768, 32768, 0). A second call would turn the map again.
void world_normal_y_up(MapU16& map) {
    for (size_t i = 0; i + 2 < map.codes.size(); i += 3) {
        uint16_t* t = &map.codes[i];
        // Three zeros mean no value. Turned, they would become (0, 0, 65535) and pass for a normal
        // in nonzero_texels.
        if ((t[0] | t[1] | t[2]) == 0) continue;
        const uint16_t y = t[1];
        t[1] = t[2];
        t[2] = static_cast<uint16_t>(65535 - y);
    }
}

// Runs after pad_maps, whose AO mask tells which missed texels already took their neighbours'
// mean. Those are kept; the other covered misses become white, which is unoccluded.
Coverage complete_maps(MeshMapsResult& r, const std::vector<uint8_t>& ao_padded, int32_t dilation, int32_t threads) {
    Coverage c;
    const size_t n = r.empty.size();
    const auto padded = [&](size_t i) { return !ao_padded.empty() && ao_padded[i] != 0; };
    for (size_t i = 0; i < n; ++i) {
        if (r.empty[i]) continue;
        ++c.texels;
        if (r.hit[i]) {
            ++c.hits;
        } else if (!r.ao_map.codes.empty() && !padded(i)) {
            r.ao_map.codes[i] = 65535;
            ++c.filled;
        }
    }
    if (!r.bent_normals_map.codes.empty()) {
        bool set = false;
        for (size_t i = 0; i < n; ++i) {
            uint16_t* t = &r.bent_normals_map.codes[3 * i];
            // Covered texels that padding did not reach get the code of (0, 0, 1), and a second
            // padding then carries these fills past the island's edge.
            if (r.empty[i] || (t[0] | t[1] | t[2]) != 0) continue;
            t[0] = 32768;
            t[1] = 32768;
            t[2] = 65535;
            set = true;
        }
        if (set && dilation > 0) dilate_mean(r.bent_normals_map, nonzero_texels(r.bent_normals_map), dilation, threads);
    }
    if (c.filled > 0 && dilation > 0) {
        std::vector<uint8_t> valid(n);
        // Only texels that are uncovered, unhit and not yet padded are open to filling, so the new
        // white spreads without overwriting the first padding.
        for (size_t i = 0; i < n; ++i) valid[i] = r.empty[i] && !r.hit[i] && !padded(i) ? 0 : 1;
        dilate_mean(r.ao_map, valid, dilation, threads);
    }
    return c;
}

}  // namespace kr::meshmaps_job
