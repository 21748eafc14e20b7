/**
 *  Copyright (C) 2011 by Morten S. Mikkelsen
 *
 *  This software is provided 'as-is', without any express or implied
 *  warranty.  In no event will the authors be held liable for any damages
 *  arising from the use of this software.
 *
 *  Permission is granted to anyone to use this software for any purpose,
 *  including commercial applications, and to alter it and redistribute it
 *  freely, subject to the following restrictions:
 *
 *  1. The origin of this software must not be misrepresented; you must not
 *     claim that you wrote the original software. If you use this software
 *     in a product, an acknowledgment in the product documentation would be
 *     appreciated but is not required.
 *  2. Altered source versions must be plainly marked as such, and must not be
 *     misrepresented as being the original software.
 *  3. This notice may not be removed or altered from any source distribution.
 */
// Altered source: korrin's C++ port of mikktspace.c (subgroups and angle-weighted tangent
// accumulation). The reference compares every pair of faces around a vertex; here the subgroup
// of a face is found from the few faces it can disagree with, which gives the same subgroups
// without the quadratic cost around high-valence vertices.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "bake/tangent_space_steps.h"

namespace kr::mikk {
namespace {

// One face of a group, with everything the reference recomputes for every pair: the projections
// depend only on the face and the group's normal, so computing them once gives the same floats.
struct Member {
    int tri = 0;
    int corner = 0;  // the triangle corner at the group's vertex
    Vec3 os, ot;     // derivatives projected into the tangent plane and normalised
    float angle = 0;
    float mag_s = 0, mag_t = 0;
    bool any = false;  // no usable UV mapping: joins every subgroup
    int org_face = 0;
    unsigned char class_s = 0, class_t = 0;
};

enum : unsigned char { kTiny = 0, kUnit = 1, kOdd = 2 };

// Near-zero vectors (left unnormalised) can never reach a cosine of -1 with a unit vector; unit
// vectors only with a nearly opposite one; anything else (non-finite or badly normalised after
// underflow) is compared with every face.
unsigned char classify(Vec3 v) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return kOdd;
    if (!vnot_zero(v)) return kTiny;
    const double len2 = double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z;
    return std::fabs(len2 - 1.0) <= 2e-5 ? kUnit : kOdd;
}

float corner_angle(const std::vector<int>& list, const Corners& corners, int tri, int i, Vec3 n) {
    const int i2 = list[3 * tri + (i < 2 ? i + 1 : 0)];
    const int i1 = list[3 * tri + i];
    const int i0 = list[3 * tri + (i > 0 ? i - 1 : 2)];
    const Vec3 p0 = corners.position[i0];
    const Vec3 p1 = corners.position[i1];
    const Vec3 p2 = corners.position[i2];
    const Vec3 v1 = project_normalized(n, vsub(p0, p1));
    const Vec3 v2 = project_normalized(n, vsub(p2, p1));
    float c = vdot(v1, v2);
    c = c > 1 ? 1 : (c < -1 ? -1 : c);
    return static_cast<float>(std::acos(static_cast<double>(c)));
}

bool joined(const Member& a, const Member& b, float threshold_cos) {
    if (a.any || b.any || a.org_face == b.org_face) return true;
    const float cos_s = vdot(a.os, b.os);
    const float cos_t = vdot(a.ot, b.ot);
    return cos_s > threshold_cos && cos_t > threshold_cos;
}

// Unit vectors binned by 1/64 per component. A float cosine of -1 or less between two unit
// vectors (lengths within 1e-5 of 1) needs |a + b| below 0.0064, so every such partner of a
// lies in the 27 cells around -a.
class DirectionGrid {
public:
    void build(const std::vector<Member>& members, bool use_t) {
        entries_.clear();
        for (int m = 0; m < static_cast<int>(members.size()); ++m) {
            const Member& member = members[m];
            if (member.any || (use_t ? member.class_t : member.class_s) != kUnit) continue;
            entries_.emplace_back(key_of(use_t ? member.ot : member.os, 0, 0, 0), m);
        }
        std::sort(entries_.begin(), entries_.end());
        cells_.clear();
        for (size_t i = 0; i < entries_.size(); ++i)
            if (i == 0 || entries_[i].first != entries_[i - 1].first) cells_.emplace_back(entries_[i].first, int(i));
        cells_.emplace_back(UINT32_MAX, static_cast<int>(entries_.size()));
    }

