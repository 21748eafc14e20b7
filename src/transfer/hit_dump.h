#pragma once
// The hit dump of a mesh-to-mesh transfer (--dump-hits): what the ray of every target
// sub-sample hit on the source. Little-endian, packed: the 8 bytes "KRHITS1\0", u32 version 1,
// u32 width, u32 height, u32 aa, u64 record size 12, then one record per sub-sample in the
// order of Result::sample_hits: i32 source triangle (-1 none), f32 u, f32 v.
#include <cstdint>
#include <filesystem>

#include "core/staged_file.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer_job {

inline constexpr uint64_t kHitDumpHeaderBytes = 32;
inline constexpr uint64_t kHitDumpRecordBytes = 12;

// Writes the dump to a finished temporary file, streaming the records from result.sample_hits in
// pieces so the dump needs no second copy of the hits, and stages it: it replaces its file
// together with the transfer's outputs, in the place the run's output check found when `places`
// is given (TemporaryRules::places). Throws kr::Error "cannot write the hit dump: " + path
// + ": " + the system's text when the file cannot be created or written, and that text alone
// when the result holds no hit for some sub-sample of the settings' raster (a place that moved
// since the check throws its own PlaceMoved); the staged file's commit fails as the writes do.
StagedFile stage_hit_dump(const std::filesystem::path& path, const transfer::Result& result,
                          const transfer::Settings& settings, const OutputPlaces* places = nullptr);

}  // namespace kr::transfer_job
