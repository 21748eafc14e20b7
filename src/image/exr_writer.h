#pragma once
// The EXR writer: single-part, uncompressed scanline OpenEXR files of 1 (Y), 3 (B, G, R) or
// 4 (A, B, G, R) channels, float or half samples. The file goes to a temporary file beside
// the target (target + "." + pid + "-" + counter + ".tmp", created only if absent) that then
// replaces the target, so a failure leaves any old target untouched and no temporary file.
// The target's missing folders are made first, and made again when one vanished before the
// temporary file (OutputFolders::made_by_writer); with the places a run's output check found
// (`places`, TemporaryRules::places), they are made in the place the check found. Every failure
// is one kr::Error (kind 0) reading "Cannot write EXR " + quoted target + ": " + reason, but a
// place that moved since the check (PlaceMoved, passed on as it is). Runs on the caller's
// thread.
#include <atomic>
#include <filesystem>

#include "image/map_u16.h"
#include "core/staged_file.h"

namespace kr {

// Pixel types: 0 half samples (EXR HALF), 1 float samples (EXR FLOAT).
inline constexpr int kExrHalf = 0;
inline constexpr int kExrFloat = 1;

// Writes map code c as the float nearest to c / 65535 (for half samples, that float rounded
// to half). Map row y becomes scanline y; the map must hold width x height x channels codes.
void write_exr(const std::filesystem::path& path, const MapU16& map, int pixel_type);

// write_exr up to the rename: the finished temporary file waits in the StagedFile for the
// caller's commit. A set `cancel` flag (may be null) is seen between the ~4 MiB batches of the
// write and throws kr::Cancelled; the temporary file is then removed.
StagedFile stage_exr(const std::filesystem::path& path, const MapU16& map, int pixel_type,
                     const std::atomic<bool>* cancel, const OutputPlaces* places = nullptr);

// The bytes of the file the writer makes for an image of this shape (1, 3 or 4 channels, half or
// float samples): its header, the scanline offsets and every scanline with its own 8 bytes. The
// file is uncompressed, so its size is that whatever the samples; 0 for a shape it refuses.
uint64_t exr_file_bytes(int width, int height, int channels, int pixel_type);

// The most the writer holds while it writes such a file, whatever the samples: the header with
// the scanline offsets, and a batch of scanlines (about 4 MiB, one line at the least); 0 for a
// shape it refuses.
uint64_t exr_write_peak_bytes(int width, int height, int channels, int pixel_type);

// Writes width x height x channels interleaved floats, rows top first. Every sample must be
// finite, and for half samples also representable (|v| < 65520, which would round to
// infinity); the first offending sample is named in the message and nothing touches the disk.
void write_exr_floats(const std::filesystem::path& path, int width, int height, int channels,
                      const float* samples, int pixel_type);

// write_exr_floats up to the rename, with stage_exr's cancel flag.
StagedFile stage_exr_floats(const std::filesystem::path& path, int width, int height, int channels,
                            const float* samples, int pixel_type, const std::atomic<bool>* cancel,
                            const OutputPlaces* places = nullptr);

}  // namespace kr
