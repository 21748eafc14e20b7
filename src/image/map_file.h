#pragma once
// A baked 16-bit map as the file its path names: a 16-bit PNG for a .png path, else a float32
// EXR, staged beside its target until the run commits its outputs together.
#include <atomic>
#include <filesystem>

#include "core/staged_file.h"
#include "image/map_u16.h"

namespace kr {

// `cancel` (may be null) stops an EXR write between its batches with kr::Cancelled.
StagedFile stage_map_file(const std::filesystem::path& path, const MapU16& map, const std::atomic<bool>* cancel);

}  // namespace kr
