/*
 * Converts between BMP files and tightly packed 8-bit grey or three-channel pixels. Read checks
 * the header fields against each other and against the file's length before it allocates the
 * pixels, then decodes one padded row at a time into top-down memory. Write produces a single
 * layout: file header, 40-byte info header, a 256-entry palette for grey, then padded rows from
 * the bottom up. The two share a marker in a reserved header field, which tells Read that the
 * colours were swapped on the way out and must be swapped back.
 */
#include "data/bmp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"

namespace virt::bmp {

namespace {

constexpr size_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;  // OS/2: 16-bit sizes, three-byte palette entries
constexpr uint32_t kInfoHeaderBytes = 40;
// Also sizes Read's header buffer, so accepting a longer header in known_info_size means raising
// this too.
constexpr uint32_t kLargestInfoHeader = 124;  // BITMAPV5HEADER
constexpr uint32_t kUncompressed = 0;
// Written into the file header's first reserved field when colour came from R, G, B
// memory, so such an image loads back as it was saved.
constexpr uint16_t kRgbMarker = 0x4752;

// BMP fields are little-endian; putting them together byte by byte works for any host byte order
// and any alignment.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
    // Each byte is widened before its shift: as a signed int, a top byte of 0x80 or more shifted
    // by 24 would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rows are padded to a multiple of four bytes. Five 24-bit pixels take 120 bits: (120 + 31) / 32 =
// 4 words, so 16 bytes for 15 bytes of colour.
uint64_t row_stride(uint64_t width, uint64_t bits) { return (width * bits + 31) / 32 * 4; }

// The info-header sizes the format defines (core, info, V2, V3, V4, V5); any other size
// leaves the meaning of the fields after it unknown.
bool known_info_size(uint32_t bytes) {
    for (uint32_t known : {kCoreHeaderBytes, kInfoHeaderBytes, 52u, 56u, 108u, kLargestInfoHeader})
        if (bytes == known) return true;
    return false;
}

bool fail(const std::string& path, const std::string& problem) {
    return Fail(false, Ondo::Error_File, path + ": " + problem);
}

}  // namespace

bool HasSignature(const uint8_t* bytes) { return bytes[0] == 'B' && bytes[1] == 'M'; }

// Finds the length by seeking to the end and rewinds, so the caller's file position does not
// matter. `picture` is assigned after the last check, so a failed read leaves it unchanged.
bool Read(FILE* file, const std::string& path, Picture& picture) {
    if (std::fseek(file, 0, SEEK_END) != 0) return fail(path, "cannot be read");
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return fail(path, "cannot be read");
    const uint64_t file_bytes = static_cast<uint64_t>(end);

    uint8_t header[kFileHeaderBytes + kLargestInfoHeader] = {};
    // The four extra bytes are the info header's own size, which decides how much more to read.
    if (std::fread(header, 1, kFileHeaderBytes + 4, file) != kFileHeaderBytes + 4)
        return fail(path, "truncated BMP header");
    const uint16_t reserved = u16(header + 6);
    const uint64_t pixel_offset = u32(header + 10);
    const uint32_t info_bytes = u32(header + kFileHeaderBytes);
    if (!known_info_size(info_bytes))
        return fail(path, "unsupported BMP header of " + std::to_string(info_bytes) + " bytes");
    // Leaves the file right behind the info header, where the palette read below expects it.
    if (std::fread(header + kFileHeaderBytes + 4, 1, info_bytes - 4, file) != info_bytes - 4)
        return fail(path, "truncated BMP header");
    const uint8_t* info = header + kFileHeaderBytes;
    const bool core = info_bytes == kCoreHeaderBytes;
    // Core headers hold unsigned 16-bit sizes, the others signed 32-bit ones. In int64_t both fit,
    // and even a height of -2147483648 can be negated.
    const int64_t width = core ? u16(info + 4) : static_cast<int32_t>(u32(info + 4));
    const int64_t signed_height = core ? u16(info + 6) : static_cast<int32_t>(u32(info + 8));
    const uint16_t planes = u16(info + (core ? 8 : 12));
    const uint16_t bits = u16(info + (core ? 10 : 14));
    const uint32_t compression = core ? kUncompressed : u32(info + 16);
    const int64_t height = signed_height < 0 ? -signed_height : signed_height;
    if (planes != 1 || (bits != 8 && bits != 24 && bits != 32))
        return fail(path, "unsupported BMP of " + std::to_string(bits) + " bits per pixel");
    if (compression != kUncompressed) return fail(path, "compressed BMP files are not supported");
    if (width <= 0 || height == 0) return fail(path, "BMP declares no pixels");

    uint64_t colours = 0;
    const uint64_t entry_bytes = core ? 3 : 4;
    if (bits == 8) {
        // Core headers have no colour count, and a count of 0 in the others means the full 256.
        colours = core ? 0 : u32(info + 32);
        if (colours == 0) colours = 256;
        // A larger count would overrun both palette arrays below.
        if (colours > 256) return fail(path, "BMP palette of " + std::to_string(colours) + " colours");
    }
    // An 8-bit file with a 40-byte header and 256 colours needs 14 + 40 + 1024 = 1078 bytes before
    // its pixels. A larger offset is accepted, and the later seek skips the gap.
    const uint64_t headers = kFileHeaderBytes + info_bytes + colours * entry_bytes;
    if (pixel_offset < headers)
        return fail(path, "BMP pixels at offset " + std::to_string(pixel_offset) + " would overlap the " +
                              std::to_string(headers) + " bytes of its headers and palette");
    if (pixel_offset > file_bytes)
        return fail(path, "truncated BMP: the pixels would start at offset " + std::to_string(pixel_offset) +
                              ", past its " + std::to_string(file_bytes) + " bytes");

    // Grey palettes give grey pictures; any other palette is expanded to colour.
    uint8_t palette[256][3] = {};
    bool grey = false;
    if (bits == 8) {
        uint8_t entries[256 * 4];
        if (std::fread(entries, entry_bytes, colours, file) != colours) return fail(path, "truncated BMP palette");
        grey = true;
        for (uint64_t i = 0; i < colours; ++i) {
            const uint8_t* entry = entries + entry_bytes * i;
            std::copy(entry, entry + 3, palette[i]);
            // One entry with unequal components is enough to make the whole picture three-channel.
            grey = grey && palette[i][0] == palette[i][1] && palette[i][1] == palette[i][2];
        }
    }
    const int channels = grey ? 1 : 3;
    const uint64_t bytes = PictureBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height), channels);
    // A result of 0 is how PictureBytes refuses a size; it is tested before the buffer is
    // allocated.
    if (bytes == 0)
        return fail(path, "BMP of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large");
    const uint64_t stride = row_stride(static_cast<uint64_t>(width), bits);
    // The last row must be there with its padding too: 5 x 2 pixels of 24 bits at offset 54 need
    // 54 + 2 * 16 = 86 bytes.
    if (pixel_offset + stride * static_cast<uint64_t>(height) > file_bytes)
        return fail(path, "truncated BMP: the pixels need " + std::to_string(stride * height) + " bytes after offset " +
                              std::to_string(pixel_offset) + ", the file has " + std::to_string(file_bytes) + " bytes");
    if (std::fseek(file, static_cast<long>(pixel_offset), SEEK_SET) != 0) return fail(path, "cannot be read");

    const bool rgb = channels == 3 && reserved == kRgbMarker;
    const size_t out_stride = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> pixels(bytes);
    std::vector<uint8_t> row(stride);
    for (int64_t i = 0; i < height; ++i) {
        if (std::fread(row.data(), 1, stride, file) != stride) return fail(path, "truncated BMP pixels");
        // A positive height means the bottom row comes first: with three rows, file row 0 goes to
        // memory row 2. A negative height stores the top row first.
        uint8_t* out = pixels.data() + (signed_height < 0 ? i : height - 1 - i) * out_stride;
        for (int64_t x = 0; x < width; ++x) {
            // The index is a byte, so it stays within the 256 entries; those the file does not
            // declare are zeroed and give black. For 32-bit pixels the step is four bytes and the
            // fourth is ignored.
            const uint8_t* in = bits == 8 ? palette[row[x]] : row.data() + x * (bits / 8);
            if (channels == 1) {
                // Stores the palette's level, not the index, so a palette running from white to
                // black still gives the right greys.
                out[x] = in[0];
            } else {
                uint8_t* pixel = out + 3 * x;
                pixel[0] = in[rgb ? 2 : 0];
                pixel[1] = in[1];
                pixel[2] = in[rgb ? 0 : 2];
            }
        }
    }
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    picture.channels = channels;
    picture.bgr = channels == 3 && !rgb;
    picture.pixels = std::move(pixels);
    return true;
}

