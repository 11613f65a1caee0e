#include "data/png.h"

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"

namespace virt::png {

namespace {

// A colour PNG made from BGR memory says so, so that it loads back as BGR.
constexpr char kChannelOrderKey[] = "Ondo channel order";
constexpr char kChannelOrderBgr[] = "BGR";
// Ancillary chunks are never needed whole beyond this; it bounds what a hostile file
// can make libpng allocate besides the pixels.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// libpng reports errors by longjmp. The frames it jumps over are libpng's and the
// small functions below that call setjmp, which hold no C++ objects with destructors.
struct Session {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
    std::jmp_buf jump;
};

extern "C" void on_png_error(png_structp png, png_const_charp message) {
    Session* session = static_cast<Session*>(png_get_error_ptr(png));
    std::snprintf(session->message, sizeof session->message, "%s", message);
    std::longjmp(session->jump, 1);
}

extern "C" void on_png_warning(png_structp, png_const_charp) {}

// Geometry of a picture as libpng will deliver it.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    size_t row_bytes = 0;
    bool bgr = false;
};

bool marked_bgr(png_structp png, png_infop info) {
    png_textp texts = nullptr;
    const int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(texts[i].key, kChannelOrderKey) == 0 && texts[i].text &&
            std::strcmp(texts[i].text, kChannelOrderBgr) == 0)
            return true;
    return false;
}

bool read_header(Session& s, FILE* file, Decoded& out) {
    if (setjmp(s.jump)) return false;
    png_set_sig_bytes(s.png, 8);
    png_set_user_limits(s.png, kMaxPictureSide, kMaxPictureSide);
    png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
    png_set_chunk_cache_max(s.png, 256);
    png_init_io(s.png, file);
    png_read_info(s.png, s.info);
    const int colour = png_get_color_type(s.png, s.info);
    const int depth = png_get_bit_depth(s.png, s.info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
    if (depth == 16) png_set_scale_16(s.png);
    if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(s.png);
    out.bgr = (colour & PNG_COLOR_MASK_COLOR) && marked_bgr(s.png, s.info);
    if (out.bgr) png_set_bgr(s.png);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    out.width = png_get_image_width(s.png, s.info);
    out.height = png_get_image_height(s.png, s.info);
    out.channels = png_get_channels(s.png, s.info);
    out.row_bytes = png_get_rowbytes(s.png, s.info);
    return true;
}

bool read_rows(Session& s, png_bytepp rows) {
    if (setjmp(s.jump)) return false;
    png_read_image(s.png, rows);
    png_read_end(s.png, nullptr);
    return true;
}

struct ReadSession : Session {
    ~ReadSession() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// ---- writing ------------------------------------------------------------
//
// The encoder is our own rather than libpng's: rows are filtered and deflated in
// independent blocks in parallel, each block ending on a byte boundary (a sync flush),
// so the blocks join into one standard zlib stream. The run-length strategy looks back
// one byte only, so cutting the stream into blocks costs next to nothing in size.

constexpr int kDeflateLevel = 1;
constexpr int kDeflateMemoryLevel = 9;
// Filtered bytes per block: enough blocks for the threads, few enough that their
// flush markers do not matter. Fixed by the picture alone, so files never depend on
// the thread count.
constexpr size_t kBlockBytes = size_t{1} << 17;

// The two PNG filters we write with, for one row against the row above (zeros above
// the first); `out` starts with the filter's type byte.
void FilterUp(const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
    *out++ = 2;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}

template <int bpp>
void FilterAverage(const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
    *out++ = 3;
    for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
    for (size_t i = bpp; i < n; ++i) {
        const uint8_t left = row[i - bpp], up = above[i];
        out[i] = static_cast<uint8_t>(row[i] - ((left & up) + ((left ^ up) >> 1)));  // floor of the mean in 8 bits
    }
}

void FilterRow(const Layout& layout, const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
    if (layout.filter == Filter::Up) return FilterUp(row, above, n, out);
    switch (layout.channels * layout.bit_depth / 8) {
        case 1: return FilterAverage<1>(row, above, n, out);
        case 2: return FilterAverage<2>(row, above, n, out);
        default: return FilterAverage<3>(row, above, n, out);
    }
}

struct Block {
    std::vector<uint8_t> deflated;
    uLong adler = 1;  // of the block's filtered bytes
    uLong length = 0;
    bool ok = false;
};

// Filters and deflates rows [first, last); the final block ends the stream.
void DeflateBlock(const Layout& layout, const RowMaker& make_row, uint32_t first, uint32_t last, bool final,
                  Block& block) {
    const size_t row_bytes = RowBytes(layout);
    std::vector<uint8_t> rows(2 * row_bytes), filtered(row_bytes + 1);
    uint8_t* above = rows.data();
    uint8_t* current = above + row_bytes;
    if (first > 0) make_row(first - 1, above);  // else zeros, as PNG has it
    z_stream z{};
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, kDeflateMemoryLevel, Z_RLE) != Z_OK) return;
    block.length = uLong{last - first} * (row_bytes + 1);
    block.deflated.resize(deflateBound(&z, block.length) + 64);
    z.next_out = block.deflated.data();
    z.avail_out = static_cast<uInt>(block.deflated.size());
    bool ok = true;
    for (uint32_t row = first; row < last && ok; ++row) {
        make_row(row, current);
        FilterRow(layout, current, above, row_bytes, filtered.data());
        block.adler = adler32(block.adler, filtered.data(), static_cast<uInt>(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        const int flush = row + 1 < last ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (z.avail_out == 0) {
                const size_t used = block.deflated.size();
                block.deflated.resize(2 * used);
                z.next_out = block.deflated.data() + used;
                z.avail_out = static_cast<uInt>(used);
            }
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            // Done when the input is taken and, for a flush, zlib had room to spare.
            if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
        }
        std::swap(above, current);
    }
    block.deflated.resize(block.deflated.size() - z.avail_out);
    deflateEnd(&z);
    block.ok = ok;
}

void Put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

bool WriteChunk(AtomicFile& file, const char type[4], const uint8_t* data, size_t length) {
    uint8_t head[8], tail[4];
    Put32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (length) crc = crc32(crc, data, static_cast<uInt>(length));
    Put32(tail, static_cast<uint32_t>(crc));
    return file.Write(head, sizeof head) && file.Write(data, length) && file.Write(tail, sizeof tail);
}

}  // namespace

