// PCD point clouds (version 0.7): organised WIDTH x HEIGHT, binary or ASCII data,
// coordinates and normals as floats or doubles, colour as the packed "rgb" word.
#include <cinttypes>

#include "data/cloud_records.h"

namespace virt {
namespace {

// Takes one TYPE letter and one SIZE digit: "F" with "4" is a float, "F" with "2" is refused, and
// "U" with "2" is a 16-bit unsigned value. `scalar` may be partly set when the result is false.
bool PcdScalar(const std::string& type, const std::string& size, Scalar& scalar) {
    if (type.size() != 1 || size.size() != 1) return false;
    // A character that isn't a digit gives a number outside 1, 2, 4 and 8, so the size tests below
    // refuse it too.
    scalar.bytes = size[0] - '0';
    switch (type[0]) {
        case 'F': scalar.kind = ScalarKind::Float; return scalar.bytes == 4 || scalar.bytes == 8;
        case 'I': scalar.kind = ScalarKind::Signed; break;
        case 'U': scalar.kind = ScalarKind::Unsigned; break;
        default: return false;
    }
    return scalar.bytes == 1 || scalar.bytes == 2 || scalar.bytes == 4 || scalar.bytes == 8;
}

}  // namespace

bool WritePcd(const std::string& path, const CloudSource& cloud, bool binary) {
    AtomicFile file(path);
    if (!file.Open()) return false;
    // Binary data in 4-byte floats, as common readers take it (ample for millimetres at
    // camera ranges); ASCII keeps every digit of the doubles.
    const std::string real = binary ? "4" : "8";
    // Three sizes for one x y z triple, used for the coordinates and again for the normals.
    const std::string reals = real + " " + real + " " + real;
    // The four strings describe the same columns and must grow together. Binary data with normals
    // and colours declares seven fields of 4 bytes, 28 bytes per point.
    std::string fields = "x y z", sizes = reals, types = "F F F", counts = "1 1 1";
    if (cloud.normals) {
        fields += " normal_x normal_y normal_z", sizes += " " + reals, types += " F F F", counts += " 1 1 1";
    }
    // Colour is one unsigned 4-byte field, matching the PackedWord style passed to both record
    // writers.
    if (cloud.colours) fields += " rgb", sizes += " 4", types += " U", counts += " 1";
    std::string header = cloud.millimetres_per_unit == 1.0 ? "# organised point map, unit mm\n" : "# organised point map, unit m\n";
    header += "VERSION 0.7\nFIELDS " + fields + "\nSIZE " + sizes + "\nTYPE " + types + "\nCOUNT " + counts + "\n";
    header += "WIDTH " + std::to_string(cloud.size.width) + "\nHEIGHT " + std::to_string(cloud.size.height) + "\n";
    header += "VIEWPOINT 0 0 0 1 0 0 0\n";
    // Multiplied in 64 bits, since a product of two int32_t sides can exceed that type: 50,000 x
    // 50,000 is 2.5 billion.
    header += "POINTS " +
              std::to_string(static_cast<uint64_t>(cloud.size.width) * static_cast<uint64_t>(cloud.size.height)) + "\n";
    header += binary ? "DATA binary\n" : "DATA ascii\n";
    // Records follow only a header that was written, but Commit is reached in either case and its
    // result is the one returned.
    if (file.Write(header)) {
        if (binary)
            WriteBinaryRecords(file, cloud, ColourStyle::PackedWord, Precision::Single);
        else
            WriteAsciiRecords(file, cloud, ColourStyle::PackedWord);
    }
    return file.Commit();
}

std::shared_ptr<PointMapData> ReadPcd(InputFile& file, const std::string& first_line, const Ondo::Size& size,
                                      double scale) {
    std::vector<std::string> fields, sizes, types, counts;
    // -1 means that the line has not been seen, which keeps a missing WIDTH apart from a declared
    // width of 0.
    int64_t width = -1, height = -1;
    uint64_t points = 0;
    bool has_points = false;
    std::string data, line = first_line;
    // Runs until a DATA line fills `data`, which leaves the file positioned at the first record.
    for (size_t lines = 0; data.empty(); ++lines) {
        // The first pass uses the line the caller has already read; later passes fetch their own.
        if (lines > 0 && !file.ReadLine(line, kMaxHeaderLine)) return nullptr;
        if (lines == kMaxHeaderLines) {
            file.Fail("the PCD header has no DATA line within %zu lines", kMaxHeaderLines);
            return nullptr;
        }
        std::vector<std::string> words = SplitWords(line);
        // Blank and comment lines are skipped but still count towards the header limit.
        if (words.empty() || words[0][0] == '#') continue;
        const std::string keyword = words[0];
        words.erase(words.begin());
        // Accepts exactly one number after the keyword; otherwise it records the error and the
        // caller gives up.
        auto single_count = [&](uint64_t& value) {
            if (words.size() == 1 && ParseCount(words[0], value)) return true;
            return file.Fail("bad %s line", InputFile::Quote(keyword).c_str());
        };
        uint64_t value = 0;
        // Both lines are accepted whatever they hold and have no effect on the points.
        if (keyword == "VERSION" || keyword == "VIEWPOINT") {
        } else if (keyword == "FIELDS") {
            fields = words;
        } else if (keyword == "SIZE") {
            sizes = words;
        } else if (keyword == "TYPE") {
            types = words;
        } else if (keyword == "COUNT") {
            counts = words;
        } else if (keyword == "WIDTH" || keyword == "HEIGHT") {
            if (!single_count(value)) return nullptr;
            // Keeps the value within int32_t, so the cast to int64_t cannot turn it negative and
            // the later product fits in 64 bits.
            if (value > INT32_MAX) {
                file.Fail("%s %" PRIu64 " is out of range", keyword.c_str(), value);
                return nullptr;
            }
            (keyword == "WIDTH" ? width : height) = static_cast<int64_t>(value);
        } else if (keyword == "POINTS") {
            if (!single_count(points)) return nullptr;
            has_points = true;
        } else if (keyword == "DATA") {
            if (words.size() != 1) {
                file.Fail("bad DATA line %s", InputFile::Quote(line).c_str());
                return nullptr;
            }
            data = words[0];
        } else {
            file.Fail("unknown PCD header line %s", InputFile::Quote(line).c_str());
            return nullptr;
        }
    }
    // Checked after the loop, so any other single word, such as "binary_compressed", ends the
    // header and is refused here.
    if (data != "ascii" && data != "binary") {
        file.Fail("PCD data %s is not supported (ascii or binary)", InputFile::Quote(data).c_str());
        return nullptr;
    }
    // COUNT may be left out, and each field then holds one value. The lines may come in any order
    // because they are compared only now.
    if (fields.empty() || sizes.size() != fields.size() || types.size() != fields.size() ||
        (!counts.empty() && counts.size() != fields.size())) {
        file.Fail("the PCD FIELDS, SIZE, TYPE and COUNT lines do not agree");
        return nullptr;
    }
    RecordLayout layout;
    for (size_t f = 0; f < fields.size(); ++f) {
        Scalar scalar;
        uint64_t count = 1;
        // The room left is computed by subtraction, which cannot wrap because every earlier field
        // was held to the same limit. This also stops a huge COUNT before the loop below adds
        // anything.
        if (!PcdScalar(types[f], sizes[f], scalar) || (!counts.empty() && !ParseCount(counts[f], count)) ||
            count == 0 || count > kMaxRecordValues - layout.values.size()) {
            file.Fail("unsupported PCD field %s", InputFile::Quote(fields[f]).c_str());
            return nullptr;
        }
        // A field "f" with COUNT 3 is added as "f", "f#1" and "f#2". The extra values must stay in
        // the layout so that the fields after them are found at the right place.
        for (uint64_t k = 0; k < count; ++k)
            layout.Add(k == 0 ? fields[f] : fields[f] + "#" + std::to_string(k), scalar);
    }
    if (width < 0 || height < 0) {
        file.Fail("the PCD header has no WIDTH or HEIGHT");
        return nullptr;
    }
    // Compares both sides, not just the total, since 6 x 4 and 4 x 6 hold equally many points in
    // different grids.
    if (width != size.width || height != size.height) {
        file.Fail("the file is organised as %" PRId64 " x %" PRId64 ", not %d x %d", width, height, size.width,
                  size.height);
        return nullptr;
    }
    // POINTS is optional, but if present it must agree. Both sides are known to be non-negative by
    // now, so the casts are exact.
    if (has_points && points != static_cast<uint64_t>(width) * static_cast<uint64_t>(height)) {
        file.Fail("POINTS %" PRIu64 " does not match WIDTH x HEIGHT %" PRId64 " x %" PRId64, points, width, height);
        return nullptr;
    }
    if (data == "ascii") return ReadAsciiRecords(file, layout, size, scale);
    // The `false` says that the data is not big-endian; the header has no way to declare a byte
    // order.
    return ReadBinaryRecords(file, layout, size, false, scale);
}

}  // namespace virt
