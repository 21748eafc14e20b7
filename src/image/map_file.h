#pragma once
// A baked 16-bit map as the file its path names: a 16-bit PNG for a .png path, else a float32
// EXR, staged beside its target until the run commits its outputs together.
#include <atomic>
#include <filesystem>

#include "core/staged_file.h"
#include "image/map_u16.h"

namespace kr {

// `cancel` (may be null) stops an EXR write between its batches with kr::Cancelled. threads:
// a PNG's encoding tasks (0 or less: all hardware threads). The writer makes the file's missing
// folders (OutputFolders::made_by_writer), in the place the run's output check found when
// `places` holds it (TemporaryRules::places).
StagedFile stage_map_file(const std::filesystem::path& path, const MapU16& map, const std::atomic<bool>* cancel,
                          int threads = 0, const OutputPlaces* places = nullptr);

// What stage_map_file's file for a map of this shape holds of the memory the process can get
// once written, as a run counts it before its work: the EXR file's size where its file system
// keeps files in memory (memory_held_by_file); nothing for a file on disk, nor for a PNG, whose
// size is known only once the map is deflated and which its writer admits then.
uint64_t map_file_memory_bytes(const std::filesystem::path& path, unsigned width, unsigned height, int channels);

// Throws pipeline::UsageError path + ": maps are written as float32 EXR or 16-bit PNG files, not "
// + format when the path's extension names an image format other than those two
// (image_format_named_by): such a path would get an EXR file under another format's name.
void check_map_file_name(const std::filesystem::path& path);

}  // namespace kr
