// Mesh-input benchmark: generates a large OBJ, times kr::read_obj at a given thread count and
// a mesh-cache hit of the same file. Every measurement runs in a process of its own so that
// the peak resident size (VmHWM) belongs to that one read.
//   mesh_input_bench generate <file.obj> <triangles>
//   mesh_input_bench read <file.obj> <threads>
//   mesh_input_bench cache <file.obj> <cache folder> <threads>   (stores on a miss, then times a hit)
//   mesh_input_bench libraries <folder> <namings>   (the material pass of an OBJ whose one mtllib
//                                                   line names a 20 MB library that many times)
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/stopwatch.h"
#include "mesh/mesh.h"
#include "mesh/obj_attributes.h"
#include "mesh/obj_reader.h"
#if __has_include("mesh/mesh_cache.h")
#include "mesh/mesh_cache.h"
// Writes test inputs and times one reading task per run, chosen by the mode word on the command
// line. Generating comes first; the parse and cache runs then work on that file, and one run has
// to fill the cache before another can time a hit. The library test makes its own files and times
// just the attribute pass. Timings are printed with the peak memory of the process, and the exit
// code tells a script what happened: 3 means a filled cache, 4 a build without one.
#define KORRIN_BENCH_HAS_CACHE 1
#endif

namespace {

// The line reads like "VmHWM:   2048 kB": six characters of label are skipped, strtoull passes
// over the blanks, and 2048 * 1024 gives 2097152 bytes. The result is 0 when the file or the line
// is absent.
uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

uint64_t mesh_record_bytes(const kr::Mesh& m) {
    uint64_t bytes = m.positions.size() * sizeof(kr::Vec3f) + m.uvs.size() * sizeof(kr::Vec2d) +
                     m.normals.size() * sizeof(kr::Vec3f) + m.triangles.size() * sizeof(kr::Triangle) +
                     m.triangle_materials.size() * 4 + m.object_blocks.size() * 4 + m.polygroups.size() * 4 +
                     m.corner_colors.size() * sizeof(kr::Vec3f);
    for (const auto* names : {&m.objects, &m.materials, &m.blocks, &m.match_names})
        for (const std::string& s : *names) bytes += sizeof(std::string) + s.size();
    return bytes;
}

// The two overloads are why callers cast: a plain double would convert to either and not compile.
// The 32 characters are enough for the values here, which lie between -1 and 1.
void put(std::string& out, float value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

void put(std::string& out, uint64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// A rolling height field with one position, UV and normal per grid vertex: every face line
// reads "f a/a/a b/b/b c/c/c", the common shape of scanned and sculpted exports.
int generate(const char* path, uint64_t triangles) {
    // Rounds down to a square grid, so the file can hold fewer triangles than asked: 1000000 gives
    // 707 cells a side and 2 * 707 * 707 = 999698 triangles. The count must be at least 2, because
    // the coordinates are divided by the number of cells.
    const uint64_t cells = static_cast<uint64_t>(std::sqrt(static_cast<double>(triangles) / 2.0));
    const uint64_t n = cells + 1;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return std::perror(path), 1;
    std::string out;
    // Collects text until it passes 8 MiB, so the file is written in large blocks instead of line
    // by line.
    auto flush = [&](bool force) {
        if (out.size() > (8u << 20) || force) {
            std::fwrite(out.data(), 1, out.size(), f);
            out.clear();
        }
    };
    out += "# korrin mesh-input benchmark\no grid\n";
    auto height = [&](double x, double y) { return 0.05 * std::sin(x * 31.0) * std::cos(y * 17.0); };
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < n; ++i) {
            const double x = double(i) / double(cells), y = double(j) / double(cells);
            out += "v ", put(out, float(x)), out += ' ', put(out, float(y)), out += ' ', put(out, float(height(x, y)));
            out += '\n';
            flush(false);
        }
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < n; ++i) {
            out += "vt ", put(out, float(double(i) / double(cells))), out += ' ', put(out, float(double(j) / double(cells)));
            out += '\n';
            flush(false);
        }
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < n; ++i) {
            const double x = double(i) / double(cells), y = double(j) / double(cells);
            // Slopes of the height function above, which has to change together with them. The
            // normal is (-dx, -dy, 1) scaled to length 1: at x = y = 0, dx = 1.55 and dy = 0 give
            // about (-0.840, 0, 0.542).
            const double dx = 0.05 * 31.0 * std::cos(x * 31.0) * std::cos(y * 17.0);
            const double dy = -0.05 * 17.0 * std::sin(x * 31.0) * std::sin(y * 17.0);
            const double len = std::sqrt(dx * dx + dy * dy + 1.0);
            out += "vn ", put(out, float(-dx / len)), out += ' ', put(out, float(-dy / len)), out += ' ',
                put(out, float(1.0 / len));
            out += '\n';
            flush(false);
        }
    auto corner = [&](uint64_t v) {
        put(out, v + 1), out += '/', put(out, v + 1), out += '/', put(out, v + 1);
    };
    for (uint64_t j = 0; j < cells; ++j)
        for (uint64_t i = 0; i < cells; ++i) {
            // With 2 cells a side n is 3, and the cell i = 1, j = 1 has a = 4, b = 5, c = 7, d =
            // 8. Counted from 1 as OBJ does, the faces are 5 6 9 and 5 9 8, which share a diagonal
            // and turn the same way.
            const uint64_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            out += "f ", corner(a), out += ' ', corner(b), out += ' ', corner(d), out += '\n';
            out += "f ", corner(a), out += ' ', corner(d), out += ' ', corner(c), out += '\n';
            flush(false);
        }
    flush(true);
    // Closing can still fail on data held in the stream's buffer, so its result becomes the exit
    // code.
    return std::fclose(f) == 0 ? 0 : 1;
}

