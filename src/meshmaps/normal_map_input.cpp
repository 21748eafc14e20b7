/*
 * Loads, checks and samples a tangent-space normal map and turns its directions into world normals
 * of the low mesh. The samplers read the image through one bilinear helper and undo the stored
 * encoding by component type. Barycentric weights blend the corner tangents and normals into a
 * Frame, and the bitangent is derived from the blended vectors, not blended itself. The same
 * corner data can come from the bake's frames or from the flat table of doubles built from them.
 * normal_from_normal_map also fills the record whose gradient products normal_map_curvature needs
 * later.
 */
#include "meshmaps/normal_map_input.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/ascii.h"
#include "core/error.h"
#include "core/parallel.h"
#include "image/exr_reader.h"
#include "image/krt.h"
#include "image/png.h"
#include "image/sampling.h"

namespace kr {
namespace {

// Compares the byte count for equality, so a buffer that is too long is refused as well as a short
// one. An exception from check_shape becomes false, which lets each caller throw its own message.
bool shape_ok(const tex::ImageData& image, int min_channels, int max_channels) {
    if (image.channels < min_channels || image.channels > max_channels) return false;
    try {
        return image.bytes.size() == tex::check_shape(image.width, image.height, image.channels, image.type);
    } catch (const Error&) {
        return false;
    }
}

// T and N interpolated with the corner weights, and the sign of corner 0.
struct Frame {
    double t[3];
    double n[3];
    double sign;
};

// c points at the first of three consecutive corner frames of one triangle. With b1 = 0.25 and b2
// = 0.25 the weights are 0.5, 0.25 and 0.25. The blended vectors are generally shorter than one,
// and a sign of zero counts as positive.
Frame interpolate(const CornerFrame* c, double b1, double b2) {
    const double w[3] = {(1.0 - b1) - b2, b1, b2};
    Frame f{};
    for (int k = 0; k < 3; ++k) {
        f.t[0] += w[k] * c[k].tangent.x;
        f.t[1] += w[k] * c[k].tangent.y;
        f.t[2] += w[k] * c[k].tangent.z;
        f.n[0] += w[k] * c[k].normal.x;
        f.n[1] += w[k] * c[k].normal.y;
        f.n[2] += w[k] * c[k].normal.z;
    }
    f.sign = c[0].sign < 0 ? -1.0 : 1.0;
    return f;
}

// With N = (0, 0, 1), T = (1, 0, 0) and sign 1 this gives (0, 1, 0). The result inherits the
// lengths of the blended N and T and is not normalised.
void bitangent_of(const Frame& f, double b[3]) {
    b[0] = f.sign * (f.n[1] * f.t[2] - f.n[2] * f.t[1]);
    b[1] = f.sign * (f.n[2] * f.t[0] - f.n[0] * f.t[2]);
    b[2] = f.sign * (f.n[0] * f.t[1] - f.n[1] * f.t[0]);
}

// x T + y B + z N, normalised; throws for a zero or non-finite length.
Vec3f to_world(const Frame& f, double x, double y, double z) {
    double b[3];
    bitangent_of(f, b);
    double r[3];
    for (int k = 0; k < 3; ++k) r[k] = x * f.t[k] + y * b[k] + z * f.n[k];
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // Written as a negated comparison so that a NaN length fails here too.
    if (!(len > 0.0) || !std::isfinite(len)) throw Error("singular normal map tangent frame");
    return Vec3f{static_cast<float>(r[0] / len), static_cast<float>(r[1] / len), static_cast<float>(r[2] / len)};
}

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The four channel values at (u, v) as sample() gives them (unscaled); false when the image
// cannot be sampled there.
bool sample4(const tex::ImageData& image, double u, double v, double out[4]) {
    // These values select the bilinear, repeating read with 1/256 weights that the header
    // promises; each sampler in this code depends on them.
    tex::SampleSettings settings;
    settings.filter = 1;
    settings.address = 0;
    settings.weights = 0;
    // Callers may pass an uninitialised array, so the alpha slot gets a defined value before the
    // read.
    out[3] = 0;
    return tex::sample(image.view(), u, v, settings, out);
}

// Being noreturn lets normal_map_alpha end in this call without a return value.
[[noreturn]] void refuse_channels(int channels) {
    throw Error("normal map needs RGB or RGBA channels, not " + std::to_string(channels));
}

// Per-texel verdicts of the validation, so the first bad texel in image order is reported
// whichever thread finds it first.
enum class Verdict { ok, nonfinite, invalid_direction };

}  // namespace

double normal_map_scale(tex::ComponentType type) {
    if (type == tex::ComponentType::u8) return 255.0;
    if (type == tex::ComponentType::u16) return 65535.0;
    return 1.0;
}

// d is written only after the read has succeeded. For an 8-bit map, code 255 decodes to 1, code 0
// to -1 and code 128 to about 0.0039, so no 8-bit code gives exactly zero.
bool decode_normal_map(const tex::ImageData& image, double u, double v, bool directx, Vec3f& d) {
    double s[4] = {0, 0, 0, 0};
    if (!sample4(image, u, v, s)) return false;
    const double scale = normal_map_scale(image.type);
    d = Vec3f{static_cast<float>(2.0 * s[0] / scale - 1.0), static_cast<float>(2.0 * s[1] / scale - 1.0),
              static_cast<float>(2.0 * s[2] / scale - 1.0)};
    if (directx) d.y = -d.y;
    return true;
}

bool normal_map_alpha(const tex::ImageData& image) {
    if (image.channels == 3) return false;
    if (image.channels == 4) return true;
    refuse_channels(image.channels);
}

tex::ImageData load_normal_map(const std::filesystem::path& path) {
    const std::string ext = ascii_lower(path.extension().string());
    // Holds a minimal shape only until one of the readers below replaces it.
    tex::ImageData image(1, 1, 3, tex::ComponentType::u8);
    if (ext == ".png") image = png::read_file(path);
    else if (ext == ".exr") image = read_normal_map_exr(path);
    else if (ext == ".krt") image = read_krt(path);
    else throw Error("normal map takes PNG, EXR or KRT");
    // A grey PNG's colour key becomes an alpha channel once read: the refusal names the
    // channels the file holds, not those it was read into.
    if (image.channels != 3 && image.channels != 4)
        refuse_channels(ext == ".png" ? png::read_stored_channels(path) : image.channels);
    return image;
}

tex::DecodeNeed normal_map_decode_need(const std::filesystem::path& path) {
    const std::string ext = ascii_lower(path.extension().string());
    if (ext == ".png") return png::read_decode_need(path);
    if (ext == ".exr") return read_normal_map_exr_decode_need(path);
    if (ext == ".krt") return read_krt_decode_need(path);
    return {};
}

namespace {

// The checks of validate_normal_map and, when `out` is given, the four floats per texel it
// returns.
void scan_normal_map(const tex::ImageData& image, bool raw, std::vector<float>* out) {
    if (!shape_ok(image, 3, 4)) throw Error("normal map needs a valid RGB image");
    const tex::ImageView view = image.view();
    const double scale = normal_map_scale(image.type);
    const uint64_t width = static_cast<uint64_t>(image.width);
    const int rows = image.height;
    // The sizes are multiplied in 64 bits, so a large map cannot overflow int here.
    if (out != nullptr) out->assign(width * static_cast<uint64_t>(rows) * 4, 0.0f);
    // One verdict per row: that of its first bad texel, or ok.
    std::vector<Verdict> verdict(static_cast<size_t>(rows), Verdict::ok);
    // A row writes its own verdict and its own texels of out and nothing else, so the rows can run
    // in parallel without a lock.
    parallel_for(rows, 0, [&](int y) {
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t texel = static_cast<uint64_t>(y) * width + x;
            float value[3];
            float stored[3];
            float len2 = 0;
            bool finite = true;
            for (int c = 0; c < 3; ++c) {
                const double component = tex::read_texel(view, texel, c);
                stored[c] = static_cast<float>(component);
                value[c] = static_cast<float>(component / scale);
                if (!std::isfinite(value[c])) finite = false;
                // The length can only reach zero in a float map that stores 0.5 in all three
                // channels: the 8-bit codes nearest the middle, 127 and 128, decode to about
                // -0.0039 and 0.0039. Very large float values overflow len2 and also count as an
                // invalid direction. Alpha is not examined.
                const float d = 2.0f * value[c] - 1.0f;
                len2 += d * d;
            }
            const Verdict v = !finite                                       ? Verdict::nonfinite
                              : (len2 > 0.0f && std::isfinite(len2)) ? Verdict::ok
                                                                            : Verdict::invalid_direction;
            if (v != Verdict::ok) {
                verdict[static_cast<size_t>(y)] = v;
                // Ends this row only. Texels of out behind the bad one stay zero, which no caller
                // sees because the loop over the verdicts throws.
                return;
            }
            if (out == nullptr) continue;
            float* o = &(*out)[texel * 4];
            // raw changes only what is copied; the verdict is always taken on the scaled value.
            for (int c = 0; c < 3; ++c) o[c] = raw ? stored[c] : value[c];
            o[3] = 1.0f;
        }
    });
    // Runs after the parallel loop, from the top row down. As each row stopped at its first bad
    // texel, the first verdict that is not ok belongs to the first bad texel of the image.
    for (int y = 0; y < rows; ++y) {
        if (verdict[static_cast<size_t>(y)] == Verdict::nonfinite) throw Error("normal map contains nonfinite values");
        if (verdict[static_cast<size_t>(y)] == Verdict::invalid_direction)
            throw Error("normal map contains an invalid direction");
    }
}

}  // namespace

