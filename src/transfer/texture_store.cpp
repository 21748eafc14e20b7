#include "transfer/texture_store.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "image/file_bytes.h"
#include "image/krt.h"
#include "image/png.h"

namespace kr::transfer_job {

std::optional<SectionText> parse_shm_texture(const std::filesystem::path& path) {
    const std::string text = utf8_from_wide(path);
    if (text.size() < 4 || text.compare(0, 4, "shm:") != 0) return std::nullopt;
    const size_t colon = text.rfind(':');
    if (colon <= 4) throw pipeline::UsageError("a shared-memory texture is shm:<section>:<size>");
    SectionText out;
    out.name = text.substr(4, colon - 4);
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    // from_chars would also take a leading minus sign; the size is digits only.
    const bool digits = first != last && *first >= '0' && *first <= '9';
    const auto [ptr, ec] = std::from_chars(first, last, out.size);
    if (!digits || ec != std::errc() || ptr != last || out.size == 0)
        throw pipeline::UsageError("bad size in " + text);
    return out;
}

namespace {

// The section, opened, and the shape its texel-file header gives for the section's size; the
// header is checked before anything else is read from it.
struct CheckedSection {
    Section section;
    tex::ImageView shape;
};

CheckedSection open_checked_section(const SectionText& shm) {
    Section section = open_section(shm.name, shm.size);
    uint8_t header[32] = {};
    section.read(0, header, std::min<uint64_t>(shm.size, sizeof header));
    const tex::ImageView shape = check_krt_header(header, shm.size);
    return {std::move(section), shape};
}

// The client's bytes of a section, copied into this process. A section stays the client's to
// resize: a mapped view would kill korrin with SIGBUS if the client shrank it while a transfer
// reads its texels, while a copy taken through the descriptor fails with an error instead.
std::vector<uint8_t> read_section_bytes(const SectionText& shm) {
    const Section section = open_checked_section(shm).section;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(shm.size));
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(0,
                          "Not enough memory to read the texture section " + shm.name + " (" +
                              mib_string(shm.size) + " MiB); " + memory_room_note(),
                          shm.size, 0);
    } catch (const std::length_error&) {
        throw OutOfMemory(0, "the texture section " + shm.name + " is larger than this process can hold", shm.size,
                          0);
    }
    section.read(0, bytes.data(), shm.size);
    return bytes;
}

// Every texture path that is not a PNG is read as a texel file, so an image of another kind
// (an EXR, a JPEG) fails as no texel file; the message then says which files a texture may be.
template <typename Read>
auto as_texel_texture(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const Error& e) {
        const std::string_view text = e.what();
        const std::string_view not_texel = kNotTexelFile;
        if (text.size() < not_texel.size() || text.substr(text.size() - not_texel.size()) != not_texel) throw;
        throw Error(std::string(text) + " (textures are read from PNG files and .krt texel files)");
    }
}

}  // namespace

int32_t TextureStore::load(const std::filesystem::path& path) {
    if (const std::optional<SectionText> shm = parse_shm_texture(path)) {
        // open_section refuses an object smaller than the size given; the read fails when the
        // client shrinks it meanwhile. parse_krt checks the copy, which nobody else can change.
        section_bytes_.push_back(read_section_bytes(*shm));
        const std::vector<uint8_t>& bytes = section_bytes_.back();
        views_.push_back(parse_krt(bytes.data(), shm->size));
    } else {
        images_.push_back(png::is_png_path(path) ? png::read_file(path)
                                                 : as_texel_texture([&] { return read_krt(path); }));
        views_.push_back(images_.back().view());
    }
    return static_cast<int32_t>(views_.size() - 1);
}

tex::DecodeNeed texture_need(const std::filesystem::path& path) {
    if (const std::optional<SectionText> shm = parse_shm_texture(path)) {
        // The section's bytes are copied once and viewed in place.
        return tex::DecodeNeed{open_checked_section(*shm).shape, shm->size, shm->size};
    }
    if (png::is_png_path(path)) return png::read_decode_need(path);
    return as_texel_texture([&] { return read_krt_decode_need(path); });
}

void write_texture(const std::filesystem::path& path, const tex::ImageView& view, StagedFiles& files, int tasks) {
    if (const std::optional<SectionText> shm = parse_shm_texture(path)) {
        // Composed here and stored through the descriptor, never through a mapped view: a
        // client that shrinks the section meanwhile gets an error back, not a dead korrin.
        Section section = open_section(shm->name, shm->size);
        // A size that does not fit the image is refused by write_krt_into before it writes.
        std::vector<uint8_t> bytes(krt_file_bytes(view) == shm->size ? static_cast<size_t>(shm->size) : 0);
        write_krt_into(bytes.data(), shm->size, view);
        section.write(0, bytes.data(), shm->size);
    } else {
        files.add(png::is_png_path(path)
                      ? png::stage_file(path, view, OutputFolders::made_by_writer, files.places(), tasks)
                      : stage_krt(path, view, OutputFolders::made_by_writer, files.places()));
    }
}

namespace {

bool is_png_file(const std::filesystem::path& path) { return !parse_shm_texture(path) && png::is_png_path(path); }

}  // namespace

uint64_t write_peak_bytes(const std::filesystem::path& path, int width, int height, int channels,
                          tex::ComponentType type, int tasks) {
    const uint64_t texels = uint64_t(static_cast<uint32_t>(width)) * static_cast<uint32_t>(height);
    if (is_png_file(path))
        return png::image_write_peak_bytes(static_cast<unsigned>(width), static_cast<unsigned>(height), channels,
                                           8 * static_cast<unsigned>(tex::component_bytes(type)), tasks);
    // A texel file's header is a few dozen bytes; a page covers it.
    return texels * static_cast<uint32_t>(channels) * tex::component_bytes(type) + 4096;
}

uint64_t memory_held_by_output(const std::filesystem::path& path, int width, int height, int channels,
                               tex::ComponentType type) {
    if (parse_shm_texture(path) || png::is_png_path(path)) return 0;
    return memory_held_by_file(path, krt_file_bytes(tex::ImageView{width, height, channels, type, nullptr}));
}

int write_tasks_within(const std::filesystem::path& path, const tex::ImageView& view, uint64_t room) {
    if (room == kNoLimit || !is_png_file(path)) return 0;
    // A file kept in memory takes its pages as it is written, beside the tasks.
    const uint64_t file = memory_held_by_file(
        path, png::file_bound_bytes(static_cast<uint32_t>(view.width), static_cast<uint32_t>(view.height),
                                    view.channels, 8 * static_cast<unsigned>(tex::component_bytes(view.type))));
    room = room > file ? room - file : 0;
    // Half the room is left to the file's pages, which the system writes back only once the
    // group presses on its limit, and the tasks are counted a quarter above their figure: with
    // one heap for every task, the blocks their chunks grow through held up to a fifth more.
    for (int tasks = resolve_thread_count(0); tasks > 1; --tasks)
        if (host_figure(write_peak_bytes(path, view.width, view.height, view.channels, view.type, tasks)) / 4 * 5 <=
            room / 2)
            return tasks;
    return 1;
}

}  // namespace kr::transfer_job
