// glTF reader benchmark. A wavy grid of quads (two triangles each, with normals and UVs) is
// written once as GLB and as OBJ; then, each in its own process so that peak memory belongs to
// one read, the GLB is read with kr::read_gltf and the OBJ with kr::read_obj on one thread.
// Usage: gltf_bench make <side> <glb path> <obj path>
//        gltf_bench gltf <glb path> | gltf_bench obj <obj path>
// Each read prints one JSON line: triangles, seconds, nanoseconds per triangle, peak bytes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mesh/gltf.h"
#include "mesh/obj_reader.h"
#include "platform/memory.h"

namespace {

// Builds one mesh in memory and writes it in two formats, so that both readers are timed on the
// same vertices and faces. Making the files is a run of its own and has to come first, because the
// read runs only open what they are given. A read run notes the start time, loads the mesh and
// hands the triangle count and elapsed seconds to the reporter, which adds the peak memory of the
// process at that moment.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A side of 2 gives n = 3, so 9 vertices, 8 triangles and 24 indices. The side must be at least 1,
// as the coordinates are divided by it.
void make(int side, const char* glb_path, const char* obj_path) {
    const int n = side + 1;  // vertices per row
    std::vector<float> pos, nrm, uv;
    std::vector<uint32_t> idx;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const float fx = float(x) / side, fy = float(y) / side;
            const float h = 0.05f * std::sin(fx * 40.0f) * std::cos(fy * 30.0f);
            pos.insert(pos.end(), {fx, h, fy});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
            uv.insert(uv.end(), {fx, fy});
        }
    }
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Rows are n vertices apart, not side. With side 2, the cell x = 1, y = 1 has a = 4, b
            // = 5, c = 7, d = 8 and gives triangles 4 7 5 and 5 7 8, both wound to face +Y like
            // the stored normals.
            const uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    }
    // GLB: one buffer of four tightly packed views.
    std::string bin;
    // Returns the offset at which the block starts. The elements are 4 bytes wide, so the offsets
    // and the final size stay multiples of 4 without padding.
    auto append = [&](const void* p, size_t bytes) {
        const size_t at = bin.size();
        bin.append(static_cast<const char*>(p), bytes);
        return at;
    };
    const size_t o_pos = append(pos.data(), pos.size() * 4), o_nrm = append(nrm.data(), nrm.size() * 4);
    const size_t o_uv = append(uv.data(), uv.size() * 4), o_idx = append(idx.data(), idx.size() * 4);
    const size_t verts = pos.size() / 3;
    char json[4096];
    std::snprintf(json, sizeof json,
                  "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
                  "\"nodes\":[{\"mesh\":0,\"name\":\"grid\"}],\"meshes\":[{\"primitives\":[{\"attributes\":"
                  "{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3}]}],"
                  "\"buffers\":[{\"byteLength\":%zu}],\"bufferViews\":["
                  "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},"
                  "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}],"
                  "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"type\":\"VEC3\",\"count\":%zu},"
                  "{\"bufferView\":1,\"componentType\":5126,\"type\":\"VEC3\",\"count\":%zu},"
                  "{\"bufferView\":2,\"componentType\":5126,\"type\":\"VEC2\",\"count\":%zu},"
                  "{\"bufferView\":3,\"componentType\":5125,\"type\":\"SCALAR\",\"count\":%zu}]}",
                  bin.size(), o_pos, pos.size() * 4, o_nrm, nrm.size() * 4, o_uv, uv.size() * 4, o_idx,
                  idx.size() * 4, verts, verts, verts, idx.size());
    std::string text = json;
    while (text.size() % 4 != 0) text.push_back(' ');
    std::ofstream glb(glb_path, std::ios::binary);
    auto u32 = [&](uint32_t v) { glb.write(reinterpret_cast<const char*>(&v), 4); };
    glb.write("glTF", 4);
    u32(2);
    // 28 is the 12-byte file header plus two 8-byte chunk headers. The text must already be padded
    // here, since its length goes into this total and into the chunk header.
    u32(static_cast<uint32_t>(28 + text.size() + bin.size()));
    u32(static_cast<uint32_t>(text.size()));
    glb.write("JSON", 4);
    glb << text;
    u32(static_cast<uint32_t>(bin.size()));
    // The explicit length writes the closing zero byte, which a plain string output would drop.
    glb.write("BIN\0", 4);
    glb << bin;

    std::ofstream obj(obj_path, std::ios::binary);
    obj << "o grid\n";
    char line[128];
    for (size_t i = 0; i < verts; ++i) {
        obj.write(line, std::snprintf(line, sizeof line, "v %.7g %.7g %.7g\n", pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]));
    }
    // V is flipped because glTF measures it from the top of the image and OBJ from the bottom.
    for (size_t i = 0; i < verts; ++i) obj.write(line, std::snprintf(line, sizeof line, "vt %.7g %.7g\n", uv[2 * i], 1.0 - uv[2 * i + 1]));
    for (size_t i = 0; i < verts; ++i) obj << "vn 0 1 0\n";
    for (size_t t = 0; t < idx.size(); t += 3) {
        // OBJ indices start at 1, so triangle 4 7 5 becomes 5/5/5 8/8/8 6/6/6; one number serves
        // all three lists because they were written in the same vertex order.
        const uint32_t a = idx[t] + 1, b = idx[t + 1] + 1, c = idx[t + 2] + 1;
        obj.write(line, std::snprintf(line, sizeof line, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, b, b, b, c, c, c));
    }
}

void report(const char* reader, size_t triangles, double seconds) {
    std::printf("{\"reader\":\"%s\",\"triangles\":%zu,\"seconds\":%.3f,\"ns_per_triangle\":%.1f,\"peak_bytes\":%llu}\n",
                reader, triangles, seconds, seconds * 1e9 / double(triangles),
                static_cast<unsigned long long>(kr::platform::peak_private_bytes()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
        make(std::atoi(argv[2]), argv[3], argv[4]);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: gltf_bench make <side> <glb> <obj> | gltf <glb> | obj <obj>\n");
        return 2;
    }
    kr::ObjReadOptions options;
    options.threads = 1;
    const double start = now();
    if (std::strcmp(argv[1], "gltf") == 0) {
        const kr::Mesh mesh = kr::read_gltf(argv[2], options);
        // The time is taken while the mesh is still alive, so freeing it is not measured.
        report("gltf", mesh.triangles.size(), now() - start);
    } else {
        const kr::Mesh mesh = kr::read_obj(argv[2], options, nullptr);
        report("obj", mesh.triangles.size(), now() - start);
    }
    return 0;
}
