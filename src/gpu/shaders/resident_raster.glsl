// The UV raster lookup of the resident Normal bake: which low triangle lies under a sub-sample
// and with what weights, answered exactly as the CPU's raster answers it (uv_raster.cpp), every
// product and difference in its grouping there. Needs the including shader's push block and
// bindings 6 to 11 (a shader without the texel-scale corners defines KR_RASTER_WITHOUT_CENTRE
// and never asks for them).

// The weights of a snapped inside test. KR_HW_WEIGHTS (the fp32 module) divides the exact
// double edge values on the device in double precision: the module keeps only the weights'
// float roundings, and a quotient within a few units in the last place of a double rounds to
// the same float as the correctly rounded one but next to a float's midpoint. Operands rounded
// to float lose the bits that decide that rounding (16 snap bits or a large UV triangle give
// edge values past 2^24), and far from the origin the ray's point moves with the weights' last
// bit. Otherwise the quotient is the host's double division.
double raster_weight(double numerator, double d) {
#ifdef KR_HW_WEIGHTS
    precise double q = numerator / d;
    return q;
#else
    return kr_div64(numerator, d);
#endif
}

// Sub-sample (sx, sy) of a grid of `scale` per texel side: the triangle under it, or -1, with
// the weights b1, b2 of its corners 1 and 2 (0 for a miss). `centre` reads the snapped corners
// at texel scale. Candidates are the sample's cell's references, the last one first.
int raster_sample(uint sx, uint sy, uint scale, bool centre, out double b1, out double b2) {
    b1 = 0.0LF;
    b2 = 0.0LF;
    uint tx = sx / scale, ty = sy / scale;
    uint cell = (ty / pc.cell) * pc.cells_x + tx / pc.cell;
    uint first = cell_start[cell];
    uint i = cell_start[cell + 1u];
    precise double x = double(sx) + 0.5LF;
    precise double y = double(sy) + 0.5LF;
    bool snapping = (pc.flags & 8u) != 0u;
    double u = 0.0LF, v = 0.0LF;
    if (!snapping) {
        precise double pu = kr_div64(x, double(pc.width * scale)) + double(pc.tile_u);
        precise double pv = double(pc.tile_v + 1) - kr_div64(y, double(pc.height * scale));
        u = pu;
        v = pv;
    }
    while (i > first) {
        --i;
        int t = cell_triangles[i];
        uint o = 6u * uint(t);
        if (snapping) {
            double x0, y0, x1, y1, x2, y2;
#ifndef KR_RASTER_WITHOUT_CENTRE
            if (centre) {
                x0 = snapped_centre[o]; y0 = snapped_centre[o + 1u];
                x1 = snapped_centre[o + 2u]; y1 = snapped_centre[o + 3u];
                x2 = snapped_centre[o + 4u]; y2 = snapped_centre[o + 5u];
            } else
#endif
            {
                x0 = snapped[o]; y0 = snapped[o + 1u];
                x1 = snapped[o + 2u]; y1 = snapped[o + 3u];
                x2 = snapped[o + 4u]; y2 = snapped[o + 5u];
            }
            precise double e1x = x1 - x0, e1y = y1 - y0;
            precise double e2x = x2 - x0, e2y = y2 - y0;
            precise double d = e2y * e1x - e2x * e1y;
            if (d == 0.0LF) continue;
            precise double dx = x - x0, dy = y - y0;
            precise double w1 = dx * e2y - dy * e2x;
            precise double w2 = dy * e1x - dx * e1y;
            precise double w0 = (d - w1) - w2;
            bool inside = d > 0.0LF ? (w0 >= 0.0LF && w1 >= 0.0LF && w2 >= 0.0LF)
                                    : (w0 <= 0.0LF && w1 <= 0.0LF && w2 <= 0.0LF);
            if (!inside) continue;
            b1 = raster_weight(w1, d);
            b2 = raster_weight(w2, d);
            return t;
        } else {
            double pu = low_uvs[o], pv = low_uvs[o + 1u];
            double qu = low_uvs[o + 2u], qv = low_uvs[o + 3u];
            double ru = low_uvs[o + 4u], rv = low_uvs[o + 5u];
            double d = determinants[t];
            precise double n1 = (rv - pv) * (u - pu) - (ru - pu) * (v - pv);
            double s1 = kr_div64(n1, d);
            if (!(s1 >= 0.0LF)) continue;
            precise double n2 = (qu - pu) * (v - pv) - (qv - pv) * (u - pu);
            double s2 = kr_div64(n2, d);
            precise double s = s2 + s1;
            if (!(s2 >= 0.0LF && s <= 1.0LF)) continue;
            b1 = s1;
            b2 = s2;
            return t;
        }
    }
    return -1;
}
