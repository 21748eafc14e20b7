// The transfer's section textures on arbitrary client bytes: the input (after its first byte)
// becomes a shared-memory object as a client would make it, and the first byte picks the size
// the command line claims (the object's own, larger, or smaller). A refusal is a kr::Error; an
// accepted texture lies within the object, holds its texels and writes back into it unchanged;
// the need read from the section's header alone accepts exactly what the load accepts, with
// the loaded shape and the claimed size as what the copy holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/staged_file.h"
#include "fuzz_files.h"
#include "transfer/texture_store.h"

namespace {

// Unlinked after each input; a crash in between leaves it to the watcher (the system keeps its
// shared-memory objects in /dev/shm).
const std::string& object_name() {
    static const std::string name = [] {
        std::string made = "korrin-fuzz-section-" + std::to_string(::getpid());
        kr::fuzz::remove_when_done("/dev/shm/" + made);
        return made;
    }();
    return name;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> object(data + 1, data + size);
    const std::string slash = "/" + object_name();
    ::shm_unlink(slash.c_str());
    const int fd = ::shm_open(slash.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) fail("cannot create the fuzz section");
    if (::ftruncate(fd, static_cast<off_t>(object.size())) != 0 ||
        (!object.empty() && ::pwrite(fd, object.data(), object.size(), 0) != static_cast<ssize_t>(object.size())))
        fail("cannot fill the fuzz section");

    uint64_t claimed = object.size();
    if (mode % 3 == 1) claimed += 1 + mode / 3;
    if (mode % 3 == 2) claimed = claimed > mode / 3u ? claimed - mode / 3u : 1;
    if (claimed == 0) claimed = 1;
    const std::string text = "shm:" + object_name() + ":" + std::to_string(claimed);
    std::optional<kr::tex::DecodeNeed> need;
    try {
        need = kr::transfer_job::texture_need(text);
    } catch (const kr::Error&) {
    }
    try {
        kr::transfer_job::TextureStore store;
        store.load(text);
        if (store.views().size() != 1) fail("a loaded texture is missing from the store");
        const kr::tex::ImageView view = store.views()[0];
        // An object larger than the claim is allowed; its first `claimed` bytes are the texture.
        if (claimed > object.size()) fail("a section texture was read beyond the object's end");
        if (!need) fail("texture_need refused a section the load accepts");
        if (need->shape.width != view.width || need->shape.height != view.height ||
            need->shape.channels != view.channels || need->shape.type != view.type || need->held_bytes != claimed ||
            need->peak_bytes != claimed)
            fail("texture_need's figures are not the loaded section's");
        const uint64_t texels = claimed - 32;
        if (std::memcmp(view.data, object.data() + 32, texels) != 0) fail("the texels differ from the section's");
        // Back into the same section: the same bytes again.
        kr::StagedFiles files;
        kr::transfer_job::write_texture(text, view, files);
        std::vector<uint8_t> again(object.size());
        if (::pread(fd, again.data(), again.size(), 0) != static_cast<ssize_t>(again.size()) || again != object)
            fail("an accepted section texture did not write back unchanged");
    } catch (const kr::Error&) {
        if (need) fail("texture_need accepted a section the load refuses");
    }
    ::close(fd);
    ::shm_unlink(slash.c_str());
    return 0;
}
