#include "pipeline/preview.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/output_places.h"
#include "core/paths.h"
#include "platform/file_write.h"
#include "platform/output_target.h"

namespace kr::pipeline {
namespace {

static_assert(std::endian::native == std::endian::little, "the preview header is stored in host order");

constexpr uint64_t kHeaderBytes = 64;
constexpr int32_t kMaxPreviewSide = 16384;

void check_sizes(int32_t preview_width, int32_t preview_height, uint32_t bake_width, uint32_t bake_height) {
    // The file sink has no header to bound it, and its height follows from the bake's aspect,
    // so both sinks cap both sides: a 1-texel-wide bake would otherwise ask for gigabytes.
    if (preview_width < 1 || preview_width > kMaxPreviewSide || preview_height < 1 ||
        preview_height > kMaxPreviewSide) {
        throw Error("the preview size must be 1 to 16384 pixels per side");
    }
    if (bake_width < 1 || bake_height < 1) throw Error("the preview needs a bake of at least 1 x 1 texels");
}

// The preview rectangle [px0, px1) x [py0, py1) whose sampled texels lie in the region.
struct Span {
    int64_t px0, px1, py0, py1;
    bool empty() const { return px0 >= px1 || py0 >= py1; }
};

Span preview_span(const BakeRegion& region, int64_t pw, int64_t ph, int64_t bake_w, int64_t bake_h) {
    // A region reaching outside the map would make the rows below read past the result's
    // arrays; such a region can only come from a bug, so it is cut to the map.
    const int64_t x0 = std::clamp<int64_t>(region.x, 0, bake_w);
    const int64_t y0 = std::clamp<int64_t>(region.y, 0, bake_h);
    const int64_t x1 = std::clamp<int64_t>(int64_t{region.x} + region.width, x0, bake_w);
    const int64_t y1 = std::clamp<int64_t>(int64_t{region.y} + region.height, y0, bake_h);
    // ceil(x * pw / W): the first preview column whose sampled texel column px * W / pw >= x.
    return Span{(x0 * pw + bake_w - 1) / bake_w, (x1 * pw + bake_w - 1) / bake_w, (y0 * ph + bake_h - 1) / bake_h,
                (y1 * ph + bake_h - 1) / bake_h};
}

void check_result(const NormalBakeResult& result, uint64_t bake_w, uint64_t bake_h) {
    const uint64_t texels = bake_w * bake_h;
    if (result.normal.codes.size() != texels * 3 || result.hit.size() != texels) {
        throw Error("the preview's bake size does not match the bake result");
    }
}

// Fills `row` with preview row py, columns [px0, px1).
void fill_row(std::vector<uint8_t>& row, const Span& span, int64_t py, int64_t pw, int64_t ph, int64_t bake_w,
              int64_t bake_h, const NormalBakeResult& result) {
    const int64_t ty = py * bake_h / ph;
    uint8_t* out = row.data();
    for (int64_t px = span.px0; px < span.px1; ++px) {
        const int64_t tx = px * bake_w / pw;
        const size_t texel = static_cast<size_t>(ty * bake_w + tx);
        const uint16_t* codes = &result.normal.codes[texel * 3];
        out[0] = static_cast<uint8_t>(codes[0] >> 8);
        out[1] = static_cast<uint8_t>(codes[1] >> 8);
        out[2] = static_cast<uint8_t>(codes[2] >> 8);
        out[3] = result.hit[texel] ? 255 : 0;
        out += 4;
    }
}

void store_u32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

}  // namespace

FilePreviewSink::FilePreviewSink(const std::filesystem::path& path, int32_t preview_width, int32_t preview_height,
                                 uint32_t bake_width, uint32_t bake_height, const OutputPlaces* places)
    : path_text_(path.string()), preview_width_(preview_width), preview_height_(preview_height),
      bake_width_(bake_width), bake_height_(bake_height) {
    check_sizes(preview_width, preview_height, bake_width, bake_height);
    // The file is written in place on purpose: a viewer watches it fill while the bake runs.
    // It is opened through its links, so they are held to the rule every output keeps: a link
    // another user planted in a sticky folder anywhere along the path is not followed.
    if (places && places->holds(path)) {
        file_ = places->open_in_place(path);
    } else {
        std::filesystem::path refused_link;
        if (const int refused = platform::check_output_links(path, &refused_link); refused != 0)
            throw Error("cannot write the preview file: " + path_text_ + ": " +
                        platform::output_error_text(refused, refused_link));
        file_ = std::fopen(path.c_str(), "w+be");
    }
    if (!file_) fail(errno);
    const std::vector<uint8_t> zeros(static_cast<size_t>(preview_width) * 4, 0);
    bool ok = true;
    errno = 0;
    for (int32_t y = 0; y < preview_height && ok; ++y) ok = std::fwrite(zeros.data(), 1, zeros.size(), file_) == zeros.size();
    if (!ok || std::fflush(file_) != 0) {
        const int error = errno;
        std::fclose(file_);
        file_ = nullptr;
        fail(error);
    }
}

void FilePreviewSink::fail(int error) const {
    // stdio sets errno where the system refused; a short write it took no error for has none.
    throw Error("cannot write the preview file: " + path_text_ + ": " +
                platform::write_error_text(error != 0 ? error : platform::kWroteNothing));
}

FilePreviewSink::~FilePreviewSink() {
    if (file_) std::fclose(file_);
}

void FilePreviewSink::write(const BakeRegion& region, const NormalBakeResult& result) {
    const int64_t pw = preview_width_, ph = preview_height_, bw = bake_width_, bh = bake_height_;
    check_result(result, bake_width_, bake_height_);
    const Span span = preview_span(region, pw, ph, bw, bh);
    if (span.empty()) return;
    row_.resize(static_cast<size_t>(span.px1 - span.px0) * 4);
    for (int64_t py = span.py0; py < span.py1; ++py) {
        fill_row(row_, span, py, pw, ph, bw, bh, result);
        const int64_t offset = (py * pw + span.px0) * 4;
        errno = 0;
        if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0 ||
            std::fwrite(row_.data(), 1, row_.size(), file_) != row_.size()) {
            fail(errno);
        }
    }
    errno = 0;
    if (std::fflush(file_) != 0) fail(errno);
}

