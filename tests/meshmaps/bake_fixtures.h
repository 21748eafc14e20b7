#pragma once
// Small scenes for the end-to-end tests of kr::bake_mesh_maps, written as OBJ text and read
// back through korrin's OBJ reader, and a secondary evaluator for tests that answers exactly
// what the CPU would (so its maps must equal a CPU bake's) and can fail on a chosen call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "mesh/obj_reader.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/secondary_cpu.h"
#include "meshmaps/secondary_inputs.h"
#include "meshmaps/secondary_rays.h"

namespace kr::test {

// OBJ text built from quads: each quad is one face of four corners (the reader splits it along
// its 2-4 diagonal), with its own UVs and one normal, in the object named when it was added.
class ObjScene {
public:
    // Corners a, b, c, d counter-clockwise seen from the side `normal` points to; UVs of the
    // rectangle [u0, u1] x [v0, v1], a at (u0, v0), b at (u1, v0), c at (u1, v1).
    ObjScene& quad(Vec3f a, Vec3f b, Vec3f c, Vec3f d, Vec3f normal, double u0 = 0, double v0 = 0, double u1 = 1,
                   double v1 = 1, const std::string& object = "part") {
        if (object != object_) text_ << "o " << object << "\n";
        object_ = object;
        for (const Vec3f& p : {a, b, c, d}) text_ << "v " << p.x << ' ' << p.y << ' ' << p.z << "\n";
        text_ << "vt " << u0 << ' ' << v0 << "\nvt " << u1 << ' ' << v0 << "\nvt " << u1 << ' ' << v1 << "\nvt "
              << u0 << ' ' << v1 << "\n";
        text_ << "vn " << normal.x << ' ' << normal.y << ' ' << normal.z << "\n";
        const int v = 4 * quads_ + 1;
        const int n = quads_ + 1;
        text_ << "f";
        for (int k = 0; k < 4; ++k) text_ << ' ' << v + k << '/' << v + k << '/' << n;
        text_ << "\n";
        ++quads_;
        return *this;
    }

    // A rectangle in the plane z = height facing +z (or -z), x in [x0, x1], y in [y0, y1],
    // with UVs of [u0, u1] x [v0, v1].
    ObjScene& floor(float z, float x0, float x1, float y0, float y1, bool up = true, double u0 = 0, double v0 = 0,
                    double u1 = 1, double v1 = 1, const std::string& object = "part") {
        if (up) return quad({x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}, {0, 0, 1}, u0, v0, u1, v1, object);
        return quad({x0, y1, z}, {x1, y1, z}, {x1, y0, z}, {x0, y0, z}, {0, 0, -1}, u0, v0, u1, v1, object);
    }

    // The OBJ text so far.
    std::string text() const { return text_.str(); }

