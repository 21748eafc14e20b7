/*
 * Builds OBJ, GLB, FBX, KRM and PNG files by hand for tests to read. Several of the text and
 * name-table writers gather output in a string and pass it to the stream once it reaches 1 MiB, so
 * memory stays small while the file grows. The PNG functions share one path: png_head starts the
 * file, put_chunk appends each further chunk, and the image data between them is either deflated
 * or laid out as stored blocks. Numbers in GLB and KRM are copied from memory in the host's byte
 * order, while PNG numbers are shifted out high byte first.
 */
#include "support/crafted_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <vector>

namespace kr::test {

void write_names_obj(const std::filesystem::path& path, uint32_t count,
                     const std::function<std::string(uint32_t)>& line) {
    std::ofstream out(path, std::ios::binary);
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (uint32_t i = 0; i < count; ++i) {
        text += line(i);
        // Flushes only between statements, so the string exceeds 1 MiB by at most one `line`. The
        // comma makes the write and the clear one statement under the if; without the clear, the
        // same text would be written again.
        if (text.size() >= (1u << 20)) out << text, text.clear();
    }
    out << text << "f 1 2 3\n";
}

namespace {

// Appends exactly the characters to_chars wrote, up to r.ptr, as it adds no NUL. The result does
// not depend on the locale: 0.5 becomes "0.500000". The 32-byte buffer is ample for the grid's
// coordinates, which lie in 0 to 1.
void put(std::string& out, double value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

// Copies the values' memory as it stands, so T must be a plain type without padding, and the
// result is in glTF's required byte order only on a little-endian host.
template <class T>
void append(std::string& bytes, const std::vector<T>& values) {
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

void write_library_line_obj(const std::filesystem::path& path, uint32_t count,
                            const std::function<std::string(uint32_t)>& name) {
    // The flushes fall inside the mtllib statement and add no line feed, so a reader sees one
    // unbroken line however many pieces it was written in. The line ends only with the feed that
    // opens the text after the loop.
    std::ofstream out(path, std::ios::binary);
    std::string text = "mtllib";
    for (uint32_t i = 0; i < count; ++i) {
        text += ' ';
        text += name(i);
        if (text.size() >= (1u << 20)) out << text, text.clear();
    }
    out << text << "\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                   "usemtl M\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
}

}  // namespace

void write_grid_obj(const std::filesystem::path& path, uint32_t cells) {
    const uint32_t n = cells + 1;
    std::ofstream file(path, std::ios::binary);
    std::string out = "o grid\n";
    // The kind is the outermost loop, so all positions come first, then all UVs, then all normals,
    // each in the same row order. That is what lets corner use one index for all three.
    for (const char* kind : {"v ", "vt ", "vn "})
        for (uint32_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < n; ++i) {
                out += kind;
                if (kind[1] == 'n') {
                    out += "0 0 1\n";
                    continue;
                }
                put(out, double(i) / cells), out += ' ', put(out, double(j) / cells);
                out += kind[1] == 't' ? "\n" : " 0\n";
            }
    // OBJ counts from 1, hence v + 1.
    auto corner = [&](uint32_t v) {
        const std::string index = std::to_string(v + 1);
        out += ' ' + index + '/' + index + '/' + index;
    };
    for (uint32_t j = 0; j < cells; ++j) {
        for (uint32_t i = 0; i < cells; ++i) {
            // With cells = 2, n is 3 and the square i = 1, j = 1 has a = 4, b = 5, c = 7, d = 8.
            // Its triangles are written with indices 5 6 9 and 5 9 8, both counter-clockwise seen
            // from +z, in agreement with the normals.
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            out += 'f', corner(a), corner(b), corner(d), out += '\n';
            out += 'f', corner(a), corner(d), corner(c), out += '\n';
        }
        // Checked once per row of squares, so the vertex text and the first row of faces are held
        // together before anything is flushed.
        if (out.size() >= (1u << 20)) file << out, out.clear();
    }
    file << out;
}

void write_grid_glb(const std::filesystem::path& path, uint32_t cells) {
    const uint32_t n = cells + 1, vertices = n * n;
    std::vector<float> positions, normals, uvs;
    std::vector<uint32_t> indices;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) {
            const float x = float(i) / cells, y = float(j) / cells;
            positions.insert(positions.end(), {x, y, 0.0f});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
            // glTF measures v downwards from the top of the image and OBJ upwards from the bottom,
            // so 1 - y gives the same layout as the OBJ grid.
            uvs.insert(uvs.end(), {x, 1.0f - y});
        }
    for (uint32_t j = 0; j < cells; ++j)
        for (uint32_t i = 0; i < cells; ++i) {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    std::string body;
    append(body, positions), append(body, normals), append(body, uvs), append(body, indices);
    // Byte lengths of the four sections, which also give their offsets. For cells = 1 there are 4
    // vertices and 6 indices: p = 48, q = 48, u = 32, t = 24, so the sections start at 0, 48, 96
    // and 128 of 152 bytes. The order must match the appends above.
    const uint64_t p = positions.size() * 4, q = normals.size() * 4, u = uvs.size() * 4, t = indices.size() * 4;
    const std::string v = std::to_string(vertices);
    std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" + std::to_string(body.size()) +
                       R"(}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":)" + std::to_string(p) +
                       R"(},{"buffer":0,"byteOffset":)" + std::to_string(p) + R"(,"byteLength":)" + std::to_string(q) +
                       R"(},{"buffer":0,"byteOffset":)" + std::to_string(p + q) + R"(,"byteLength":)" +
                       std::to_string(u) + R"(},{"buffer":0,"byteOffset":)" + std::to_string(p + q + u) +
                       R"(,"byteLength":)" + std::to_string(t) +
                       R"(}],"accessors":[{"bufferView":0,"componentType":5126,"type":"VEC3","count":)" + v +
                       R"(,"min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5126,"type":"VEC3","count":)" +
                       v + R"(},{"bufferView":2,"componentType":5126,"type":"VEC2","count":)" + v +
                       R"(},{"bufferView":3,"componentType":5125,"type":"SCALAR","count":)" +
                       std::to_string(indices.size()) +
                       R"(}],"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},)"
                       R"("indices":3}]}],"nodes":[{"mesh":0,"name":"grid"}],"scenes":[{"nodes":[0]}],"scene":0})";
    while (json.size() % 4 != 0) json += ' ';
    std::string out = "glTF";
    auto u32 = [&out](uint64_t value) {
        const uint32_t word = static_cast<uint32_t>(value);
        out.append(reinterpret_cast<const char*>(&word), 4);
    };
    // The total counts the 12-byte file header, an 8-byte header for each of the two chunks, and
    // both contents. It must be taken after the JSON is padded.
    u32(2), u32(12 + 8 + json.size() + 8 + body.size());
    u32(json.size()), u32(0x4E4F534A), out += json;
    u32(body.size()), u32(0x004E4942), out += body;
    std::ofstream(path, std::ios::binary) << out;
}

