#pragma once
// What korrin knows of a driver's shader cache: whether a compute module is in it, compiled for a
// device, so that the driver reads it back rather than compiling it from nothing. lavapipe
// compiles a module with LLVM at its first dispatch, which takes several times the memory of
// reading it back from Mesa's shader cache folder, and the memory checks count the one that
// will happen (vk_host_memory.h). Vulkan's own pipeline cache does not tell: lavapipe's holds no
// compiled code (its data is the 32-byte header alone), and Mesa's folder cannot be asked. So
// korrin keeps a note of its own, user_cache_folder()/compiled-shaders, of the modules it has
// seen compiled there: a line per module and place, written when a context that ran them is
// destroyed (the driver has stored its cache entries by then) where the driver used the cache
// while it lived and the cache lost nothing (shader_cache_files.h), with the size then of each
// file of the cache the modules may be in; and taken only while that place is still the same
// and none of those files is smaller (shader_cache_note_text.h). A module not in the note
// counts as compiled from nothing; a note that cannot be read, or is not the user's, counts as
// none.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "gpu/shader_cache_files.h"

namespace kr::vk {

class Context;

// The key of a compute module: a checksum of its SPIR-V words.
uint64_t module_key(std::span<const uint32_t> words);

// Where Mesa's drivers keep their shader cache and what is there now: the folder they use
// (MESA_SHADER_CACHE_DIR, else $XDG_CACHE_HOME, else ~/.cache), the identity of each
// mesa_shader_cache* folder in it (device, inode and change time), every setting of the
// drivers that chooses how the cache keeps entries or changes the key of what they compile, and
// the first bytes of each part of Mesa's database, which Mesa writes anew whenever it trims the
// part or empties it. Empty where nothing is kept or can be found: the cache turned off or kept
// too small by its switches (shader_cache_switches.h), a cache folder or file this process
// cannot write (the driver stores nothing there, and reads nothing back from a database it
// cannot open for writing), a cache folder on a file system with no block left (the driver
// stores part of an entry at most), no such folder yet, or no folder to look in. A cache folder
// removed and made again, even under its name, or a part trimmed or emptied, is another place.
std::string shader_cache_place();

// The place and the cache's files, read in one look; no files where the place is empty.
struct ShaderCacheState {
    std::string place;
    ShaderCacheFiles files;
};
ShaderCacheState shader_cache_state();

// True when the driver's shader cache is known to hold `module` compiled for the context's
// device: the context ran it (Context::note_bound_module), the place is the one the context was
// made with and the driver has used the cache since without loss, or this process or an earlier
// run noted it for this device and this place and no file of the cache it relied on is gone or
// smaller. Always false where the place is empty.
bool compiled_before(const Context& context, uint64_t module);

// Notes the modules the context ran, for this process and in the note file, when the place is
// the one the context was made with and the driver used the cache since without loss
// (cache_used_without_loss of Context::shader_cache_files), with the files they may be in
// (files_relied_on); the place's earlier lines stay only where the files they relied on lost
// nothing. Called once its instance is destroyed, when the driver has written its cache.
// Failures to write are not errors: the modules then count as compiled from nothing next time.
void note_compiled_modules(const Context& context) noexcept;

// The note file, or empty where there is no user cache folder.
std::filesystem::path compiled_shaders_note_path();

}  // namespace kr::vk
