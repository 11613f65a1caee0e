/*
 * Moves the point records of cloud files between memory and disk, as packed binary values or as
 * text lines. Writers normally cut the cloud into chunks that threads fill in parallel and an
 * ordered section puts out in sequence. Readers take a RecordLayout, built up by calls to Add,
 * that says which value stands where; FindTargets picks the coordinates and normals from it, and
 * other values are skipped. Coordinates are divided by the millimetres per unit when written and
 * multiplied by a scale when read, while normals pass unscaled.
 */
#include "data/cloud_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/error.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record code writes native doubles as little-endian values"
#endif

namespace virt {
namespace {

// Bounds the read buffer of ReadBinaryRecords: the file is decoded in pieces of this many records
// instead of being held whole.
constexpr size_t kRecordsPerChunk = 16384;
// Binary records go out in pieces this large: each piece waits for its turn to be written,
// and smaller ones spend more time handing the turn on than writing.
constexpr size_t kBinaryChunkBytes = size_t{2} << 20;

// Both factors are widened before the multiplication, so the product is not computed in a narrower
// type.
size_t PointCount(const Ondo::Size& size) {
    return static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
}

// Gives the colour of one point in R, G, B order whatever the image type; the text writer uses it
// per point, while PutColours chooses the type once per chunk.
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

// Red ends up in bits 16 to 23, green in 8 to 15, blue in 0 to 7, and the top byte is 0. For 255,
// 128, 0 the result is 0xFF8000, or 16744448.
uint32_t PackedRgb(const uint8_t rgb[3]) {
    return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

// Turns one stored value of any supported kind into a double. `scalar.bytes` must not exceed 8,
// the size of `raw`. 64-bit integers beyond 2^53 may be rounded, since a double has no room for
// all their digits.
double DecodeScalar(const uint8_t* bytes, const Scalar& scalar, bool swap) {
    uint8_t raw[8];
    std::memcpy(raw, bytes, static_cast<size_t>(scalar.bytes));
    // Reversing just the value's own bytes turns big-endian input into the little-endian order
    // that the host uses.
    if (swap) std::reverse(raw, raw + scalar.bytes);
    // The argument serves only to choose the type; its value is overwritten. memcpy avoids reading
    // a misaligned or wrongly typed pointer.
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

// Looks the values up by name, so they may stand in any order with others between them. A missing
// coordinate is an error; missing normals just leave `count` at 3.
bool FindTargets(InputFile& file, const RecordLayout& layout, Targets& targets) {
    auto find = [&layout](const char* name) {
        // The first match wins if a name occurs twice.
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
        // A normal counts when all three parts exist in the same spelling: nx, ny and normal_z
        // together give none. With both spellings complete, nx, ny, nz are taken.
        if (found[0] >= 0 && found[1] >= 0 && found[2] >= 0) {
            std::copy(found, found + 3, targets.index + 3);
            targets.count = 6;
            break;
        }
    }
    return true;
}

// Creates a map that owns its memory, with three doubles per point and as many again for normals.
// Store and the readers rely on these sizes.
std::shared_ptr<PointMapData> NewPointMap(const Ondo::Size& size, bool normals) {
    auto map = std::make_shared<PointMapData>();
    map->type = normals ? Ondo::PointMapType::PointsNormals : Ondo::PointMapType::PointsOnly;
    map->size = size;
    const size_t values = PointCount(size) * 3;
    ReserveLargePages(map->owned_points, values);
    map->owned_points.resize(values);
    // Taken after the resize, because growing the vector may move its storage.
    map->points = map->owned_points.data();
    if (normals) {
        ReserveLargePages(map->normals, values);
        map->normals.resize(values);
    }
    return map;
}

// Writes to the slots of `point` alone, so threads may store different points at once. With
// `count` 6 the map must have been made with normals; with 3, values[3] onwards are not read and
// may be unset.
void Store(PointMapData& map, size_t point, const double values[6], int count, double scale) {
    for (int axis = 0; axis < 3; ++axis) map.points[3 * point + axis] = values[axis] * scale;
    if (count == 6)
        for (int axis = 0; axis < 3; ++axis) map.normals[3 * point + axis] = values[3 + axis];
}

// Blanks within a line; '\r' is one, so "\r\n" ends a line too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Returns `end` when nothing but blanks is left, which callers use as the test for an exhausted
// line.
const char* SkipBlanks(const char* cursor, const char* end) {
    while (cursor < end && IsBlank(*cursor)) ++cursor;
    return cursor;
}

// Used for the error message about surplus values, so its extra pass over the line costs nothing
// on good input.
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

// Writes `count` records a chunk of `per_chunk` at a time, chunks made in parallel and
// written in order as soon as their turn comes: make(first, in_chunk, out) puts records
// [first, first + in_chunk) into `out` (room for `chunk_bytes`) and returns the bytes used.
template <class Make>
bool WriteChunksInOrder(AtomicFile& file, size_t count, size_t per_chunk, size_t chunk_bytes, const Make& make) {
    // Rounds up: 40000 points at 4096 per chunk make 10 chunks, the last with 40000 - 36864 = 3136
    // points. No points make no chunks, and the result is true.
    const size_t chunks = (count + per_chunk - 1) / per_chunk;
    bool written = true, out_of_memory = false;
#pragma omp parallel
    {
        // One buffer per thread, reused for each of its chunks; that works because a chunk is
        // written before its thread starts the next one. The allocation must not throw, since an
        // exception may not leave a parallel region.
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[chunk_bytes]);
#pragma omp for ordered schedule(static, 1)
        // Handing out chunks one by one in turn puts neighbouring chunks on different threads, so
        // they are made side by side while the ordered part waits for its turn.
        for (size_t c = 0; c < chunks; ++c) {
            const size_t first = c * per_chunk;
            const size_t used = chunk ? make(first, std::min(per_chunk, count - first), chunk.get()) : 0;
#pragma omp ordered
            {
                // Both flags are touched only in the ordered part, one thread at a time, and need
                // no other lock. After a failure the remaining chunks are still made but no longer
                // written, so no gap is followed by more data.
                if (!chunk) out_of_memory = true;
                else if (written && !out_of_memory) written = file.Write(chunk.get(), used);
            }
        }
    }
    // Thrown here, outside the parallel region, where the caller can catch it.
    if (out_of_memory) throw std::bad_alloc();
    return written;
}

// Value triples of `count` points, divided by `divisor`, into records `record` bytes apart.
template <class Real>
void PutTriples(const double* values, double divisor, size_t count, uint8_t* out, size_t record) {
    // Millimetres need no division (x / 1 is x), and a division per value is most of the work.
    if (divisor == 1.0) {
        for (size_t i = 0; i < count; ++i, values += 3, out += record) {
            const Real triple[3] = {static_cast<Real>(values[0]), static_cast<Real>(values[1]),
                                    static_cast<Real>(values[2])};
            // Copied bytewise because a record with three colour bytes has an odd size, which
            // leaves later records misaligned for Real.
            std::memcpy(out, triple, sizeof triple);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i, values += 3, out += record) {
        const Real triple[3] = {static_cast<Real>(values[0] / divisor), static_cast<Real>(values[1] / divisor),
                                static_cast<Real>(values[2] / divisor)};
        std::memcpy(out, triple, sizeof triple);
    }
}

// Colours of points [first, first + count) into records `record` bytes apart.
void PutColours(const ImageData& image, ColourStyle style, size_t first, size_t count, uint8_t* out, size_t record) {
    // The image type is chosen once, outside the loops, so each type gets a loop of its own
    // without a switch per point.
    auto put = [&](auto rgb_of) {
        if (style == ColourStyle::ThreeBytes) {
            for (size_t i = first; i < first + count; ++i, out += record) rgb_of(i, out);
        } else {
            for (size_t i = first; i < first + count; ++i, out += record) {
                uint8_t rgb[3];
                rgb_of(i, rgb);
                const uint32_t word = PackedRgb(rgb);
                // Stored in host order, which is little-endian here: blue comes first, then green,
                // red and a zero byte.
                std::memcpy(out, &word, 4);
            }
        }
    };
    const uint8_t* pixels = image.pixels;
    switch (image.type) {
        case Ondo::ImageType::Mono8:
            return put([pixels](size_t i, uint8_t* rgb) { rgb[0] = rgb[1] = rgb[2] = pixels[i]; });
        case Ondo::ImageType::RGB8:
            return put([pixels](size_t i, uint8_t* rgb) { std::memcpy(rgb, pixels + 3 * i, 3); });
        default:  // BGR8; the caller admits no other type
            return put([pixels](size_t i, uint8_t* rgb) {
                rgb[0] = pixels[3 * i + 2], rgb[1] = pixels[3 * i + 1], rgb[2] = pixels[3 * i];
            });
    }
}

// Records whose coordinates and normals are `Real`s, assembled a chunk at a time in
// passes of one kind of value each.
template <class Real>
bool WriteBinaryRecordsOf(AtomicFile& file, const CloudSource& cloud, ColourStyle style) {
    const size_t count = PointCount(cloud.size);
    const size_t colour_bytes = cloud.colours ? (style == ColourStyle::ThreeBytes ? 3 : 4) : 0;
    // Records are packed without padding. Single precision with normals and a packed colour takes
    // 6 * 4 + 4 = 28 bytes.
    const size_t record = (cloud.normals ? 6 : 3) * sizeof(Real) + colour_bytes;
    file.Reserve(count * record);
    // In this case the records are the same bytes as the array in memory, so it is written in one
    // go without chunks.
    if (std::is_same<Real, double>::value && !cloud.normals && !cloud.colours && cloud.millimetres_per_unit == 1.0)
        return file.Write(cloud.points, count * 3 * sizeof(double));
    // Rounds down so that a chunk holds whole records: with 15-byte records 2097152 / 15 gives
    // 139810, or 2097150 bytes.
    const size_t per_chunk = kBinaryChunkBytes / record;
    return WriteChunksInOrder(file, count, per_chunk, per_chunk * record,
                              [&](size_t first, size_t in_chunk, uint8_t* chunk) {
        uint8_t* out = chunk;
        PutTriples<Real>(cloud.points + 3 * first, cloud.millimetres_per_unit, in_chunk, out, record);
        out += 3 * sizeof(Real);
        if (cloud.normals) {
            // Normals are directions without a unit, so the divisor is 1 whatever the coordinates
            // use.
            PutTriples<Real>(cloud.normals + 3 * first, 1.0, in_chunk, out, record);
            out += 3 * sizeof(Real);
        }
        // `out` has moved past the coordinates and any normals, so the colour goes to the end of
        // each record.
        if (cloud.colours) PutColours(*cloud.colours, style, first, in_chunk, out, record);
        return in_chunk * record;
    });
}

}  // namespace

bool WriteBinaryRecords(AtomicFile& file, const CloudSource& cloud, ColourStyle style, Precision precision) {
    return precision == Precision::Single ? WriteBinaryRecordsOf<float>(file, cloud, style)
                                          : WriteBinaryRecordsOf<double>(file, cloud, style);
}

namespace {

// Points [first, last) as text lines; at most kMaxLineChars per point.
constexpr size_t kMaxLineChars = 6 * (TextCursor::kNumberRoom + 1) + 12 + 1;

// Returns the end of the text it wrote. `text` must have room for kMaxLineChars per point, which
// WriteAsciiRecords allows for in its chunk size.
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
    // Formatting the numbers is the work, so it is what runs in parallel.
    constexpr size_t kPointsPerChunk = 4096;
    return WriteChunksInOrder(file, PointCount(cloud.size), kPointsPerChunk, kPointsPerChunk * kMaxLineChars,
                              [&](size_t first, size_t in_chunk, uint8_t* chunk) {
        char* text = reinterpret_cast<char*>(chunk);
        // The chunk is usually not full; this length, not the room, is what gets written.
        return static_cast<size_t>(FormatRecords(cloud, style, first, first + in_chunk, text) - text);
    });
}

// A value's offset is the sum of the sizes added before it, so calls must follow the order in the
// file. Three 4-byte floats and one byte get offsets 0, 4, 8 and 12, and the record is 13 bytes
// long.
void RecordLayout::Add(const std::string& name, Scalar scalar) {
    values.push_back(RecordValue{name, scalar, bytes});
    bytes += static_cast<size_t>(scalar.bytes);
}

// Returns null on failure, with the reason reported through `file`. Values that are not targets
// are skipped by their offsets but still count towards the record's length.
std::shared_ptr<PointMapData> ReadBinaryRecords(InputFile& file, const RecordLayout& layout,
                                                const Ondo::Size& size, bool big_endian, double scale) {
    Targets targets;
    if (!FindTargets(file, layout, targets)) return nullptr;
    const size_t count = PointCount(size);
    // Checked before NewPointMap, so a count that the file cannot back up does not lead to a large
    // allocation.
    if (!file.Require(static_cast<uint64_t>(count) * layout.bytes, "the announced points")) return nullptr;
    auto map = NewPointMap(size, targets.count == 6);

    // Little-endian records of x, y, z doubles match the map's own layout and can be read straight
    // into it. The offsets are checked too, since z, y, x would have the same size.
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

    // Sized for a full piece, or for the whole cloud if that is smaller.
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

namespace {

// Reads the `per_record` values of point `i`'s line [cursor, line_end) into `record`;
// false with `problem` saying what is wrong with the line.
bool ParseLine(const char* cursor, const char* line_end, size_t i, size_t per_record, double* record,
               std::string& problem) {
    char text[160];
    for (size_t v = 0; v < per_record; ++v) {
        cursor = SkipBlanks(cursor, line_end);
        if (cursor == line_end) {
            std::snprintf(text, sizeof text, "point %zu: %zu values on its line, not %zu", i, v, per_record);
            problem = text;
            return false;
        }
        const char* word_end = cursor;
        while (word_end < line_end && !IsBlank(*word_end)) ++word_end;
        // from_chars takes no leading plus, so it is stepped over here. A lone "+" and "+-5" keep
        // theirs and are rejected as not a number.
        const bool plus = *cursor == '+' && word_end - cursor > 1 && cursor[1] != '-';
        const char* number = plus ? cursor + 1 : cursor;
        const auto parsed = std::from_chars(number, word_end, record[v]);
        // The whole word must be consumed: "1.5mm" parses as 1.5 but stops at the first m and
        // fails.
        if (parsed.ec != std::errc() || parsed.ptr != word_end) {
            std::snprintf(text, sizeof text, "point %zu: ", i);
            // Quotes the word from `cursor`, so a skipped plus still shows in the message.
            problem = text + InputFile::Quote(cursor, static_cast<size_t>(word_end - cursor)) + " is not a number";
            return false;
        }
        cursor = word_end;
    }
    if (SkipBlanks(cursor, line_end) != line_end) {
        // With three values expected and five on the line, this reports 3 + 2 = 5.
        std::snprintf(text, sizeof text, "point %zu: %zu values on its line, not %zu", i,
                      per_record + CountWords(cursor, line_end), per_record);
        problem = text;
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<PointMapData> ReadAsciiRecords(InputFile& file, const RecordLayout& layout,
                                               const Ondo::Size& size, double scale) {
    Targets targets;
    if (!FindTargets(file, layout, targets)) return nullptr;
    const size_t count = PointCount(size);
    const size_t per_record = layout.values.size();
    // Each thread below parses into an array of kMaxRecordValues doubles on its stack.
    if (per_record > kMaxRecordValues) {
        file.Fail("more than %zu values per point", kMaxRecordValues);
        return nullptr;
    }
    // Each number takes at least one character and one separator.
    if (count && !file.Require(static_cast<uint64_t>(count) * per_record * 2 - 1, "the announced points"))
        return nullptr;
    const size_t length = static_cast<size_t>(file.remaining());
    std::unique_ptr<char[]> text(new char[length]);  // filled whole by the read
    if (!file.Read(text.get(), length)) return nullptr;
    auto map = NewPointMap(size, targets.count == 6);

    // One point per line, with exactly the declared values: a point split over lines or
    // sharing one would shift every later point. What follows the last point (the
    // records of later PLY elements) is not read. The lines are found first, then
    // parsed in chunks in parallel; the first faulty line is the one reported.
    constexpr size_t kLinesPerChunk = 4096;
    const char* const end = text.get() + length;
    std::vector<const char*> chunk_starts;
    chunk_starts.reserve(count / kLinesPerChunk + 2);
    size_t lines = 0;  // of the `count` lines, those the file holds
    // Stops at the announced count or at the end of the text, whichever comes first. A newline at
    // the very end does not start another line.
    for (const char* cursor = text.get(); lines < count && cursor != end; ++lines) {
        // Entry c is the start of line c * kLinesPerChunk, so a thread can begin there and still
        // know the number of its points.
        if (lines % kLinesPerChunk == 0) chunk_starts.push_back(cursor);
        const char* line_end = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        cursor = line_end ? line_end + 1 : end;
    }
    const size_t chunks = chunk_starts.size();
    std::vector<std::string> problems(chunks);
    // One char per chunk, because vector<bool> packs its flags into shared words that threads must
    // not change at the same time.
    std::vector<char> failed(chunks, 0);
#pragma omp parallel for schedule(dynamic)
    for (size_t c = 0; c < chunks; ++c) {
        const char* line = chunk_starts[c];
        double record[kMaxRecordValues];
        for (size_t i = c * kLinesPerChunk; i < std::min(lines, (c + 1) * kLinesPerChunk); ++i) {
            const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
            if (!line_end) line_end = end;
            bool parsed = false;
            // An exception may not leave the parallel region, and building the message allocates
            // memory.
            try {
                parsed = ParseLine(line, line_end, i, per_record, record, problems[c]);
            } catch (const std::bad_alloc&) {
                // only the message could not be made; the chunk still fails
            }
            if (!parsed) {
                failed[c] = 1;
                // Ends this chunk at its first faulty line; the others carry on.
                break;
            }
            double values[6];
            for (int t = 0; t < targets.count; ++t) values[t] = record[static_cast<size_t>(targets.index[t])];
            Store(*map, i, values, targets.count, scale);
            line = line_end == end ? end : line_end + 1;
        }
    }
    // Walking the chunks in file order gives the faulty line with the lowest number, whichever
    // thread finished first.
    for (size_t c = 0; c < chunks; ++c)
        if (failed[c]) {
            // Passed as an argument, not as the format, because the message quotes text from the
            // file that may contain a percent sign. An empty message means that making it ran out
            // of memory.
            file.Fail("%s", problems[c].empty() ? "out of memory" : problems[c].c_str());
            return nullptr;
        }
    // Tested after the parse errors, so a faulty line is reported before a shortage of lines.
    if (lines < count) {
        file.Fail("file is truncated: %zu points announced, the data ends before point %zu", count, lines);
        return nullptr;
    }
    return map;
}

// Accepts plain decimal digits alone: a sign, a blank, an empty text or a number beyond 64 bits
// gives false. `value` may be changed even then, as "12x" stores 12 before the leftover is
// noticed.
bool ParseCount(const std::string& text, uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && !text.empty();
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    // Each round skips white space, then takes one word, so runs of blanks do not produce empty
    // words.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // After trailing blanks the word is empty and is dropped.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace virt
