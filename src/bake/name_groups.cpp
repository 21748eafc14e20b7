// Name groups for name-matched bakes.
#include "bake/name_groups.h"

#include <unordered_map>
#include <unordered_set>

#include "core/ascii.h"
#include "core/error.h"

namespace kr {

namespace {

// Match names win over everything; block names count only in objects mode, and the plain object
// name comes last. The tables are indexed without bounds checks, so check_tables must have
// accepted the mesh first.
std::string object_name(const Mesh& mesh, size_t i, bool objects) {
    if (!mesh.match_names.empty()) return mesh.match_names[i];
    if (objects && !mesh.blocks.empty()) return mesh.blocks[mesh.object_blocks[i]];
    return mesh.objects[i];
}

// Cuts the suffix once, and only from the end: with "_low", "door_low" becomes "door", while
// "door" stays as it is, so both give the same key. The comparison is byte for byte, so in objects
// mode callers fold the name and the suffix before calling. A name that is nothing but the suffix
// becomes the empty key, which matches like any other.
std::string key_of(std::string name, const std::string& suffix) {
    if (!suffix.empty() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

// The optional per-object tables must cover every object; a mesh that breaks its own
// invariants would otherwise be read out of bounds.
void check_tables(const Mesh& mesh, bool objects, const char* which) {
    const size_t count = mesh.objects.size();
    bool ok = mesh.match_names.empty() || mesh.match_names.size() == count;
    // The block table is checked only when object_name would read it; stale block numbers in a
    // mesh matched another way are no error.
    if (ok && objects && mesh.match_names.empty() && !mesh.blocks.empty()) {
        ok = mesh.object_blocks.size() == count;
        for (size_t i = 0; ok && i < count; ++i) ok = mesh.object_blocks[i] < mesh.blocks.size();
    }
    if (!ok) throw Error(std::string("the ") + which + " mesh's object names are inconsistent");
}

// The high mesh's keys, numbered 0, 1, ... in order of first appearance, and every high
// object's number.
std::unordered_map<std::string, int32_t> number_high_keys(const Mesh& high, const std::string& high_end, bool objects,
                                                          std::vector<int32_t>& object_groups) {
    std::unordered_map<std::string, int32_t> keys;
    object_groups.resize(high.objects.size());
    for (size_t i = 0; i < high.objects.size(); ++i) {
        std::string key = key_of(to_lower(objects, object_name(high, i, objects)), high_end);
        // The size before insertion is the next free number. emplace leaves an existing entry
        // alone and returns it, so the keys door, wheel, door give 0, 1, 0 and the numbers stay
        // without gaps.
        const auto next = static_cast<int32_t>(keys.size());
        object_groups[i] = keys.emplace(std::move(key), next).first->second;
    }
    return keys;
}

}  // namespace

std::string to_lower(bool enabled, std::string text) { return enabled ? ascii_lower(std::move(text)) : text; }

NameGroups match_name_groups(const Mesh& low, const Mesh& high, const std::string& low_suffix,
                             const std::string& high_suffix, bool objects) {
    check_tables(low, objects, "low");
    check_tables(high, objects, "high");
    const std::string low_end = to_lower(objects, low_suffix);
    const std::string high_end = to_lower(objects, high_suffix);

    NameGroups out;
    std::vector<int32_t> high_object_groups;
    const std::unordered_map<std::string, int32_t> high_keys =
        number_high_keys(high, high_end, objects, high_object_groups);

    out.high_triangle_groups.resize(high.triangles.size());
    for (size_t t = 0; t < high.triangles.size(); ++t) {
        // Each triangle takes the group of its object, so an object number past the table has to
        // stop the match before it is used as an index.
        const uint32_t object = high.triangles[t].object;
        if (object >= high_object_groups.size())
            throw Error("the high mesh's triangles name objects it does not have");
        out.high_triangle_groups[t] = high_object_groups[object];
    }

    // Match names, and block names in objects mode, name a part across several objects, so
    // unmatched ones share a group; plain object names are each their own part.
    const bool shared_unmatched = !low.match_names.empty() || (objects && !low.blocks.empty());
    // Numbering goes on where the high keys end. With high keys door and wheel (0 and 1), the low
    // keys door, bolt, bolt get 0, 2, 2 and count one unmatched when unmatched names share a
    // group, or 0, 2, 3 and count two when they do not.
    auto next_group = static_cast<int32_t>(high_keys.size());
    std::unordered_map<std::string, int32_t> unmatched;
    out.low_object_groups.resize(low.objects.size());
    for (size_t i = 0; i < low.objects.size(); ++i) {
        std::string key = key_of(to_lower(objects, object_name(low, i, objects)), low_end);
        int32_t group;
        if (auto found = high_keys.find(key); found != high_keys.end()) {
            group = found->second;
        } else if (shared_unmatched) {
            // A key seen before keeps its first number, and only a new one uses up next_group and
            // raises the count.
            auto [it, added] = unmatched.emplace(std::move(key), next_group);
            group = it->second;
            if (added) {
                ++next_group;
                ++out.unmatched_low_objects;
            }
        } else {
            group = next_group++;
            ++out.unmatched_low_objects;
        }
        out.low_object_groups[i] = group;
    }
    return out;
}

UnmatchedLowObjects find_unmatched_low_objects(const Mesh& low, const Mesh& high, const std::string& low_suffix,
                                               const std::string& high_suffix, bool objects) {
    check_tables(low, objects, "low");
    check_tables(high, objects, "high");
    const std::string low_end = to_lower(objects, low_suffix);
    std::vector<int32_t> high_object_groups;
    const std::unordered_map<std::string, int32_t> high_keys =
        number_high_keys(high, to_lower(objects, high_suffix), objects, high_object_groups);
    UnmatchedLowObjects out;
    std::unordered_set<std::string> named;
    for (size_t i = 0; i < low.objects.size(); ++i) {
        // The name is kept as the mesh holds it, and only a temporary copy is folded and cut for
        // the lookup. Duplicates are therefore judged by the raw spelling: in objects mode "Bolt"
        // and "bolt" share a key, yet both are listed.
        std::string name = object_name(low, i, objects);
        if (high_keys.count(key_of(to_lower(objects, name), low_end)) != 0) {
            out.any_matched = true;
        } else if (named.insert(name).second) {
            out.names.push_back(std::move(name));
        }
    }
    return out;
}

}  // namespace kr
