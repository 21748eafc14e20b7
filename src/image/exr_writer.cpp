/*
 * Turns a 16-bit code map or a float array into an uncompressed, single-part scanline EXR file of
 * half or float samples. A request is first checked and reduced to its sizes; float input is also
 * scanned for values that cannot be stored. The header and the table of line offsets are then
 * built in memory, and the scanlines are split into channel runs and written in batches to a
 * temporary file. The target's name is untouched until the returned StagedFile is committed, so a
 * failure or a cancel before that leaves an existing file as it was. The size estimates repeat the
 * same arithmetic without writing, so a change of layout or batching has to be made in both.
 */
#include "image/exr_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/staged_file.h"
#include "platform/file_write.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

constexpr uint64_t kMaxChunkBytes = 2147483647;   // EXR chunk sizes are signed 32-bit
constexpr uint64_t kBatchBytes = 4194304;         // scanlines are gathered and written ~4 MiB at a time
// Samples that check_samples tests at a time before it decides whether to look closer.
constexpr size_t kScanBlock = 4096;
// The header's attributes take a few hundred bytes; a page covers them and the vector's slack.
constexpr uint64_t kHeaderBudgetBytes = 4096;

// Float bit patterns at and above which a sample cannot be stored: the exponent of all ones
// for float samples, 65520 (which rounds to half infinity) for half samples.
constexpr uint32_t kFloatLimitBits = 0x7F800000u;
constexpr uint32_t kHalfLimitBits = 0x477FF000u;

// Shared by the temporary files of all writes in the process, hence atomic: two writes may open
// theirs at the same moment.
std::atomic<uint64_t> g_temporary_counter{0};

// A request that has passed check_exr_request. line_bytes is one scanline of all channels without
// the 8-byte line header, and sample_count counts single samples, not texels.
struct ExrRequest {
    int width;
    int height;
    int channels;
    int pixel_type;
    uint64_t sample_count;
    uint64_t line_bytes;
};

std::string path_utf8(const std::filesystem::path& path) {
    std::string quoted(1, '"');
    quoted += utf8_from_wide(path);
    quoted += '"';
    return quoted;
}

[[noreturn]] void exr_fail(const std::filesystem::path& target, const std::string& reason) {
    throw Error("Cannot write EXR " + path_utf8(target) + ": " + reason);
}

// Copying the bytes is the defined way to see a float's bits; a pointer cast would break the
// aliasing rules.
uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

uint16_t float_to_half(float value) {
    const uint32_t bits = float_bits(value);
    const uint32_t s = (bits >> 16) & 0x8000u;
    const uint32_t e = (bits >> 23) & 0xFFu;
    const uint32_t m = bits & 0x7FFFFFu;
    // Magnitudes of 65536 and above become infinity, and so does NaN, as its mantissa is dropped.
    // Callers with untrusted floats have to run check_samples first.
    if (e >= 143) return static_cast<uint16_t>(s | 0x7C00u);
    // Normal halves, from 2^-14 up. The exponent bias goes from 127 to 15, hence 112, and 13 of
    // the 23 mantissa bits are rounded away. 65520 gives h = 0x7BFF with r exactly 0x1000; h is
    // odd, so it steps up to 0x7C00, infinity.
    if (e >= 113) {
        uint32_t h = ((e - 112) << 10) | (m >> 13);
        const uint32_t r = m & 0x1FFFu;
        // A carry out of the mantissa lands in the exponent, which is the correct rounding
        // up to the next binade (and to infinity from 65520 on).
        if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++h;
        return static_cast<uint16_t>(s | h);
    }
    // Subnormal halves count in units of 2^-24, so the implicit leading one is made explicit and
    // shifted down. k runs from 14 to 24, which keeps the shifts in range. 2^-25 (e = 102, m = 0)
    // gives q = 0 and a tie, and stays 0; the next float above it becomes 1. A carry to 0x400 is
    // the smallest normal half, so it needs no case of its own.
    if (e >= 102) {
        const uint32_t M = m | 0x800000u;
        const uint32_t k = 126 - e;
        uint32_t q = M >> k;
        const uint32_t rest = M & ((1u << k) - 1u);
        const uint32_t half = 1u << (k - 1);
        if (rest > half || (rest == half && (q & 1u))) ++q;
        return static_cast<uint16_t>(s | q);
    }
    // Anything below 2^-25 rounds to zero and keeps its sign.
    return static_cast<uint16_t>(s);
}

