// Arithmetic that gives the host's bits on every device: correctly rounded division and square
// root (IEEE-754 round to nearest, ties to even, subnormals included) and the small vector
// helpers built on them. Shared by every shader whose results must equal the CPU's bit for bit.
//
// Division and square root work on the operands' bit patterns with integer arithmetic only:
// restoring division and digit-by-digit square root on the significands, three guard bits and a
// sticky bit, then one rounding. A version built on fma() would need the fused operation, which
// Vulkan does not promise (lavapipe's is unfused and gets about one double division in nine
// wrong), and the driver's own division and sqrt are not correctly rounded either.
//
// NaN operands come back quieted (the first NaN operand of a division), invalid operations give
// the host's default NaN (0xffc00000, 0xfff8000000000000), as x86 SSE does.
//
// Every other floating-point operation here is declared precise, in the order written:
// glslang does not carry `precise` into called functions, so each helper declares its own.
// Includers enable GL_ARB_gpu_shader_int64 before including this file; the 64-bit functions
// need shaderFloat64 and shaderInt64.

const uint kSign32 = 0x80000000u;
const uint kInf32 = 0x7f800000u;
const uint kQuiet32 = 0x00400000u;
const uint kDefaultNan32 = 0xffc00000u;
const uint64_t kSign64 = 0x8000000000000000UL;
const uint64_t kInf64 = 0x7ff0000000000000UL;
const uint64_t kQuiet64 = 0x0008000000000000UL;
const uint64_t kDefaultNan64 = 0xfff8000000000000UL;
const uint64_t kFraction64 = 0x000fffffffffffffUL;

bool kr_isnan32(uint bits) { return (bits & ~kSign32) > kInf32; }
bool kr_isnan64(uint64_t bits) { return (bits & ~kSign64) > kInf64; }

// The index of the highest set bit, -1 for 0.
int kr_msb64(uint64_t x) {
    uint hi = uint(x >> 32);
    return hi != 0u ? 32 + findMSB(hi) : findMSB(uint(x));
}

// A finite, non-zero magnitude as significand m in [2^23, 2^24) (or [2^52, 2^53)) times
// 2^(e - 23) (or 2^(e - 52)); subnormals are normalised by their highest set bit.
void kr_split32(uint magnitude, out int e, out uint m) {
    int field = int(magnitude >> 23);
    uint fraction = magnitude & 0x007fffffu;
    if (field != 0) {
        e = field - 127;
        m = fraction | 0x00800000u;
    } else {
        int shift = 23 - findMSB(fraction);
        e = -126 - shift;
        m = fraction << uint(shift);
    }
}

void kr_split64(uint64_t magnitude, out int e, out uint64_t m) {
    int field = int(magnitude >> 52);
    uint64_t fraction = magnitude & kFraction64;
    if (field != 0) {
        e = field - 1023;
        m = fraction | 0x0010000000000000UL;
    } else {
        int shift = 52 - kr_msb64(fraction);
        e = -1022 - shift;
        m = fraction << uint(shift);
    }
}

// Rounds m x 2^(e - 26), m in [2^26, 2^27), with `sticky` telling of non-zero bits below m,
// to the nearest float (ties to even) with the sign bit given: overflow gives the signed
// infinity, results below the normal range are rounded once at their subnormal position.
uint kr_pack32(uint sign, int e, uint m, bool sticky) {
    int biased = e + 127;
    if (biased >= 255) return sign | kInf32;
    int shift = 3;
    if (biased < 1) {
        shift = 3 + (1 - biased);
        biased = 0;
    }
    if (shift > 28) return sign;  // below half the smallest subnormal
    uint kept = m >> uint(shift);
    uint rest = m & ((1u << uint(shift)) - 1u);
    uint half_ulp = 1u << uint(shift - 1);
    if (rest > half_ulp || (rest == half_ulp && (sticky || (kept & 1u) != 0u))) kept += 1u;
    if (biased == 0) return sign | kept;  // a carry into bit 23 is the smallest normal
    if (kept == 0x01000000u) {
        kept >>= 1;
        biased += 1;
        if (biased >= 255) return sign | kInf32;
    }
    return sign | (uint(biased) << 23) | (kept & 0x007fffffu);
}

// The same for m x 2^(e - 55), m in [2^55, 2^56), to the nearest double.
uint64_t kr_pack64(uint64_t sign, int e, uint64_t m, bool sticky) {
    int biased = e + 1023;
    if (biased >= 2047) return sign | kInf64;
    int shift = 3;
    if (biased < 1) {
        shift = 3 + (1 - biased);
        biased = 0;
    }
    if (shift > 57) return sign;
    uint64_t kept = m >> uint(shift);
    uint64_t rest = m & ((1UL << uint(shift)) - 1UL);
    uint64_t half_ulp = 1UL << uint(shift - 1);
    if (rest > half_ulp || (rest == half_ulp && (sticky || (kept & 1UL) != 0UL))) kept += 1UL;
    if (biased == 0) return sign | kept;
    if (kept == 0x0020000000000000UL) {
        kept >>= 1;
        biased += 1;
        if (biased >= 2047) return sign | kInf64;
    }
    return sign | (uint64_t(biased) << 52) | (kept & kFraction64);
}

