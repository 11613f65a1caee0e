// PLY point clouds: binary little-endian or ASCII, organised, width and height
// recorded as obj_info lines so other tools keep the grid.
#include <cinttypes>

#include "data/cloud_records.h"

namespace virt {
namespace {

// Each type has two spellings, so "uchar" and "uint8" both give an unsigned value of 1 byte.
// `scalar` is left alone when the name is unknown.
bool PlyScalar(const std::string& name, Scalar& scalar) {
    struct Entry {
        const char* names[2];
        Scalar scalar;
    };
    static const Entry entries[] = {
        {{"char", "int8"}, {ScalarKind::Signed, 1}},     {{"uchar", "uint8"}, {ScalarKind::Unsigned, 1}},
        {{"short", "int16"}, {ScalarKind::Signed, 2}},   {{"ushort", "uint16"}, {ScalarKind::Unsigned, 2}},
        {{"int", "int32"}, {ScalarKind::Signed, 4}},     {{"uint", "uint32"}, {ScalarKind::Unsigned, 4}},
        {{"float", "float32"}, {ScalarKind::Float, 4}}, {{"double", "float64"}, {ScalarKind::Float, 8}},
    };
    for (const Entry& entry : entries)
        if (name == entry.names[0] || name == entry.names[1]) {
            scalar = entry.scalar;
            return true;
        }
    return false;
}

// Unknown stands for a header without a usable format line. BigEndian occurs only when reading;
// WritePly produces the other two.
enum class PlyFormat { Unknown, Ascii, LittleEndian, BigEndian };

}  // namespace

bool WritePly(const std::string& path, const CloudSource& cloud, bool binary) {
    AtomicFile file(path);
    if (!file.Open()) return false;
    std::string header = "ply\n";
    header += binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n";
    header += cloud.millimetres_per_unit == 1.0 ? "comment organised point map, unit mm\n" : "comment organised point map, unit m\n";
    // The vertex count alone cannot tell a 6 x 4 grid from a 4 x 6 one; ReadPlyAfterMagic uses
    // these two lines to check the shape.
    header += "obj_info width " + std::to_string(cloud.size.width) + "\n";
    header += "obj_info height " + std::to_string(cloud.size.height) + "\n";
    header += "element vertex " +
              std::to_string(static_cast<uint64_t>(cloud.size.width) * static_cast<uint64_t>(cloud.size.height)) + "\n";
    // Coordinates are doubles in both forms. The properties must keep the order of the records: a
    // binary point with normals and colours takes 6 x 8 + 3 = 51 bytes.
    header += "property double x\nproperty double y\nproperty double z\n";
    if (cloud.normals) header += "property double nx\nproperty double ny\nproperty double nz\n";
    // Three separate bytes, in line with the ThreeBytes style passed below.
    if (cloud.colours) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    header += "end_header\n";
    // If the header cannot be written the records are skipped, and the outcome is still taken from
    // Commit.
    if (file.Write(header)) {
        if (binary)
            WriteBinaryRecords(file, cloud, ColourStyle::ThreeBytes);
        else
            WriteAsciiRecords(file, cloud, ColourStyle::ThreeBytes);
    }
    return file.Commit();
}

// The caller must have consumed the opening "ply" line: here it would be refused as an unknown
// keyword.
std::shared_ptr<PointMapData> ReadPlyAfterMagic(InputFile& file, const Ondo::Size& size, double scale) {
    PlyFormat format = PlyFormat::Unknown;
    // -1 marks a side that no obj_info line gave; 0 is a value a file may declare.
    int64_t width = -1, height = -1;
    uint64_t vertices = 0;
    // `in_vertex` is true only while the properties of the first element are being read;
    // `seen_element` stays true from then on.
    bool in_vertex = false, seen_element = false, ended = false;
    RecordLayout layout;
    std::string line;
    // Stops right after end_header, so the next read starts at the first vertex record, or at the
    // line limit, which is told apart afterwards by `ended`.
    for (size_t lines = 0; lines < kMaxHeaderLines && !ended; ++lines) {
        if (!file.ReadLine(line, kMaxHeaderLine)) return nullptr;
        const std::vector<std::string> words = SplitWords(line);
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword == "end_header") {
            ended = true;
        } else if (keyword == "comment") {
        } else if (keyword == "format") {
            if (words.size() != 3 || words[2] != "1.0") {
                file.Fail("unsupported PLY format line %s", InputFile::Quote(line).c_str());
                return nullptr;
            }
            // Another format name is not refused at once; it leaves `format` as it was, and the
            // check after the loop catches a header that never named a known one.
            if (words[1] == "ascii") format = PlyFormat::Ascii;
            else if (words[1] == "binary_little_endian") format = PlyFormat::LittleEndian;
            else if (words[1] == "binary_big_endian") format = PlyFormat::BigEndian;
        } else if (keyword == "obj_info") {
            uint64_t value = 0;
            // Other obj_info lines are free text and are ignored.
            if (words.size() == 3 && (words[1] == "width" || words[1] == "height")) {
                if (!ParseCount(words[2], value) || value > INT32_MAX) {
                    file.Fail("bad organisation line %s", InputFile::Quote(line).c_str());
                    return nullptr;
                }
                (words[1] == "width" ? width : height) = static_cast<int64_t>(value);
            }
        } else if (keyword == "element") {
            if (words.size() != 3) {
                file.Fail("bad element line %s", InputFile::Quote(line).c_str());
                return nullptr;
            }
            // Vertices must come first because the record readers start directly behind the header
            // and nothing here skips the data of an earlier element.
            if (!seen_element) {
                if (words[1] != "vertex") {
                    file.Fail("the first element is %s, not vertex", InputFile::Quote(words[1]).c_str());
                    return nullptr;
                }
                if (!ParseCount(words[2], vertices)) {
                    file.Fail("bad vertex count %s", InputFile::Quote(words[2]).c_str());
                    return nullptr;
                }
                in_vertex = true;
            } else {
                in_vertex = false;  // later elements (faces, ...) are not part of a point map
            }
            seen_element = true;
        } else if (keyword == "property") {
            if (!seen_element) {
                file.Fail("a property comes before any element");
                return nullptr;
            }
            // Properties of later elements are passed over unchecked. This lets the list property
            // of a face through, which the three-word test below would refuse.
            if (!in_vertex) continue;
            Scalar scalar;
            // A vertex property is "property", a type and a name. A list has more words and no
            // fixed size, so it cannot be part of a fixed record.
            if (words.size() != 3 || !PlyScalar(words[1], scalar)) {
                file.Fail("unsupported vertex property %s", InputFile::Quote(line).c_str());
                return nullptr;
            }
            // Tested before adding, so the layout never grows past the limit.
            if (layout.values.size() == kMaxRecordValues) {
                file.Fail("more than %zu vertex properties", kMaxRecordValues);
                return nullptr;
            }
            // Properties are added in header order, including those with unfamiliar names, since
            // the layout has to describe the whole record.
            layout.Add(words[2], scalar);
        } else {
            file.Fail("unknown PLY header line %s", InputFile::Quote(line).c_str());
            return nullptr;
        }
    }
    if (!ended) {
        file.Fail("the PLY header has no end_header line within %zu lines", kMaxHeaderLines);
        return nullptr;
    }
    // A header may finish properly and still give no way to decode the data, so this is tested
    // apart from `ended`.
    if (format == PlyFormat::Unknown) {
        file.Fail("the PLY header has no supported format line");
        return nullptr;
    }
    if (!seen_element) {
        file.Fail("the PLY file has no vertex element");
        return nullptr;
    }
    // Applies only when the file gives both sides. Files from other tools may lack these lines and
    // are then judged by the vertex count alone.
    if (width >= 0 && height >= 0 && (width != size.width || height != size.height)) {
        file.Fail("the file is organised as %" PRId64 " x %" PRId64 ", not %d x %d", width, height, size.width,
                  size.height);
        return nullptr;
    }
    // Multiplied in 64 bits so that large sides cannot overflow int32_t. A 4 x 6 request needs
    // exactly 24 vertices, with or without the obj_info lines.
    const uint64_t expected = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height);
    if (vertices != expected) {
        file.Fail("the file holds %" PRIu64 " vertices, not %d x %d", vertices, size.width, size.height);
        return nullptr;
    }
    if (format == PlyFormat::Ascii) return ReadAsciiRecords(file, layout, size, scale);
    // Both binary forms share one reader, and the flag tells it whether the values are stored
    // big-endian.
    return ReadBinaryRecords(file, layout, size, format == PlyFormat::BigEndian, scale);
}

}  // namespace virt