// Maps codes 0..65535 onto 0.0..1.0. The table is built on first use, which the language makes
// safe across threads, and stays valid until the program ends.
const std::array<float, 65536>& code_to_float_table() {
    static const std::array<float, 65536> table = [] {
        std::array<float, 65536> t{};
        // The division is done in double, so 65535 gives exactly 1.0f.
        for (uint32_t i = 0; i < 65536; ++i) t[i] = static_cast<float>(static_cast<double>(i) / 65535.0);
        return t;
    }();
    return table;
}

// Built from the float table rather than from the codes, so a half file holds the rounded values
// of the matching float file: code 65535 goes through 1.0f to 0x3C00.
const std::array<uint16_t, 65536>& code_to_half_table() {
    static const std::array<uint16_t, 65536> table = [] {
        const std::array<float, 65536>& floats = code_to_float_table();
        std::array<uint16_t, 65536> t{};
        for (uint32_t i = 0; i < 65536; ++i) t[i] = float_to_half(floats[i]);
        return t;
    }();
    return table;
}

// File channels are listed alphabetically, so the interleaved source is read back to front.
struct ExrChannel {
    const char* name;
    // Offset of this channel within one interleaved texel of the source.
    int source;
};

// The order here is the order in both the header and each scanline. Other channel counts have been
// refused by the callers, as anything but 1 or 3 would be taken for RGBA.
std::vector<ExrChannel> exr_channels(int channels) {
    if (channels == 1) return {{"Y", 0}};
    if (channels == 3) return {{"B", 2}, {"G", 1}, {"R", 0}};
    return {{"A", 3}, {"B", 2}, {"G", 1}, {"R", 0}};
}

// Names a channel by its place in the source texel, for messages; exr_channels lists them in file
// order instead.
const char* exr_channel_name(int channels, int source) {
    static const char* const rgba[] = {"R", "G", "B", "A"};
    return channels == 1 ? "Y" : rgba[source];
}

// Refuses what cannot be written before a file or buffer is made, so the code below can rely on
// positive sizes, 1, 3 or 4 channels and a known pixel type.
ExrRequest check_exr_request(const std::filesystem::path& path, int width, int height, int channels,
                             int pixel_type) {
    if (path.empty()) exr_fail(path, "the output path is empty");
    // A path ending in a separator, such as "maps/", has a parent but no file name.
    if (path.filename().empty()) exr_fail(path, "the output path has no file name");
    if (width < 1 || height < 1) {
        exr_fail(path, "width and height must be positive, got " + std::to_string(width) + " x " +
                           std::to_string(height));
    }
    if (channels != 1 && channels != 3 && channels != 4) {
        exr_fail(path, "the channel count must be 1 (Y), 3 (R, G, B) or 4 (R, G, B, A), got " +
                           std::to_string(channels));
    }
    if (pixel_type != kExrHalf && pixel_type != kExrFloat) {
        exr_fail(path, "unknown pixel type " + std::to_string(pixel_type));
    }
    const uint64_t sample_bytes = pixel_type == kExrHalf ? 2 : 4;
    // Multiplied in 64 bits, where even the largest int width with four floats per texel fits.
    // Half RGBA takes 8 bytes a texel, so its widest line is 268435455 texels.
    const uint64_t line_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) * sample_bytes;
    if (line_bytes > kMaxChunkBytes) {
        exr_fail(path, "one scanline would need " + std::to_string(line_bytes) +
                           " bytes, more than an EXR chunk can hold (2147483647)");
    }
    // Cannot overflow once the line limit has passed: width times channels is at most 2^30 and
    // height is below 2^31.
    const uint64_t samples = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                             static_cast<uint64_t>(channels);
    return ExrRequest{width, height, channels, pixel_type, samples, line_bytes};
}

