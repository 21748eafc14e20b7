#pragma once
// A folder of meshes read from OBJ files, kept as .krc entries (a .krm body with f64 UVs and the
// normals exactly as read) beside .key sidecars that name the source file and record the read's
// counters and the size and checksum of the .krc. A read of the same unchanged file with the same quads mode takes the entry instead
// of parsing the OBJ text again. Entries are trimmed least recently used first down to a byte
// cap whenever one is stored.
//
// The folder is the user's: the cache only ever deletes files whose names it makes itself
// (16 lower-case hex digits + ".krc" or ".key", and those names' temporary files), so other
// files there, whatever their extension, are never touched nor counted. Those names are the
// cache's own: a link put at one is neither read through nor written through, and a store
// replaces it with the entry's file, wherever it led.
//
// Entries are taken only from files and a folder of the caller or of root: another user who can
// write a .key and .krc pair could make a run read any mesh for a source whose key lines are all
// readable with stat. A folder of another user, or one reached through a link another user
// planted in a sticky folder, is neither made, read, written, swept nor trimmed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mesh/mesh.h"
#include "mesh/read_options.h"

namespace kr {

struct CacheUsage {
    uint64_t bytes = 0;
    uint64_t files = 0;
    std::string refused;  // MeshCache::folder_refusal when the folder was not read
};

class MeshCache {
public:
    // Keeps the folder and the cap, then deletes the cache's own temporary files that are more
    // than an hour old. Never fails: a missing or unreadable folder is not swept.
    MeshCache(std::filesystem::path folder, uint64_t cap_bytes);

    const std::filesystem::path& folder() const { return folder_; }
    uint64_t cap_bytes() const { return cap_bytes_; }

    // The key text of an OBJ source: its absolute normal path, size, last-write time, inode and
    // change time, and the quads mode. Nothing when the file is missing, not a regular file,
    // not OBJ, or cannot be measured. With options.source_fd the size, times and inode are
    // those of that open file; the path is still the one named.
    std::optional<std::string> key_for(const std::filesystem::path& source, const ObjReadOptions& options) const;

    // folder / (16 hex digits of the key's FNV-1a 64 hash + extension), extension ".krc" or ".key".
    std::filesystem::path entry_path(const std::string& key, const std::string& extension) const;

    // The entry's mesh when its .key matches `key` and records the .krc's size and checksum, and
    // the .krc reads back; else nothing (a damaged or swapped .krc is a miss that the next store
    // rewrites). Never throws for a problem with the entry. A hit refreshes the .key's
    // write time (the trim's recency) and, when `report` is given, sets its lines, quads_split
    // and polygons_inexact; `report->polygons` is left as it was. A folder, .key or .krc of
    // another user than the caller or root is a miss, and `refused`, when given, then receives
    // why: folder_refusal(), or "the mesh cache entry " + file + " belongs to another user
    // (uid N)". `admit`, when given, is called with the bytes reading the .krc takes (0 when its
    // header cannot be read) once the entry is found to be taken, before it is read; it throws
    // to refuse the read, and that error passes through.
    std::optional<Mesh> load(const std::string& key, int threads, ObjReadReport* report,
                             std::string* refused = nullptr,
                             const std::function<void(uint64_t)>& admit = nullptr) const;
    // load for a caller that has just found folder_refusal() empty, so the folder is not
    // looked at again.
    std::optional<Mesh> load_entry(const std::string& key, int threads, ObjReadReport* report,
                                   std::string* refused = nullptr,
                                   const std::function<void(uint64_t)>& admit = nullptr) const;

    // Why the folder may not be used, or empty: "the mesh cache folder " + folder + " is not
    // used: " + the reason, when a link along its path is one platform::check_output_links
    // refuses (another user's in a sticky folder, or links that loop); "the mesh cache folder " +
    // folder + " belongs to another user (uid N)" (not the caller, not root), or, for a folder
    // not made yet, "the mesh cache folder " + folder + " would be made in " + the nearest
    // existing folder + ", which belongs to another user (uid N)".
    std::string folder_refusal() const;

    // Writes the entry (.key removed first and written last, each file replaced atomically) and
    // trims the folder. Throws kr::Error when the folder cannot be created or the entry cannot
    // be written (the entry is then left without a .key and is never loaded), and with the text
    // of folder_refusal, before anything is written, when the folder is another user's.
    void store(const std::string& key, const Mesh& mesh, const ObjReadReport& report) const;

    // Deletes entries, least recently used first, until the entries' bytes are at most the cap,
    // never the one whose .krc is `keep`. File-system errors only pass a file over; a folder of
    // another user is left alone.
    void trim(const std::filesystem::path& keep) const;

    // Bytes and count of the cache's .krc and .key files whose size can be read; nothing, with
    // folder_refusal's text in `refused`, for a folder that is not used.
    CacheUsage usage() const;

private:
    // trim for a folder already found the caller's.
    void trim_entries(const std::filesystem::path& keep) const;

    std::filesystem::path folder_;
    uint64_t cap_bytes_;
};

// Reads a mesh file the way the commands do: through the cache when one is given and the
// source is cacheable, else (and on every miss) with `loader` (load_mesh_within_room when not
// given). An entry is admitted against the memory room before it is read, in the words of the
// source's own refusal (read_admission.h). `key_to_store` receives the key of a fresh read of a
// cacheable source, for MeshCache::store once the run is over; never for a folder of another
// user, which is not written. `refused` says why the cache was passed over for a folder or an
// entry of another user (MeshCache::load), for one warning line.
using MeshLoader = std::function<Mesh(const std::filesystem::path&, const ObjReadOptions&, ObjReadReport*)>;
struct CachedRead {
    Mesh mesh;
    bool hit = false;
    std::optional<std::string> key_to_store;
    std::string refused;
};
CachedRead load_through_cache(const MeshCache* cache, const std::filesystem::path& source,
                              const ObjReadOptions& options, ObjReadReport* report, const MeshLoader& loader);
CachedRead load_through_cache(const MeshCache* cache, const std::filesystem::path& source,
                              const ObjReadOptions& options, ObjReadReport* report);

}  // namespace kr
