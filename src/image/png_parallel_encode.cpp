// The parallel path of PNG encoding. LodePNG, handed korrin's filters and parallel deflate,
// would still filter every row, copy the zlib stream into its IDAT chunk, compute that chunk's
// CRC and copy the whole file once more, all on one thread: a cap of about 2.5x on the
// speed-up. Here each 4 MiB chunk of the filtered stream is filtered, checksummed and
// deflated by one task straight from the pixels, so the filtered image never exists whole,
// and the deflated chunks are handed on in order inside the container (signature, IHDR, IDAT,
// IEND: all LodePNG writes for these layouts), their CRCs joined with crc32_combine. The bytes
// are those LodePNG writes with the same filters and zlib stream.
#include <lodepng.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "image/deflate.h"
#include "image/png_encode.h"

namespace kr::png {
namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kIhdrBytes = 12 + 13;
constexpr size_t kFirstChunkAt = sizeof(kSignature) + kIhdrBytes;
// LodePNG's codes: a failed allocation, and its code for any failure of the zlib hook.
constexpr unsigned kAllocationFailed = 83;
constexpr unsigned kZlibHookFailed = 111;

// A failure of the encoder; one that an allocation caused (`allocation`) is the host's memory
// running out, whatever code LodePNG's numbering gives it, so that callers that recover from
// that, or answer it as such, see it.
[[noreturn]] void fail(unsigned lodepng_code, bool allocation = false) {
    const std::string text = std::string("PNG: cannot encode: ") + lodepng_error_text(lodepng_code);
    if (allocation || lodepng_code == kAllocationFailed) throw OutOfMemory(0, text, 0, 0);
    throw Error(text);
}

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t crc_of(const uint8_t* bytes, size_t size, uint32_t crc = 0) {
    return static_cast<uint32_t>(crc32_z(crc, bytes, size));
}

// The signature and IHDR: the kFirstChunkAt bytes before the first IDAT chunk.
void write_header(uint8_t* out, unsigned width, unsigned height, int channels, unsigned bit_depth) {
    std::memcpy(out, kSignature, sizeof(kSignature));
    uint8_t* ihdr = out + sizeof(kSignature);
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, width);
    put32(ihdr + 12, height);
    static const uint8_t colour_types[4] = {0, 4, 2, 6};
    ihdr[16] = static_cast<uint8_t>(bit_depth);
    ihdr[17] = colour_types[channels - 1];
    ihdr[18] = 0;  // compression method
    ihdr[19] = 0;  // filter method
    ihdr[20] = 0;  // no interlacing
    put32(ihdr + 21, crc_of(ihdr + 4, 17));
}

// Scratch rows for one chunk's filtered bytes. Buffers pass from task to task, so only as
// many are allocated (and first touched) as tasks run at once.
class ScratchPool {
public:
    explicit ScratchPool(size_t bytes) : bytes_(bytes) {}

    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<uint8_t[]> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            std::lock_guard<std::mutex> lock(pool_.mutex_);
            pool_.free_.push_back(std::move(buffer_));
        }
        uint8_t* data() { return buffer_.get(); }

    private:
        ScratchPool& pool_;
        std::unique_ptr<uint8_t[]> buffer_;
    };

    Lease take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<uint8_t[]> buffer = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(buffer));
            }
        }
        return Lease(*this, std::unique_ptr<uint8_t[]>(new uint8_t[bytes_]));
    }

private:
    size_t bytes_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
};

struct Layout {
    const uint8_t* pixels;
    size_t height;
    size_t row_bytes;
    size_t bytes_per_pixel;
    bool swap16;  // 16-bit samples low byte first, turned as their rows are filtered
    size_t stride() const { return row_bytes + 1; }  // the filter type byte, then the row
    size_t filtered_bytes() const { return height * stride(); }
};

Layout layout_of(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                 SampleOrder order) {
    const size_t bytes_per_pixel = static_cast<size_t>(bit_depth / 8) * static_cast<size_t>(channels);
    return Layout{pixels, height, bytes_per_pixel * width, bytes_per_pixel,
                  bit_depth == 16 && order == SampleOrder::low_byte_first};
}

size_t chunk_count(const Layout& image) {
    return std::max<size_t>((image.filtered_bytes() + kDeflateChunkBytes - 1) / kDeflateChunkBytes, 1);
}

// One task's scratch: a chunk starting anywhere in a row touches at most this many rows, and
// where samples are turned, the row and the one above it in the file's order.
size_t scratch_bytes(const Layout& image) {
    const size_t rows = std::min<size_t>((kDeflateChunkBytes - 1) / image.stride() + 2, std::max<size_t>(image.height, 1));
    return rows * image.stride() + (image.swap16 ? 2 * image.row_bytes : 0);
}

