/*
 * Turns the raw bytes behind glTF accessors into floats and indices, builds node matrices, and
 * decodes percent-escaped and base64 URI text. A float read goes from view_data, which finds the
 * view's first byte, through read_element, which places each component, to read_component, which
 * converts it. The document must already be linked and range-checked, because view indices,
 * offsets and strides are used as they stand. Failures are reported through return values.
 */
#include "mesh/gltf_accessor.h"

#include <algorithm>
#include <cstring>

namespace kr::gltf {
namespace {

// Copies through memcpy because an element may start at any byte address, where dereferencing a
// cast pointer would be undefined.
template <class T>
T load(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Floats return before `normalized` is looked at, so the flag has no effect on them. An invalid
// type reads as 0.
float read_component(const uint8_t* at, ComponentType type, bool normalized) {
    if (type == ComponentType::r_32f) return load<float>(at);
    if (normalized) {
        // Signed values clamp at -1: the most negative code would otherwise fall just below it.
        switch (type) {
            // -128 / 127 is about -1.008 and becomes -1, the same as -127; 127 gives exactly 1.
            case ComponentType::r_8: return std::max(static_cast<float>(load<int8_t>(at)) / 127.0f, -1.0f);
            case ComponentType::r_8u: return static_cast<float>(load<uint8_t>(at)) / 255.0f;
            case ComponentType::r_16: return std::max(static_cast<float>(load<int16_t>(at)) / 32767.0f, -1.0f);
            case ComponentType::r_16u: return static_cast<float>(load<uint16_t>(at)) / 65535.0f;
            // Both the divisor and the largest code round to 2^32 as floats, so 4294967295 still
            // gives exactly 1.
            case ComponentType::r_32u: return static_cast<float>(load<uint32_t>(at)) / 4294967295.0f;
            default: return 0.0f;
        }
    }
    switch (type) {
        case ComponentType::r_8: return static_cast<float>(load<int8_t>(at));
        case ComponentType::r_8u: return static_cast<float>(load<uint8_t>(at));
        case ComponentType::r_16: return static_cast<float>(load<int16_t>(at));
        case ComponentType::r_16u: return static_cast<float>(load<uint16_t>(at));
        case ComponentType::r_32u: return static_cast<float>(load<uint32_t>(at));
        default: return 0.0f;
    }
}

// Matrices of 1- and 2-byte components pad each column to four bytes.
bool read_element(const uint8_t* element, AccessorType type, ComponentType component, bool normalized, float* out,
                  uint64_t out_size) {
    const uint64_t n = num_components(type);
    // Tested before the first write, so a too small `out` is left untouched.
    if (out_size < n) return false;
    const uint64_t cs = component_size(component);
    uint64_t rows = n;
    uint64_t column_bytes = cs * n;
    // Two columns of two bytes, each padded to four: component 2 (column 1, row 0) lies at byte 4,
    // not at byte 2.
    if (type == AccessorType::mat2 && cs == 1) {
        rows = 2;
        column_bytes = 4;
    } else if (type == AccessorType::mat3 && (cs == 1 || cs == 2)) {
        // Three components take 3 or 6 bytes and are padded to 4 or 8, which is 4 * cs in both
        // cases.
        rows = 3;
        column_bytes = 4 * cs;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // Without padding `rows` equals n, so the column stays 0 and the components lie back to
        // back. In a 16-bit mat3, i = 5 is column 1, row 2, at byte 8 + 4 = 12.
        const uint64_t column = i / rows;
        const uint64_t row = i % rows;
        out[i] = read_component(element + column * column_bytes + row * cs, component, normalized);
    }
    return true;
}

// The null test comes before the offset is added; otherwise a buffer without data would yield a
// non-null pointer that callers would read from. The view index must be non-negative and in range.
const uint8_t* view_data(const Document& doc, int64_t view_index) {
    const BufferView& view = doc.views[static_cast<size_t>(view_index)];
    const uint8_t* data = doc.buffers[static_cast<size_t>(view.buffer)].data;
    return data == nullptr ? nullptr : data + view.offset;
}

// -1 marks a character that is no hexadecimal digit, which lets decode_uri keep a stray '%' as
// text.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The padding character '=' also gives -1, so decode_base64 must be done before it reaches the
// padding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

uint64_t component_size(ComponentType type) {
    switch (type) {
        case ComponentType::r_8:
        case ComponentType::r_8u: return 1;
        case ComponentType::r_16:
        case ComponentType::r_16u: return 2;
        case ComponentType::r_32u:
        case ComponentType::r_32f: return 4;
        default: return 0;
    }
}

// Scalar and invalid both count as 1. The result is never 0, which unpack_floats needs because it
// divides by it.
uint64_t num_components(AccessorType type) {
    switch (type) {
        case AccessorType::vec2: return 2;
        case AccessorType::vec3: return 3;
        case AccessorType::vec4:
        case AccessorType::mat2: return 4;
        case AccessorType::mat3: return 9;
        case AccessorType::mat4: return 16;
        default: return 1;
    }
}

// The invalid type is tested first because num_components would count it as 1. The padded sizes
// match the layout read_element walks: 2 columns of 4 bytes make 8, and 3 columns of 4 * cs make
// 12 or 24.
uint64_t calc_size(AccessorType type, ComponentType component) {
    if (type == AccessorType::invalid) return 0;
    const uint64_t cs = component_size(component);
    if (type == AccessorType::mat2 && cs == 1) return 8;
    if (type == AccessorType::mat3 && (cs == 1 || cs == 2)) return 12 * cs;
    return cs * num_components(type);
}

uint64_t read_index_component(const uint8_t* at, ComponentType type) {
    switch (type) {
        case ComponentType::r_8u: return load<uint8_t>(at);
        case ComponentType::r_16u: return load<uint16_t>(at);
        case ComponentType::r_32u: return load<uint32_t>(at);
        default: return 0;
    }
}

// `index` is not compared with the accessor's count, so the caller must keep it below. Sparse
// accessors are refused because only unpack_floats applies the substitutions; the base view alone
// could give a replaced value.
bool read_float(const Document& doc, const Accessor& accessor, uint64_t index, float* out, uint64_t out_size) {
    if (accessor.is_sparse) return false;
    if (accessor.view < 0) {
        // Clears all out_size floats, not just the components of one element.
        std::fill(out, out + out_size, 0.0f);
        return true;
    }
    const uint8_t* base = view_data(doc, accessor.view);
    if (base == nullptr) return false;
    return read_element(base + accessor.offset + accessor.stride * index, accessor.type, accessor.component,
                        accessor.normalized, out, out_size);
}

// Fills `out` from the base view first and lays the sparse values over it afterwards. A return of
// 0 may leave `out` partly written.
uint64_t unpack_floats(const Document& doc, const Accessor& accessor, float* out, uint64_t out_size) {
    const uint64_t per_element = num_components(accessor.type);
    const uint64_t available = accessor.count * per_element;
    if (out == nullptr) return available;
    // Rounds down to whole elements: room for 10 floats holds 3 vec3 elements, so 9 floats are
    // written.
    const uint64_t elements = std::min(available, out_size) / per_element;

    if (accessor.view < 0) {
        // A sparse accessor may have no base view; its substitutions below then go over these
        // zeros.
        std::fill(out, out + elements * per_element, 0.0f);
    } else {
        const uint8_t* element = view_data(doc, accessor.view);
        if (element == nullptr) return 0;
        element += accessor.offset;
        for (uint64_t i = 0; i < elements; ++i, element += accessor.stride) {
            if (!read_element(element, accessor.type, accessor.component, accessor.normalized, out + i * per_element,
                              per_element)) {
                return 0;
            }
        }
    }
    if (accessor.is_sparse) {
        const Sparse& s = accessor.sparse;
        const uint8_t* index_data = view_data(doc, s.indices_view);
        const uint8_t* values = view_data(doc, s.values_view);
        if (index_data == nullptr || values == nullptr) return 0;
        index_data += s.indices_offset;
        values += s.values_offset;
        const uint64_t index_size = component_size(s.indices_type);
        // Sparse values are tightly packed whatever the base view's stride is.
        const uint64_t value_size = calc_size(accessor.type, accessor.component);
        for (uint64_t i = 0; i < s.count; ++i) {
            const uint64_t target = read_index_component(index_data + i * index_size, s.indices_type);
            // An index outside the accessor fails the read, while a valid one beyond the room in
            // `out` is skipped. With count 10 and room for 4 elements, index 7 is skipped and
            // index 10 returns 0.
            if (target >= accessor.count) return 0;
            if (target >= elements) continue;
            if (!read_element(values + i * value_size, accessor.type, accessor.component, accessor.normalized,
                              out + target * per_element, per_element)) {
                return 0;
            }
        }
    }
    return elements * per_element;
}

void node_transform_local(const Node& node, float out[16]) {
    // A matrix wins over translation, rotation and scale when a node carries both.
    if (node.has_matrix) {
        std::copy(node.matrix, node.matrix + 16, out);
        return;
    }
    const float tx = node.translation[0], ty = node.translation[1], tz = node.translation[2];
    const float qx = node.rotation[0], qy = node.rotation[1], qz = node.rotation[2], qw = node.rotation[3];
    const float sx = node.scale[0], sy = node.scale[1], sz = node.scale[2];
    // Each rotation column is multiplied by one scale factor, which gives R * S, and the
    // translation fills the last column. The quaternion (0, 0, 0.7071, 0.7071) with scale 2 gives
    // a first column of about (0, 2, 0). The quaternion is not normalised here.
    out[0] = (1 - 2 * qy * qy - 2 * qz * qz) * sx;
    out[1] = (2 * qx * qy + 2 * qz * qw) * sx;
    out[2] = (2 * qx * qz - 2 * qy * qw) * sx;
    out[3] = 0.0f;
    out[4] = (2 * qx * qy - 2 * qz * qw) * sy;
    out[5] = (1 - 2 * qx * qx - 2 * qz * qz) * sy;
    out[6] = (2 * qy * qz + 2 * qx * qw) * sy;
    out[7] = 0.0f;
    out[8] = (2 * qx * qz + 2 * qy * qw) * sz;
    out[9] = (2 * qy * qz - 2 * qx * qw) * sz;
    out[10] = (1 - 2 * qx * qx - 2 * qy * qy) * sz;
    out[11] = 0.0f;
    out[12] = tx;
    out[13] = ty;
    out[14] = tz;
    out[15] = 1.0f;
}

// One pass only, so "%2541" becomes "%41" and is not decoded again. The result is never longer
// than the input, so the reserve suffices.
String decode_uri(std::string_view uri) {
    String out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size();) {
        // Both digits must lie inside the text: a "%4" at the very end stays as it is.
        if (uri[i] == '%' && i + 2 < uri.size() && unhex(uri[i + 1]) >= 0 && unhex(uri[i + 2]) >= 0) {
            out.push_back(static_cast<char>(unhex(uri[i + 1]) * 16 + unhex(uri[i + 2])));
            i += 3;
            continue;
        }
        out.push_back(uri[i++]);
    }
    return out;
}

// `bits` keeps the `held` bits not yet written out. For "TW", 19 and 22 join to 1238 with 12 bits
// held; 1238 >> 4 gives the byte 77, and the 4 low bits (6) wait for the next character.
bool decode_base64(std::string_view text, uint64_t size, uint8_t* out) {
    uint32_t bits = 0;
    uint32_t held = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < size; ++i) {
        while (held < 8) {
            if (at >= text.size()) return false;
            const int v = base64_value(text[at++]);
            if (v < 0) return false;
            bits = (bits << 6) | static_cast<uint32_t>(v);
            held += 6;
        }
        out[i] = static_cast<uint8_t>(bits >> (held - 8));
        held -= 8;
        bits &= (1u << held) - 1;
    }
    // Characters after the last one needed, padding included, are not looked at.
    return true;
}

}  // namespace kr::gltf
