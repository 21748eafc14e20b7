#pragma once
// A 64-bit checksum of bytes (the xxHash64 algorithm) for telling a damaged or swapped file
// from the one that was written: fast enough to run over a whole mesh file on every read of
// it. Not a defence against someone forging files on purpose.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kr {

// xxHash64 of the bytes with the given seed.
uint64_t checksum64(const void* data, size_t size, uint64_t seed);

// The checksum of a whole file: checksum64 of every 1 MiB block (seed 0), and checksum64 of
// those block values (little-endian, in file order) seeded with the file's size. The blocks
// are read and summed on the worker pool with `threads` (<= 0: all hardware threads), and the
// value is the same for every thread count. Nothing when the file cannot be opened or read.
std::optional<uint64_t> file_checksum(const std::filesystem::path& path, int threads);

}  // namespace kr
