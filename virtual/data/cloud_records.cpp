#include "data/cloud_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/error.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record code writes native doubles as little-endian values"
#endif

namespace virt {
namespace {

constexpr size_t kRecordsPerChunk = 16384;

size_t PointCount(const Ondo::Size& size) {
    return static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
}

void RgbOf(const ImageData& image, size_t index, uint8_t rgb[3]) {
    const uint8_t* pixel;
    switch (image.type) {
        case Ondo::ImageType::Mono8:
            rgb[0] = rgb[1] = rgb[2] = image.pixels[index];
            return;
        case Ondo::ImageType::RGB8:
            pixel = image.pixels + 3 * index;
            rgb[0] = pixel[0], rgb[1] = pixel[1], rgb[2] = pixel[2];
            return;
        default:  // BGR8; the caller admits no other type
            pixel = image.pixels + 3 * index;
            rgb[0] = pixel[2], rgb[1] = pixel[1], rgb[2] = pixel[0];
            return;
    }
}

uint32_t PackedRgb(const uint8_t rgb[3]) {
    return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

double DecodeScalar(const uint8_t* bytes, const Scalar& scalar, bool swap) {
    uint8_t raw[8];
    std::memcpy(raw, bytes, static_cast<size_t>(scalar.bytes));
    if (swap) std::reverse(raw, raw + scalar.bytes);
    auto as = [&raw](auto value) {
        std::memcpy(&value, raw, sizeof value);
        return static_cast<double>(value);
    };
    switch (scalar.kind) {
        case ScalarKind::Float:
            return scalar.bytes == 4 ? as(float{}) : as(double{});
        case ScalarKind::Signed:
            switch (scalar.bytes) {
                case 1: return as(int8_t{});
                case 2: return as(int16_t{});
                case 4: return as(int32_t{});
                default: return as(int64_t{});
            }
        case ScalarKind::Unsigned:
            switch (scalar.bytes) {
                case 1: return as(uint8_t{});
                case 2: return as(uint16_t{});
                case 4: return as(uint32_t{});
                default: return as(uint64_t{});
            }
    }
    return NAN;
}

// Positions in the layout of the values a point map takes: x y z, then the normal.
struct Targets {
    int index[6] = {-1, -1, -1, -1, -1, -1};
    int count = 0;  // 3, or 6 with normals
};

bool FindTargets(InputFile& file, const RecordLayout& layout, Targets& targets) {
    auto find = [&layout](const char* name) {
        for (size_t i = 0; i < layout.values.size(); ++i)
            if (layout.values[i].name == name) return static_cast<int>(i);
        return -1;
    };
    const char* coordinates[3] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; ++axis) {
        targets.index[axis] = find(coordinates[axis]);
        if (targets.index[axis] < 0) return file.Fail("the points have no %s coordinate", coordinates[axis]);
    }
    targets.count = 3;
    const char* normal_names[2][3] = {{"nx", "ny", "nz"}, {"normal_x", "normal_y", "normal_z"}};
    for (auto& names : normal_names) {
        int found[3] = {find(names[0]), find(names[1]), find(names[2])};
        if (found[0] >= 0 && found[1] >= 0 && found[2] >= 0) {
            std::copy(found, found + 3, targets.index + 3);
            targets.count = 6;
            break;
        }
    }
    return true;
}

std::shared_ptr<PointMapData> NewPointMap(const Ondo::Size& size, bool normals) {
    auto map = std::make_shared<PointMapData>();
    map->type = normals ? Ondo::PointMapType::PointsNormals : Ondo::PointMapType::PointsOnly;
    map->size = size;
    const size_t values = PointCount(size) * 3;
    ReserveLargePages(map->owned_points, values);
    map->owned_points.resize(values);
    map->points = map->owned_points.data();
    if (normals) {
        ReserveLargePages(map->normals, values);
        map->normals.resize(values);
    }
    return map;
}

void Store(PointMapData& map, size_t point, const double values[6], int count, double scale) {
    for (int axis = 0; axis < 3; ++axis) map.points[3 * point + axis] = values[axis] * scale;
    if (count == 6)
        for (int axis = 0; axis < 3; ++axis) map.normals[3 * point + axis] = values[3 + axis];
}

// Blanks within a line; '\r' is one, so "\r\n" ends a line too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

const char* SkipBlanks(const char* cursor, const char* end) {
    while (cursor < end && IsBlank(*cursor)) ++cursor;
    return cursor;
}

size_t CountWords(const char* cursor, const char* end) {
    size_t words = 0;
    while ((cursor = SkipBlanks(cursor, end)) < end) {
        ++words;
        while (cursor < end && !IsBlank(*cursor)) ++cursor;
    }
    return words;
}

}  // namespace

namespace {

// Records whose coordinates and normals are `Real`s.
template <class Real>
bool WriteBinaryRecordsOf(AtomicFile& file, const CloudSource& cloud, ColourStyle style) {
    const size_t count = PointCount(cloud.size);
    if (std::is_same<Real, double>::value && !cloud.normals && !cloud.colours && cloud.millimetres_per_unit == 1.0)
        return file.Write(cloud.points, count * 3 * sizeof(double));
    const size_t colour_bytes = cloud.colours ? (style == ColourStyle::ThreeBytes ? 3 : 4) : 0;
    const size_t record = (cloud.normals ? 6 : 3) * sizeof(Real) + colour_bytes;
    std::vector<uint8_t> buffer(std::min(count, kRecordsPerChunk) * record);
    for (size_t first = 0; first < count; first += kRecordsPerChunk) {
        const size_t last = std::min(count, first + kRecordsPerChunk);
        uint8_t* out = buffer.data();
        for (size_t i = first; i < last; ++i) {
            const Real point[3] = {static_cast<Real>(cloud.points[3 * i] / cloud.millimetres_per_unit),
                                   static_cast<Real>(cloud.points[3 * i + 1] / cloud.millimetres_per_unit),
                                   static_cast<Real>(cloud.points[3 * i + 2] / cloud.millimetres_per_unit)};
            std::memcpy(out, point, sizeof point);
            out += sizeof point;
            if (cloud.normals) {
                const Real normal[3] = {static_cast<Real>(cloud.normals[3 * i]),
                                        static_cast<Real>(cloud.normals[3 * i + 1]),
                                        static_cast<Real>(cloud.normals[3 * i + 2])};
                std::memcpy(out, normal, sizeof normal);
                out += sizeof normal;
            }
            if (cloud.colours) {
                uint8_t rgb[3];
                RgbOf(*cloud.colours, i, rgb);
                if (style == ColourStyle::ThreeBytes) {
                    std::memcpy(out, rgb, 3);
                } else {
                    const uint32_t word = PackedRgb(rgb);
                    std::memcpy(out, &word, 4);
                }
                out += colour_bytes;
            }
        }
        if (!file.Write(buffer.data(), (last - first) * record)) return false;
    }
    return true;
}

}  // namespace

bool WriteBinaryRecords(AtomicFile& file, const CloudSource& cloud, ColourStyle style, Precision precision) {
    return precision == Precision::Single ? WriteBinaryRecordsOf<float>(file, cloud, style)
                                          : WriteBinaryRecordsOf<double>(file, cloud, style);
}

namespace {

// Points [first, last) as text lines; at most kMaxLineChars per point.
constexpr size_t kMaxLineChars = 6 * (TextCursor::kNumberRoom + 1) + 12 + 1;

char* FormatRecords(const CloudSource& cloud, ColourStyle style, size_t first, size_t last, char* text) {
    TextCursor out(text);
    for (size_t i = first; i < last; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            if (axis) out.Char(' ');
            out.Number(cloud.points[3 * i + axis] / cloud.millimetres_per_unit);
        }
        if (cloud.normals)
            for (int axis = 0; axis < 3; ++axis) {
                out.Char(' ');
                out.Number(cloud.normals[3 * i + axis]);
            }
        if (cloud.colours) {
            uint8_t rgb[3];
            RgbOf(*cloud.colours, i, rgb);
            if (style == ColourStyle::ThreeBytes) {
                for (uint8_t channel : rgb) {
                    out.Char(' ');
                    out.Number(unsigned{channel});
                }
            } else {
                out.Char(' ');
                out.Number(unsigned{PackedRgb(rgb)});
            }
        }
        out.Char('\n');
    }
    return out.at();
}

}  // namespace

