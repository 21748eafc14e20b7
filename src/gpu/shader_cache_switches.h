#pragma once
// The environment switches with which Mesa's drivers turn their shader cache off or keep less in
// it, read as Mesa reads them where that is certain and as keeping nothing where it is not: a
// module counted as read back that the driver compiles from nothing takes its compile's memory
// unasked (vk_host_memory.h), while one counted as compiled that is read back costs only room.
#include <cstdint>
#include <optional>

namespace kr::vk {

// A boolean switch's value as Mesa reads it: false for 0, n, no, f and false, true for 1, y,
// yes, t and true (the words in any case); nothing for any other text, which Mesa reads as the
// switch's default.
std::optional<bool> parse_mesa_switch(const char* value);

// A cache size switch's value in bytes as Mesa reads it: digits and then K, M or G, or none for
// G; empty or 0 is Mesa's default of 1 GiB. Nothing for any other text (Mesa reads spaces,
// signs and other letters in ways of its own) and for a size past 2^64 - 1.
std::optional<uint64_t> parse_cache_max_size(const char* value);

// The least size of the cache counted as keeping korrin's modules. Mesa's database cache spreads
// the size over its 50 parts and drops what passes a part's share; measured with a resident
// bake's modules (about 72 KiB of entries in all, the largest some 48 KiB), a cache of 40 KiB
// or 100 KiB kept none that a next run read back, 1 MiB some and 4 MiB all. Other programs'
// entries share the cache and push korrin's out of a small one, hence the margin.
inline constexpr uint64_t kLeastKeepingCacheBytes = uint64_t{64} << 20;

// True where the environment turns the cache off or keeps it too small to hold a module:
// MESA_SHADER_CACHE_DISABLE or MESA_GLSL_CACHE_DISABLE (Mesa reads the second where the first
// is not set) at anything but a false word or empty, MESA_SHADER_CACHE_MAX_SIZE or
// MESA_GLSL_CACHE_MAX_SIZE at a size below kLeastKeepingCacheBytes or one Mesa may read
// otherwise, and a set-user-id or set-group-id process, for which Mesa keeps no cache.
bool shader_cache_switched_off();

}  // namespace kr::vk