uint64_t preview_section_bytes(int64_t preview_width, int64_t preview_height) {
    if (preview_width < 1 || preview_width > kMaxPreviewSide || preview_height < 1 || preview_height > kMaxPreviewSide)
        return 0;
    return kHeaderBytes + uint64_t(preview_width) * uint64_t(preview_height) * 4;
}

SectionPreviewSink::SectionPreviewSink(const std::string& section_name, int32_t preview_width,
                                       int32_t preview_height, uint32_t bake_width, uint32_t bake_height)
    : preview_width_(preview_width), preview_height_(preview_height), bake_width_(bake_width),
      bake_height_(bake_height) {
    check_sizes(preview_width, preview_height, bake_width, bake_height);
    const uint64_t bytes = preview_section_bytes(preview_width, preview_height);
    section_ = open_section(section_name, bytes);
    // The image first, then the header: a reader that finds "KRPV" finds a cleared image.
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(bytes - kHeaderBytes, 1u << 20)), 0);
    for (uint64_t at = kHeaderBytes; at < bytes; at += zeros.size())
        section_.write(at, zeros.data(), std::min<uint64_t>(zeros.size(), bytes - at));
    uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, "KRPV", 4);
    store_u32(header + 4, static_cast<uint32_t>(preview_width));
    store_u32(header + 8, static_cast<uint32_t>(preview_height));
    section_.write(0, header, kHeaderBytes);
}

void SectionPreviewSink::store_sequence() {
    uint8_t word[4];
    store_u32(word, sequence_);
    section_.write(12, word, 4);
}

void SectionPreviewSink::write(const BakeRegion& region, const NormalBakeResult& result) {
    const int64_t pw = preview_width_, ph = preview_height_, bw = bake_width_, bh = bake_height_;
    check_result(result, bake_width_, bake_height_);
    // Seqlock writer through the descriptor, never a mapped view: a client that shrinks its
    // section gets an error back instead of killing korrin with SIGBUS. Each store is a write
    // call of its own, and x86-64 keeps stores in order, so the client sees the odd sequence
    // before any pixel of the region and the even one after the last.
    sequence_ += 1;
    store_sequence();
    const Span span = preview_span(region, pw, ph, bw, bh);
    if (!span.empty()) {
        row_.resize(static_cast<size_t>(span.px1 - span.px0) * 4);
        for (int64_t py = span.py0; py < span.py1; ++py) {
            fill_row(row_, span, py, pw, ph, bw, bh, result);
            section_.write(static_cast<uint64_t>(kHeaderBytes + (py * pw + span.px0) * 4), row_.data(), row_.size());
        }
    }
    sequence_ += 1;
    store_sequence();
}

std::unique_ptr<PreviewSink> make_file_preview_sink(const std::filesystem::path& path, int32_t preview_width,
                                                    int32_t preview_height, uint32_t bake_width,
                                                    uint32_t bake_height, const OutputPlaces* places) {
    return std::make_unique<FilePreviewSink>(path, preview_width, preview_height, bake_width, bake_height, places);
}

}  // namespace kr::pipeline
