#pragma once
// What every image reader's header-only need must agree with once the image has been read: its
// shape (and no texels), and the bytes the decoded image holds.
#include <gtest/gtest.h>

#include "image/decode_need.h"
#include "image/image.h"

inline void expect_need_describes(const kr::tex::DecodeNeed& need, const kr::tex::ImageData& image) {
    EXPECT_EQ(need.shape.width, image.width);
    EXPECT_EQ(need.shape.height, image.height);
    EXPECT_EQ(need.shape.channels, image.channels);
    EXPECT_EQ(need.shape.type, image.type);
    EXPECT_EQ(need.shape.data, nullptr);
    EXPECT_EQ(need.held_bytes, image.bytes.size());
}
