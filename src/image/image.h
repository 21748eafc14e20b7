#pragma once
// korrin's two texel-image records. ImageData owns its bytes; ImageView points at bytes owned
// elsewhere (an ImageData, a file buffer, a shared-memory section). Both describe width x
// height texels of 1 to 4 interleaved channels sharing one component type, rows top first,
// components little-endian. read_texel/write_texel are the only way single components are
// read or written, so every reader, padding pass and sampler agrees on rounding and clamping.
// Errors are kr::Error (kind 0) with messages beginning "texture: ".
#include <cstdint>
#include <vector>

namespace kr::tex {

// Stored as an unsigned 32-bit code in files and sections; codes other than 1..4 are unknown.
enum class ComponentType : uint32_t {
    u8 = 1,   // unsigned integer, 1 byte
    u16 = 2,  // unsigned integer, 2 bytes
    f16 = 3,  // IEEE 754 binary16
    f32 = 4,  // IEEE 754 binary32
};

// A read-only, unowned, unchecked description of texel bytes. Call check_shape before relying
// on its fields; the view must not outlive the bytes it points at.
struct ImageView {
    int width = 0;
    int height = 0;
    int channels = 0;
    ComponentType type = ComponentType::u8;
    const uint8_t* data = nullptr;
};

// An owned image whose shape always satisfies check_shape and whose byte vector always holds
// exactly width x height x channels x component_bytes(type) bytes. Plain value type.
struct ImageData {
    // Checks the side lengths ("texture: each side must be 1 to 16384 texels"), the channel
    // count ("texture: 1 to 4 channels") and the type ("texture: unknown component type") in
    // that order before allocating; the bytes start zeroed.
    ImageData(int width, int height, int channels, ComponentType type);

    ImageView view() const { return ImageView{width, height, channels, type, bytes.data()}; }

    int width;
    int height;
    int channels;
    ComponentType type;
    std::vector<uint8_t> bytes;
};

// 1, 2, 2 or 4; throws "texture: unknown component type" for any other code.
uint64_t component_bytes(ComponentType type);

// "u8", "u16", "f16", "f32" or "unknown"; never throws.
const char* component_type_name(ComponentType type);

// True for u8 and u16 only.
bool is_integer_type(ComponentType type);

// The constructor's three checks (same messages, same order), then the byte size of such an
// image, computed in 64 bits (16384 x 16384 x 4 x f32 is 2^32).
uint64_t check_shape(int width, int height, int channels, ComponentType type);

// Byte offset of component `channel` of texel `texel` (= y x width + x, top row first).
// The texel and channel are not range-checked: callers loop over the image's own extent.
uint64_t texel_offset(const ImageView& view, uint64_t texel, int channel);

// The stored value as a double, never normalised: 0..255 for u8, 0..65535 for u16, the exact
// binary16 or binary32 value for f16 and f32 (NaNs and infinities included).
double read_texel(const ImageView& view, uint64_t texel, int channel);

// Stores `value` into one component: integers round half up and clamp (NaN gives 0); f32
// rounds to nearest even; f16 rounds the double directly to nearest even (never through a
// float, which would round twice), magnitudes from 65520 up becoming infinity. Touches only
// that component's bytes, so different components may be written from different threads.
void write_texel(ImageData& image, uint64_t texel, int channel, double value);

// Exact IEEE binary16 to double; NaNs come back quiet, signs are kept (also -0.0).
double half_to_float(uint16_t bits);

}  // namespace kr::tex