bool WriteAsciiRecords(AtomicFile& file, const CloudSource& cloud, ColourStyle style) {
    // Formatting numbers is the work: a batch of chunks is formatted in parallel, then
    // written in order.
    constexpr size_t kPointsPerChunk = 4096, kChunksPerBatch = 16;
    const size_t count = PointCount(cloud.size);
    const size_t chunks = (count + kPointsPerChunk - 1) / kPointsPerChunk;
    std::vector<std::vector<char>> texts(std::min(chunks, kChunksPerBatch));
    std::vector<size_t> lengths(texts.size());
    for (auto& text : texts) text.resize(kPointsPerChunk * kMaxLineChars);
    for (size_t batch = 0; batch < chunks; batch += kChunksPerBatch) {
        const size_t in_batch = std::min(kChunksPerBatch, chunks - batch);
#pragma omp parallel for schedule(dynamic)
        for (size_t c = 0; c < in_batch; ++c) {
            const size_t first = (batch + c) * kPointsPerChunk;
            char* text = texts[c].data();
            lengths[c] = static_cast<size_t>(
                FormatRecords(cloud, style, first, std::min(count, first + kPointsPerChunk), text) - text);
        }
        for (size_t c = 0; c < in_batch; ++c)
            if (!file.Write(texts[c].data(), lengths[c])) return false;
    }
    return true;
}

