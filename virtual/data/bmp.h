// Windows BMP files: 8-bit grey (with a grey palette) and 24-bit colour are written;
// 8-bit palette, 24-bit and 32-bit uncompressed files are read. Failures set the last
// error, naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "data/picture.h"

namespace virt::bmp {

// True when the bytes (at least 2) start a BMP file.
bool HasSignature(const uint8_t* bytes);

// Reads the whole BMP `file`. Colour comes out as B, G, R (the format's own order)
// unless the file was written from R, G, B memory by Write, which marks it.
bool Read(FILE* file, const std::string& path, Picture& picture);

// Grey (1 channel) or colour (3 channels, B, G, R in memory when `bgr`).
bool Write(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
           const uint8_t* pixels);

}  // namespace virt::bmp
