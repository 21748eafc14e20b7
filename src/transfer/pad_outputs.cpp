// The last step of every transfer run: count what was written, pad the images around it.
#include <algorithm>

#include "core/stopwatch.h"
#include "image/padding.h"
#include "transfer/preparation.h"

namespace kr::transfer {

// The valid bytes must already be final here, because they feed both the count and the padding.
// Settings are rebuilt for each output, since sRGB and the padding colour can differ between them.
void pad_outputs(Result& result, const Settings& settings, const detail::Counters& counters) {
    const Stopwatch stopwatch;
    result.texels_valid = 0;
    for (OutputResult& out : result.outputs) {
        // Only bytes equal to 1 are counted. The sum runs over outputs, not distinct texels: two
        // outputs with 100 valid texels each give a texels_valid of 200.
        out.valid_count = static_cast<uint64_t>(std::count(out.valid.begin(), out.valid.end(), uint8_t{1}));
        result.texels_valid += out.valid_count;
        PaddingSettings p;
        p.mode = settings.padding;
        p.width = settings.dilation;
        p.srgb = out.srgb;
        // An output's own colour wins over the one set for the whole run.
        p.color = out.has_padding_color ? out.padding_color : settings.padding_color;
        p.threads = settings.threads;
        const std::vector<uint8_t> padded = pad_image(out.image, out.valid, p);
        out.padded_count = static_cast<uint64_t>(std::count(padded.begin(), padded.end(), uint8_t{1}));
    }
    result.seconds_padding = stopwatch.seconds();
    result.samples = counters.samples;
    result.covered = counters.covered;
    result.rays = counters.rays;
    result.hits = counters.hits;
    result.invalid_uv = counters.invalid_uv;
    result.window_rejects = counters.window_rejects;
    result.texels_gutter = counters.texels_gutter;
    result.backface_misses = counters.backface_misses;
}

}  // namespace kr::transfer