std::vector<float> validate_normal_map(const tex::ImageData& image, bool raw) {
    std::vector<float> out;
    scan_normal_map(image, raw, &out);
    return out;
}

void check_normal_map(const tex::ImageData& image) { scan_normal_map(image, false, nullptr); }

// Within a corner the UV is at 0 and 1, the tangent at 2 to 4, the normal at 5 to 7 and the sign
// at 8. normal_map_tangent_frame and field_normal_sample index this layout directly, so a change
// here must be made there too. frames must hold three entries per triangle, in triangle order.
std::vector<double> build_tangent_frames(const Mesh& low, const std::vector<CornerFrame>& frames) {
    std::vector<double> table;
    table.reserve(low.triangles.size() * 27);
    for (size_t t = 0; t < low.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const Corner& corner = low.triangles[t].corners[k];
            const Vec2d uv = corner.uv >= 0 ? low.uvs[static_cast<size_t>(corner.uv)] : Vec2d{};
            const CornerFrame& f = frames[3 * t + static_cast<size_t>(k)];
            table.insert(table.end(), {uv.u, uv.v, f.tangent.x, f.tangent.y, f.tangent.z, f.normal.x, f.normal.y,
                                       f.normal.z, f.sign});
        }
    }
    return table;
}

// The table counterpart of interpolate followed by to_world, with the corner data already in
// doubles. For corner 1 the tangent is read from c[11] to c[13] and the normal from c[14] to
// c[16].
Vec3f normal_map_tangent_frame(const std::vector<double>& table, size_t triangle, double b1, double b2,
                               const Vec3f& dir) {
    const double* c = &table[triangle * 27];
    const double w[3] = {(1.0 - b1) - b2, b1, b2};
    Frame f{};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            f.t[i] += w[k] * c[9 * k + 2 + i];
            f.n[i] += w[k] * c[9 * k + 5 + i];
        }
    }
    // Corner 0 alone decides the handedness, as in interpolate, so both paths give the same
    // bitangent side.
    f.sign = c[8] < 0 ? -1.0 : 1.0;
    return to_world(f, dir.x, dir.y, dir.z);
}

