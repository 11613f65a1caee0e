// PNG files: read through libpng, written by our own parallel encoder. 8-bit grey
// and colour pictures, 16-bit grey data. Failures set the last error, naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "data/picture.h"

namespace virt::png {

// True when the 8 bytes start a PNG file.
bool HasSignature(const uint8_t* bytes);

// Reads the rest of a PNG whose 8 signature bytes were already read from `file`.
// Any PNG kind becomes 8-bit grey or colour (palette expanded, alpha dropped, 16-bit
// reduced). A colour picture is BGR when the file carries the channel-order text
// that Write8 puts in for BGR memory.
bool Read(FILE* file, const std::string& path, Picture& picture);

// Row filter of a written file, chosen on capture images deflated with run-length
// matching: the mean of left and above evens out the sensor noise of camera pictures
// (7 % smaller files than either alone); up suits depth and smooth renderings, and
// loads fastest.
enum class Filter { Average, Up };

// What a written file holds: 8-bit grey or colour, or 16-bit grey.
struct Layout {
    uint32_t width;
    uint32_t height;
    int channels;   // 1 grey, 3 colour
    int bit_depth;  // 8, or 16 for grey
    bool bgr;       // mark colour as made from BGR memory, so that it loads back as BGR
    Filter filter;
};
size_t RowBytes(const Layout& layout);

// Fills `out` with row `row` as the file stores it (R, G, B; 16-bit samples most
// significant byte first). Called from several threads at once, each row maybe twice.
using RowMaker = std::function<void(uint32_t row, uint8_t* out)>;

bool Write(const std::string& path, const Layout& layout, const RowMaker& make_row);

// Writes a camera picture: 8-bit grey (1 channel) or colour (3 channels); colour
// always lands in R, G, B file order, whatever `bgr` says of memory.
bool Write8(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
            const uint8_t* pixels);

}  // namespace virt::png