uint kr_div32_bits(uint a, uint b) {
    if (kr_isnan32(a)) return a | kQuiet32;
    if (kr_isnan32(b)) return b | kQuiet32;
    uint sign = (a ^ b) & kSign32;
    uint ma_bits = a & ~kSign32, mb_bits = b & ~kSign32;
    if ((ma_bits == kInf32 && mb_bits == kInf32) || (ma_bits == 0u && mb_bits == 0u)) return kDefaultNan32;
    if (ma_bits == kInf32 || mb_bits == 0u) return sign | kInf32;
    if (ma_bits == 0u || mb_bits == kInf32) return sign;
    int ea, eb;
    uint ma, mb;
    kr_split32(ma_bits, ea, ma);
    kr_split32(mb_bits, eb, mb);
    int e = ea - eb;
    if (ma < mb) {  // the quotient's leading bit is then the first one
        ma <<= 1;
        e -= 1;
    }
    // Restoring division: 27 quotient bits, the first always 1; r stays below 2 mb < 2^25.
    uint q = 0u, r = ma;
    for (int i = 0; i < 27; ++i) {
        q <<= 1;
        if (r >= mb) {
            r -= mb;
            q |= 1u;
        }
        r <<= 1;
    }
    return kr_pack32(sign, e, q, r != 0u);
}

uint64_t kr_div64_bits(uint64_t a, uint64_t b) {
    if (kr_isnan64(a)) return a | kQuiet64;
    if (kr_isnan64(b)) return b | kQuiet64;
    uint64_t sign = (a ^ b) & kSign64;
    uint64_t ma_bits = a & ~kSign64, mb_bits = b & ~kSign64;
    if ((ma_bits == kInf64 && mb_bits == kInf64) || (ma_bits == 0UL && mb_bits == 0UL)) return kDefaultNan64;
    if (ma_bits == kInf64 || mb_bits == 0UL) return sign | kInf64;
    if (ma_bits == 0UL || mb_bits == kInf64) return sign;
    int ea, eb;
    uint64_t ma, mb;
    kr_split64(ma_bits, ea, ma);
    kr_split64(mb_bits, eb, mb);
    int e = ea - eb;
    if (ma < mb) {
        ma <<= 1;
        e -= 1;
    }
    uint64_t q = 0UL, r = ma;
    for (int i = 0; i < 56; ++i) {
        q <<= 1;
        if (r >= mb) {
            r -= mb;
            q |= 1UL;
        }
        r <<= 1;
    }
    return kr_pack64(sign, e, q, r != 0UL);
}

uint kr_sqrt32_bits(uint a) {
    if (kr_isnan32(a)) return a | kQuiet32;
    if ((a & ~kSign32) == 0u) return a;  // +0 and -0
    if ((a & kSign32) != 0u) return kDefaultNan32;
    if (a == kInf32) return a;
    int e;
    uint m;
    kr_split32(a, e, m);
    if ((e & 1) != 0) {  // an even exponent halves exactly
        m <<= 1;
        e -= 1;
    }
    // Digit by digit, two radicand bits per step: the radicand m x 2^29 lies in [2^52, 2^54),
    // its root in [2^26, 2^27).
    uint64_t radicand = uint64_t(m) << 29;
    uint64_t root = 0UL, rem = 0UL;
    for (int j = 0; j < 27; ++j) {
        rem = (rem << 2) | ((radicand >> uint(52 - 2 * j)) & 3UL);
        uint64_t trial = (root << 2) | 1UL;
        root <<= 1;
        if (rem >= trial) {
            rem -= trial;
            root |= 1UL;
        }
    }
    return kr_pack32(0u, e / 2, uint(root), rem != 0UL);
}

