// Vertex records shared by the PLY and PCD formats: both store one record per point,
// x y z, then the normal, then the colour, and differ only in their headers and in
// how a colour is stored.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "data/input_file.h"
#include "data/point_cloud.h"

namespace virt {

// ---- writing -------------------------------------------------------------

// ASCII output gathered in a buffer and handed to the file in large pieces. Every
// line must stay under the 1 KiB of slack kept free past the flush mark.
class TextOut {
public:
    explicit TextOut(AtomicFile& file) : file_(file) {}
    void Number(double value) {
        if (std::isnan(value)) {
            Text("nan");
            return;
        }
        cursor_ = std::to_chars(cursor_, end_, value).ptr;
    }
    void Number(unsigned value) { cursor_ = std::to_chars(cursor_, end_, value).ptr; }
    void Text(const char* text) {
        const size_t length = std::strlen(text);
        std::memcpy(cursor_, text, length);
        cursor_ += length;
    }
    void Char(char c) { *cursor_++ = c; }
    bool EndLine() {
        Char('\n');
        return cursor_ < buffer_ + kFlushAt || Flush();
    }
    bool Flush() {
        const bool written = file_.Write(buffer_, static_cast<size_t>(cursor_ - buffer_));
        cursor_ = buffer_;
        return written;
    }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    AtomicFile& file_;
    char buffer_[kFlushAt + 1024];
    char* cursor_ = buffer_;
    char* end_ = buffer_ + sizeof buffer_;
};

enum class ColourStyle {
    ThreeBytes,  // red, green, blue as three unsigned bytes (PLY)
    PackedWord,  // one unsigned 32-bit word 0x00RRGGBB (PCD "rgb")
};

// Bytes of each coordinate and normal value in a binary record.
enum class Precision {
    Double,
    Single,  // what most point-cloud readers take (PCL's point types, Open3D's PCD reader)
};

// Binary records: coordinates and normals, then the colour, little-endian.
bool WriteBinaryRecords(AtomicFile& file, const CloudSource& cloud, ColourStyle style,
                        Precision precision = Precision::Double);
// One line per point, numbers in their shortest exact form, NaN as "nan".
bool WriteAsciiRecords(AtomicFile& file, const CloudSource& cloud, ColourStyle style);

// ---- reading -------------------------------------------------------------

enum class ScalarKind { Signed, Unsigned, Float };

struct Scalar {
    ScalarKind kind = ScalarKind::Float;
    int bytes = 8;  // 1, 2, 4 or 8
};

// One named value of a record at a byte offset (a PCD field of COUNT n is n of them).
struct RecordValue {
    std::string name;
    Scalar scalar;
    size_t offset = 0;
};

struct RecordLayout {
    std::vector<RecordValue> values;
    size_t bytes = 0;  // size of one binary record

    void Add(const std::string& name, Scalar scalar);
};

// Reads `count` records into a new point map of `size` (count == width x height).
// Coordinates come from x, y, z; normals, when the layout has all three of
// nx ny nz or normal_x normal_y normal_z, make it a PointsNormals map. Other values
// are skipped. Null with the last error set.
std::shared_ptr<PointMapData> ReadBinaryRecords(InputFile& file, const RecordLayout& layout,
                                                const Ondo::Size& size, bool big_endian,
                                                double scale);
std::shared_ptr<PointMapData> ReadAsciiRecords(InputFile& file, const RecordLayout& layout,
                                               const Ondo::Size& size, double scale);

// ---- headers -------------------------------------------------------------

// Parses a whole decimal number; false when `text` is not one.
bool ParseCount(const std::string& text, uint64_t& value);

// Whitespace-separated words of a header line.
std::vector<std::string> SplitWords(const std::string& line);

// Header budget of both formats: hostile files cannot make the parsers loop or
// allocate without bound.
constexpr size_t kMaxHeaderLine = 4096;
constexpr size_t kMaxHeaderLines = 512;
constexpr size_t kMaxRecordValues = 64;

// The format readers, after ReadPointCloud has read the first line of the file.
std::shared_ptr<PointMapData> ReadPlyAfterMagic(InputFile& file, const Ondo::Size& size, double scale);
std::shared_ptr<PointMapData> ReadPcd(InputFile& file, const std::string& first_line,
                                      const Ondo::Size& size, double scale);

}  // namespace virt
