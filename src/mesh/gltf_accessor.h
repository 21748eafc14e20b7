#pragma once
// Element reads from glTF accessors, node local matrices and the decoding of buffer URIs.
// The reads trust ranges that the reader has checked beforehand (every accessor's byte range
// inside its view, every view inside its buffer); they never check bounds themselves, except
// that sparse indices are checked against the accessor's count.
#include <cstdint>
#include <string_view>

#include "mesh/gltf_document.h"

namespace kr::gltf {

uint64_t component_size(ComponentType type);
uint64_t num_components(AccessorType type);
// The byte size of one element, with glTF's column padding of 1- and 2-byte matrices;
// 0 for an unknown type or component type.
uint64_t calc_size(AccessorType type, ComponentType component);

// One unsigned index component (u8, u16, u32); 0 for other types.
uint64_t read_index_component(const uint8_t* at, ComponentType type);

// Element `index` as floats into out[0 .. num_components): normalized integers become
// [0, 1] or [-1, 1]. false for a sparse accessor, a view whose buffer has no data, or more
// components than out_size. An accessor without a view reads as zeros.
bool read_float(const Document& doc, const Accessor& accessor, uint64_t index, float* out, uint64_t out_size);

// Without out: the number of floats the accessor unpacks to (count times components).
// With out: writes min(that, out_size) floats rounded down to whole elements, the sparse
// substitutions applied, and returns the number written; 0 on a failed read or a sparse
// index not below the accessor's count.
uint64_t unpack_floats(const Document& doc, const Accessor& accessor, float* out, uint64_t out_size);

// The node's local transform as a column-major 4 x 4 matrix: its matrix, or T * R * S.
void node_transform_local(const Node& node, float out[16]);

// Replaces every %XX (two hexadecimal digits) by its byte; other text stays as it is.
String decode_uri(std::string_view uri);

// Decodes exactly `size` bytes from standard base64 text into out. false when the text ends
// first or holds a character outside the base64 alphabet before `size` bytes are complete.
bool decode_base64(std::string_view text, uint64_t size, uint8_t* out);

}  // namespace kr::gltf