// The blend is done in doubles and narrowed to float before it is normalised.
Vec3f low_normal_at(const std::vector<CornerFrame>& frames, size_t triangle, double b1, double b2) {
    const Frame f = interpolate(&frames[3 * triangle], b1, b2);
    const Vec3f n{static_cast<float>(f.n[0]), static_cast<float>(f.n[1]), static_cast<float>(f.n[2])};
    Vec3f unit;
    if (!normalize(n, unit)) throw Error("low mesh has an invalid normal");
    return unit;
}

// Normalises after filtering, because a blend of differing unit vectors is shorter than one.
Vec3f sample_normal_map(const tex::ImageData& image, double u, double v, bool directx) {
    if (!shape_ok(image, 3, 4)) throw Error("normal map needs a valid RGB image");
    Vec3f d;
    if (!decode_normal_map(image, u, v, directx, d)) throw Error("invalid normal map UV");
    Vec3f unit;
    if (!normalize(d, unit)) throw Error("normal map contains an invalid direction");
    return unit;
}

Vec3f normal_from_normal_map(const std::vector<CornerFrame>& frames, const TriangleUvGradient& gradient,
                             size_t triangle, double b1, double b2, double u, double v, const tex::ImageData* image,
                             bool directx, LowSurface& record) {
    // Computed even when a map is given: the record needs it, and an invalid low normal is thean
    // error on either path.
    const Vec3f unit = low_normal_at(frames, triangle, b1, b2);
    const Frame f = interpolate(&frames[3 * triangle], b1, b2);
    double b[3];
    bitangent_of(f, b);
    // Starts from a fresh record, so nothing of the caller's earlier contents survives and the
    // gradient products keep their initial values when the gradient is not valid.
    record = LowSurface{};
    record.normal[0] = unit.x;
    record.normal[1] = unit.y;
    record.normal[2] = unit.z;
    record.u = static_cast<float>(u);
    record.v = static_cast<float>(v);
    record.b1 = static_cast<float>(b1);
    record.b2 = static_cast<float>(b2);
    if (gradient.valid) {
        record.t_grad_u = static_cast<float>(dot3(f.t, gradient.grad_u));
        record.b_grad_u = static_cast<float>(dot3(b, gradient.grad_u));
        record.t_grad_v = static_cast<float>(dot3(f.t, gradient.grad_v));
        record.b_grad_v = static_cast<float>(dot3(b, gradient.grad_v));
    }
    // The record keeps the interpolated normal even when the function returns the map's normal;
    // the two must not be confused.
    if (image == nullptr) return unit;
    const Vec3f t = sample_normal_map(*image, u, v, directx);
    return to_world(f, t.x, t.y, t.z);
}

