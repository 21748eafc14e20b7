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
// Altered source: korrin's C++ port of mikktspace.c (the entry and degenerate-triangle copies).
// Corners are read through the callbacks once and kept in arrays; the degenerate copies look up
// the first good corner of a vertex in a table instead of searching the whole list.
#include "bake/tangent_space.h"

#include <climits>
#include <numbers>
#include <cmath>
#include <new>
#include <vector>

#include "bake/tangent_space_steps.h"

namespace kr {
namespace {

using mikk::Corners;
using mikk::TriInfo;
using mikk::TSpace;
using mikk::Vec3;

bool has_required_callbacks(const MikkTSpaceInterface* in) {
    return in != nullptr && in->m_getNumFaces != nullptr && in->m_getNumVerticesOfFace != nullptr &&
           in->m_getPosition != nullptr && in->m_getNormal != nullptr && in->m_getTexCoord != nullptr;
}

// Reads every corner of the 3- and 4-vertex faces. False when there is none, or when the
// corner numbers would not fit the 32-bit indices the algorithm works with.
bool read_corners(const MikkTSpaceContext* context, Corners& corners) {
    const MikkTSpaceInterface& in = *context->m_pInterface;
    const int faces = in.m_getNumFaces(context);
    if (faces <= 0) return false;
    corners.face_vertex_count.resize(faces);
    corners.face_first_slot.assign(faces, -1);
    long long slots = 0, triangles = 0;
    for (int f = 0; f < faces; ++f) {
        const int verts = in.m_getNumVerticesOfFace(context, f);
        corners.face_vertex_count[f] = verts;
        if (verts != 3 && verts != 4) continue;
        corners.face_first_slot[f] = static_cast<int>(slots);
        slots += verts;
        triangles += verts == 3 ? 1 : 2;
        if (triangles * 3 > INT_MAX) return false;
    }
    if (triangles == 0) return false;
    corners.triangle_count = static_cast<int>(triangles);
    corners.position.resize(slots);
    corners.normal.resize(slots);
    corners.texcoord.resize(slots);
    for (int f = 0; f < faces; ++f) {
        const int first = corners.face_first_slot[f];
        if (first < 0) continue;
        for (int v = 0; v < corners.face_vertex_count[f]; ++v) {
            float p[3], n[3], t[2];
            in.m_getPosition(context, p, f, v);
            in.m_getNormal(context, n, f, v);
            in.m_getTexCoord(context, t, f, v);
            corners.position[first + v] = Vec3{p[0], p[1], p[2]};
            corners.normal[first + v] = Vec3{n[0], n[1], n[2]};
            corners.texcoord[first + v] = mikk::Vec2{t[0], t[1]};
        }
    }
    return true;
}

// Degenerate triangles take the space of the first good corner of the same welded vertex; the
// good half of a quad whose other half is degenerate lends its space to the quad's fourth
// corner where that corner coincides with one of its own.
void degen_epilogue(std::vector<TSpace>& spaces, const std::vector<TriInfo>& tris, const std::vector<int>& list,
                    const Corners& corners, int good_count, int total_count) {
    if (good_count < total_count) {
        std::vector<int> first_use(corners.position.size(), -1);
        for (int j = 3 * good_count - 1; j >= 0; --j) first_use[list[j]] = j;
        for (int t = good_count; t < total_count; ++t) {
            if ((tris[t].flags & mikk::kQuadOneDegenerateTriangle) != 0) continue;
            for (int i = 0; i < 3; ++i) {
                const int j = first_use[list[t * 3 + i]];
                if (j < 0) continue;
                const TriInfo& src = tris[j / 3];
                spaces[tris[t].first_slot + tris[t].vert_num[i]] = spaces[src.first_slot + src.vert_num[j % 3]];
            }
        }
    }
    for (int t = 0; t < good_count; ++t) {
        const TriInfo& info = tris[t];
        if ((info.flags & mikk::kQuadOneDegenerateTriangle) == 0) continue;
        const unsigned char* v = info.vert_num;
        const int used = (1 << v[0]) | (1 << v[1]) | (1 << v[2]);
        int missing = 0;
        if ((used & 2) == 0)
            missing = 1;
        else if ((used & 4) == 0)
            missing = 2;
        else if ((used & 8) == 0)
            missing = 3;
        const Vec3 dst = corners.position[info.first_slot + missing];
        for (int i = 0; i < 3; ++i) {
            if (mikk::veq(corners.position[info.first_slot + v[i]], dst)) {
                spaces[info.first_slot + missing] = spaces[info.first_slot + v[i]];
                break;
            }
        }
    }
}

bool generate(const MikkTSpaceContext* context, float angular_threshold) {
    Corners corners;
    if (!read_corners(context, corners)) return false;
    // The reference widens to double only for the cosine.
    const float threshold_cos =
        static_cast<float>(std::cos(static_cast<double>((angular_threshold * static_cast<float>(std::numbers::pi)) / 180.0f)));

    std::vector<TriInfo> tris;
    std::vector<int> list;
    mikk::build_triangle_list(corners, tris, list);
    mikk::weld_corners(corners, list);

    const int total = corners.triangle_count;
    int degenerate = 0;
    for (int t = 0; t < total; ++t) {
        const Vec3 p0 = corners.position[list[t * 3 + 0]];
        const Vec3 p1 = corners.position[list[t * 3 + 1]];
        const Vec3 p2 = corners.position[list[t * 3 + 2]];
        if (mikk::veq(p0, p1) || mikk::veq(p0, p2) || mikk::veq(p1, p2)) {
            tris[t].flags |= mikk::kMarkDegenerate;
            ++degenerate;
        }
    }
    const int good = total - degenerate;
    mikk::degen_prologue(tris, list, good, total);
    mikk::init_tri_info(tris, list, corners, good);

    std::vector<mikk::Group> groups;
    std::vector<int> group_faces;
    const int group_count = mikk::build_groups(tris, groups, group_faces, list, good);

    std::vector<TSpace> spaces(corners.position.size());
    mikk::generate_tspaces(spaces, tris, groups, group_count, group_faces, list, corners, threshold_cos);
    groups = {};
    group_faces = {};
    degen_epilogue(spaces, tris, list, corners, good, total);

    const MikkTSpaceInterface& in = *context->m_pInterface;
    const int faces = static_cast<int>(corners.face_vertex_count.size());
    for (int f = 0; f < faces; ++f) {
        const int first = corners.face_first_slot[f];
        if (first < 0) continue;
        for (int v = 0; v < corners.face_vertex_count[f]; ++v) {
            const TSpace& s = spaces[first + v];
            const float tangent[3] = {s.os.x, s.os.y, s.os.z};
            const float bitangent[3] = {s.ot.x, s.ot.y, s.ot.z};
            if (in.m_setTSpace != nullptr) in.m_setTSpace(context, tangent, bitangent, s.mag_s, s.mag_t, s.orient, f, v);
            if (in.m_setTSpaceBasic != nullptr) in.m_setTSpaceBasic(context, tangent, s.orient ? 1.0f : -1.0f, f, v);
        }
    }
    return true;
}

}  // namespace

bool genTangSpace(const MikkTSpaceContext* context, float angular_threshold_degrees) {
    if (context == nullptr || !has_required_callbacks(context->m_pInterface)) return false;
    try {
        return generate(context, angular_threshold_degrees);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool genTangSpaceDefault(const MikkTSpaceContext* context) { return genTangSpace(context, 180.0f); }

}  // namespace kr
