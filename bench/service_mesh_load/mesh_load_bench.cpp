// Loading a client's mesh into `korrin serve`: a 4,000,000-triangle grid (positions, corner
// normals, UVs) held by this process is loaded through mesh.load_process (the service reads
// this process's memory) and through mesh.load_shm (a section this process fills), and the same
// grid from an OBJ file through mesh.load_file. Prints GB/s of client bytes for each load next
// to the ceiling on the same bytes (one plain process_vm_readv or pread pass into a buffer, no
// checks; printed for a fresh buffer and for a resident one, the loads compared with the
// latter) and the service's private memory before a load, after it and after mesh.release plus
// memory.trim; then the seconds of a one-quad load from a section with 200,000 distinct material
// slots. Targets on 8 cores: each memory load within 2x of its ceiling, a memory load at least
// 10x faster than the OBJ load, private memory back within 10% after release and trim, the
// material slots well under a second.
// Usage: mesh_load_bench <korrin> <scratch folder> [rounds of the two memory loads, default 1]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/serve_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kX = 2000, kY = 1000;  // quads: 2,000,000 quads, 4,000,000 triangles

struct Grid {
    std::vector<float> positions, normals, uvs;
    std::vector<int> corner_verts, face_starts;
    uint64_t vertices = 0, corners = 0, faces = 0;
};

Grid make_grid() {
    Grid g;
    g.vertices = uint64_t{kX + 1} * (kY + 1);
    g.faces = uint64_t{kX} * kY;
    g.corners = 4 * g.faces;
    g.positions.reserve(3 * g.vertices);
    for (int y = 0; y <= kY; ++y)
        for (int x = 0; x <= kX; ++x) g.positions.insert(g.positions.end(), {float(x), float(y), 0.01f * float(x % 7)});
    for (int y = 0; y < kY; ++y)
        for (int x = 0; x < kX; ++x) {
            const int v = y * (kX + 1) + x;
            g.face_starts.push_back(static_cast<int>(g.corner_verts.size()));
            for (const int c : {v, v + 1, v + kX + 2, v + kX + 1}) {
                g.corner_verts.push_back(c);
                g.normals.insert(g.normals.end(), {0.0f, 0.0f, 1.0f});
                g.uvs.insert(g.uvs.end(), {float(c % (kX + 1)) / kX, float(c / (kX + 1)) / kY});
            }
        }
    return g;
}

struct Piece {
    const void* data;
    uint64_t bytes;
};

std::vector<Piece> pieces(const Grid& g) {
    return {{g.positions.data(), g.positions.size() * 4},   {g.corner_verts.data(), g.corner_verts.size() * 4},
            {g.face_starts.data(), g.face_starts.size() * 4}, {g.normals.data(), g.normals.size() * 4},
            {g.uvs.data(), g.uvs.size() * 4}};
}

json ref(uint64_t at, uint64_t count) { return json{{"at", at}, {"count", count}}; }

