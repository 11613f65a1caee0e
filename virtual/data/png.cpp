#include "data/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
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

// What one PNG file holds and how its rows are found.
struct Encoding {
    uint32_t width;
    uint32_t height;
    int colour_type;
    int bit_depth;
    bool bgr = false;         // colour memory is B, G, R
    bool swap_bytes = false;  // 16-bit memory in little-endian order
    const uint8_t* data = nullptr;
    size_t row_bytes = 0;
};

bool write_rows(Session& s, FILE* file, const Encoding& e) {
    if (setjmp(s.jump)) return false;
    png_init_io(s.png, file);
    png_set_compression_level(s.png, kCompressionLevel);
    png_set_IHDR(s.png, s.info, e.width, e.height, e.bit_depth, e.colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text text;
    std::memset(&text, 0, sizeof text);
    if (e.bgr) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>(kChannelOrderKey);
        text.text = const_cast<char*>(kChannelOrderBgr);
        png_set_text(s.png, s.info, &text, 1);
    }
    png_write_info(s.png, s.info);
    if (e.bgr) png_set_bgr(s.png);
    if (e.swap_bytes) png_set_swap(s.png);
    for (uint32_t row = 0; row < e.height; ++row)
        png_write_row(s.png, const_cast<png_bytep>(e.data + row * e.row_bytes));
    png_write_end(s.png, s.info);
    return true;
}

struct WriteSession : Session {
    ~WriteSession() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool write(const std::string& path, const Encoding& encoding) {
    AtomicFile file(path);
    if (!file.Open()) return false;
    WriteSession s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_png_error, on_png_warning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.info) return Fail(false, Ondo::Error_OutOfMemory, "cannot write " + path + ": out of memory");
    if (!write_rows(s, file.stream(), encoding))
        return Fail(false, Ondo::Error_File, "cannot write " + path + ": " + s.message);
    return file.Commit();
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

bool Write8(const std::string& path, uint32_t width, uint32_t height, int channels, bool bgr,
            const uint8_t* pixels) {
    Encoding e{width, height, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, 8};
    e.bgr = channels == 3 && bgr;
    e.data = pixels;
    e.row_bytes = size_t{width} * channels;
    return write(path, e);
}

bool Write16(const std::string& path, uint32_t width, uint32_t height, const uint16_t* values) {
    Encoding e{width, height, PNG_COLOR_TYPE_GRAY, 16};
    const uint16_t probe = 1;
    e.swap_bytes = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    e.data = reinterpret_cast<const uint8_t*>(values);
    e.row_bytes = size_t{width} * 2;
    return write(path, e);
}

}  // namespace virt::png