bool Write(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
           const uint8_t* pixels) {
    const uint32_t bits = channels == 1 ? 8 : 24;
    const uint64_t stride = row_stride(width, bits);
    const uint32_t palette_bytes = channels == 1 ? 256 * 4 : 0;
    const uint64_t offset = kFileHeaderBytes + kInfoHeaderBytes + palette_bytes;
    const uint64_t total = offset + stride * height;
    // The file header keeps the total size in 32 bits.
    if (total > UINT32_MAX) return Fail(false, Ondo::Error_InvalidArgument, "cannot write " + path + ": too large for BMP");

    std::vector<uint8_t> head(offset, 0);
    head[0] = 'B';
    head[1] = 'M';
    put32(&head[2], static_cast<uint32_t>(total));
    // Rows go out as B, G, R in either case; the marker records that memory held R, G, B.
    if (channels == 3 && !bgr) put16(&head[6], kRgbMarker);
    put32(&head[10], static_cast<uint32_t>(offset));
    uint8_t* info = &head[kFileHeaderBytes];
    put32(info, kInfoHeaderBytes);
    put32(info + 4, width);
    // Positive, so the rows must follow from the bottom up, as the loop below writes them.
    put32(info + 8, height);
    put16(info + 12, 1);
    put16(info + 14, static_cast<uint16_t>(bits));
    put32(info + 16, kUncompressed);
    put32(info + 20, static_cast<uint32_t>(stride * height));
    put32(info + 24, 2835);  // 72 dpi
    put32(info + 28, 2835);
    if (channels == 1) {
        put32(info + 32, 256);
        // Sets blue, green and red of entry i to i; the fourth byte keeps the zero from the
        // vector.
        for (int i = 0; i < 256; ++i) std::memset(&head[kFileHeaderBytes + kInfoHeaderBytes + 4 * i], i, 3);
    }

    AtomicFile file(path);
    if (!file.Open()) return false;
    bool ok = file.Write(head.data(), head.size());
    // The loop fills just the first in_stride bytes, so the padding stays zero in each row.
    std::vector<uint8_t> row(stride, 0);
    const size_t in_stride = size_t{width} * channels;
    for (uint32_t i = 0; ok && i < height; ++i) {
        const uint8_t* in = pixels + size_t{height - 1 - i} * in_stride;
        if (channels == 1 || bgr) {
            std::memcpy(row.data(), in, in_stride);
        } else {
            for (uint32_t x = 0; x < width; ++x) {
                row[3 * x] = in[3 * x + 2];
                row[3 * x + 1] = in[3 * x + 1];
                row[3 * x + 2] = in[3 * x];
            }
        }
        ok = file.Write(row.data(), row.size());
    }
    // Commit is reached only when the head and all rows were written.
    if (!ok) return Fail(false, Ondo::Error_File, "cannot write " + path + ": write failed");
    return file.Commit();
}

}  // namespace virt::bmp
