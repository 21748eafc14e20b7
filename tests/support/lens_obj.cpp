/*
 * Samples an ellipsoid on a ring and segment grid, turns each point and its normal to the
 * requested axis, and writes them as OBJ text. Position, UV and normal share one index per vertex.
 */
#include "support/lens_obj.h"

#include <cmath>
#include <sstream>
#include <utility>

namespace kr::test {

std::string lens_obj(const std::string& object, LensUp up, double u_shift) {
    constexpr int kRings = 16, kSegments = 32;
    constexpr double kPi = 3.14159265358979323846;
    std::ostringstream obj;
    obj << "o " << object << '\n';
    for (int i = 0; i <= kRings; ++i) {
        // The last column repeats the first one's position with u larger by 1, so the UVs do not
        // wrap back across the seam.
        for (int j = 0; j <= kSegments; ++j) {
            const double theta = kPi * i / kRings, phi = 2 * kPi * j / kSegments;
            double x = std::sin(theta) * std::cos(phi), y = 0.5 * std::cos(theta), z = std::sin(theta) * std::sin(phi);
            // The gradient of x^2 + (y / 0.5)^2 + z^2 = 1.
            double nx = x, ny = 4 * y, nz = z;
            if (up != LensUp::y) {
                std::swap(y, z);
                std::swap(ny, nz);
            }
            // Swapping axes alone mirrors; the negation makes it a rotation, keeping the faces'
            // winding in agreement with the normals.
            if (up == LensUp::z_turned) {
                y = -y;
                ny = -ny;
            }
            const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
            obj << "v " << x << ' ' << y << ' ' << z << "\nvt " << double(j) / kSegments + u_shift << ' '
                << 1 - double(i) / kRings << "\nvn " << nx / length << ' ' << ny / length << ' ' << nz / length
                << '\n';
        }
    }
    for (int i = 0; i < kRings; ++i) {
        for (int j = 0; j < kSegments; ++j) {
            // For i = 1, j = 0: a = 34, b = 35, c = 68, d = 67.
            const int a = i * (kSegments + 1) + j + 1, b = a + 1, c = a + kSegments + 2, d = a + kSegments + 1;
            obj << "f " << a << '/' << a << '/' << a << ' ' << c << '/' << c << '/' << c << ' ' << d << '/' << d
                << '/' << d << "\nf " << a << '/' << a << '/' << a << ' ' << b << '/' << b << '/' << b << ' ' << c
                << '/' << c << '/' << c << '\n';
        }
    }
    return obj.str();
}

}  // namespace kr::test
