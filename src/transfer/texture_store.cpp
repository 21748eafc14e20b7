#include "transfer/texture_store.h"

#include <charconv>

#include "core/error.h"
#include "core/paths.h"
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

int32_t TextureStore::load(const std::filesystem::path& path) {
    if (const std::optional<SectionText> shm = parse_shm_texture(path)) {
        // open_shared_section refuses an object smaller than the size given, and data() checks
        // the object's size once more before mapping, so a short section fails here instead of
        // faulting on the first texel read. parse_krt reads each header field once.
        std::unique_ptr<SharedSection> section = open_shared_section(shm->name, shm->size);
        const tex::ImageView view = parse_krt(section->data(), shm->size);
        sections_.push_back(std::move(section));
        views_.push_back(view);
    } else {
        images_.push_back(png::is_png_path(path) ? png::read_file(path) : read_krt(path));
        views_.push_back(images_.back().view());
    }
    return static_cast<int32_t>(views_.size() - 1);
}

void write_texture(const std::filesystem::path& path, const tex::ImageView& view, StagedFiles& files) {
    if (const std::optional<SectionText> shm = parse_shm_texture(path)) {
        std::unique_ptr<SharedSection> section = open_shared_section(shm->name, shm->size);
        write_krt_into(section->data(), shm->size, view);
    } else if (png::is_png_path(path)) {
        files.add(png::stage_file(path, view));
    } else {
        files.add(stage_krt(path, view));
    }
}

}  // namespace kr::transfer_job
