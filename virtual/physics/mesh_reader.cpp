/*
 * Turns the bytes of an STL, PLY or OBJ file into vertices and vertex-index triples, then scales
 * the vertices and works out the mesh's bounds. The entry point at the end picks a parser by the
 * file's extension; the parsers share a word reader for text, a cursor for binary PLY, and the
 * checks on the triangle budget. Faces reach the mesh through one fan-splitting helper, except in
 * binary STL, whose records are triangles already. Refusals inside are thrown by fail() and become
 * the returned text at the entry point, so a helper needs no error result of its own.
 */
#include "physics/mesh_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "data/input_file.h"

namespace virt {

namespace {

// The limit handed to ReadAll. At 50 bytes a triangle, 4 GiB holds fewer than 86 million binary
// STL triangles, so their vertex indices stay below 258 million and fit an int.
constexpr uint64_t kMaxFileBytes = uint64_t{4} << 30;

// Not derived from std::exception, so a handler for that type does not see it: ReadTriangleMesh
// catches it by name, and the helpers here must be called from inside its try block.
struct MeshError {
    std::string message;
};
[[noreturn]] void fail(const std::string& message) { throw MeshError{message}; }

// A count or index read from a file, for a message: "3", "1.5", "8.88889e+44", "nan".
std::string number_text(double value) {
    // The magnitude test comes first because converting a double outside long long's range is
    // undefined. NaN and infinity fail it and are printed by %g below.
    if (std::abs(value) < 1e15 && value == std::floor(value)) return std::to_string(static_cast<long long>(value));
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string read_file(const std::string& path) {
    InputFile file(path);
    std::string bytes;
    // ReadAll runs only once Open has succeeded; whichever of the two fails, the reason is taken
    // from LastErrorMessage.
    if (!file.Open() || !file.ReadAll(bytes, kMaxFileBytes, "mesh file")) {
        // The reader's message without the path the caller names already.
        const std::string& message = LastErrorMessage();
        // Escaped in the same way before comparing, since a path with unusual characters would not
        // match in its raw form. A message without this prefix is passed on whole.
        const std::string prefix = EscapedText(path) + ": ";
        fail(message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message);
    }
    return bytes;
}

// Whitespace-separated words of a text, one line at a time when asked.
class Words {
public:
    // Keeps pointers into `text` and no copy, so the string must outlive this object and stay
    // unchanged; a temporary would leave them dangling.
    explicit Words(const std::string& text) : p_(text.c_str()), end_(text.c_str() + text.size()) {}
    // Moves the cursor as well as testing it: blank lines are passed and counted, and the next
    // word starts a line that has something on it.
    bool AtEnd() {
        SkipSpace(true);
        return p_ >= end_;
    }
    // The next word on the current line; empty at the line's end.
    std::string Next() {
        // Stops in front of the newline, so further calls keep returning an empty word until
        // SkipLine, AtEnd or a number read across lines passes it.
        SkipSpace(false);
        const char* start = p_;
        while (p_ < end_ && !std::isspace(static_cast<unsigned char>(*p_))) ++p_;
        return std::string(start, p_);
    }
    void SkipLine() {
        while (p_ < end_ && *p_ != '\n') ++p_;
        if (p_ < end_) {
            ++p_;
            ++line_;
        }
    }
    // The next word as a number; on the current line unless `across_lines`.
    double Number(const char* what, bool across_lines = false) {
        // Lets the values of one item be spread over several lines; Next() by itself would return
        // an empty word at the line's end.
        if (across_lines) SkipSpace(true);
        const std::string word = Next();
        char* stop = nullptr;
        const double value = std::strtod(word.c_str(), &stop);
        // The whole word has to be used up: "1.5mm" stops at "m" and is refused. strtod accepts
        // "nan" and "inf", so callers check the range or finiteness themselves.
        if (word.empty() || *stop) fail(std::string("expected a number for ") + what + " on line " + std::to_string(Line()));
        return value;
    }
    size_t Line() const { return line_; }

private:
    void SkipSpace(bool lines) {
        // A carriage return counts as space, so lines ending in CR LF yield the same words as
        // those ending in LF.
        while (p_ < end_ && std::isspace(static_cast<unsigned char>(*p_)) && (lines || *p_ != '\n')) {
            if (*p_ == '\n') ++line_;
            ++p_;
        }
    }
    const char* p_;
    const char* end_;
    size_t line_ = 1;
};

// A mesh of `count` triangles where at most `max` may be.
void check_budget(uint64_t count, uint64_t max) {
    // A mesh of exactly `max` triangles passes.
    if (count > max)
        fail("holds " + std::to_string(count) + " triangles, more than the " + std::to_string(max) +
             " the scene's budget of distinct triangles leaves");
}

// Room for one more vertex: a mesh within its triangle budget uses at most three for each
// triangle, and a file of bare vertices must not take the memory the budget keeps free.
void check_vertex_room(const TriangleMesh& mesh, uint64_t max_triangles) {
    // Divides the vertex count instead of multiplying the budget, because three times the default
    // UINT64_MAX would wrap. With a budget of 2, the sixth vertex is let in (5 / 3 = 1) and the
    // seventh refused (6 / 3 = 2).
    if (mesh.vertices.size() / 3 >= max_triangles)
        fail("holds more than " + std::to_string(mesh.vertices.size()) + " vertices, three for each of the " +
             std::to_string(max_triangles) + " triangles the scene's budget leaves");
}

// Checked as the triangles come, not once the file is read: a file within the size limit
// may hold far more triangles than the memory the budget allows.
void add_polygon(TriangleMesh& mesh, const std::vector<int64_t>& corners, uint64_t max_triangles) {
    // Needs at least 3 corners, which each caller checks first: with fewer, the unsigned
    // subtraction could wrap. A polygon of n corners makes n - 2 triangles, so corners 4 5 6 7
    // become (4, 5, 6) and (4, 6, 7).
    check_budget(mesh.triangles.size() + corners.size() - 2, max_triangles);
    for (size_t k = 2; k < corners.size(); ++k)
        mesh.triangles.emplace_back(static_cast<int>(corners[0]), static_cast<int>(corners[k - 1]),
                                    static_cast<int>(corners[k]));
}

// Tells the binary form by its exact length before looking for "solid", because a binary header
// may start with that word too. Neither form merges equal corners: each triangle of a binary file,
// and each facet of a text one, brings its own vertices.
void read_stl(const std::string& bytes, TriangleMesh& mesh, uint64_t max_triangles) {
    if (bytes.size() >= 84) {
        uint32_t count;
        std::memcpy(&count, bytes.data() + 80, 4);
        // Multiplied in 64 bits, since 50 times a 32-bit count can wrap and match a small file by
        // accident. Two triangles need 84 + 100 = 184 bytes.
        if (84 + 50 * uint64_t{count} == bytes.size()) {
            check_budget(count, max_triangles);  // before the room for them is taken
            mesh.vertices.resize(size_t{count} * 3);
            mesh.triangles.resize(count);
            for (uint32_t i = 0; i < count; ++i) {
                float values[9];
                // Each 50-byte record starts with a 12-byte normal, which is skipped, then holds
                // nine floats; its last 2 bytes are not read. Triangle 1 starts at byte 134 and
                // its corners at byte 146.
                std::memcpy(values, bytes.data() + 84 + 50 * size_t{i} + 12, sizeof values);
                for (int c = 0; c < 3; ++c)
                    mesh.vertices[size_t{i} * 3 + c] = Eigen::Vector3d(values[3 * c], values[3 * c + 1], values[3 * c + 2]);
                mesh.triangles[i] = Eigen::Vector3i(3 * i, 3 * i + 1, 3 * i + 2);
            }
            return;
        }
        // With the wrong length and no "solid" it can only be a damaged binary file. With "solid"
        // it falls through to the text reader.
        if (bytes.compare(0, 5, "solid") != 0)
            fail("binary STL of " + std::to_string(count) + " triangles needs " + std::to_string(84 + 50 * uint64_t{count}) +
                 " bytes, the file has " + std::to_string(bytes.size()));
    }
    if (bytes.compare(0, 5, "solid") != 0) fail("not an STL file (too short, and no \"solid\" at the start)");
    Words words(bytes);
    std::vector<int64_t> loop;
    // Only "vertex" and "endloop" lines matter. Others, facet normals among them, are skipped
    // whole, so the order of the corners is all that tells a triangle's side.
    while (!words.AtEnd()) {
        const std::string word = words.Next();
        if (word == "vertex") {
            const double x = words.Number("x"), y = words.Number("y"), z = words.Number("z");
            // The size before the vertex is added is the index it will have.
            loop.push_back(static_cast<int64_t>(mesh.vertices.size()));
            check_vertex_room(mesh, max_triangles);
            mesh.vertices.emplace_back(x, y, z);
        } else if (word == "endloop") {
            if (loop.size() < 3) fail("a facet with fewer than 3 vertices on line " + std::to_string(words.Line()));
            add_polygon(mesh, loop, max_triangles);
            // Without this the next facet would start with the corners of this one.
            loop.clear();
        }
        words.SkipLine();
    }
}

// Reads "v" and "f" lines and skips the rest. A face can use only vertices that stand above it in
// the file, since indices are checked against those read so far.
void read_obj(const std::string& bytes, TriangleMesh& mesh, uint64_t max_triangles) {
    Words words(bytes);
    std::vector<int64_t> corners;
    while (!words.AtEnd()) {
        const std::string tag = words.Next();
        if (tag == "v") {
            // Anything after the third number is dropped by SkipLine below.
            const double x = words.Number("x"), y = words.Number("y"), z = words.Number("z");
            check_vertex_room(mesh, max_triangles);
            mesh.vertices.emplace_back(x, y, z);
        } else if (tag == "f") {
            corners.clear();
            for (std::string corner = words.Next(); !corner.empty(); corner = words.Next()) {
                char* stop = nullptr;
                // strtoll reports an overflow through errno and never clears it, so a value left
                // from an earlier call would refuse a good index.
                errno = 0;
                const long long index = std::strtoll(corner.c_str(), &stop, 10);
                // "5/2/3" stops at the slash and gives 5, the texture and normal indices being
                // ignored; "5x" and "/2" are refused.
                if (stop == corner.c_str() || (*stop && *stop != '/') || errno)
                    fail("a face corner " + InputFile::Quote(corner) + " on line " + std::to_string(words.Line()) + " is not an index");
                // Counted from 1, or backwards from the last vertex read.
                const long long count = static_cast<long long>(mesh.vertices.size());
                // With 10 vertices read, 1 gives 0, 10 gives 9, -1 gives 9 and -10 gives 0; 11 and
                // -11 fall outside and are refused below.
                const long long zero_based = index > 0 ? index - 1 : count + index;
                if (index == 0 || zero_based < 0 || zero_based >= count)
                    fail("face index " + std::to_string(index) + " on line " + std::to_string(words.Line()) +
                         " is out of range (" + std::to_string(count) + " vertices so far)");
                corners.push_back(zero_based);
            }
            if (corners.size() < 3) fail("a face with fewer than 3 corners on line " + std::to_string(words.Line()));
            add_polygon(mesh, corners, max_triangles);
        }
        words.SkipLine();
    }
}

// PLY -------------------------------------------------------------------------

enum class Format { Ascii, Little, Big };

// For a list, `size` and `kind` describe its entries, and `count_size` and `count_kind` the number
// stored in front of them.
struct Property {
    std::string name;
    int size = 0;  // bytes of the value; 0 for none
    char kind = 'f';  // 'i' signed, 'u' unsigned, 'f' float
    bool list = false;
    int count_size = 0;
    char count_kind = 'u';
};

// The properties stay in header order, which is the order of their values in the data. Unused ones
// are kept as well, since their sizes are needed to reach the values after them.
struct Element {
    std::string name;
    uint64_t count = 0;
    std::vector<Property> properties;
};

// Leaves `size` and `kind` untouched when the name is unknown. No integer type here is wider than
// 4 bytes, so a double holds each of their values exactly.
bool scalar_type(const std::string& name, int& size, char& kind) {
    static const struct {
        const char* names[2];
        int size;
        char kind;
    } types[] = {{{"char", "int8"}, 1, 'i'},   {{"uchar", "uint8"}, 1, 'u'},  {{"short", "int16"}, 2, 'i'},
                 {{"ushort", "uint16"}, 2, 'u'}, {{"int", "int32"}, 4, 'i'},   {{"uint", "uint32"}, 4, 'u'},
                 {{"float", "float32"}, 4, 'f'}, {{"double", "float64"}, 8, 'f'}};
    for (const auto& type : types)
        if (name == type.names[0] || name == type.names[1]) {
            size = type.size;
            kind = type.kind;
            return true;
        }
    return false;
}

// Reads values one after another from byte `at`, moving on by each one's size, so a caller must
// read everything in file order, wanted or not. It refers to `bytes` without copying it.
class BinaryCursor {
public:
    BinaryCursor(const std::string& bytes, size_t at, bool big) : bytes_(bytes), at_(at), big_(big) {}
    double Value(int size, char kind) {
        // Tested before the copy, so a short file ends in a message and not in a read past the
        // buffer.
        if (at_ + size > bytes_.size()) fail("truncated: the header announces more data than the file holds");
        unsigned char raw[8];
        std::memcpy(raw, bytes_.data() + at_, size);
        at_ += size;
        // Puts the lowest byte first, the order the copies below rely on.
        if (big_) std::reverse(raw, raw + size);
        switch (kind) {
            case 'f': {
                if (size == 4) {
                    float f;
                    std::memcpy(&f, raw, 4);
                    return f;
                }
                double d;
                std::memcpy(&d, raw, 8);
                return d;
            }
            case 'i': {
                int64_t v = 0;
                std::memcpy(&v, raw, size);
                // For a one-byte 0xFF the shift is 56, which takes 255 up to the top byte and back
                // down as -1.
                const int shift = 64 - 8 * size;
                return static_cast<double>((v << shift) >> shift);  // sign-extend
            }
            default: {
                uint64_t v = 0;
                std::memcpy(&v, raw, size);
                return static_cast<double>(v);
            }
        }
    }

private:
    const std::string& bytes_;
    size_t at_;
    bool big_;
};

// Reads the header into a list of elements, then walks the data by that list. One loop serves all
// three formats, because `value` hides where a number comes from.
void read_ply(const std::string& bytes, TriangleMesh& mesh, uint64_t max_triangles) {
    size_t at = 0;
    auto header_line = [&]() {
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos) fail("the header has no end_header line");
        std::string line = bytes.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // After the end_header line this leaves `at` on the first byte of the data.
        at = end + 1;
        return line;
    };
    if (header_line() != "ply") fail("not a PLY file");
    Format format = Format::Ascii;
    bool formatted = false;
    std::vector<Element> elements;
    for (std::string line = header_line(); line != "end_header"; line = header_line()) {
        Words words(line);
        const std::string keyword = words.Next();
        if (keyword == "format") {
            const std::string name = words.Next();
            // The comma expression is there for its type: fail() throws, so the Format::Ascii
            // after it is never used.
            format = name == "ascii" ? Format::Ascii : name == "binary_little_endian" ? Format::Little
                     : name == "binary_big_endian" ? Format::Big : (fail("unknown format " + InputFile::Quote(name)), Format::Ascii);
            formatted = true;
        } else if (keyword == "element") {
            Element element;
            element.name = words.Next();
            const std::string count = words.Next();
            char* stop = nullptr;
            element.count = std::strtoull(count.c_str(), &stop, 10);
            // strtoull takes a minus sign and wraps the value, hence the look at the first
            // character. A count too large for 64 bits comes back as the maximum and is refused by
            // the size check after the header.
            if (count.empty() || *stop || count[0] == '-') fail("element " + InputFile::Quote(element.name) + " has no count");
            elements.push_back(element);
        } else if (keyword == "property") {
            if (elements.empty()) fail("a property before any element");
            Property property;
            std::string type = words.Next();
            if (type == "list") {
                property.list = true;
                if (!scalar_type(words.Next(), property.count_size, property.count_kind) || property.count_kind == 'f')
                    fail("a list property needs an integer count type");
                type = words.Next();
            }
            if (!scalar_type(type, property.size, property.kind)) fail("unknown property type " + InputFile::Quote(type));
            property.name = words.Next();
            elements.back().properties.push_back(property);
        } else if (keyword != "comment" && keyword != "obj_info" && !keyword.empty()) {
            fail("unknown header line " + InputFile::Quote(line));
        }
    }
    if (!formatted) fail("the header has no format line");
    // Every vertex takes at least a byte (binary) or two (ASCII): a count beyond that is a lie.
    for (const Element& element : elements)
        if (element.count > bytes.size()) fail("element " + InputFile::Quote(element.name) + " announces more items than the file could hold");

    BinaryCursor binary(bytes, at, format == Format::Big);
    const std::string body = format == Format::Ascii ? bytes.substr(at) : std::string();
    Words words(body);  // holds pointers into `body`
    // Text ignores the size and kind; binary needs both to know how far to move.
    auto value = [&](int size, char kind) { return format == Format::Ascii ? words.Number("a property", true) : binary.Value(size, kind); };
    std::vector<int64_t> corners;
    // Elements are read in header order, so a face element placed before the vertices finds none
    // to refer to and is refused.
    for (const Element& element : elements) {
        const bool vertex = element.name == "vertex", face = element.name == "face";
        // -1 stands for absent. It equals no property's position, so in other elements no value
        // lands in `point` and no list is taken for indices.
        int axes[3] = {-1, -1, -1};
        int indices = -1;
        for (size_t p = 0; p < element.properties.size(); ++p) {
            const Property& property = element.properties[p];
            for (int axis = 0; axis < 3; ++axis)
                if (vertex && !property.list && property.name == std::string(1, "xyz"[axis])) axes[axis] = static_cast<int>(p);
            if (face && property.list && (property.name == "vertex_indices" || property.name == "vertex_index"))
                indices = static_cast<int>(p);
        }
        if (vertex && (axes[0] < 0 || axes[1] < 0 || axes[2] < 0)) fail("the vertex element lacks x, y or z");
        if (face && indices < 0) fail("the face element has no vertex_indices list");
        for (uint64_t item = 0; item < element.count; ++item) {
            Eigen::Vector3d point = Eigen::Vector3d::Zero();
            for (size_t p = 0; p < element.properties.size(); ++p) {
                const Property& property = element.properties[p];
                if (!property.list) {
                    // Read even when no axis wants it, to bring the cursor to the next property.
                    const double v = value(property.size, property.kind);
                    for (int axis = 0; axis < 3; ++axis)
                        if (axes[axis] == static_cast<int>(p)) point[axis] = v;
                    continue;
                }
                // Counts and indices may be stored as any type, floats too: range-check them as doubles,
                // since converting an out-of-range double to an integer is undefined.
                const double length = value(property.count_size, property.count_kind);
                // Written as a negated range so that NaN, which fails both comparisons, is refused
                // too. The limit applies to every list, including those whose entries are thrown
                // away.
                if (!(length >= 0 && length <= 1000) || length != std::floor(length))
                    fail("a list of " + number_text(length) + " entries");
                const bool is_indices = static_cast<int>(p) == indices;
                corners.clear();
                for (int k = 0; k < static_cast<int>(length); ++k) {
                    const double corner = value(property.size, property.kind);
                    // Comes after the read, because the entries of an unused list still have to be
                    // passed.
                    if (!is_indices) continue;
                    if (!(corner >= 0 && corner < static_cast<double>(mesh.vertices.size())))
                        fail("face " + std::to_string(item) + " uses vertex " + number_text(corner) + " of " +
                             std::to_string(mesh.vertices.size()));
                    corners.push_back(static_cast<int64_t>(corner));
                }
                if (!is_indices) continue;
                if (corners.size() < 3) fail("face " + std::to_string(item) + " has fewer than 3 corners");
                add_polygon(mesh, corners, max_triangles);
            }
            // Added once all the item's properties are read, as x, y and z may come in any order
            // with others between them.
            if (vertex) {
                check_vertex_room(mesh, max_triangles);
                mesh.vertices.push_back(point);
            }
        }
    }
}

std::string lower_extension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot in a folder's name is no extension: "/a.b/mesh" gives an empty string, while
    // "Part.STL" gives "stl".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace

// Clears `mesh` first and again on the failures caught below, so a caller handed a message never
// sees a half-read mesh.
std::string ReadTriangleMesh(const std::string& path, double scale, TriangleMesh& mesh, uint64_t max_triangles) {
    mesh = TriangleMesh{};
    mesh.source = path;
    try {
        // Checked before the file is opened, so a wrong extension costs no reading.
        const std::string extension = lower_extension(path);
        if (extension != "stl" && extension != "ply" && extension != "obj")
            fail("the extension must be .stl, .ply or .obj");
        const std::string bytes = read_file(path);
        if (extension == "stl") read_stl(bytes, mesh, max_triangles);
        else if (extension == "ply") read_ply(bytes, mesh, max_triangles);
        else read_obj(bytes, mesh, max_triangles);
        if (mesh.triangles.empty()) fail("no triangles");
        // Triangles store their indices as int, and add_polygon narrows them without a check; a
        // mesh large enough for that to matter is refused here.
        if (mesh.vertices.size() > static_cast<size_t>(INT32_MAX)) fail("more than 2^31 vertices");
        // Checked once scaled, as the document's poses are: a finite coordinate can still
        // overflow, or land farther out than any pose may, when multiplied by the scale.
        for (Eigen::Vector3d& vertex : mesh.vertices) {
            if (!vertex.allFinite()) fail("a vertex coordinate is not finite");
            vertex *= scale;
            // Negated so that an infinite or NaN product fails as well. A coordinate of 20000 at
            // scale 1000 becomes 2e7 and is refused.
            if (!(vertex.cwiseAbs().maxCoeff() <= kMaxVertexMm))
                fail("a vertex coordinate is beyond " + number_text(kMaxVertexMm) + " mm once scaled");
        }
        // Starting from opposite infinities, the first vertex sets both corners. There is at least
        // one, since a mesh without triangles was refused above.
        Eigen::Vector3d low = Eigen::Vector3d::Constant(INFINITY), high = Eigen::Vector3d::Constant(-INFINITY);
        for (const Eigen::Vector3d& vertex : mesh.vertices) {
            low = low.cwiseMin(vertex);
            high = high.cwiseMax(vertex);
        }
        // The middle of the box and half its diagonal, which reaches every vertex though it may
        // not be the tightest ball. A box from (0, 0, 0) to (2, 4, 4) gives (1, 2, 2) and 3.
        mesh.bounds = {(low + high) / 2, (high - low).norm() / 2};
        return {};
    } catch (const MeshError& error) {
        mesh = TriangleMesh{};
        return error.message;
    } catch (const std::bad_alloc&) {
        mesh = TriangleMesh{};
        return "out of memory";
    }
}

}  // namespace virt