// Row y's samples high byte first, as the file stores them.
void turn_row(const Layout& image, size_t y, uint8_t* out) {
    const uint8_t* row = image.pixels + y * image.row_bytes;
    for (size_t i = 0; i < image.row_bytes; i += 2) {
        out[i] = row[i + 1];
        out[i + 1] = row[i];
    }
}

// The settings LodePNG's encoder state starts with and hands its zlib hook.
LodePNGCompressSettings compress_settings() {
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
    return settings;
}

struct Chunk {
    ByteBuffer deflated;
    uint32_t adler = 1;
    size_t size = 0;  // filtered bytes it covers
    unsigned error = 0;
    uint32_t crc = 0;     // of `deflated`, for its IDAT chunk's CRC
    bool ready = false;   // deflated, waiting for the chunks before it to be written
};

// Chunk i of the filtered stream: the rows it touches are filtered whole into the scratch
// buffer (a row cut by a chunk boundary is filtered by both chunks, with the same result).
// `after_block` as deflate_chunk's.
void deflate_chunk_of_rows(const Layout& image, size_t i, size_t chunks, ScratchPool& pool,
                           const LodePNGCompressSettings& settings, Chunk& chunk,
                           const std::function<void(ByteBuffer&)>& after_block = {}) {
    const size_t begin = i * kDeflateChunkBytes;
    const size_t end = std::min(image.filtered_bytes(), begin + kDeflateChunkBytes);
    ScratchPool::Lease scratch = pool.take();
    const uint8_t* data = scratch.data();
    if (end > begin) {
        const size_t stride = image.stride();
        const size_t first_row = begin / stride, last_row = (end - 1) / stride;
        // Turned rows, where the samples are low byte first: the row and the one above it.
        uint8_t* turned[2] = {scratch.data() + (last_row - first_row + 1) * stride, nullptr};
        turned[1] = turned[0] + image.row_bytes;
        if (image.swap16 && first_row > 0) turn_row(image, first_row - 1, turned[(first_row - 1) & 1]);
        for (size_t y = first_row; y <= last_row; ++y) {
            uint8_t* out = scratch.data() + (y - first_row) * stride;
            const uint8_t* row = image.pixels + y * image.row_bytes;
            const uint8_t* previous = y == 0 ? nullptr : row - image.row_bytes;
            if (image.swap16) {
                turn_row(image, y, turned[y & 1]);
                row = turned[y & 1];
                previous = y == 0 ? nullptr : turned[(y - 1) & 1];
            }
            out[0] = choose_row_filter(row, previous, image.row_bytes, image.bytes_per_pixel);
            filter_row(out + 1, row, previous, image.row_bytes, image.bytes_per_pixel, out[0]);
        }
        data += begin - first_row * stride;
    }
    chunk.size = end - begin;
    chunk.adler = static_cast<uint32_t>(adler32_z(1, data, chunk.size));
    chunk.error = deflate_chunk(chunk.deflated, data, chunk.size, settings, i + 1 == chunks, after_block);
}

// Deflated chunks that wait for the ones before them to be written, and the task count whose
// window bounds them: a chunk waits to start while that many are deflated and unwritten.
size_t stream_window(size_t tasks) { return tasks + 2; }

// The container around the streamed zlib stream: IDAT chunks of at most max_chunk_data bytes
// each, whose lengths are written as zeros and set once the stream's size is known.
class IdatWriter {
public:
    IdatWriter(FileSink& sink, size_t max_chunk_data) : sink_(sink), max_(max_chunk_data) {}

    // `crc` is the CRC of all `size` bytes, or null to have it computed here.
    void add(const uint8_t* bytes, size_t size, const uint32_t* crc) {
        while (size > 0) {
            if (in_chunk_ == max_ || starts_.empty()) open_chunk();
            const size_t take = std::min(size, max_ - in_chunk_);
            sink_.append(bytes, take);
            chunk_crc_ = take == size && crc
                             ? static_cast<uint32_t>(crc32_combine(chunk_crc_, *crc, static_cast<z_off_t>(take)))
                             : crc_of(bytes, take, chunk_crc_);
            in_chunk_ += take;
            offset_ += take;
            bytes += take;
            size -= take;
            crc = nullptr;  // a split piece's CRC is only known for the whole
        }
    }