bool HasSignature(const uint8_t* bytes) { return png_sig_cmp(bytes, 0, 8) == 0; }

bool Read(FILE* file, const std::string& path, Picture& picture) {
    ReadSession s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, on_png_error, on_png_warning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.info) return Fail(false, Ondo::Error_OutOfMemory, path + ": out of memory reading the PNG");
    Decoded d;
    if (!read_header(s, file, d)) return Fail(false, Ondo::Error_File, path + ": not a readable PNG: " + s.message);
    const uint64_t bytes = PictureBytes(d.width, d.height, static_cast<uint64_t>(d.channels));
    if (bytes == 0 || (d.channels != 1 && d.channels != 3) || d.row_bytes != uint64_t{d.width} * d.channels)
        return Fail(false, Ondo::Error_File,
                    path + ": PNG of " + std::to_string(d.width) + " x " + std::to_string(d.height) +
                        " pixels is too large or of an unsupported kind");
    std::vector<uint8_t> pixels(bytes);
    std::vector<png_bytep> rows(d.height);
    for (uint32_t row = 0; row < d.height; ++row) rows[row] = pixels.data() + row * d.row_bytes;
    if (!read_rows(s, rows.data()))
        return Fail(false, Ondo::Error_File, path + ": truncated or corrupt PNG: " + s.message);
    picture.width = d.width;
    picture.height = d.height;
    picture.channels = d.channels;
    picture.bgr = d.bgr;
    picture.pixels = std::move(pixels);
    return true;
}

size_t RowBytes(const Layout& layout) { return size_t{layout.width} * layout.channels * layout.bit_depth / 8; }

bool Write(const std::string& path, const Layout& layout, const RowMaker& make_row) {
    const size_t row_bytes = RowBytes(layout);
    const uint32_t rows_per_block = static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / (row_bytes + 1)));
    const uint32_t block_count = (layout.height + rows_per_block - 1) / rows_per_block;
    std::vector<Block> blocks;
    try {
        blocks.resize(block_count);
    } catch (const std::bad_alloc&) {
        return Fail(false, Ondo::Error_OutOfMemory, "cannot write " + path + ": out of memory");
    }
#pragma omp parallel for schedule(dynamic)
    for (uint32_t b = 0; b < block_count; ++b) {
        const uint32_t first = b * rows_per_block;
        try {
            DeflateBlock(layout, make_row, first, std::min(layout.height, first + rows_per_block), b + 1 == block_count,
                         blocks[b]);
        } catch (const std::bad_alloc&) {
            blocks[b].ok = false;
        }
    }
    uLong adler = 1;
    for (const Block& block : blocks) {
        if (!block.ok) return Fail(false, Ondo::Error_OutOfMemory, "cannot write " + path + ": out of memory");
        adler = adler32_combine(adler, block.adler, static_cast<z_off_t>(block.length));
    }

    AtomicFile file(path);
    if (!file.Open()) return false;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13] = {};
    Put32(header, layout.width);
    Put32(header + 4, layout.height);
    header[8] = static_cast<uint8_t>(layout.bit_depth);
    header[9] = layout.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    bool ok = file.Write(signature, sizeof signature) && WriteChunk(file, "IHDR", header, sizeof header);
    if (ok && layout.bgr) {
        std::string text = std::string(kChannelOrderKey) + '\0' + kChannelOrderBgr;
        ok = WriteChunk(file, "tEXt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // The zlib header (deflate, 32 KiB window, fastest) before the first block, the
    // checksum of all filtered bytes after the last.
    static const uint8_t zlib_header[2] = {0x78, 0x01};
    ok = ok && WriteChunk(file, "IDAT", zlib_header, sizeof zlib_header);
    for (const Block& block : blocks) ok = ok && WriteChunk(file, "IDAT", block.deflated.data(), block.deflated.size());
    uint8_t checksum[4];
    Put32(checksum, static_cast<uint32_t>(adler));
    ok = ok && WriteChunk(file, "IDAT", checksum, sizeof checksum) && WriteChunk(file, "IEND", nullptr, 0);
    if (!ok) return Fail(false, Ondo::Error_File, "cannot write " + path + ": write failed");
    return file.Commit();
}

bool Write8(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
            const uint8_t* pixels) {
    const Layout layout{width, height, channels, 8, channels == 3 && bgr, Filter::Average};
    const size_t row_bytes = RowBytes(layout);
    if (!layout.bgr)
        return Write(path, layout, [&](uint32_t row, uint8_t* out) {
            std::memcpy(out, pixels + row * row_bytes, row_bytes);
        });
    return Write(path, layout, [&](uint32_t row, uint8_t* out) {
        const uint8_t* in = pixels + row * row_bytes;
        for (size_t i = 0; i < row_bytes; i += 3) {
            out[i] = in[i + 2];
            out[i + 1] = in[i + 1];
            out[i + 2] = in[i];
        }
    });
}

}  // namespace virt::png
