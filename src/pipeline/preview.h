#pragma once
// Live previews of a running Normal bake: each finished region is scaled to a small RGBA8
// image (rows top first; R, G, B the high bytes of the Normal's codes, A 255 where a ray hit)
// and stored at once, either in a file or in a client's shared-memory section.
//
// Region to preview pixels: preview column px samples texel column px * W / pw (and rows
// alike), and a region writes exactly the preview pixels whose sampled texel it contains, so
// regions finished in any order build the same image.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/shared_section.h"
#include "pipeline/preview_sink.h"

namespace kr {
class OutputPlaces;
}

namespace kr::pipeline {

// Each preview side must be 1 to 16384 pixels, else kr::Error "the preview size must be 1 to
// 16384 pixels per side"; the bake sides must be at least 1.
class FilePreviewSink : public PreviewSink {
public:
    // Creates or truncates the file and fills it with the all-zero image (preview width x
    // height x 4 bytes), flushed. Throws kr::Error "cannot write the preview file: " + path +
    // ": " + the system's text.
    // With the places the run's output check found (`places`), the file is opened in the folder
    // found for it (OutputPlaces::open_in_place, which throws when that place moved).
    FilePreviewSink(const std::filesystem::path& path, int32_t preview_width, int32_t preview_height,
                    uint32_t bake_width, uint32_t bake_height, const OutputPlaces* places = nullptr);
    ~FilePreviewSink() override;
    // Writes the region's preview rows and flushes, so a reader sees each region when it is
    // done. A failed write throws "cannot write the preview file: " + path + ": " + the
    // system's text.
    void write(const BakeRegion& region, const NormalBakeResult& result) override;

private:
    [[noreturn]] void fail(int error) const;  // errno, 0 where stdio took none
    std::FILE* file_ = nullptr;
    std::string path_text_;
    int32_t preview_width_;
    int32_t preview_height_;
    uint32_t bake_width_;
    uint32_t bake_height_;
    std::vector<uint8_t> row_;
};

// The bytes of a preview section of preview_width x preview_height: its header and its image;
// 0 for a size the sinks refuse.
uint64_t preview_section_bytes(int64_t preview_width, int64_t preview_height);

// The preview section (little-endian): "KRPV", u32 width, u32 height, u32 sequence, 48 zero
// bytes, then the image from byte 64. The sequence is odd while a region is being written and
// even when the image is consistent; a reader keeps a copy only when the sequence read before
// and after copying is the same even number. korrin writes the section through its descriptor
// and never maps it: a client that shrinks it makes the next write fail with the section's
// " does not hold " error instead of killing korrin.
class SectionPreviewSink : public PreviewSink {
public:
    // Opens the section for 64 + width x height x 4 bytes (kr::open_section's errors), zeroes
    // those bytes and writes the header with sequence 0.
    SectionPreviewSink(const std::string& section_name, int32_t preview_width, int32_t preview_height,
                       uint32_t bake_width, uint32_t bake_height);
    // Bumps the sequence by 2 on every call, also when the region covers no preview pixel.
    void write(const BakeRegion& region, const NormalBakeResult& result) override;
    uint32_t sequence() const { return sequence_; }

private:
    void store_sequence();

    Section section_;
    int32_t preview_width_;
    int32_t preview_height_;
    uint32_t bake_width_;
    uint32_t bake_height_;
    uint32_t sequence_ = 0;
    std::vector<uint8_t> row_;
};

std::unique_ptr<PreviewSink> make_file_preview_sink(const std::filesystem::path& path, int32_t preview_width,
                                                    int32_t preview_height, uint32_t bake_width,
                                                    uint32_t bake_height, const OutputPlaces* places = nullptr);

}  // namespace kr::pipeline