// The four samples lie one texel to each side, and repeat addressing wraps those that fall outside
// the map. Only x and y enter, each difference being carried to the surface by the record's
// matching tangent or bitangent product.
float normal_map_curvature(const tex::ImageData& image, const LowSurface& record, bool directx) {
    const double du = 1.0 / image.width;
    const double dv = 1.0 / image.height;
    const double u = record.u, v = record.v;
    const Vec3f p = sample_normal_map(image, u + du, v, directx);
    const Vec3f q = sample_normal_map(image, u - du, v, directx);
    const Vec3f r = sample_normal_map(image, u, v + dv, directx);
    const Vec3f s = sample_normal_map(image, u, v - dv, directx);
    // The inverse of the two-texel spacing: for a map 1024 wide, du is 1/1024 and ku is 512, which
    // turns the difference of p and q into a change per unit of u.
    const float ku = static_cast<float>(0.5 / du);
    const float kv = static_cast<float>(0.5 / dv);
    return 0.5f * ((p.x - q.x) * ku * record.t_grad_u + (p.y - q.y) * ku * record.b_grad_u +
                   (r.x - s.x) * kv * record.t_grad_v + (r.y - s.y) * kv * record.b_grad_v);
}

void normal_map_texel_normal(const std::vector<CornerFrame>& frames, size_t triangle, double b1, double b2,
                             const tex::ImageData& image, double u, double v, bool directx, float out[4]) {
    // Cleared first because the transparent case returns without writing anything more.
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (!shape_ok(image, 3, 4)) throw Error("normal map needs a valid RGB or RGBA image");
    double s[4];
    if (!sample4(image, u, v, s)) throw Error("invalid normal map UV");
    const double scale = normal_map_scale(image.type);
    // The negated comparison also treats a NaN alpha as transparent.
    if (image.channels == 4 && !(s[3] / scale > 0.0)) return;
    float d[3];
    for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<float>(2.0 * s[c] / scale - 1.0);
        if (!std::isfinite(d[c])) throw Error("normal map contains nonfinite values");
    }
    if (directx) d[1] = -d[1];
    const Frame f = interpolate(&frames[3 * triangle], b1, b2);
    double b[3];
    bitangent_of(f, b);
    double r[3];
    // d is used at its decoded length; the division by len below removes that length along with
    // the frame's.
    for (int k = 0; k < 3; ++k) r[k] = d[0] * f.t[k] + d[1] * b[k] + d[2] * f.n[k];
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (!std::isfinite(len)) throw Error("singular normal map tangent frame");
    for (int k = 0; k < 3; ++k) {
        // A short vector becomes a zero normal instead of an error, unlike in to_world. The
        // encoding sends -1 to 0, 0 to 0.5 and 1 to 1.
        const double n = len > 1e-5 ? r[k] / len : 0.0;
        out[k] = static_cast<float>(0.5 * n + 0.5);
    }
    out[3] = 1.0f;
}

}  // namespace kr