void write_library_line_objs(const std::filesystem::path& folder) {
    write_library_line_obj(folder / "line.obj", 4000000, [](uint32_t) { return std::string("a"); });
    write_library_line_obj(folder / "distinct.obj", 1000000, [](uint32_t i) {
        char name[16];
        // Seven digits keep every name the same length, from "l0000000" to "l0999999", eight
        // characters that fit the buffer with their NUL.
        std::snprintf(name, sizeof name, "l%07u", i);
        return std::string(name);
    });
    std::ofstream(folder / "a") << "newmtl M\nKd 1 0 0\n";
}

void write_counted_arrays_fbx(const std::filesystem::path& path, uint32_t arrays, const std::string& count) {
    std::ofstream out(path, std::ios::binary);
    out << "; FBX 7.4.0 project file\n"
           "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
           "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n\t\tP: \"UpAxis\", \"int\", \"\", \"A\", 1\n\t}\n}\n"
           "Objects:  {\n\tModel: 10, \"Model::Quad\", \"Mesh\" {\n\t\tVersion: 232\n\t}\n"
           "\tGeometry: 20, \"Geometry::Quad\", \"Mesh\" {\n";
    // The count goes in as text, so a test can state a number too large for any integer type. The
    // array's content stays the single value 1 whatever is stated.
    const std::string array = "\t\tExtra: *" + count + " {\n a: 1\n}\n";
    std::string text;
    for (uint32_t i = 0; i < arrays; ++i) {
        text += array;
        if (text.size() >= (1u << 20)) out << text, text.clear();
    }
    out << text
        << "\t\tVertices: *12 {\n a: 0,0,0,1,0,0,1,1,0,0,1,0\n}\n\t\tPolygonVertexIndex: *4 {\n a: 0,1,2,-4\n}\n\t}\n}\n"
           "Connections:  {\n\tC: \"OO\", 10, 0\n\tC: \"OO\", 20, 10\n}\n";
}

void write_map_wide_copies(const std::filesystem::path& path, uint32_t copies) {
    std::ofstream out(path, std::ios::binary);
    // The long side of the UV triangle runs along u + v = 2.1. The farthest corner of the map, (1,
    // 1), has a sum of 2, so the whole map lies inside.
    out << "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt -0.1 -0.1\nvt 2.2 -0.1\nvt -0.1 2.2\nvn 0 0 1\n";
    for (uint32_t i = 0; i < copies; ++i) out << "f 1/1/1 2/2/1 3/3/1\n";
}