    Mesh mesh() const {
        static std::atomic<int> serial{0};
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            ("korrin_bake_scene_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".obj");
        {
            std::ofstream out(path);
            out << text_.str();
        }
        Mesh m = read_obj(path, ObjReadOptions{}, nullptr);
        std::filesystem::remove(path);
        return m;
    }

private:
    std::ostringstream text_;
    std::string object_;
    int quads_ = 0;
};

// The unit low quad [-1, 1]^2 at z = 0 facing +z, UVs over the whole square.
inline Mesh unit_floor() { return ObjScene().floor(0, -1, 1, -1, 1).mesh(); }

// A closed box [-1, 1]^3 (object "outer", faces 0 to 5) holding a smaller box (object
// "inner", faces 6 to 11) whose +x face (face 6) lies 0.01 inside the outer box's +x face
// (face 0). Faces are in the order +x, -x, +y, -y, +z, -z, normals outward. Face f has the UV
// cell (f mod 4, f / 4) of a 4 x 3 grid over the unit square, shrunk by 1/24 on every side, so
// that in a map of 24 x 18 texels every face covers 4 x 4 whole texels and no texel two faces.
inline Mesh box_in_box() {
    ObjScene scene;
    int f = 0;
    const auto box = [&](Vec3f l, Vec3f h, const char* object) {
        const Vec3f corners[6][4] = {
            {{h.x, l.y, l.z}, {h.x, h.y, l.z}, {h.x, h.y, h.z}, {h.x, l.y, h.z}},
            {{l.x, l.y, l.z}, {l.x, l.y, h.z}, {l.x, h.y, h.z}, {l.x, h.y, l.z}},
            {{l.x, h.y, l.z}, {l.x, h.y, h.z}, {h.x, h.y, h.z}, {h.x, h.y, l.z}},
            {{l.x, l.y, l.z}, {h.x, l.y, l.z}, {h.x, l.y, h.z}, {l.x, l.y, h.z}},
            {{l.x, l.y, h.z}, {h.x, l.y, h.z}, {h.x, h.y, h.z}, {l.x, h.y, h.z}},
            {{l.x, l.y, l.z}, {l.x, h.y, l.z}, {h.x, h.y, l.z}, {h.x, l.y, l.z}},
        };
        const Vec3f normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int k = 0; k < 6; ++k, ++f) {
            const double u = (f % 4) / 4.0, v = (f / 4) / 3.0;
            const Vec3f* q = corners[k];
            scene.quad(q[0], q[1], q[2], q[3], normals[k], u + 1.0 / 24, v + 1.0 / 18, u + 0.25 - 1.0 / 24,
                       v + 1.0 / 3 - 1.0 / 18, object);
        }
    };
    box({-1, -1, -1}, {1, 1, 1}, "outer");
    box({0.4f, -0.3f, -0.3f}, {0.99f, 0.3f, 0.3f}, "inner");
    return scene.mesh();
}

// Settings of a small bake with absolute distances and nothing enabled.
inline MeshMapsSettings small_settings(int width, int height, int aa = 1) {
    MeshMapsSettings s;
    s.width = width;
    s.height = height;
    s.aa = aa;
    s.relative_scale = 0;
    s.front = 0.2f;
    s.rear = 0.2f;
    s.ao_relative = s.thickness_relative = s.curvature_relative = s.bent_relative = 0;
    s.threads = 2;
    return s;
}

// A low mesh, a high mesh and the CPU tracer of the traced one, kept together.
struct Scene {
    Scene(Mesh low_mesh, Mesh high_mesh) : low(std::move(low_mesh)), high(std::move(high_mesh)) {
        tracer = std::make_unique<EmbreeTracer>(high, std::vector<int32_t>{}, EmbreeOptions{});
    }
    MeshMapsResult bake(const MeshMapsSettings& s, const MeshMapsSecondaryEvaluator& secondary = {}) const {
        return bake_mesh_maps(low, high, *tracer, s, secondary, {});
    }
    Mesh low;
    Mesh high;
    std::unique_ptr<EmbreeTracer> tracer;
};

// What a test evaluator does on one call.
enum class Fault { none, wrong_count, gpu_oom, host_oom, bad_alloc, no_thread };

// Answers as the CPU would: the main calls through the CPU evaluator, the bent-normal calls
// through the CPU cone sampler, with the parameters the inputs carry. Fails on the calls the
// test names. Optionally marks every odd job uncertain, as a GPU evaluator may.
class TestEvaluator {
public:
    struct Planned {
        bool bent;
        int call;   // 0-based index among the main (or the bent) calls
        Fault fault;
    };

    TestEvaluator(const Scene& scene, const MeshMapsSettings& s, std::vector<Planned> plan = {})
        : scene_(scene), settings_(s), plan_(std::move(plan)) {}

    MeshMapsSecondaryOutput operator()(const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int call = in.bent ? bent_calls++ : main_calls++;
        if (!in.bent) main_calls_seen.emplace_back(jobs.size(), in.low_surfaces.size());
        Fault fault = Fault::none;
        for (const Planned& p : plan_)
            if (p.bent == in.bent && p.call == call) fault = p.fault;
        switch (fault) {
            case Fault::gpu_oom: throw OutOfMemory(1, "test: GPU memory", 1, 0);
            case Fault::host_oom: throw OutOfMemory(0, "test: host memory", 1, 0);
            case Fault::bad_alloc: throw std::bad_alloc();
            case Fault::no_thread:
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            default: break;
        }
        MeshMapsSecondaryOutput out = in.bent ? bent_values(jobs, in) : main_values(jobs, in);
        if (fault == Fault::wrong_count) out.values.resize(out.values.size() - 4);
        return out;
    }

