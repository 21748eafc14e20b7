#pragma once
// A 64-bit checksum of bytes (the xxHash64 algorithm) for telling a damaged or swapped file
// from the one that was written: fast enough to run over a whole mesh file on every read of
// it. Not a defence against someone forging files on purpose.
#include <cstddef>
#include <cstdint>

namespace kr {

// xxHash64 of the bytes with the given seed.
uint64_t checksum64(const void* data, size_t size, uint64_t seed);

}  // namespace kr