// Least significant byte first, as EXR stores its numbers, whatever the byte order of the machine.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_i32(std::vector<uint8_t>& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }
void put_f32(std::vector<uint8_t>& out, float v) { put_u32(out, float_bits(v)); }
// The extra byte copies the terminating zero, which ends a string in the file.
void put_text(std::vector<uint8_t>& out, const char* text) {
    out.insert(out.end(), text, text + std::strlen(text) + 1);
}
// The caller must append exactly `size` bytes of value next: readers step to the following
// attribute by this number, so a mismatch makes the rest of the header unreadable.
void put_attribute(std::vector<uint8_t>& out, const char* name, const char* type, uint32_t size) {
    put_text(out, name);
    put_text(out, type);
    put_u32(out, size);
}

// Depends on the size, pixel type and channels but not on sample_count, which lets exr_file_bytes
// measure it. With three channels it comes to 313 bytes.
std::vector<uint8_t> exr_header(const ExrRequest& request, const std::vector<ExrChannel>& layout) {
    std::vector<uint8_t> out;
    put_u32(out, 20000630);
    // Format version 2 with no flag bits set: single-part scanlines with short names.
    put_u32(out, 2);
    const uint32_t channel_entry = 2 + 16;  // one-letter name and its zero, then 16 bytes
    // The last byte is the zero that ends the list; three channels make 3 * 18 + 1 = 55.
    put_attribute(out, "channels", "chlist", static_cast<uint32_t>(layout.size()) * channel_entry + 1);
    for (const ExrChannel& channel : layout) {
        put_text(out, channel.name);
        // EXR's own codes, 1 for HALF and 2 for FLOAT, which need not equal the kExr constants.
        put_u32(out, request.pixel_type == kExrHalf ? 1 : 2);
        out.insert(out.end(), 4, 0);  // pLinear and three reserved bytes
        // Horizontal and vertical sampling of 1: a sample for each texel.
        put_i32(out, 1);
        put_i32(out, 1);
    }
    out.push_back(0);
    put_attribute(out, "compression", "compression", 1);
    // Compression 0, NONE: each line is a chunk of its own, which makes the offsets computable
    // before any sample is converted.
    out.push_back(0);
    for (const char* window : {"dataWindow", "displayWindow"}) {
        put_attribute(out, window, "box2i", 16);
        put_i32(out, 0);
        put_i32(out, 0);
        // Window corners are inclusive, so a width of 2 is stored as 0..1.
        put_i32(out, request.width - 1);
        put_i32(out, request.height - 1);
    }
    put_attribute(out, "lineOrder", "lineOrder", 1);
    // Line order 0, increasing y, which is the order stage_exr_scanlines writes in.
    out.push_back(0);
    put_attribute(out, "pixelAspectRatio", "float", 4);
    put_f32(out, 1.0f);
    put_attribute(out, "screenWindowCenter", "v2f", 8);
    put_f32(out, 0.0f);
    put_f32(out, 0.0f);
    put_attribute(out, "screenWindowWidth", "float", 4);
    put_f32(out, 1.0f);
    // An empty attribute name ends the header; the offset table has to follow directly.
    out.push_back(0);
    return out;
}

// The temporary file of one write, in the EXR writer's words: deleted on every way out unless
// staged.
class TempFile {
public:
    TempFile(const std::filesystem::path& target, const OutputPlaces* places)
        : file_(target, g_temporary_counter, writer_rules(places)) {
        // The file object reports failures as codes, and here they become exceptions. The folder
        // case comes first, so an EEXIST from making a folder is not reported as a lack of free
        // temporary names.
        const int error = file_.open_error();
        if (error == 0) return;
        if (file_.folder_failed()) {
            exr_fail(target, "could not create the folder " + path_utf8(target.parent_path()) + ": " +
                                 platform::output_error_text(error, file_.refused_link()));
        }
        if (error == EEXIST) exr_fail(target, "found no free temporary file name next to it");
        if (!file_.refused_link().empty()) exr_fail(target, platform::output_error_text(error, file_.refused_link()));
        exr_fail(target, "could not create the temporary file " + path_utf8(file_.path()) + ": " +
                             platform::os_error_text(error));
    }