    void opposite(Vec3 v, std::vector<int>& out) const {
        const Vec3 w{-v.x, -v.y, -v.z};
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const uint32_t key = key_of(w, dx, dy, dz);
                    const auto cell = std::lower_bound(cells_.begin(), cells_.end() - 1, std::make_pair(key, 0));
                    if (cell->first != key) continue;
                    for (int i = cell->second; i < (cell + 1)->second; ++i) out.push_back(entries_[i].second);
                }
    }

private:
    static uint32_t key_of(Vec3 v, int dx, int dy, int dz) {
        auto cell = [](float c, int d) { return static_cast<uint32_t>(static_cast<int>(std::floor(c * 64.0f)) + d + 128); };
        return (cell(v.x, dx) << 16) | (cell(v.y, dy) << 8) | cell(v.z, dz);
    }
    std::vector<std::pair<uint32_t, int>> entries_;  // (cell, member), sorted
    std::vector<std::pair<uint32_t, int>> cells_;    // (cell, first entry) per occupied cell, then an end mark
};

// The reference's evaluation of one subgroup: the members in ascending triangle order (the
// order of the float sums), without the excluded triangles (ascending too).
TSpace eval_tspace(const std::vector<Member>& members, const std::vector<int>& sorted,
                   const std::vector<int>& excluded) {
    TSpace res;
    res.os = Vec3{};
    res.ot = Vec3{};
    res.mag_s = 0;
    res.mag_t = 0;
    float angle_sum = 0;
    size_t next_excluded = 0;
    for (int m : sorted) {
        const Member& member = members[m];
        if (next_excluded < excluded.size() && excluded[next_excluded] == member.tri) {
            ++next_excluded;
            continue;
        }
        if (member.any) continue;
        res.os = vadd(res.os, vscale(member.angle, member.os));
        res.ot = vadd(res.ot, vscale(member.angle, member.ot));
        res.mag_s += member.angle * member.mag_s;
        res.mag_t += member.angle * member.mag_t;
        angle_sum += member.angle;
    }
    if (vnot_zero(res.os)) res.os = normalize(res.os);
    if (vnot_zero(res.ot)) res.ot = normalize(res.ot);
    if (angle_sum > 0) {
        res.mag_s /= angle_sum;
        res.mag_t /= angle_sum;
    }
    return res;
}

TSpace average(const TSpace& a, const TSpace& b) {
    TSpace res;
    // Averaging a space with itself would still move it by rounding, and split it from its
    // neighbours later; equal spaces are kept as they are.
    if (a.mag_s == b.mag_s && a.mag_t == b.mag_t && veq(a.os, b.os) && veq(a.ot, b.ot)) {
        res.mag_s = a.mag_s;
        res.mag_t = a.mag_t;
        res.os = a.os;
        res.ot = a.ot;
    } else {
        res.mag_s = 0.5f * (a.mag_s + b.mag_s);
        res.mag_t = 0.5f * (a.mag_t + b.mag_t);
        res.os = vadd(a.os, b.os);
        res.ot = vadd(a.ot, b.ot);
        if (vnot_zero(res.os)) res.os = normalize(res.os);
        if (vnot_zero(res.ot)) res.ot = normalize(res.ot);
    }
    return res;
}

// The faces of the group that the face does not join, as ascending triangle numbers.
class Exclusions {
public:
    Exclusions(const std::vector<Member>& members, float threshold_cos) : members_(members), cos_(threshold_cos) {
        constexpr size_t kBruteForceLimit = 32;
        // Only the default threshold (cosine -1) lets opposite directions alone split a group.
        use_grid_ = threshold_cos == -1.0f && members.size() > kBruteForceLimit;
        if (!use_grid_) return;
        grid_s_.build(members, false);
        grid_t_.build(members, true);
        for (int m = 0; m < static_cast<int>(members.size()); ++m)
            if (!members[m].any && (members[m].class_s == kOdd || members[m].class_t == kOdd)) odd_.push_back(m);
    }

