#include "transfer/hit_dump.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"

namespace kr::transfer_job {
namespace {

// Records built and written per piece: 768 KiB of records at a time.
constexpr uint64_t kRecordsPerPiece = 65536;

void put_u32(uint8_t* at, uint32_t value) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

void put_u64(uint8_t* at, uint64_t value) {
    for (int k = 0; k < 8; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

void put_bits(uint8_t* at, const void* value) {
    uint32_t bits;
    std::memcpy(&bits, value, 4);
    put_u32(at, bits);
}

}  // namespace

StagedFile stage_hit_dump(const std::filesystem::path& path, const transfer::Result& result,
                          const transfer::Settings& settings, const OutputPlaces* places) {
    const std::string failure = "cannot write the hit dump: " + utf8_from_wide(path);
    const uint64_t count = uint64_t(settings.width) * settings.height * settings.aa * settings.aa;
    if (result.sample_hits.size() != count) throw Error(failure);

    // A dump is as big as 12 bytes a sub-sample, so it streams into a temporary file that
    // replaces the target only when complete, with the outputs: a full disk or a failure
    // part-way leaves the old dump, not a truncated one, and never a new dump beside old outputs.
    try {
        TemporaryRules rules;
        rules.places = places;
        AtomicFile file(path, rules);
        uint8_t header[kHitDumpHeaderBytes] = {'K', 'R', 'H', 'I', 'T', 'S', '1', 0};
        put_u32(header + 8, 1);
        put_u32(header + 12, settings.width);
        put_u32(header + 16, settings.height);
        put_u32(header + 20, settings.aa);
        put_u64(header + 24, kHitDumpRecordBytes);
        file.write(header, sizeof header);

        std::vector<uint8_t> piece(static_cast<size_t>(kRecordsPerPiece * kHitDumpRecordBytes));
        for (uint64_t first = 0; first < count; first += kRecordsPerPiece) {
            const uint64_t n = std::min(kRecordsPerPiece, count - first);
            for (uint64_t i = 0; i < n; ++i) {
                const RayHit& hit = result.sample_hits[first + i];
                uint8_t* record = piece.data() + i * kHitDumpRecordBytes;
                put_bits(record, &hit.prim);
                put_bits(record + 4, &hit.u);
                put_bits(record + 8, &hit.v);
            }
            file.write(piece.data(), static_cast<size_t>(n * kHitDumpRecordBytes));
        }
        return file.stage(failure + ": ");
    } catch (const FileError& e) {
        throw Error(failure + ": " + e.reason);
    }
}

}  // namespace kr::transfer_job