    // The last chunk's CRC, every chunk's length, then IEND.
    void finish() {
        close_chunk();
        for (size_t k = 0; k < starts_.size(); ++k) {
            uint8_t length[4];
            put32(length, static_cast<uint32_t>(k + 1 < starts_.size() ? max_ : in_chunk_));
            sink_.overwrite(starts_[k], length, 4);
        }
        uint8_t iend[12];
        put32(iend, 0);
        std::memcpy(iend + 4, "IEND", 4);
        put32(iend + 8, crc_of(iend + 4, 4));
        sink_.append(iend, sizeof(iend));
    }

private:
    void close_chunk() {
        uint8_t crc[4];
        put32(crc, chunk_crc_);
        sink_.append(crc, 4);
        offset_ += 4;
    }
    void open_chunk() {
        if (!starts_.empty()) close_chunk();
        starts_.push_back(offset_);
        const uint8_t head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
        sink_.append(head, 8);
        chunk_crc_ = crc_of(head + 4, 4);
        offset_ += 8;
        in_chunk_ = 0;
    }

    FileSink& sink_;
    size_t max_;
    uint64_t offset_ = kFirstChunkAt;  // where the next byte lands in the file
    std::vector<uint64_t> starts_;
    size_t in_chunk_ = 0;
    uint32_t chunk_crc_ = 0;
};

// Chunks deflated out of order, written in order by whichever task completes the next one.
struct StreamState {
    std::mutex mutex;
    std::condition_variable room;
    std::vector<Chunk> parts;
    size_t written = 0;
    uint32_t adler = 1;
    std::exception_ptr error;  // set once a write fails; the tasks still waiting then stop
};

// The tasks that deflate at once: no more than there are chunks.
size_t task_count(int threads, size_t chunks) {
    return std::min<size_t>(static_cast<size_t>(resolve_thread_count(threads)), chunks);
}

// One task deflates the chunks in order, each of them the next to be written, so every block
// goes on into the file as soon as it is made: no deflated chunk is ever held whole, and the
// encoder holds one chunk's rows, its deflate tables and a block's bytes, whatever the image.
uint32_t deflate_in_order(const Layout& image, size_t chunks, ScratchPool& pool, const LodePNGCompressSettings& settings,
                          IdatWriter& idat) {
    uint32_t adler = 1;
    const auto hand_on = [&](ByteBuffer& out) {
        idat.add(out.data(), out.size(), nullptr);
        out.empty();
    };
    for (size_t i = 0; i < chunks; ++i) {
        Chunk chunk;
        deflate_chunk_of_rows(image, i, chunks, pool, settings, chunk, hand_on);
        if (chunk.error != 0) fail(kZlibHookFailed, chunk.error == kAllocationFailed);
        hand_on(chunk.deflated);
        adler = i == 0 ? chunk.adler
                       : static_cast<uint32_t>(adler32_combine(adler, chunk.adler, static_cast<z_off_t>(chunk.size)));
    }
    return adler;
}

void encode_streamed_unguarded(const uint8_t* pixels, unsigned width, unsigned height, int channels,
                               unsigned bit_depth, int threads, FileSink& sink, size_t max_chunk_data,
                               SampleOrder order) {
    if (max_chunk_data == 0 || max_chunk_data > kMaxChunkDataBytes) max_chunk_data = kMaxChunkDataBytes;
    const Layout image = layout_of(pixels, width, height, channels, bit_depth, order);
    const size_t chunks = chunk_count(image);
    ScratchPool pool(scratch_bytes(image));
    const LodePNGCompressSettings settings = compress_settings();
    const size_t tasks = task_count(threads, chunks);
    const size_t window = stream_window(tasks);

    uint8_t header[kFirstChunkAt];
    write_header(header, width, height, channels, bit_depth);
    sink.append(header, sizeof(header));
    IdatWriter idat(sink, max_chunk_data);
    // The zlib stream: header 78 01 (Deflate, 32 KiB window, fastest level; 0x7801 is a
    // multiple of 31), the chunks' Deflate data, the Adler-32 high byte first.
    const uint8_t zlib_header[2] = {0x78, 0x01};
    idat.add(zlib_header, sizeof(zlib_header), nullptr);
    if (tasks == 1) {
        uint8_t zlib_trailer[4];
        put32(zlib_trailer, deflate_in_order(image, chunks, pool, settings, idat));
        idat.add(zlib_trailer, sizeof(zlib_trailer), nullptr);
        idat.finish();
        return;
    }

    StreamState state;
    state.parts.resize(chunks);
    parallel_for(static_cast<int>(chunks), threads, [&](int index) {
        const size_t i = static_cast<size_t>(index);
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.room.wait(lock, [&] { return state.error != nullptr || i < state.written + window; });
            if (state.error != nullptr) return;
        }
        Chunk& chunk = state.parts[i];
        try {
            deflate_chunk_of_rows(image, i, chunks, pool, settings, chunk);
        } catch (const std::bad_alloc&) {
            chunk.error = kAllocationFailed;
        }
        if (chunk.error == 0) chunk.crc = crc_of(chunk.deflated.data(), chunk.deflated.size());
        std::lock_guard<std::mutex> lock(state.mutex);
        chunk.ready = true;
        try {
            for (; state.written < chunks && state.parts[state.written].ready && state.error == nullptr;
                 ++state.written) {
                Chunk& next = state.parts[state.written];
                if (next.error != 0) fail(kZlibHookFailed, next.error == kAllocationFailed);
                idat.add(next.deflated.data(), next.deflated.size(), &next.crc);
                state.adler = state.written == 0 ? next.adler
                                                 : static_cast<uint32_t>(adler32_combine(
                                                       state.adler, next.adler, static_cast<z_off_t>(next.size)));
                next.deflated.clear();
            }
        } catch (...) {
            state.error = std::current_exception();
        }
        state.room.notify_all();
    });
    if (state.error) std::rethrow_exception(state.error);
    uint8_t zlib_trailer[4];
    put32(zlib_trailer, state.adler);
    idat.add(zlib_trailer, sizeof(zlib_trailer), nullptr);
    idat.finish();
}

