#pragma once
// The events a running job writes besides its final one: phases, the bake's tiles and preview
// frames, the mesh maps' tiles and finished maps, transfer progress and memory notices; and the
// final event's list of warnings. The engines report far more often than a client wants to
// hear, so tiles, previews and progress are thinned out here; the clock is a parameter so the
// thinning can be tested.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bake/coverage_warnings.h"
#include "core/memory_budget.h"
#include "pipeline/preview.h"
#include "pipeline/preview_sink.h"
#include "service/line_writer.h"

namespace kr::service {

// Steady-clock nanoseconds; tests hand in their own.
using NanoClock = std::function<int64_t()>;
int64_t steady_nanoseconds();

// Where every event of one job goes.
struct JobEventTarget {
    LineWriter* writer = nullptr;
    int64_t job = 0;
};

// {"event":name,"job":job,...fields} as one line.
void emit_event(const JobEventTarget& target, const std::string& name, const nlohmann::ordered_json& fields);
void phase_event(const JobEventTarget& target, const std::string& phase);
void map_tile_event(const JobEventTarget& target, int32_t width, const std::string& map, int32_t first_row,
                    int32_t rows, int32_t rows_done);
void map_done_event(const JobEventTarget& target, const std::string& map);
nlohmann::ordered_json notice_fields(const MemoryNotice& notice);
// The warnings about maps that came out empty or nearly so, for the final event's "warnings":
// [{"stage":stage,"reason":the warning's reason,"message":its text}, ...], the stage being the
// job's kind ("normal", "meshmaps", "transfer"); empty when the bake went well. They are not
// notices: a client takes every notice for a memory notice and reads its "from" and "to".
nlohmann::ordered_json warnings_field(const std::string& stage, const std::vector<BakeWarning>& warnings);

// The bake's finished regions as "tile" events: the first and the last region always, in
// between at most one event per 50 ms carrying the bounding box of the regions since the last.
// Called one region at a time.
class TileTracker {
public:
    TileTracker(JobEventTarget target, int32_t width, int32_t height, NanoClock clock = steady_nanoseconds);
    void report(const BakeRegion& region);

private:
    JobEventTarget target_;
    NanoClock clock_;
    int32_t height_;
    uint64_t tiles_done_ = 0;
    uint64_t tiles_total_;
    int32_t tile_rows_;
    int32_t tile_cols_;
    std::vector<uint32_t> row_tiles_;
    int32_t rows_complete_ = 0;
    int32_t x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    bool pending_ = false;
    bool emitted_ = false;
    int64_t last_emit_ = 0;
};

// Forwards every region to the client's preview section and announces the section's sequence
// number at most once per 100 ms; announce_latest() announces an unannounced frame at once.
class PreviewEventSink : public pipeline::PreviewSink {
public:
    PreviewEventSink(std::unique_ptr<pipeline::SectionPreviewSink> inner, std::function<void(uint32_t)> announce,
                     NanoClock clock = steady_nanoseconds);
    void write(const BakeRegion& region, const NormalBakeResult& result) override;
    void announce_latest();

private:
    std::unique_ptr<pipeline::SectionPreviewSink> inner_;
    std::function<void(uint32_t)> announce_;
    NanoClock clock_;
    int64_t last_time_ = 0;
    uint32_t last_seq_ = 0;
    bool announced_ = false;
};

// The transfer's progress as "progress" events: the first call and every call with done >= total
// always, in between at most one per 0.25 s.
class ProgressThrottle {
public:
    explicit ProgressThrottle(JobEventTarget target, NanoClock clock = steady_nanoseconds);
    void report(uint64_t done, uint64_t total);

private:
    JobEventTarget target_;
    NanoClock clock_;
    int64_t start_;
    double last_progress_ = -1.0;
};

}  // namespace kr::service