    void write(const uint8_t* bytes, uint64_t size) {
        const int error = file_.write(bytes, static_cast<size_t>(size));
        // Tested before the general case because this is a code of the platform layer, for which
        // the system has no message.
        if (error == platform::kWroteNothing) {
            exr_fail(file_.target(), "the temporary file " + path_utf8(file_.path()) + " accepted no data");
        }
        if (error != 0) {
            exr_fail(file_.target(), "could not write the temporary file " + path_utf8(file_.path()) + ": " +
                                         platform::os_error_text(error));
        }
    }

    // Synced and closed; the rename is left to the StagedFile.
    StagedFile stage() {
        // Synced before closing, and both before the rename: otherwise a crash could leave the
        // target's name on a file whose data never reached the disk.
        if (const int error = file_.sync(); error != 0) {
            exr_fail(file_.target(), "could not write the temporary file " + path_utf8(file_.path()) + ": " +
                                         platform::os_error_text(error));
        }
        if (const int error = file_.close(); error != 0) {
            exr_fail(file_.target(), "could not close the temporary file " + path_utf8(file_.path()) + ": " +
                                         platform::os_error_text(error));
        }
        return file_.stage("Cannot write EXR " + path_utf8(file_.target()) +
                               ": could not replace it with the finished temporary file: ",
                           20);
    }

private:
    // The writer makes the target's missing folders, in the place the output check found when
    // there is one.
    static TemporaryRules writer_rules(const OutputPlaces* places) {
        TemporaryRules rules;
        rules.folders = OutputFolders::made_by_writer;
        rules.places = places;
        return rules;
    }
    TemporaryFile file_;
};