void write_repeated_grid(const std::filesystem::path& path, uint32_t n, uint32_t copies) {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x) out << "v " << double(x) / n << ' ' << double(y) / n << " 0\n";
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x) out << "vt " << 0.05 + 0.9 * x / n << ' ' << 0.05 + 0.9 * y / n << '\n';
    out << "vn 0 0 1\n";
    std::string faces;
    const auto corner = [](uint32_t v) { return std::to_string(v) + '/' + std::to_string(v) + "/1"; };
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            // Indices are 1-based with n + 1 vertices to a row. For n = 2, x = 1, y = 1: a = 5, b
            // = 6, c = 9, d = 8. One index serves position and UV, since both were written in the
            // same order.
            const uint32_t a = y * (n + 1) + x + 1, b = a + 1, c = a + n + 2, d = a + n + 1;
            faces += "f " + corner(a) + ' ' + corner(b) + ' ' + corner(c) + '\n';
            faces += "f " + corner(a) + ' ' + corner(c) + ' ' + corner(d) + '\n';
        }
    // The face text is built once and written again for each copy, so memory does not grow with
    // `copies`.
    for (uint32_t i = 0; i < copies; ++i) out << faces;
}

void write_plane_above(const std::filesystem::path& path, float z) {
    std::ofstream out(path, std::ios::binary);
    // The corners run counter-clockwise seen from above, so the winding agrees with the +z normal.
    // The faces have no UVs, hence the empty field in 1//1.
    for (const char* corner : {"-1 -1", "2 -1", "2 2", "-1 2"}) out << "v " << corner << ' ' << z << '\n';
    out << "vn 0 0 1\nf 1//1 2//1 3//1\nf 1//1 3//1 4//1\n";
}