void RecordLayout::Add(const std::string& name, Scalar scalar) {
    values.push_back(RecordValue{name, scalar, bytes});
    bytes += static_cast<size_t>(scalar.bytes);
}

std::shared_ptr<PointMapData> ReadBinaryRecords(InputFile& file, const RecordLayout& layout,
                                                const Ondo::Size& size, bool big_endian, double scale) {
    Targets targets;
    if (!FindTargets(file, layout, targets)) return nullptr;
    const size_t count = PointCount(size);
    if (!file.Require(static_cast<uint64_t>(count) * layout.bytes, "the announced points")) return nullptr;
    auto map = NewPointMap(size, targets.count == 6);

    const bool plain_doubles = !big_endian && targets.count == 3 && layout.bytes == 3 * sizeof(double) &&
                               layout.values.size() == 3;
    auto is_double_at = [&layout](int index, size_t offset) {
        const RecordValue& value = layout.values[static_cast<size_t>(index)];
        return value.scalar.kind == ScalarKind::Float && value.scalar.bytes == 8 && value.offset == offset;
    };
    if (plain_doubles && is_double_at(targets.index[0], 0) && is_double_at(targets.index[1], 8) &&
        is_double_at(targets.index[2], 16)) {
        if (!file.Read(map->points, count * 3 * sizeof(double))) return nullptr;
        if (scale != 1.0)
            for (size_t i = 0; i < count * 3; ++i) map->points[i] *= scale;
        return map;
    }

    std::vector<uint8_t> buffer(std::min(count, kRecordsPerChunk) * layout.bytes);
    for (size_t first = 0; first < count; first += kRecordsPerChunk) {
        const size_t last = std::min(count, first + kRecordsPerChunk);
        if (!file.Read(buffer.data(), (last - first) * layout.bytes)) return nullptr;
        const uint8_t* record = buffer.data();
        for (size_t i = first; i < last; ++i, record += layout.bytes) {
            double values[6];
            for (int t = 0; t < targets.count; ++t) {
                const RecordValue& value = layout.values[static_cast<size_t>(targets.index[t])];
                values[t] = DecodeScalar(record + value.offset, value.scalar, big_endian);
            }
            Store(*map, i, values, targets.count, scale);
        }
    }
    return map;
}

std::shared_ptr<PointMapData> ReadAsciiRecords(InputFile& file, const RecordLayout& layout,
                                               const Ondo::Size& size, double scale) {
    Targets targets;
    if (!FindTargets(file, layout, targets)) return nullptr;
    const size_t count = PointCount(size);
    const size_t per_record = layout.values.size();
    // Each number takes at least one character and one separator.
    if (count && !file.Require(static_cast<uint64_t>(count) * per_record * 2 - 1, "the announced points"))
        return nullptr;
    std::string text(file.remaining(), '\0');
    if (!file.Read(text.data(), text.size())) return nullptr;
    auto map = NewPointMap(size, targets.count == 6);

    // One point per line, with exactly the declared values: a point split over lines or
    // sharing one would shift every later point. What follows the last point (the
    // records of later PLY elements) is not read.
    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    std::vector<double> record(per_record);
    for (size_t i = 0; i < count; ++i) {
        if (cursor == end) {
            file.Fail("file is truncated: %zu points announced, the data ends before point %zu", count, i);
            return nullptr;
        }
        const char* line_end = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        if (!line_end) line_end = end;
        for (size_t v = 0; v < per_record; ++v) {
            cursor = SkipBlanks(cursor, line_end);
            if (cursor == line_end) {
                file.Fail("point %zu: %zu values on its line, not %zu", i, v, per_record);
                return nullptr;
            }
            const char* word_end = cursor;
            while (word_end < line_end && !IsBlank(*word_end)) ++word_end;
            const bool plus = *cursor == '+' && word_end - cursor > 1 && cursor[1] != '-';
            const char* number = plus ? cursor + 1 : cursor;
            const auto parsed = std::from_chars(number, word_end, record[v]);
            if (parsed.ec != std::errc() || parsed.ptr != word_end) {
                file.Fail("point %zu: %s is not a number", i,
                          InputFile::Quote(cursor, static_cast<size_t>(word_end - cursor)).c_str());
                return nullptr;
            }
            cursor = word_end;
        }
        if (SkipBlanks(cursor, line_end) != line_end) {
            file.Fail("point %zu: %zu values on its line, not %zu", i, per_record + CountWords(cursor, line_end),
                      per_record);
            return nullptr;
        }
        cursor = line_end == end ? end : line_end + 1;
        double values[6];
        for (int t = 0; t < targets.count; ++t) values[t] = record[static_cast<size_t>(targets.index[t])];
        Store(*map, i, values, targets.count, scale);
    }
    return map;
}

bool ParseCount(const std::string& text, uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && !text.empty();
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace virt
