#pragma once
// Where a transfer job's images come from and go to: PNG files, texel files (.krt) and
// shared-memory sections a client names as "shm:<section>:<size>".
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/staged_file.h"
#include "image/decode_need.h"
#include "image/image.h"
#include "image/shared_section.h"

namespace kr::transfer_job {

struct SectionText {
    std::string name;  // may hold colons: the size follows the last one
    uint64_t size = 0;
};

// The section named by a "shm:<section>:<size>" path, or nothing for any other path. Throws
// pipeline::UsageError "a shared-memory texture is shm:<section>:<size>" when the name is
// missing and "bad size in " + text when the size is not a decimal number from 1 to 2^64 - 1.
std::optional<SectionText> parse_shm_texture(const std::filesystem::path& path);

// The job's source textures in load order; a texture's index is its position. Every texture
// is owned here: a section's bytes are copied into the job's memory when it is loaded, so a
// client that resizes or rewrites its section later cannot touch the running transfer.
class TextureStore {
public:
    // Loads a section (checked against the object's real size, copied, then parsed as a texel
    // file), a PNG file or a texel file (any other path), and returns its index. A file that is
    // no texel file fails with the texel reader's message and the kinds of file a texture may be.
    int32_t load(const std::filesystem::path& path);

    std::span<const tex::ImageView> views() const { return views_; }

private:
    std::deque<tex::ImageData> images_;  // a deque: views point into elements that never move
    std::deque<std::vector<uint8_t>> section_bytes_;  // texel files copied out of sections
    std::vector<tex::ImageView> views_;
};

// What TextureStore::load gives and holds for this path, from the texture's header alone: its
// shape, the bytes it keeps and the most its load holds at once. Fails as load fails on a
// missing file, a bad header or a malformed section text, before any texel is read.
tex::DecodeNeed texture_need(const std::filesystem::path& path);

// Writes an image into a section (which must hold exactly the texel file's bytes) at once, or
// stages a PNG file or a texel file in `files` for the caller's commit. A PNG file is encoded
// on `tasks` tasks (0: every hardware thread).
void write_texture(const std::filesystem::path& path, const tex::ImageView& view, StagedFiles& files, int tasks = 0);

// The most write_texture holds at once besides the image itself for an image of this shape
// and integer or float type, whatever its texels: a PNG file's encoder on `tasks` tasks
// (png::image_write_peak_bytes: the image's own bytes are encoded), or the whole texel file
// composed in memory for a section or a .krt file.
uint64_t write_peak_bytes(const std::filesystem::path& path, int width, int height, int channels,
                          tex::ComponentType type, int tasks = 0);

// What the file write_texture makes at `path` for an image of this shape holds of the memory
// the process can get once written, as a run counts it before its work: the texel file's size
// where its file system keeps files in memory (memory_held_by_file); nothing for a section,
// whose pages are taken before the work, nor for a file on disk, nor for a PNG file, whose size
// is known only once the image is deflated and which its writer admits then (png::stage_file).
uint64_t memory_held_by_output(const std::filesystem::path& path, int width, int height, int channels,
                               tex::ComponentType type);

// The most tasks, up to every hardware thread, on which write_texture encodes the image
// within half of `room` bytes, counted a quarter above write_peak_bytes, less the file's largest
// (png::file_bound_bytes) where its file system keeps files in memory; 1 where only one fits
// or none does (0 for every thread where the room is unlimited, and for an output that is not
// a PNG file).
int write_tasks_within(const std::filesystem::path& path, const tex::ImageView& view, uint64_t room);

}  // namespace kr::transfer_job
