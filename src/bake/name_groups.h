#pragma once
// Name matching between the low and the high mesh: a ray cast from a low object may only hit
// the high objects of the same name, so parts that touch or overlap in space bake only from
// their own partners.
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace kr {

struct NameGroups {
    std::vector<int32_t> high_triangle_groups;  // one group per high triangle
    std::vector<int32_t> low_object_groups;     // one group per low object
    uint64_t unmatched_low_objects = 0;         // low names (or objects) without a high partner
};

// Reduces both meshes' object names to keys (suffix removed; case-folded in objects mode)
// and numbers the high keys 0, 1, ... in order of first appearance. A low key without a high
// partner gets a number after all high groups, which no high triangle carries. Plain object
// names never share such a group; match names (and block names in objects mode) do.
NameGroups match_name_groups(const Mesh& low, const Mesh& high, const std::string& low_suffix,
                             const std::string& high_suffix, bool objects);

// The low objects that name matching leaves without a high partner, for telling the user.
struct UnmatchedLowObjects {
    std::vector<std::string> names;  // each name once, in low-object order, as matching reads it
    bool any_matched = false;        // at least one low object has a high partner
};

// The same reading of names and suffixes as match_name_groups; a name is given as the mesh
// holds it, before its suffix is removed and before case folding.
UnmatchedLowObjects find_unmatched_low_objects(const Mesh& low, const Mesh& high, const std::string& low_suffix,
                                               const std::string& high_suffix, bool objects);

// The text with ASCII A-Z turned into a-z when enabled; other bytes are left alone, so
// UTF-8 names are never split.
std::string to_lower(bool enabled, std::string text);

}  // namespace kr
