#pragma once
// Which pages of the driver's libraries the first query of the device touches, and how many of
// them a query can still have charged to the process's group. The driver's code comes from its
// libraries' files: a page the page cache does not hold is read in and charged to the group of
// the process that touches it, a page another group already holds costs nothing here, and a page
// this group holds unmapped is counted as room until a mapping pins it. On Mesa's lavapipe the
// first query touches some 40 MiB of LLVM and the drivers, most of it held elsewhere on a machine
// whose other programs ran the driver lately. Which pages it touches is only known by watching
// it, so korrin keeps a note of its own, user_cache_folder()/driver-pages: the pages of each
// library the process had in its page tables when a probe of the device had made its instance and
// described the device, joined to what earlier probes noted for the same files, under a key of
// what chooses the libraries the loader opens (driver_setup_key). A note that is missing, was
// taken under another key or holds a library that changed since tells nothing, and the probe's
// figure counts all its pages.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kr::vk {

// A key of what chooses the libraries the loader opens and the linker finds for them: the
// environment the Vulkan loader and the dynamic linker read, and the identity of every folder the
// loader looks for driver and layer manifests in and of the linker's cache, so that a driver
// installed or removed changes it.
uint64_t driver_setup_key();

// Notes the pages the process has in use of the libraries its first instance brought in, joined
// to what the note holds for the same files under the same key. Does nothing before the process's
// first instance, or where a library the loader let go of since is not in the note; failures are
// not errors (the figure then counts every page).
void note_driver_pages() noexcept;

// The bytes of the noted pages that a first query of the device can still have charged to the
// process: those the page cache does not hold, and, under a cgroup limit, those it holds up to the
// binding group's clean page cache, which may be where they are. Nothing where the note tells
// nothing (above), or once the process has made an instance (its libraries are in by then).
std::optional<uint64_t> driver_pages_to_read();

// The note file, or empty where there is no user cache folder.
std::filesystem::path driver_pages_note_path();

}  // namespace kr::vk