uint64_t kr_sqrt64_bits(uint64_t a) {
    if (kr_isnan64(a)) return a | kQuiet64;
    if ((a & ~kSign64) == 0UL) return a;
    if ((a & kSign64) != 0UL) return kDefaultNan64;
    if (a == kInf64) return a;
    int e;
    uint64_t m;
    kr_split64(a, e, m);
    if ((e & 1) != 0) {
        m <<= 1;
        e -= 1;
    }
    // The radicand m x 2^58 (up to 112 bits) is never formed: its bit pairs come from m's 54
    // bits, then zeros. The root lies in [2^55, 2^56), the remainder below 2^57.
    uint64_t root = 0UL, rem = 0UL;
    for (int j = 0; j < 56; ++j) {
        uint64_t pair = j < 27 ? (m >> uint(52 - 2 * j)) & 3UL : 0UL;
        rem = (rem << 2) | pair;
        uint64_t trial = (root << 2) | 1UL;
        root <<= 1;
        if (rem >= trial) {
            rem -= trial;
            root |= 1UL;
        }
    }
    return kr_pack64(0UL, e / 2, root, rem != 0UL);
}

float kr_div32(float a, float b) { return uintBitsToFloat(kr_div32_bits(floatBitsToUint(a), floatBitsToUint(b))); }
float kr_sqrt32(float a) { return uintBitsToFloat(kr_sqrt32_bits(floatBitsToUint(a))); }
double kr_div64(double a, double b) {
    return uint64BitsToDouble(kr_div64_bits(doubleBitsToUint64(a), doubleBitsToUint64(b)));
}
double kr_sqrt64(double a) { return uint64BitsToDouble(kr_sqrt64_bits(doubleBitsToUint64(a))); }

// Neither infinite nor NaN, read from the bits: a driver may assume finite floats in isinf().
bool finite32(float x) { return (floatBitsToUint(x) & kInf32) != kInf32; }
bool finite64(double x) { return (doubleBitsToUint64(x) & kInf64) != kInf64; }

// (a.x b.x + a.y b.y) + a.z b.z: dot() adds in an order of the driver's choosing.
float dot3(vec3 a, vec3 b) {
    precise float r = (a.x * b.x + a.y * b.y) + a.z * b.z;
    return r;
}

double dot3d(dvec3 a, dvec3 b) {
    precise double r = (a.x * b.x + a.y * b.y) + a.z * b.z;
    return r;
}

vec3 cross3(vec3 a, vec3 b) {
    precise float x = a.y * b.z - a.z * b.y;
    precise float y = a.z * b.x - a.x * b.z;
    precise float z = a.x * b.y - a.y * b.x;
    return vec3(x, y, z);
}

dvec3 cross3d(dvec3 a, dvec3 b) {
    precise double x = a.y * b.z - a.z * b.y;
    precise double y = a.z * b.x - a.x * b.z;
    precise double z = a.x * b.y - a.y * b.x;
    return dvec3(x, y, z);
}

// (p w0 + q b1) + r b2 per component, w0 = (1 - b1) - b2.
vec3 blend3(vec3 p, vec3 q, vec3 r, float b1, float b2) {
    precise float w0 = (1.0 - b1) - b2;
    precise float x = (p.x * w0 + q.x * b1) + r.x * b2;
    precise float y = (p.y * w0 + q.y * b1) + r.y * b2;
    precise float z = (p.z * w0 + q.z * b1) + r.z * b2;
    return vec3(x, y, z);
}

dvec3 blend3d(dvec3 p, dvec3 q, dvec3 r, double b1, double b2) {
    precise double w0 = (1.0LF - b1) - b2;
    precise double x = (p.x * w0 + q.x * b1) + r.x * b2;
    precise double y = (p.y * w0 + q.y * b1) + r.y * b2;
    precise double z = (p.z * w0 + q.z * b1) + r.z * b2;
    return dvec3(x, y, z);
}

// a x (1 / |a|) with |a| = sqrt(dot3(a, a)); false, with `out` untouched, when |a| is not above
// 0 or not finite. normalize_hw uses the device's own square root and division.
bool normalize32(vec3 a, inout vec3 unit) {
    float length = kr_sqrt32(dot3(a, a));
    if (!(length > 0.0) || !finite32(length)) return false;
    float inv = kr_div32(1.0, length);
    precise float x = a.x * inv;
    precise float y = a.y * inv;
    precise float z = a.z * inv;
    unit = vec3(x, y, z);
    return true;
}

bool normalize64(dvec3 a, inout dvec3 unit) {
    double length = kr_sqrt64(dot3d(a, a));
    if (!(length > 0.0LF) || !finite64(length)) return false;
    double inv = kr_div64(1.0LF, length);
    precise double x = a.x * inv;
    precise double y = a.y * inv;
    precise double z = a.z * inv;
    unit = dvec3(x, y, z);
    return true;
}

bool normalize_hw(vec3 a, inout vec3 unit) {
    float length = sqrt(dot3(a, a));
    if (!(length > 0.0) || !finite32(length)) return false;
    precise float inv = 1.0 / length;
    precise float x = a.x * inv;
    precise float y = a.y * inv;
    precise float z = a.z * inv;
    unit = vec3(x, y, z);
    return true;
}