void write_names_krm(const std::filesystem::path& path, uint32_t objects, uint32_t materials) {
    std::ofstream out(path, std::ios::binary);
    // The argument's type sets the width of the field, which is why the calls spell out uint32_t
    // or uint64_t. A changed type would shift everything after it.
    const auto put = [&out](const auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
    // Eight bytes take in the literal's terminating NUL.
    out.write("KRMESH1", 8);
    put(uint32_t{1});
    put(uint32_t{materials != 0 ? 4u : 0u});  // the material table's flag
    for (const uint64_t count : {uint64_t{3}, uint64_t{0}, uint64_t{0}, uint64_t{1}, uint64_t{objects}}) put(count);
    for (const float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(v);
    for (const int32_t word : {0, -1, -1, 1, -1, -1, 2, -1, -1, 0}) put(word);  // three corners, the object
    std::string names;
    for (uint32_t i = 0; i < objects; ++i) {
        const uint32_t length = 4;
        // Each name is a 4-byte length and then the raw bytes of i, so names can hold NUL bytes
        // and must be read by their length.
        names.append(reinterpret_cast<const char*>(&length), 4).append(reinterpret_cast<const char*>(&i), 4);
        if (names.size() >= (1u << 20)) out << names, names.clear();
    }
    out << names;
    // Without materials the file ends here, in step with the flag of 0 in the header: neither a
    // table nor the triangle's material index follows.
    if (materials == 0) return;
    put(uint64_t{materials});
    // Four zero bytes are a length of 0 with no characters after it.
    const std::string empty(4, '\0');
    for (uint32_t i = 0; i < materials; ++i) out << empty;
    put(uint32_t{0});  // the triangle's material
}

namespace {

// A PNG chunk: its length, type, data and CRC, the numbers high byte first.
void put_chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(length >> shift));
    // The CRC covers the type and the data but not the length, so its start is marked after the
    // length is written.
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    const uLong crc = crc32(0, file.data() + start, static_cast<uInt>(4 + data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(crc >> shift));
}

// The zlib stream of `bytes` zero bytes, deflated a megabyte at a time (512 MiB of zeros make
// half a megabyte of stream).
std::vector<uint8_t> zlib_of_zeros(uint64_t bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::vector<uint8_t> zeros(1 << 20, 0), out, buffer(1 << 16);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // For 2.5 MiB the passes take 1, 1 and 0.5 MiB. The count is lowered before deflate runs,
        // so the last piece already goes in with Z_FINISH; a request for 0 bytes finishes at once
        // with a valid empty stream.
        const uint64_t take = std::min<uint64_t>(bytes, zeros.size());
        bytes -= take;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(take);
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&z, bytes == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), buffer.data(), z.next_out);
        } while (z.avail_out == 0 || (bytes == 0 && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// A PNG's signature and header chunk.
std::vector<uint8_t> png_head(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type, bool interlaced) {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    for (uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(side >> shift));
    // After depth and colour type come the compression and filter methods, for which PNG defines
    // only 0, then the interlace method. The values are not checked against each other.
    header.insert(header.end(), {depth, colour_type, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
    put_chunk(file, "IHDR", header);
    return file;
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::vector<uint8_t> png_of_zeros(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type, bool interlaced,
                                  uint64_t inflated) {
    std::vector<uint8_t> file = png_head(width, height, depth, colour_type, interlaced);
    // `inflated` is independent of the header's size, so the data can exceed what the image needs.
    put_chunk(file, "IDAT", zlib_of_zeros(inflated));
    put_chunk(file, "IEND", {});
    return file;
}

void write_inflating_png(const std::filesystem::path& path, uint32_t width, uint32_t height, uint64_t inflated) {
    // 8-bit RGB needs height * (1 + 3 * width) bytes, the 1 being each row's filter byte: a 16 x
    // 16 image takes 784, and whatever `inflated` adds to that is excess.
    write_bytes(path, png_of_zeros(width, height, 8, 2, false, inflated));
}

void write_padded_png(const std::filesystem::path& path, uint32_t side, uint64_t padding) {
    const std::vector<uint8_t> rows(uint64_t(side) * (side + 1), 0);
    std::vector<uint8_t> stream = {0x78, 0x01};
    const uint8_t empty_block[5] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
    // Each block is a non-final stored block of length 0 followed by that length's complement.
    // Only whole blocks are added, so a padding of 12 gives 10 bytes.
    for (uint64_t i = 0; i < padding / 5; ++i) stream.insert(stream.end(), empty_block, empty_block + 5);
    for (size_t at = 0; at < rows.size();) {
        // A stored block's length has 16 bits, so longer data is split. With side = 256 there are
        // 65,792 bytes, in blocks of 65,535 and 257; the last one's header is 01 01 01 FE FE: the
        // final flag, then the length and its complement, low byte first.
        const size_t length = std::min<size_t>(rows.size() - at, 65535);
        const bool last = at + length == rows.size();
        stream.insert(stream.end(), {uint8_t(last ? 1 : 0), uint8_t(length), uint8_t(length >> 8), uint8_t(~length),
                                     uint8_t(~length >> 8)});
        stream.insert(stream.end(), rows.begin() + static_cast<std::ptrdiff_t>(at),
                      rows.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    // The checksum is of the inflated bytes, so the empty blocks do not change it. The inner call
    // supplies Adler-32's starting value.
    const uLong adler = adler32(adler32(0, nullptr, 0), rows.data(), static_cast<uInt>(rows.size()));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(adler >> shift));
    std::vector<uint8_t> file = png_head(side, side, 8, 0, false);
    put_chunk(file, "IDAT", stream);
    put_chunk(file, "IEND", {});
    write_bytes(path, file);
}

void write_palette_png(const std::filesystem::path& path, uint32_t side, bool translucent) {
    // Seeding from both arguments makes a given call repeat its file exactly, while the opaque and
    // translucent files of one side get different noise.
    uint32_t state = side * 2 + (translucent ? 1 : 0);
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short cycles.
        return static_cast<uint8_t>(state >> 24);
    };
    std::vector<uint8_t> rows;
    rows.reserve(uint64_t(side) * (side + 1));
    for (uint32_t y = 0; y < side; ++y) {
        rows.push_back(0);  // no filter
        for (uint32_t x = 0; x < side; ++x) rows.push_back(next());
    }
    // packed_size goes in as the room available, the worst case for noise, and comes back as the
    // size used, to which the buffer is then cut.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packed_size);
    EXPECT_EQ(compress2(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size()), 1), Z_OK);
    packed.resize(packed_size);
    std::vector<uint8_t> file = png_head(side, side, 8, 3, false);
    // All 256 colours are present, so every index byte drawn above is valid.
    std::vector<uint8_t> palette(768), alphas(256);
    for (uint8_t& b : palette) b = next();
    for (uint8_t& b : alphas) b = next();
    // PNG requires this order: the palette before its alphas, and both before the image data.
    put_chunk(file, "PLTE", palette);
    if (translucent) put_chunk(file, "tRNS", alphas);
    put_chunk(file, "IDAT", packed);
    put_chunk(file, "IEND", {});
    write_bytes(path, file);
}

}  // namespace kr::test