    // A copy that the bake may hold while this object keeps the counts.
    MeshMapsSecondaryEvaluator function() {
        return [this](const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
            return (*this)(jobs, in);
        };
    }

    bool mark_uncertain = false;
    int main_calls = 0;
    int bent_calls = 0;
    std::vector<std::pair<size_t, size_t>> main_calls_seen;  // jobs and lent low surfaces per main call

private:
    meshmaps::Prepared prepared_from(const MeshMapsSecondaryInputs& in) const {
        meshmaps::Prepared p;
        p.ao_min = in.ao_min;
        p.ao_max = in.ao_max;
        p.ao_cos = in.ao_cos;
        p.ao_smooth = in.ao_smooth;
        p.ao_linear = in.ao_linear;
        p.thickness_min = in.th_min;
        p.thickness_max = in.th_max;
        p.thickness_dirs = in.th_dirs;
        p.curvature_radius = in.radius;
        p.curvature_dirs = in.cv_dirs;
        p.bent_min = in.bent_min;
        p.bent_max = in.bent_max;
        p.bent_dirs = in.bent_dirs;
        p.lah_weighted = in.lah_weighted;
        return p;
    }

    MeshMapsSecondaryOutput main_values(const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
        const Mesh& traced = settings_.low_as_high ? scene_.low : scene_.high;
        MeshMapsSecondaryOutput out = meshmaps::evaluate_secondary_cpu(*scene_.tracer, traced, settings_,
                                                                       prepared_from(in), jobs, 1, nullptr, {},
                                                                       in.low_surfaces, nullptr);
        if (mark_uncertain)
            for (size_t j = 1; j < jobs.size(); j += 2) out.values[4 * j + 3] = 1.0f;
        return out;
    }

    MeshMapsSecondaryOutput bent_values(const std::vector<MeshMapsJob>& jobs, const MeshMapsSecondaryInputs& in) {
        const meshmaps::Prepared p = prepared_from(in);
        MeshMapsSecondaryOutput out;
        out.values.assign(4 * jobs.size(), 0.0f);
        for (size_t j = 0; j < jobs.size(); ++j) {
            const MeshMapsJob& job = jobs[j];
            const Vec3f point{job.point[0], job.point[1], job.point[2]};
            const Vec3f normal{job.normal[0], job.normal[1], job.normal[2]};
            const int32_t exclude = in.low_as_high ? static_cast<int32_t>(job.triangle) : -1;
            const Vec3f v = meshmaps::cone_rays_cpu(*scene_.tracer, p, point, normal, texel_x(job.texel),
                                                    texel_y(job.texel), out.rays, -1, exclude);
            out.values[4 * j] = v.x;
            out.values[4 * j + 1] = v.y;
            out.values[4 * j + 2] = v.z;
        }
        return out;
    }

    const Scene& scene_;
    MeshMapsSettings settings_;
    std::vector<Planned> plan_;
    std::mutex mutex_;
};

// Every 16-bit map of two results is the same, code for code.
inline void expect_same_maps(const MeshMapsResult& a, const MeshMapsResult& b) {
    EXPECT_EQ(a.hit, b.hit);
    EXPECT_EQ(a.empty, b.empty);
    EXPECT_EQ(a.opacity_map.codes, b.opacity_map.codes);
    EXPECT_EQ(a.ao_map.codes, b.ao_map.codes);
    EXPECT_EQ(a.thickness_map.codes, b.thickness_map.codes);
    EXPECT_EQ(a.curvature_map.codes, b.curvature_map.codes);
    EXPECT_EQ(a.height_map.codes, b.height_map.codes);
    EXPECT_EQ(a.world_normal_map.codes, b.world_normal_map.codes);
    EXPECT_EQ(a.position_map.codes, b.position_map.codes);
    EXPECT_EQ(a.bent_normals_map.codes, b.bent_normals_map.codes);
    EXPECT_EQ(a.id_map.codes, b.id_map.codes);
}

}  // namespace kr::test