void print_read(const char* what, int threads, double seconds, uint64_t bytes, const kr::Mesh& mesh) {
    const double mb = double(bytes) / 1e6;
    std::printf("{\"step\":\"%s\",\"threads\":%d,\"seconds\":%.3f,\"file_mb\":%.1f,\"mb_per_s\":%.1f,"
                "\"triangles\":%zu,\"triangles_per_s\":%.0f,\"peak_rss_mb\":%.1f,\"mesh_record_mb\":%.1f}\n",
                what, threads, seconds, mb, mb / seconds, mesh.triangles.size(), double(mesh.triangles.size()) / seconds,
                double(peak_resident_bytes()) / 1e6, double(mesh_record_bytes(mesh)) / 1e6);
}

kr::ObjReadOptions with_threads(int threads) {
    kr::ObjReadOptions options;
    options.threads = threads;
    return options;
}

int libraries(const std::filesystem::path& folder, int namings) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path library = folder / "big.mtl";
    // A library of at least 20 MiB from an earlier run is kept; a shorter one, such as a cut-off
    // write leaves, is made again.
    if (!std::filesystem::exists(library) || std::filesystem::file_size(library) < (20u << 20)) {
        std::ofstream out(library, std::ios::binary);
        for (uint64_t written = 0, i = 0; written < (20u << 20); ++i) {
            const std::string entry = "newmtl m" + std::to_string(i) + "\nKd 0.5 0.25 0.125\n";
            out << entry;
            written += entry.size();
        }
    }
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nmtllib";
    for (int i = 0; i < namings; ++i) text += " big.mtl";
    text += "\nusemtl m7\nf 1 2 3\n";
    const std::filesystem::path obj = folder / "named.obj";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_obj opens it.
    std::ofstream(obj, std::ios::binary) << text;
    const kr::Mesh mesh = kr::read_obj(obj, with_threads(1), nullptr);
    // Started after the mesh read, so the seconds cover the attribute pass alone; the peak memory
    // covers both.
    kr::Stopwatch clock;
    const kr::ObjAttributes a = kr::read_obj_attributes(obj, mesh);
    std::printf("{\"step\":\"material libraries\",\"namings\":%d,\"library_mb\":%.1f,\"seconds\":%.3f,"
                "\"peak_rss_mb\":%.1f}\n",
                namings, double(std::filesystem::file_size(library)) / 1e6, clock.seconds(),
                double(peak_resident_bytes()) / 1e6);
    // Succeeds only if the list holds one entry per naming, repeats included.
    return a.material_libraries.size() == static_cast<size_t>(namings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s generate <file> <triangles> | read <file> <threads> | "
                             "cache <file> <folder> <threads>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    try {
        // These two modes return before the file size is asked for, because one takes a folder and
        // the other a file that may not exist yet.
        if (mode == "libraries") return libraries(argv[2], std::atoi(argv[3]));
        if (mode == "generate") return generate(argv[2], std::strtoull(argv[3], nullptr, 10));
        const std::filesystem::path file = argv[2];
        const uint64_t bytes = std::filesystem::file_size(file);
        if (mode == "read") {
            const int threads = std::atoi(argv[3]);
            kr::Stopwatch clock;
            const kr::Mesh mesh = kr::read_obj(file, with_threads(threads), nullptr);
            print_read("parse", threads, clock.seconds(), bytes, mesh);
            return 0;
        }
        if (mode == "cache" && argc >= 5) {
            const int threads = std::atoi(argv[4]);
#ifdef KORRIN_BENCH_HAS_CACHE
            kr::MeshCache cache(argv[3], 64ull << 30);
            const auto key = cache.key_for(file, with_threads(threads));
            if (!key) throw kr::Error("the benchmark file is not cacheable");
            kr::ObjReadReport report;
            // The key is worked out before the clock starts, so a hit's time is the load alone.
            kr::Stopwatch clock;
            const auto mesh = cache.load(*key, threads, &report);
            if (mesh) {
                print_read("cache-hit", threads, clock.seconds(), bytes, *mesh);
                return 0;
            }
            cache.store(*key, kr::read_obj(file, with_threads(threads), &report), report);
            std::printf("{\"step\":\"cache-store\"}\n");
            return 3;  // stored: the hit is timed in a fresh process
#else
            std::printf("cache: not available\n");
            return 4;
#endif
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mesh_input_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
