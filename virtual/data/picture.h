// Decoded 8-bit rasters as the image codecs exchange them.
#pragma once

#include <cstdint>
#include <vector>

namespace virt {

// Largest pixel buffer any image may have; files and callers asking for more are refused.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 30;
// Largest width or height a file may declare.
constexpr uint32_t kMaxPictureSide = 1u << 15;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;  // 1 grey, 3 colour
    bool bgr = false;  // colour samples in memory are B, G, R (else R, G, B)
    std::vector<uint8_t> pixels;  // tightly packed rows, top row first
};

// Samples of a picture, or 0 when the layout is out of bounds (checked in 64 bits).
inline uint64_t PictureBytes(uint64_t width, uint64_t height, uint64_t channels) {
    if (width > kMaxPictureSide || height > kMaxPictureSide) return 0;
    const uint64_t bytes = width * height * channels;
    return bytes <= kMaxPixelBytes ? bytes : 0;
}

}  // namespace virt
