// The normal map's bilinear taps as the host's sampler takes them, shared by the compact-job
// rebuild and the normal-field kernels (and the resident finish, through the rebuild). Needs
// the includer's push block `pc` (pad0 x pad1 pixels) and the pixels at `normal_pixels`.

// i mod n in [0, n): GLSL leaves % of a negative operand undefined.
int lah_wrap(int i, int n) { return i >= 0 ? i % n : n - 1 - ((-i - 1) % n); }

// The pixel (i, j) of the normal map, rows counted from the bottom (v up).
uint lah_texel(int i, int j) { return uint((int(pc.pad1) - 1 - j) * int(pc.pad0) + i); }

// The four taps of the normal map's bilinear lookup at (u, v), repeat addressing: pixels
// (x0, y0), (x0 + 1, y0), (x0, y0 + 1) and (x0 + 1, y0 + 1) and their 8-bit fixed-point
// weights out of 256, as the host's sampler weighs them.
void lah_taps(double u, double v, out uint t[4], out int wt[4]) {
    precise double x = (u - floor(u)) * double(pc.pad0) - 0.5LF;
    precise double y = (v - floor(v)) * double(pc.pad1) - 0.5LF;
    double x0 = floor(x), y0 = floor(y);
    precise double fx = (x - x0) * 256.0LF + 0.5LF;
    precise double fy = (y - y0) * 256.0LF + 0.5LF;
    int fx8 = int(floor(fx)), fy8 = int(floor(fy));
    int w11 = (fx8 * fy8 + 128) >> 8;
    wt = int[4](256 - fx8 - fy8 + w11, fx8 - w11, fy8 - w11, w11);
    int ix0 = lah_wrap(int(x0), int(pc.pad0)), ix1 = lah_wrap(int(x0) + 1, int(pc.pad0));
    int iy0 = lah_wrap(int(y0), int(pc.pad1)), iy1 = lah_wrap(int(y0) + 1, int(pc.pad1));
    t = uint[4](lah_texel(ix0, iy0), lah_texel(ix1, iy0), lah_texel(ix0, iy1), lah_texel(ix1, iy1));
}

// The weighted pixels of channel c summed in tap order, zero weights skipped (a NaN or infinity
// there must not reach the sum) and the first term starting it.
double lah_float_sum(uint t[4], int wt[4], uint c) {
    precise double sum = 0.0LF;
    bool first = true;
    for (int n = 0; n < 4; ++n) {
        if (wt[n] == 0) continue;
        precise double term = double(normal_pixels[4u * t[n] + c]) * double(wt[n]);
        sum = first ? term : sum + term;
        first = false;
    }
    return sum;
}
