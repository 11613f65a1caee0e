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

// Text written at a cursor into memory the caller sized: numbers in their shortest
// exact form, NaN as "nan", each taking at most kNumberRoom characters.
class TextCursor {
public:
    static constexpr size_t kNumberRoom = 32;  // the longest double, "-2.2250738585072014e-308", takes 24

    explicit TextCursor(char* at) : at_(at) {}
    void Number(double value) {
        if (std::isnan(value)) return Text("nan");
        at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr;
    }
    void Number(unsigned value) { at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr; }
    void Text(const char* text) {
        const size_t length = std::strlen(text);
        std::memcpy(at_, text, length);
        at_ += length;
    }
    void Char(char c) { *at_++ = c; }
    char* at() const { return at_; }

protected:
    char* at_;
};

// ASCII output gathered in a buffer and handed to the file in large pieces. Every
// line must stay under the 1 KiB of slack kept free past the flush mark.
class TextOut : public TextCursor {
public:
    explicit TextOut(AtomicFile& file) : TextCursor(buffer_), file_(file) {}
    bool EndLine() {
        Char('\n');
        return at_ < buffer_ + kFlushAt || Flush();
    }
    bool Flush() {
        const bool written = file_.Write(buffer_, static_cast<size_t>(at_ - buffer_));
        at_ = buffer_;
        return written;
    }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    AtomicFile& file_;
    char buffer_[kFlushAt + 1024];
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