    void of(int f, std::vector<int>& out) {
        out.clear();
        const Member& face = members_[f];
        if (face.any) return;
        const int count = static_cast<int>(members_.size());
        if (!use_grid_ || face.class_s == kOdd || face.class_t == kOdd) {
            for (int m = 0; m < count; ++m)
                if (!joined(face, members_[m], cos_)) out.push_back(members_[m].tri);
        } else {
            candidates_ = odd_;
            if (face.class_s == kUnit) grid_s_.opposite(face.os, candidates_);
            if (face.class_t == kUnit) grid_t_.opposite(face.ot, candidates_);
            std::sort(candidates_.begin(), candidates_.end());
            candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
            for (int m : candidates_)
                if (!joined(face, members_[m], cos_)) out.push_back(members_[m].tri);
        }
        std::sort(out.begin(), out.end());
    }

private:
    const std::vector<Member>& members_;
    float cos_;
    bool use_grid_ = false;
    DirectionGrid grid_s_, grid_t_;
    std::vector<int> odd_, candidates_;
};

}  // namespace

void generate_tspaces(std::vector<TSpace>& spaces, const std::vector<TriInfo>& tris,
                      const std::vector<Group>& groups, int group_count, const std::vector<int>& group_faces,
                      const std::vector<int>& list, const Corners& corners, float threshold_cos) {
    std::vector<Member> members;
    std::vector<int> sorted, excluded;
    // Nearly every face of a group joins all others; the rare subgroups that leave faces out
    // are kept by their excluded faces.
    std::vector<std::pair<std::vector<int>, TSpace>> partial;
    for (int g = 0; g < group_count; ++g) {
        const Group& group = groups[g];
        const Vec3 n = corners.normal[group.vertex_rep];
        members.resize(group.count);
        for (int j = 0; j < group.count; ++j) {
            Member& m = members[j];
            const TriInfo& info = tris[group_faces[group.first + j]];
            m.tri = group_faces[group.first + j];
            m.corner = info.group[0] == g ? 0 : (info.group[1] == g ? 1 : 2);
            m.os = project_normalized(n, info.os);
            m.ot = project_normalized(n, info.ot);
            m.any = (info.flags & kGroupWithAny) != 0;
            m.angle = m.any ? 0.0f : corner_angle(list, corners, m.tri, m.corner, n);
            m.mag_s = info.mag_s;
            m.mag_t = info.mag_t;
            m.org_face = info.org_face;
            m.class_s = classify(m.os);
            m.class_t = classify(m.ot);
        }
        sorted.resize(group.count);
        for (int j = 0; j < group.count; ++j) sorted[j] = j;
        std::sort(sorted.begin(), sorted.end(), [&](int a, int b) { return members[a].tri < members[b].tri; });

        Exclusions exclusions(members, threshold_cos);
        TSpace whole;
        bool have_whole = false;
        partial.clear();
        for (int j = 0; j < group.count; ++j) {
            exclusions.of(j, excluded);
            const TSpace* space = nullptr;
            if (excluded.empty()) {
                if (!have_whole) whole = eval_tspace(members, sorted, excluded);
                have_whole = true;
                space = &whole;
            } else {
                for (const auto& [key, value] : partial)
                    if (key == excluded) space = &value;
                if (space == nullptr) {
                    partial.emplace_back(excluded, eval_tspace(members, sorted, excluded));
                    space = &partial.back().second;
                }
            }

            const TriInfo& info = tris[members[j].tri];
            TSpace& out = spaces[info.first_slot + info.vert_num[members[j].corner]];
            if (out.counter == 1) {
                out = average(out, *space);
                out.counter = 2;
            } else {
                out = *space;
                out.counter = 1;
            }
            out.orient = group.orient_preserving;
        }
    }
}

}  // namespace kr::mikk
