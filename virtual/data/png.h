// PNG files through libpng: 8-bit grey and colour pictures, 16-bit grey data.
// Failures set the last error, naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "data/picture.h"

namespace virt::png {

constexpr int kCompressionLevel = 6;

// True when the 8 bytes start a PNG file.
bool HasSignature(const uint8_t* bytes);

// Reads the rest of a PNG whose 8 signature bytes were already read from `file`.
// Any PNG kind becomes 8-bit grey or colour (palette expanded, alpha dropped, 16-bit
// reduced). A colour picture is BGR when the file carries the channel-order text
// that Write8 puts in for BGR memory.
bool Read(FILE* file, const std::string& path, Picture& picture);

// Writes 8-bit grey (1 channel) or colour (3 channels); colour always lands in
// R, G, B file order, whatever `picture.bgr` says of memory.
bool Write8(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
            const uint8_t* pixels);
// 16-bit grey, values in machine order.
bool Write16(const std::string& path, uint32_t width, uint32_t height, const uint16_t* values);

}  // namespace virt::png