// The description with each array at the given offsets (addresses for process loads).
json description(const Grid& g, const std::vector<uint64_t>& at) {
    return json::array({json{{"name", "Grid"},
                             {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                             {"normal_matrix", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                             {"vertices", g.vertices},
                             {"corners", g.corners},
                             {"faces", g.faces},
                             {"positions", ref(at[0], g.vertices)},
                             {"corner_verts", ref(at[1], g.corners)},
                             {"face_starts", ref(at[2], g.faces)},
                             {"normals", ref(at[3], g.corners)},
                             {"uvs", ref(at[4], g.corners)},
                             {"normals_domain", "CORNER"}}});
}

uint64_t private_bytes_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("VmSwap:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1)) * 1024;
    return total;
}

json request(kr::service::test::ServeClient& client, const json& r) {
    client.send(r.dump());
    const std::string line = client.next_line(std::chrono::seconds(600));
    if (line.empty()) {
        std::fprintf(stderr, "no reply to %s\n", r["op"].get<std::string>().c_str());
        std::exit(1);
    }
    return json::parse(line);
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mesh_load_bench <korrin> <scratch folder>\n");
        return 2;
    }
    const std::string korrin = argv[1], scratch = argv[2];
    const Grid grid = make_grid();
    const std::vector<Piece> arrays = pieces(grid);
    uint64_t total = 0;
    for (const Piece& p : arrays) total += p.bytes;
    std::printf("mesh: %llu triangles, %llu client bytes (%.1f MB)\n", (unsigned long long)(2 * grid.faces),
                (unsigned long long)total, total / 1e6);

    // The section holds the arrays back to back.
    const std::string section = "korrin-bench-mesh-" + std::to_string(::getpid());
    const int fd = ::shm_open(("/" + section).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    std::vector<uint64_t> offsets, addresses;
    uint64_t at = 0;
    for (const Piece& p : arrays) {
        offsets.push_back(at);
        addresses.push_back(reinterpret_cast<uint64_t>(p.data));
        if (::pwrite(fd, p.data, p.bytes, static_cast<off_t>(at)) != static_cast<ssize_t>(p.bytes)) return 1;
        at += p.bytes;
    }

    // Ceilings: one plain pass over the same bytes into a buffer, 16 MiB per call: first into a
    // fresh buffer (whose pages the system zeroes on first touch, as it does for the service's
    // arrays), then again into the same, now resident, buffer.
    auto buffer = std::unique_ptr<unsigned char[]>(new unsigned char[total]);
    auto vm_pass = [&] {
        const auto start = Clock::now();
        uint64_t done = 0;
        for (const Piece& p : arrays) {
            for (uint64_t off = 0; off < p.bytes; off += 16u << 20) {
                const size_t n = std::min<uint64_t>(16u << 20, p.bytes - off);
                iovec local{buffer.get() + done + off, n};
                iovec remote{const_cast<unsigned char*>(static_cast<const unsigned char*>(p.data)) + off, n};
                if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) std::exit(1);
            }
            done += p.bytes;
        }
        return total / seconds(start) / 1e9;
    };
    auto shm_pass = [&] {
        const auto start = Clock::now();
        for (uint64_t off = 0; off < total; off += 16u << 20) {
            const size_t n = std::min<uint64_t>(16u << 20, total - off);
            if (::pread(fd, buffer.get() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) std::exit(1);
        }
        return total / seconds(start) / 1e9;
    };
    const double vm_ceiling = vm_pass();
    const double vm_warm = vm_pass();
    buffer.reset(new unsigned char[total]);
    const double shm_ceiling = shm_pass();
    const double shm_warm = shm_pass();
    buffer.reset();
    ::close(fd);
    std::printf("ceilings, fresh / resident buffer: process_vm_readv %.2f / %.2f GB/s, pread %.2f / %.2f GB/s\n",
                vm_ceiling, vm_warm, shm_ceiling, shm_warm);

    // The mesh cache in the scratch folder: the OBJ load is a first read, and nothing lands in $HOME.
    kr::service::test::ServeClient client(korrin, {"--cache-dir", scratch + "/mesh-cache"});
    // A first small load starts the service's thread pool, which stays: the figures below
    // measure what one load leaves behind, not the pool.
    const std::vector<float> quad_positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, quad_normals(12, 1.0f);
    const std::vector<int> quad_verts{0, 1, 2, 3}, quad_starts{0};
    json warm = description(grid, {reinterpret_cast<uint64_t>(quad_positions.data()),
                                   reinterpret_cast<uint64_t>(quad_verts.data()),
                                   reinterpret_cast<uint64_t>(quad_starts.data()),
                                   reinterpret_cast<uint64_t>(quad_normals.data()), 0});
    warm[0]["vertices"] = 4;
    warm[0]["corners"] = 4;
    warm[0]["faces"] = 1;
    warm[0]["positions"]["count"] = 4;
    warm[0]["corner_verts"]["count"] = 4;
    warm[0]["face_starts"]["count"] = 1;
    warm[0]["normals"] = ref(reinterpret_cast<uint64_t>(quad_normals.data()), 4);
    warm[0].erase("uvs");
    const json warmed = request(client, {{"id", 0}, {"op", "mesh.load_process"}, {"key", "warm"}, {"pid", ::getpid()},
                                         {"objects", warm}});
    if (!warmed.value("ok", false)) {
        std::fprintf(stderr, "warm-up failed: %s\n", warmed.dump().c_str());
        return 1;
    }
    int id = 1;
    request(client, {{"id", id++}, {"op", "mesh.release"}, {"keys", {"warm"}}});
    request(client, {{"id", id++}, {"op", "memory.trim"}, {"caches", true}});
    auto measure = [&](const char* label, const json& load, double ceiling) {
        const uint64_t before = private_bytes_of(client.pid());
        const json reply = request(client, load);
        if (!reply.value("ok", false)) {
            std::fprintf(stderr, "%s failed: %s\n", label, reply.dump().c_str());
            std::exit(1);
        }
        const double s = reply["seconds"].get<double>();
        const uint64_t after = private_bytes_of(client.pid());
        request(client, {{"id", id++}, {"op", "mesh.release"}, {"keys", {load["key"]}}});
        // A file load leaves a mesh-cache write behind that holds the mesh until it is written.
        if (load["op"] == "mesh.load_file") std::this_thread::sleep_for(std::chrono::seconds(3));
        request(client, {{"id", id++}, {"op", "memory.trim"}, {"caches", true}});
        const uint64_t trimmed = private_bytes_of(client.pid());
        std::printf("%-18s %7.3f s  %6.2f GB/s", label, s, total / s / 1e9);
        if (ceiling > 0)
            std::printf("  (resident-buffer ceiling %6.2f GB/s: %.2fx its time)", ceiling, ceiling / (total / s / 1e9));
        std::printf("\n  private memory: before %.1f MB, after load %.1f MB, after release + trim %.1f MB (%+.1f%%)\n",
                    before / 1e6, after / 1e6, trimmed / 1e6, before ? 100.0 * (double(trimmed) - before) / before : 0.0);
        return s;
    };
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    for (int r = 1; r < rounds; ++r) {
        measure("mesh.load_process", {{"id", id++}, {"op", "mesh.load_process"}, {"key", "grid"}, {"pid", ::getpid()},
                                      {"objects", description(grid, addresses)}}, vm_warm);
        measure("mesh.load_shm", {{"id", id++}, {"op", "mesh.load_shm"}, {"key", "grid"}, {"section", section},
                                  {"size", total}, {"objects", description(grid, offsets)}}, shm_warm);
    }
    const double process_s = measure("mesh.load_process",
                                     {{"id", id++}, {"op", "mesh.load_process"}, {"key", "grid"}, {"pid", ::getpid()},
                                      {"objects", description(grid, addresses)}},
                                     vm_warm);
    const double shm_s = measure("mesh.load_shm",
                                 {{"id", id++}, {"op", "mesh.load_shm"}, {"key", "grid"}, {"section", section},
                                  {"size", total}, {"objects", description(grid, offsets)}},
                                 shm_warm);
    ::shm_unlink(("/" + section).c_str());

    // The same grid as an OBJ file: the same positions and faces, a UV and a normal per corner.
    const std::string obj = scratch + "/grid.obj";
    {
        std::FILE* out = std::fopen(obj.c_str(), "w");
        if (!out) return 1;
        for (uint64_t v = 0; v < grid.vertices; ++v)
            std::fprintf(out, "v %g %g %g\n", grid.positions[3 * v], grid.positions[3 * v + 1], grid.positions[3 * v + 2]);
        for (uint64_t c = 0; c < grid.corners; ++c) std::fprintf(out, "vt %g %g\n", grid.uvs[2 * c], grid.uvs[2 * c + 1]);
        for (uint64_t c = 0; c < grid.corners; ++c)
            std::fprintf(out, "vn %g %g %g\n", grid.normals[3 * c], grid.normals[3 * c + 1], grid.normals[3 * c + 2]);
        for (uint64_t f = 0; f < grid.faces; ++f) {
            const int* v = &grid.corner_verts[4 * f];
            const uint64_t c = 4 * f + 1;
            std::fprintf(out, "f %d/%llu/%llu %d/%llu/%llu %d/%llu/%llu %d/%llu/%llu\n", v[0] + 1, (unsigned long long)c,
                         (unsigned long long)c, v[1] + 1, (unsigned long long)c + 1, (unsigned long long)c + 1, v[2] + 1,
                         (unsigned long long)c + 2, (unsigned long long)c + 2, v[3] + 1, (unsigned long long)c + 3,
                         (unsigned long long)c + 3);
        }
        std::fclose(out);
    }
    const double obj_s = measure("mesh.load_file OBJ",
                                 {{"id", id++}, {"op", "mesh.load_file"}, {"key", "grid"}, {"path", obj}}, 0);
    std::remove(obj.c_str());
    std::printf("OBJ load / memory loads: %.1fx (process), %.1fx (section); target at least 10x\n", obj_s / process_s,
                obj_s / shm_s);

    // One quad with 200,000 distinct material slots from a section, its face on the last: the
    // names are merged in linear time (searched one by one, they took most of a minute).
    constexpr int kNames = 200000;
    const std::vector<float> slot_positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<int> slot_ints{0, 1, 2, 3, 0, kNames - 1};  // corner verts, face start, material index
    const std::vector<float> slot_normals{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const std::string slots = "korrin-bench-slots-" + std::to_string(::getpid());
    const int slot_fd = ::shm_open(("/" + slots).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (slot_fd < 0 || ::pwrite(slot_fd, slot_positions.data(), 48, 0) != 48 ||
        ::pwrite(slot_fd, slot_ints.data(), 24, 48) != 24 || ::pwrite(slot_fd, slot_normals.data(), 48, 72) != 48) {
        std::perror("the material slots' section");
        return 1;
    }
    ::close(slot_fd);
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("material." + std::to_string(i));
    json quad = json::array({json{{"name", "Slots"},
                                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                                  {"normal_matrix", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                                  {"vertices", 4},
                                  {"corners", 4},
                                  {"faces", 1},
                                  {"positions", ref(0, 4)},
                                  {"corner_verts", ref(48, 4)},
                                  {"face_starts", ref(64, 1)},
                                  {"normals", ref(72, 4)},
                                  {"normals_domain", "POINT"},
                                  {"materials", names},
                                  {"material_index", ref(68, 1)}}});
    const auto slots_start = Clock::now();
    const json slots_reply = request(client, {{"id", id++}, {"op", "mesh.load_shm"}, {"key", "slots"},
                                              {"section", slots}, {"size", 120}, {"objects", quad}});
    const double slots_wall = seconds(slots_start);
    ::shm_unlink(("/" + slots).c_str());
    if (!slots_reply.value("ok", false)) {
        std::fprintf(stderr, "the material slots load failed: %s\n", slots_reply.dump().substr(0, 300).c_str());
        return 1;
    }
    std::printf("%d material slots    %7.3f s (the service's), %.3f s from request to reply; target well under a second\n",
                kNames, slots_reply["seconds"].get<double>(), slots_wall);
    return 0;
}
