// The resident bake's environment overrides (KORRIN_PROBE_BAND_MS, KORRIN_PROBE_BAND_PAUSE_MS)
// on arbitrary text: the result is the fallback or a finite number of 0 or more that the whole
// text spells in decimal; then the band heights that number leads to, for band sizes, GPU times,
// growth factors and caps taken from the rest of the input, stay within 1 and the cap, within
// the growth allowed, and unchanged for fixed bands or bands without a GPU time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/resident_bands.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

template <class T>
T take(const uint8_t*& at, const uint8_t* end) {
    T v{};
    if (end - at >= static_cast<ptrdiff_t>(sizeof v)) {
        std::memcpy(&v, at, sizeof v);
        at += sizeof v;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t text_length = data[0] % 48;
    if (size < 1 + text_length) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), text_length);
    const char* value = text.c_str();  // stops at an embedded NUL, as the environment would

    const double fallback = -7.5;
    const double ms = kr::probe_ms_override(value, fallback);
    if (ms != fallback) {
        if (!std::isfinite(ms) || ms < 0.0) fail("an override that is not a finite number of 0 or more");
        char* end = nullptr;
        const double again = std::strtod(value, &end);
        if (*end != '\0' || again != ms) fail("an override the text does not spell whole");
        if (std::strchr(value, 'x') || std::strchr(value, 'X')) fail("a hexadecimal override");
    }
    const double band_ms = ms == fallback ? 8.0 : ms;

    const uint8_t* at = data + 1 + text_length;
    const uint8_t* end = data + size;
    while (end - at >= 20) {
        const int32_t n = 1 + static_cast<int32_t>(take<uint32_t>(at, end) % 100000);
        const double gpu_seconds = take<double>(at, end);
        const int32_t growth = take<int32_t>(at, end) % 100;
        const int32_t rows = take<int16_t>(at, end) % 4;
        const int32_t cap = 1 + static_cast<int32_t>(take<uint16_t>(at, end) % 20000);
        const int32_t next = kr::next_band_height(n, gpu_seconds, band_ms, growth, rows, cap);
        if (rows >= 1 || !(gpu_seconds > 0.0)) {
            if (next != n) fail("a fixed band or a band without GPU time changed its height");
            continue;
        }
        if (next < 1 || next > cap) fail("a band height outside 1 and the cap");
        if (growth > 0 && next > int64_t{growth} * n) fail("a band grew past its growth factor");
    }
    return 0;
}
