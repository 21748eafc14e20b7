/*
 * Builds a glTF document step by step in memory and puts it into a temporary folder for a test to
 * read. Each piece added returns its index, which the next piece refers to: bytes go into a view,
 * a view into an accessor, accessors into a primitive, then mesh, node and scene. The JSON and the
 * binary bytes grow side by side and meet only when the text, data URI or GLB is made, so that
 * must come after the last piece is added. Nothing is checked on the way, which lets tests
 * describe broken files.
 */
#pragma once
// Small glTF documents built in code for the reader's tests: one binary buffer, views and
// accessors appended to it, and the document written as .gltf (buffer file or data URI) or
// as .glb.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace kr::test {

// Component type codes as glTF numbers them; they go into componentType unchanged.
enum : int { kU8 = 5121, kI16 = 5122, kU16 = 5123, kU32 = 5125, kF32 = 5126 };

class GltfBuilder {
public:
    // Public so that a test can edit the document directly between building and writing it, for
    // instance to give an accessor a wrong count.
    nlohmann::json doc;
    std::string bin;

    GltfBuilder() {
        doc["asset"] = {{"version", "2.0"}};
        // The single buffer stays an empty object here; json_text fills in its length and URI.
        doc["buffers"] = nlohmann::json::array({nlohmann::json::object()});
        doc["bufferViews"] = nlohmann::json::array();
        doc["accessors"] = nlohmann::json::array();
        doc["meshes"] = nlohmann::json::array();
        doc["nodes"] = nlohmann::json::array();
    }

    // Pads the buffer to a multiple of four first, so every view starts aligned: after a one-byte
    // view at offset 36 the next starts at 40. The padding belongs to no view's byteLength. A
    // stride of 0 leaves byteStride out, which means tightly packed.
    int view(const void* data, size_t bytes, size_t stride = 0) {
        while (bin.size() % 4 != 0) bin.push_back('\0');
        nlohmann::json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes}};
        if (stride != 0) v["byteStride"] = stride;
        bin.append(static_cast<const char*>(data), bytes);
        doc["bufferViews"].push_back(v);
        return static_cast<int>(doc["bufferViews"].size()) - 1;
    }
    // A negative view index leaves bufferView out. The count and offset are not compared with the
    // view's size.
    int accessor(int view_index, int component, const char* type, size_t count, size_t offset = 0,
                 bool normalized = false) {
        nlohmann::json a = {{"componentType", component}, {"type", type}, {"count", count}};
        if (view_index >= 0) a["bufferView"] = view_index;
        if (offset != 0) a["byteOffset"] = offset;
        if (normalized) a["normalized"] = true;
        doc["accessors"].push_back(a);
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    // The element count is the number of values divided by per_element: 12 floats as VEC3 give a
    // count of 4.
    template <class T>
    int values(const std::vector<T>& v, int component, const char* type, size_t per_element, bool normalized = false) {
        const int vw = view(v.data(), v.size() * sizeof(T));
        return accessor(vw, component, type, v.size() / per_element, 0, normalized);
    }
    int vec3(const std::vector<float>& v) { return values(v, kF32, "VEC3", 3); }
    int vec2(const std::vector<float>& v) { return values(v, kF32, "VEC2", 2); }
    int indices16(const std::vector<uint16_t>& v) { return values(v, kU16, "SCALAR", 1); }

    // A mesh of one primitive; returns its index.
    int mesh(nlohmann::json primitive, const char* name = nullptr) {
        nlohmann::json m = {{"primitives", nlohmann::json::array({std::move(primitive)})}};
        if (name != nullptr) m["name"] = name;
        doc["meshes"].push_back(m);
        return static_cast<int>(doc["meshes"].size()) - 1;
    }
    int node(nlohmann::json n) {
        doc["nodes"].push_back(std::move(n));
        return static_cast<int>(doc["nodes"].size()) - 1;
    }
    void scene(std::vector<int> roots) {
        // The outer braces are the list of scenes, the next pair the scene object, the inner pair
        // its nodes entry. A second call replaces the scene instead of adding one.
        doc["scenes"] = nlohmann::json::array({{{"nodes", roots}}});
        doc["scene"] = 0;
    }

    // A unit quad in the xy plane (two triangles), with normals +z and UVs; returns the
    // primitive.
    nlohmann::json quad() {
        // Each call appends new views and accessors, 140 bytes in all, so two quads in one builder
        // share no data.
        const int pos = vec3({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
        const int nrm = vec3({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
        const int uv = vec2({0, 0, 1, 0, 1, 1, 0, 1});
        const int idx = indices16({0, 1, 2, 0, 2, 3});
        return {{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}}, {"indices", idx}};
    }

    std::string json_text(const std::string& uri) {
        // Works on a copy, so the same builder can be written again with another URI. An empty URI
        // is left out, which is how a GLB refers to its own binary chunk.
        nlohmann::json d = doc;
        d["buffers"][0]["byteLength"] = bin.size();
        if (!uri.empty()) d["buffers"][0]["uri"] = uri;
        return d.dump();
    }
    std::string data_uri() const {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out = "data:application/octet-stream;base64,";
        size_t i = 0;
        for (; i + 2 < bin.size(); i += 3) {
            // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would
            // otherwise extend its sign over the other two.
            const uint32_t n = (uint8_t(bin[i]) << 16) | (uint8_t(bin[i + 1]) << 8) | uint8_t(bin[i + 2]);
            for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
        }
        // One byte left over gives two characters and "==", two bytes give three characters and
        // "=". The quad's 140 bytes leave two, so its text is 188 characters long.
        if (i < bin.size()) {
            uint32_t n = uint8_t(bin[i]) << 16;
            if (i + 1 < bin.size()) n |= uint8_t(bin[i + 1]) << 8;
            out.push_back(alphabet[(n >> 18) & 63]);
            out.push_back(alphabet[(n >> 12) & 63]);
            out += i + 1 < bin.size() ? std::string(1, alphabet[(n >> 6) & 63]) + "=" : "==";
        }
        return out;
    }
    std::string glb() { return assemble_glb(json_text(""), bin); }

    // A GLB of the given JSON text and binary chunk, each padded to four bytes.
    static std::string assemble_glb(std::string json, std::string body) {
        while (json.size() % 4 != 0) json.push_back(' ');
        while (body.size() % 4 != 0) body.push_back('\0');
        std::string out = "glTF";
        // Copies the integer in the machine's byte order; GLB wants little-endian, so this relies
        // on a little-endian host.
        auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
        u32(2);
        // The total counts the 12-byte file header and an 8-byte header for each of the two
        // chunks, with both sizes taken after padding.
        u32(static_cast<uint32_t>(12 + 8 + json.size() + 8 + body.size()));
        u32(static_cast<uint32_t>(json.size()));
        u32(0x4E4F534A);
        out += json;
        u32(static_cast<uint32_t>(body.size()));
        u32(0x004E4942);
        out += body;
        return out;
    }
};

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("korrin-gltf-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which would be fatal
        // inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path p = path / name;
        // Creates the folders in the name too, so write("model/sub/x.bin", ...) works in an empty
        // folder.
        std::filesystem::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are on file
        // before a reader opens it. An existing file of that name is replaced.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

}  // namespace kr::test