// The writer never replaces a file its owner marked read-only, nor a folder. A run's output
// check refuses both before the work; this holds a file that changed since.
void check_exr_target(const std::filesystem::path& path) {
    // This overload does not throw. A missing target, or one whose status cannot be read, fails
    // both tests below and is let through.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) exr_fail(path, "a folder with this name exists");
    if (std::filesystem::exists(status) &&
        (status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
        exr_fail(path, "the existing file is read-only");
    }
}

// One body for the four source/sample combinations: Convert(x_sample_index) -> Sample.
// A set cancel flag is seen between batches; the temporary file is then removed.
template <typename Sample, typename Convert>
StagedFile stage_exr_scanlines(const std::filesystem::path& target, const ExrRequest& request,
                               const std::atomic<bool>* cancel, const OutputPlaces* places, Convert convert) {
    check_exr_target(target);
    const std::vector<ExrChannel> layout = exr_channels(request.channels);
    std::vector<uint8_t> head = exr_header(request, layout);
    const uint64_t chunk_bytes = 8 + request.line_bytes;
    // Offsets count from the start of the file, so the table's own 8 bytes per line are included.
    // For 2 x 2 half RGB, the first chunk is at 313 + 16 = 329 and the second 20 bytes on, at 349.
    const uint64_t first_chunk = head.size() + 8ull * static_cast<uint64_t>(request.height);
    for (int y = 0; y < request.height; ++y) {
        const uint64_t offset = first_chunk + static_cast<uint64_t>(y) * chunk_bytes;
        for (int i = 0; i < 8; ++i) head.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    }
    // Whole lines only. At 4096 half RGB texels a chunk is 24584 bytes, so 170 lines go in a
    // batch. A line longer than a batch gives 0, raised to 1, and a small image is held whole.
    uint64_t lines_per_batch = kBatchBytes / chunk_bytes;
    lines_per_batch = std::clamp<uint64_t>(lines_per_batch, 1, static_cast<uint64_t>(request.height));
    std::vector<uint8_t> batch(static_cast<size_t>(lines_per_batch * chunk_bytes), 0);

    TempFile file(target, places);
    file.write(head.data(), head.size());
    const uint64_t width = static_cast<uint64_t>(request.width);
    const uint64_t channels = static_cast<uint64_t>(request.channels);
    uint8_t* cursor = batch.data();
    for (int y = 0; y < request.height; ++y) {
        // Copied in the machine's byte order, so this and the samples below rely on a
        // little-endian host. The cast cannot overflow, as check_exr_request limits line_bytes to
        // a signed 32-bit value.
        const int32_t line_header[2] = {y, static_cast<int32_t>(request.line_bytes)};
        std::memcpy(cursor, line_header, 8);
        cursor += 8;
        const uint64_t row_start = static_cast<uint64_t>(y) * width * channels;
        for (const ExrChannel& channel : layout) {
            Sample* out = reinterpret_cast<Sample*>(cursor);
            uint64_t index = row_start + static_cast<uint64_t>(channel.source);
            for (uint64_t x = 0; x < width; ++x, index += channels) {
                const Sample sample = convert(index);
                std::memcpy(out + x, &sample, sizeof(Sample));
            }
            cursor += width * sizeof(Sample);
        }
        // Each line advances the cursor by exactly chunk_bytes and the batch is a whole number of
        // them, so equality is sure to catch a full batch.
        if (cursor == batch.data() + batch.size()) {
            if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
            file.write(batch.data(), batch.size());
            cursor = batch.data();
        }
    }
    // The lines left when the height is not a multiple of the batch: 400 lines in batches of 170
    // leave 60.
    if (cursor != batch.data()) file.write(batch.data(), static_cast<uint64_t>(cursor - batch.data()));
    // A last look before the costly sync; once staged, this flag is no longer read here.
    if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
    return file.stage();
}

// Nine significant digits are enough to tell any two floats apart.
std::string format_sample(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// The first sample that cannot be stored, in index order; the fast pass tests whole blocks
// and only a block holding a bad sample is searched for its exact index.
void check_samples(const std::filesystem::path& path, const ExrRequest& request, const float* samples) {
    // With the sign bit cleared, float bit patterns sort like their magnitudes, and infinity and
    // NaN sort above all finite values. One integer comparison thus covers every kind of bad
    // sample.
    const uint32_t limit = request.pixel_type == kExrHalf ? kHalfLimitBits : kFloatLimitBits;
    for (uint64_t start = 0; start < request.sample_count; start += kScanBlock) {
        const uint64_t end = std::min<uint64_t>(request.sample_count, start + kScanBlock);
        bool bad = false;
        for (uint64_t i = start; i < end; ++i) bad |= (float_bits(samples[i]) & 0x7FFFFFFFu) >= limit;
        if (!bad) continue;
        for (uint64_t i = start; i < end; ++i) {
            const float value = samples[i];
            if ((float_bits(value) & 0x7FFFFFFFu) < limit) continue;
            // Undoes the interleaving. With width 2 and three channels, sample 17 is texel 5,
            // channel 2: x 1, y 2, "B".
            const uint64_t channels = static_cast<uint64_t>(request.channels);
            const uint64_t texel = i / channels;
            const uint64_t width = static_cast<uint64_t>(request.width);
            std::string what;
            if (std::isnan(value)) {
                what = "NaN";
            } else if (std::isinf(value)) {
                what = "infinite";
            } else {
                // A finite value that a half sample would silently turn into infinity.
                what = format_sample(value) + ", too large for a half sample (largest 65504)";
            }
            exr_fail(path, "the sample at x " + std::to_string(texel % width) + ", y " +
                               std::to_string(texel / width) + ", channel " +
                               exr_channel_name(request.channels, static_cast<int>(i % channels)) + " is " +
                               what + "; only finite values can be written");
        }
    }
}

}  // namespace

// Writes the map to a temporary file and leaves the commit to the caller. The map is read only
// during this call.
StagedFile stage_exr(const std::filesystem::path& path, const MapU16& map, int pixel_type,
                     const std::atomic<bool>* cancel, const OutputPlaces* places) {
    const ExrRequest request = check_exr_request(path, map.width, map.height, map.channels, pixel_type);
    // The conversion below indexes codes without a bounds check, so the count must match exactly.
    // The codes themselves need no check, as a uint16_t cannot leave a table of 65536 entries.
    if (map.codes.size() != request.sample_count) {
        exr_fail(path, "the map holds " + std::to_string(map.codes.size()) + " codes, but " +
                           std::to_string(map.width) + " x " + std::to_string(map.height) + " x " +
                           std::to_string(map.channels) + " needs " + std::to_string(request.sample_count));
    }
    const uint16_t* codes = map.codes.data();
    if (pixel_type == kExrFloat) {
        const float* table = code_to_float_table().data();
        return stage_exr_scanlines<float>(path, request, cancel, places, [&](uint64_t i) { return table[codes[i]]; });
    }
    const uint16_t* table = code_to_half_table().data();
    return stage_exr_scanlines<uint16_t>(path, request, cancel, places, [&](uint64_t i) { return table[codes[i]]; });
}

// Exact size of the finished file, or 0 for sizes and types the writer would refuse; it does not
// throw.
uint64_t exr_file_bytes(int width, int height, int channels, int pixel_type) {
    if (width < 1 || height < 1 || (channels != 1 && channels != 3 && channels != 4) ||
        (pixel_type != kExrHalf && pixel_type != kExrFloat))
        return 0;
    const uint64_t sample_bytes = pixel_type == kExrHalf ? 2 : 4;
    const uint64_t line_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) * sample_bytes;
    if (line_bytes > kMaxChunkBytes) return 0;
    // The sample count is left at 0 because the header does not use it.
    const ExrRequest request{width, height, channels, pixel_type, 0, line_bytes};
    const uint64_t header = exr_header(request, exr_channels(channels)).size();
    // Each line costs 8 bytes in the offset table, 8 for its line header, and its samples. 2 x 2
    // half RGB takes 313 + 2 * 28 = 369 bytes.
    return header + static_cast<uint64_t>(height) * (8 + 8 + line_bytes);
}

