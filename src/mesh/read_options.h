#pragma once
// Options and counters of every mesh read (OBJ, .krm, glTF, FBX). The glTF and FBX readers
// use only the progress hook and the memory limit.
#include <cstdint>
#include <functional>

namespace kr {

struct ObjReadOptions {
    uint32_t quads = 0;  // 1 refuses faces of four or more corners; anything else splits quads
    int32_t threads = 0;  // <= 0: all hardware threads
    std::function<bool(uint64_t done, uint64_t total)> progress;  // false cancels the read
    uint64_t memory_limit_bytes = 0;  // 0: no check
    // An open descriptor of the mesh file that a caller has already checked: the main file is
    // read through it, never opened again by its path, so a file put in the path's place after
    // the check is not the one read. The path still gives the format by its extension, the
    // names in messages and the folder of side files (material libraries, buffers). -1: open
    // the path.
    int32_t source_fd = -1;
};

struct ObjReadReport {
    uint64_t lines = 0;
    uint64_t quads_split = 0;
    uint64_t polygons = 0;
    uint64_t polygons_inexact = 0;
};

}  // namespace kr
