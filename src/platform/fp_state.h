#pragma once
// The floating-point control state of the calling thread (rounding, exception masks, flush
// modes) without its six sticky exception flags. Results computed under one state may be
// reused only under the same state, and only while every exception is masked, so that reuse
// never hides a trap or a change of rounding. Inline: it is read once per ray in places.
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#define KR_HAVE_MXCSR 1
#else
#include <cfenv>
#endif

namespace kr::platform {

inline constexpr uint32_t kFpExceptionMasks = 0x1F80u;

inline uint32_t fp_control_state() {
#ifdef KR_HAVE_MXCSR
    return _mm_getcsr() & ~0x3Fu;
#else
    // MXCSR's layout: all exceptions masked, the rounding mode above the low half.
    return kFpExceptionMasks | (static_cast<uint32_t>(std::fegetround()) & 0x7Fu) << 16;
#endif
}

inline bool all_fp_exceptions_masked(uint32_t state) { return (state & kFpExceptionMasks) == kFpExceptionMasks; }

}  // namespace kr::platform
