#pragma once
// What reading one image file will take, known from its header before its texels are decoded,
// so a caller can admit the read against the memory it has.
#include <cstdint>

#include "image/image.h"

namespace kr::tex {

struct DecodeNeed {
    ImageView shape;          // the decoded image's width, height, channels and type; data null
    uint64_t held_bytes = 0;  // what the decoded image holds once the read is over
    uint64_t peak_bytes = 0;  // the most the read holds at once, the file's own bytes included
};

}  // namespace kr::tex
