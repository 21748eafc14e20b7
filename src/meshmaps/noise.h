#pragma once
// The process-wide noise that turns the secondary rays of a mesh-maps bake per texel. Channel
// 0 turns the direction frames of thickness, curvature and bent normals; channels 1 and 2
// jitter the ambient-occlusion samples. Channel 0 comes from the user table, else the byte
// codes, else interleaved gradient noise; channels 1 and 2 from the user table, else the
// built-in table. The CPU samplers and the GPU evaluators read the same values.
//
// The state is written only while no bake runs (the command line installs the user inputs
// before its job starts) and read without locks by any number of threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr {

constexpr int kNoiseSide = 256;
constexpr size_t kNoiseUserValues = 256 * 256 * 4;   // texels x four channels, row-major
constexpr size_t kNoiseCodeBytes = 256 * 256;
constexpr size_t kNoiseTableValues = 256 * 256 * 3;  // the table handed to the evaluators

// Installs the user noise table (empty removes it) and whether its rows are read bottom up.
// Throws "meshmaps: the noise table must hold 256 x 256 x 4 values" for another size, keeping
// the previous table.
void set_mesh_maps_noise(std::vector<float> table, bool flip_y);

// Installs the .x byte codes (empty removes them). Throws "meshmaps: the .x noise must hold
// 256 x 256 byte codes" for another size, keeping the previous codes.
void set_mesh_maps_noise_codes(std::vector<uint8_t> codes);

// The noise at texel (x, y), wrapped into 0..255 on both axes (negative coordinates too), for
// channel 0, 1 or 2 (3 reads the user table's fourth channel when one is installed).
float noise_value(int x, int y, int channel);

// 256 x 256 texels of channels 0, 1, 2 of noise_value, row-major: (y * 256 + x) * 3 + ch.
std::vector<float> noise_table();

// The built-in two-channel table, (y * 256 + x) * 2 + (channel - 1): in each channel every
// value 0 to 255 appears exactly 256 times. Program data, the same in every run.
const std::array<uint8_t, 256 * 256 * 2>& builtin_noise();

}  // namespace kr