// Memory the writer's buffers take, not counting the caller's samples; 0 where exr_file_bytes
// gives 0.
uint64_t exr_write_peak_bytes(int width, int height, int channels, int pixel_type) {
    if (exr_file_bytes(width, height, channels, pixel_type) == 0) return 0;
    const uint64_t chunk_bytes = 8 + static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) *
                                         (pixel_type == kExrHalf ? 2 : 4);
    // Must stay the same rule as in stage_exr_scanlines. For 4096 x 4096 half RGB it gives 170
    // lines, and the sum below is 4096 + 32768 + 4179280 = 4216144 bytes.
    const uint64_t lines = std::clamp<uint64_t>(kBatchBytes / chunk_bytes, 1, static_cast<uint64_t>(height));
    // The header with the scanline offsets, and one batch of scanlines.
    return kHeaderBudgetBytes + 8 * static_cast<uint64_t>(height) + lines * chunk_bytes;
}

// Stages and commits in one step, with no way to cancel.
void write_exr(const std::filesystem::path& path, const MapU16& map, int pixel_type) {
    stage_exr(path, map, pixel_type, nullptr).commit();
}

// The float counterpart of stage_exr. The samples are interleaved, top line first, and are written
// unscaled, so values outside 0..1 are kept.
StagedFile stage_exr_floats(const std::filesystem::path& path, int width, int height, int channels,
                            const float* samples, int pixel_type, const std::atomic<bool>* cancel,
                            const OutputPlaces* places) {
    const ExrRequest request = check_exr_request(path, width, height, channels, pixel_type);
    // Only null can be detected: the caller must supply width * height * channels floats.
    if (samples == nullptr) exr_fail(path, "the sample pointer is null");
    // Scans the whole input before the temporary file is created, so a bad sample in the last line
    // costs no disk writes.
    check_samples(path, request, samples);
    if (pixel_type == kExrFloat)
        return stage_exr_scanlines<float>(path, request, cancel, places, [&](uint64_t i) { return samples[i]; });
    // The scan has refused what float_to_half would turn into infinity; 65519 still passes and is
    // stored as 65504.
    return stage_exr_scanlines<uint16_t>(path, request, cancel, places, [&](uint64_t i) { return float_to_half(samples[i]); });
}

void write_exr_floats(const std::filesystem::path& path, int width, int height, int channels,
                      const float* samples, int pixel_type) {
    // The null cancel flag means the write runs to its end or throws; the commit then puts the
    // file in place.
    stage_exr_floats(path, width, height, channels, samples, pixel_type, nullptr).commit();
}

}  // namespace kr
