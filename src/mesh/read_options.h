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
};

struct ObjReadReport {
    uint64_t lines = 0;
    uint64_t quads_split = 0;
    uint64_t polygons = 0;
    uint64_t polygons_inexact = 0;
};

}  // namespace kr
