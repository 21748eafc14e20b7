/*
 * Turns a running job's progress into JSON event lines: each helper fills an ordered field list
 * and hands it to emit_event, which writes it through the target's line writer. Three throttles
 * sit between the engines and those lines, each comparing its clock with the time of its last
 * announcement. Tile reports that are held back are merged into the next event, held-back preview
 * frames are covered by a later sequence number, and held-back progress figures are simply
 * dropped.
 */
#include "service/job_events.h"

#include <algorithm>
#include <chrono>

#include "service/reply.h"

namespace kr::service {

int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void emit_event(const JobEventTarget& target, const std::string& name, const nlohmann::ordered_json& fields) {
    target.writer->write_line(make_event(name, target.job, to_line(fields)));
}

void phase_event(const JobEventTarget& target, const std::string& phase) {
    nlohmann::ordered_json fields;
    fields["phase"] = phase;
    emit_event(target, "phase", fields);
}

void map_tile_event(const JobEventTarget& target, int32_t width, const std::string& map, int32_t first_row,
                    int32_t rows, int32_t rows_done) {
    nlohmann::ordered_json fields;
    fields["map"] = map;
    fields["x"] = 0;
    fields["y"] = first_row;
    fields["w"] = width;
    fields["h"] = rows;
    fields["rows_done"] = rows_done;
    emit_event(target, "tile", fields);
}

void map_done_event(const JobEventTarget& target, const std::string& map) {
    nlohmann::ordered_json fields;
    fields["map"] = map;
    emit_event(target, "map_done", fields);
}

nlohmann::ordered_json notice_fields(const MemoryNotice& notice) {
    nlohmann::ordered_json fields;
    fields["notice"] = "low_memory";
    fields["stage"] = notice.stage;
    fields["reason"] = notice.reason;
    fields["from"] = notice.from;
    fields["to"] = notice.to;
    return fields;
}

nlohmann::ordered_json warnings_field(const std::string& stage, const std::vector<BakeWarning>& warnings) {
    // Made an array explicitly, so that no warnings gives [] where a default-constructed value
    // would be null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BakeWarning& warning : warnings) {
        nlohmann::ordered_json item;
        item["stage"] = stage;
        item["reason"] = warning.reason;
        item["message"] = warning.text;
        list.push_back(std::move(item));
    }
    return list;
}

namespace {
constexpr int32_t kTile = 64;
constexpr int64_t kTileSpacingNs = 50'000'000;
constexpr int64_t kPreviewSpacingNs = 100'000'000;
// In seconds, unlike the two nanosecond spacings above, because ProgressThrottle compares elapsed
// seconds.
constexpr double kProgressSpacingSeconds = 0.25;
}  // namespace

TileTracker::TileTracker(JobEventTarget target, int32_t width, int32_t height, NanoClock clock)
    : target_(target), clock_(std::move(clock)), height_(height) {
    // Rounded up so a partial tile counts: a 200 x 100 image has 4 columns and 2 rows, 8 tiles in
    // all. Zero or negative sizes give no tiles.
    tile_rows_ = std::max(0, (height + kTile - 1) / kTile);
    tile_cols_ = std::max(0, (width + kTile - 1) / kTile);
    tiles_total_ = uint64_t(tile_rows_) * uint64_t(tile_cols_);
    row_tiles_.assign(size_t(tile_rows_), 0);
}

void TileTracker::report(const BakeRegion& region) {
    ++tiles_done_;
    // The box is kept as corners, so that adding a region takes only min and max; width and height
    // are worked out on sending.
    if (pending_) {
        x0_ = std::min(x0_, region.x);
        y0_ = std::min(y0_, region.y);
        x1_ = std::max(x1_, region.x + region.width);
        y1_ = std::max(y1_, region.y + region.height);
    } else {
        x0_ = region.x;
        y0_ = region.y;
        x1_ = region.x + region.width;
        y1_ = region.y + region.height;
        pending_ = true;
    }
    if (tile_rows_ > 0) {
        // The clamp keeps the index inside row_tiles_ for a region that starts outside the image.
        const int32_t row = std::clamp(region.y / kTile, 0, tile_rows_ - 1);
        row_tiles_[size_t(row)] += uint32_t(std::max((region.width + kTile - 1) / kTile, 1));
    }
    while (rows_complete_ < tile_rows_ && row_tiles_[size_t(rows_complete_)] >= uint32_t(tile_cols_)) ++rows_complete_;
    const int64_t now = clock_();
    // Returning here leaves pending_ set, so the box goes on growing. With an event at 0 ms and
    // regions at 20, 40 and 60 ms, the third sends one box around all three.
    if (tiles_done_ != tiles_total_ && emitted_ && now - last_emit_ < kTileSpacingNs) return;
    emitted_ = true;
    last_emit_ = now;
    nlohmann::ordered_json fields;
    fields["done"] = tiles_done_;
    fields["total"] = tiles_total_;
    fields["map"] = "normal";
    fields["x"] = x0_;
    fields["y"] = y0_;
    fields["w"] = x1_ - x0_;
    fields["h"] = y1_ - y0_;
    // Capped because the last row may be partial: 2 rows of 64 make 128, reported as 100 for a
    // height of 100.
    fields["rows_done"] = std::min<int64_t>(int64_t(rows_complete_) * kTile, height_);
    emit_event(target_, "tile", fields);
    pending_ = false;
}

PreviewEventSink::PreviewEventSink(std::unique_ptr<pipeline::SectionPreviewSink> inner,
                                   std::function<void(uint32_t)> announce, NanoClock clock)
    : inner_(std::move(inner)), announce_(std::move(announce)), clock_(std::move(clock)) {}

void PreviewEventSink::write(const BakeRegion& region, const NormalBakeResult& result) {
    // Written before any throttling, so a held-back announcement never costs the client pixels,
    // and the sequence read below already includes this region.
    inner_->write(region, result);
    const int64_t now = clock_();
    if (announced_ && now - last_time_ < kPreviewSpacingNs) return;
    last_seq_ = inner_->sequence();
    announced_ = true;
    last_time_ = now;
    announce_(last_seq_);
}

void PreviewEventSink::announce_latest() {
    // Skips a frame already announced, so calling this after the last write causes no duplicate.
    if (inner_->sequence() == last_seq_) return;
    last_seq_ = inner_->sequence();
    announced_ = true;
    last_time_ = clock_();
    announce_(last_seq_);
}

ProgressThrottle::ProgressThrottle(JobEventTarget target, NanoClock clock)
    : target_(target), clock_(std::move(clock)), start_(clock_()) {}

void ProgressThrottle::report(uint64_t done, uint64_t total) {
    const double now = double(clock_() - start_) / 1e9;
    // last_progress_ starts at -1, so a first call at 0 s is already 1 s past it and gets through.
    if (done < total && now - last_progress_ < kProgressSpacingSeconds) return;
    last_progress_ = now;
    nlohmann::ordered_json fields;
    fields["phase"] = "transfer";
    fields["done"] = done;
    fields["total"] = total;
    emit_event(target_, "progress", fields);
}

}  // namespace kr::service