// encode_parallel's sink: the file grows in memory.
class MemorySink : public FileSink {
public:
    explicit MemorySink(FileBytes& file) : file_(file) {}
    void append(const uint8_t* bytes, size_t size) override { file_.insert(file_.end(), bytes, bytes + size); }
    void overwrite(uint64_t offset, const uint8_t* bytes, size_t size) override {
        std::memcpy(file_.data() + offset, bytes, size);
    }

private:
    FileBytes& file_;
};

}  // namespace

uint64_t encode_streamed_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads,
                                    SampleOrder order) {
    // The figures of the encoder's own set-up, so that the two cannot drift apart.
    const Layout image = layout_of(nullptr, width, height, channels, bit_depth, order);
    const uint64_t filtered = image.filtered_bytes();
    const uint64_t chunks = chunk_count(image);
    const uint64_t tasks = task_count(threads, chunks);
    const uint64_t largest = std::min<uint64_t>(filtered, kDeflateChunkBytes);
    const uint64_t per_task = scratch_bytes(image) + deflate_working_bytes(largest, compress_settings());
    if (tasks == 1) return per_task + deflate_streamed_bytes(largest) + sizeof(Chunk);
    const uint64_t held = std::min<uint64_t>(stream_window(tasks), chunks);
    return held * deflated_bound(largest) + tasks * per_task + chunks * sizeof(Chunk);
}

uint64_t encode_streamed_file_bound(unsigned width, unsigned height, int channels, unsigned bit_depth,
                                    size_t max_chunk_data) {
    if (max_chunk_data == 0 || max_chunk_data > kMaxChunkDataBytes) max_chunk_data = kMaxChunkDataBytes;
    const Layout image = layout_of(nullptr, width, height, channels, bit_depth, SampleOrder::high_byte_first);
    const uint64_t filtered = image.filtered_bytes();
    const uint64_t full = filtered / kDeflateChunkBytes;
    const uint64_t rest = filtered - full * kDeflateChunkBytes;
    // Every chunk but the last closes with an empty stored block, which deflated_bound counts.
    uint64_t stream = 2 + full * deflated_bound(kDeflateChunkBytes) + 4;
    if (rest > 0 || full == 0) stream += deflated_bound(static_cast<size_t>(rest));
    const uint64_t idat_chunks = std::max<uint64_t>((stream + max_chunk_data - 1) / max_chunk_data, 1);
    constexpr uint64_t kChunkFrameBytes = 12;  // length, type and CRC
    return kFirstChunkAt + idat_chunks * kChunkFrameBytes + stream + kChunkFrameBytes;
}

void encode_streamed(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                     int threads, FileSink& sink, size_t max_chunk_data, SampleOrder order) {
    if (channels < 1 || channels > 4) throw Error("PNG: the channel count must be 1 to 4");
    if (bit_depth != 8 && bit_depth != 16) fail(37);  // LodePNG's code for an invalid bit depth
    try {
        encode_streamed_unguarded(pixels, width, height, channels, bit_depth, threads, sink, max_chunk_data, order);
    } catch (const std::bad_alloc&) {
        fail(kAllocationFailed);
    }
}

FileBytes encode_parallel(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                          int threads, size_t max_chunk_data) {
    FileBytes file;
    MemorySink sink(file);
    encode_streamed(pixels, width, height, channels, bit_depth, threads, sink, max_chunk_data);
    return file;
}

}  // namespace kr::png
