// Mesh files: binary PLY with a face list, Wavefront OBJ, binary STL.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "data/cloud_records.h"

namespace virt {
namespace {

// Bounds the buffer whatever the mesh size: STL records of 50 bytes need at most 819,200 bytes at
// a time.
constexpr size_t kItemsPerChunk = 16384;

// Compares exactly with 1.0, and every other scale is labelled metres, so a further unit would
// need a name here.
const char* UnitName(double millimetres_per_unit) { return millimetres_per_unit == 1.0 ? "mm" : "m"; }

// Writes `count` fixed-size records, each built by `fill(index, out)`, in chunks.
template <class Fill>
bool WriteRecords(AtomicFile& file, size_t count, size_t record_bytes, Fill fill) {
    // Sized for the smaller of the whole set and one chunk. With no records the loop is skipped
    // and the result is true.
    std::vector<uint8_t> buffer(std::min(count, kItemsPerChunk) * record_bytes);
    // 40,000 records go out as 16,384, then 16,384, then 7,232.
    for (size_t first = 0; first < count; first += kItemsPerChunk) {
        const size_t last = std::min(count, first + kItemsPerChunk);
        uint8_t* out = buffer.data();
        // The buffer is reused between chunks, so `fill` must set every byte of its record or data
        // from an earlier chunk would reach the file.
        for (size_t i = first; i < last; ++i, out += record_bytes) fill(i, out);
        if (!file.Write(buffer.data(), (last - first) * record_bytes)) return false;
    }
    return true;
}

bool WritePlyMesh(AtomicFile& file, const MeshData& mesh, double millimetres_per_unit) {
    const size_t vertices = mesh.vertices.size() / 3, triangles = mesh.triangles.size() / 3;
    const bool normals = !mesh.normals.empty();
    std::string header = "ply\nformat binary_little_endian 1.0\n";
    header += std::string("comment triangle mesh, unit ") + UnitName(millimetres_per_unit) + "\n";
    header += "element vertex " + std::to_string(vertices) + "\n";
    header += "property double x\nproperty double y\nproperty double z\n";
    if (normals) header += "property double nx\nproperty double ny\nproperty double nz\n";
    header += "element face " + std::to_string(triangles) + "\n";
    // Each face is a one-byte length followed by that many 32-bit indices. The header's properties
    // must keep the order and types of the records written below.
    header += "property list uchar uint vertex_indices\nend_header\n";
    if (!file.Write(header)) return false;
    // 48 bytes with normals, 24 without.
    const size_t vertex_bytes = (normals ? 6 : 3) * sizeof(double);
    const bool vertices_written = WriteRecords(file, vertices, vertex_bytes, [&](size_t i, uint8_t* out) {
        // Stored millimetres are divided by the unit: with 1000 mm per unit, 250 becomes 0.25.
        const double point[3] = {mesh.vertices[3 * i] / millimetres_per_unit,
                                 mesh.vertices[3 * i + 1] / millimetres_per_unit,
                                 mesh.vertices[3 * i + 2] / millimetres_per_unit};
        // Copies the doubles in the host's byte order, so the little-endian format named in the
        // header presumes a little-endian host.
        std::memcpy(out, point, sizeof point);
        // Normals are directions and are not scaled by the unit.
        if (normals) std::memcpy(out + sizeof point, &mesh.normals[3 * i], 3 * sizeof(double));
    });
    // Faces are attempted only once all vertices are written. A record is 13 bytes: the length 3,
    // then three indices.
    return vertices_written && WriteRecords(file, triangles, 1 + 3 * sizeof(uint32_t), [&](size_t i, uint8_t* out) {
               out[0] = 3;
               // The indices start at an odd offset within the record, so they are copied as bytes
               // rather than stored through a uint32_t pointer.
               std::memcpy(out + 1, &mesh.triangles[3 * i], 3 * sizeof(uint32_t));
           });
}

bool WriteObjMesh(AtomicFile& file, const MeshData& mesh, double millimetres_per_unit) {
    const size_t vertices = mesh.vertices.size() / 3, triangles = mesh.triangles.size() / 3;
    const bool normals = !mesh.normals.empty();
    // Written directly to the file before the TextOut exists, so it comes ahead of all text sent
    // through that object.
    if (!file.Write(std::string("# triangle mesh, unit ") + UnitName(millimetres_per_unit) + "\n")) return false;
    auto out = std::make_unique<TextOut>(file);
    // Emits one line of a tag and three numbers; normals pass a divisor of 1 to stay unscaled.
    auto triple = [&out](const char* tag, const double* values, double divisor) {
        out->Text(tag);
        for (int axis = 0; axis < 3; ++axis) {
            out->Char(' ');
            out->Number(values[axis] / divisor);
        }
        return out->EndLine();
    };
    for (size_t i = 0; i < vertices; ++i)
        if (!triple("v", &mesh.vertices[3 * i], millimetres_per_unit)) return false;
    if (normals)
        for (size_t i = 0; i < vertices; ++i)
            if (!triple("vn", &mesh.normals[3 * i], 1.0)) return false;
    for (size_t i = 0; i < triangles; ++i) {
        out->Char('f');
        for (int corner = 0; corner < 3; ++corner) {
            const unsigned index = mesh.triangles[3 * i + corner] + 1;  // OBJ counts from 1
            out->Char(' ');
            out->Number(index);
            // Vertex and normal share one number because both lists have the same order. The
            // triangle 0, 2, 1 becomes "f 1//1 3//3 2//2", the empty middle being the texture
            // slot, or "f 1 3 2" without normals.
            if (normals) {
                out->Text("//");
                out->Number(index);
            }
        }
        if (!out->EndLine()) return false;
    }
    // Text still held by the TextOut must go out before it is destroyed, and a failure here counts
    // as a failed write.
    return out->Flush();
}

bool WriteStlMesh(AtomicFile& file, const MeshData& mesh, double millimetres_per_unit) {
    const size_t triangles = mesh.triangles.size() / 3;
    // Binary STL must not start with "solid", which readers take for the ASCII form.
    char header[80] = {};
    // The text is shorter than the array, so the rest of the 80 bytes stays zero; the whole array
    // is written, as the format has a fixed header size.
    std::snprintf(header, sizeof header, "binary STL triangle mesh, unit %s", UnitName(millimetres_per_unit));
    const uint32_t count = static_cast<uint32_t>(triangles);
    if (!file.Write(header, sizeof header) || !file.Write(&count, sizeof count)) return false;
    // 50 bytes are twelve floats, the normal and three corners, plus a two-byte field. STL has no
    // index list, so shared vertices are repeated in each triangle.
    return WriteRecords(file, triangles, 50, [&](size_t i, uint8_t* out) {
        double corner[3][3];
        for (int c = 0; c < 3; ++c)
            for (int axis = 0; axis < 3; ++axis)
                corner[c][axis] = mesh.vertices[3 * mesh.triangles[3 * i + c] + axis] / millimetres_per_unit;
        const double u[3] = {corner[1][0] - corner[0][0], corner[1][1] - corner[0][1], corner[1][2] - corner[0][2]};
        const double v[3] = {corner[2][0] - corner[0][0], corner[2][1] - corner[0][1], corner[2][2] - corner[0][2]};
        // The cross product follows the winding: corners (0, 0, 0), (0, 1, 0), (1, 0, 0) give (0,
        // 0, -1). It is the flat normal of the face; the mesh's own vertex normals are not used.
        double normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        float values[12];
        // A triangle without area has length 0 and gets a zero normal instead of a division by
        // zero.
        for (int axis = 0; axis < 3; ++axis) values[axis] = length > 0 ? static_cast<float>(normal[axis] / length) : 0.0f;
        for (int c = 0; c < 3; ++c)
            for (int axis = 0; axis < 3; ++axis) values[3 + 3 * c + axis] = static_cast<float>(corner[c][axis]);
        std::memcpy(out, values, sizeof values);
        out[48] = out[49] = 0;  // attribute byte count
    });
}

}  // namespace

bool WriteMesh(const std::string& path, const MeshData& mesh, double millimetres_per_unit) {
    const std::string extension = LowerExtension(path);
    // The format is settled before the file is opened, so an unsupported extension fails without
    // touching the disk.
    bool (*writer)(AtomicFile&, const MeshData&, double) = nullptr;
    if (extension == "ply") writer = WritePlyMesh;
    else if (extension == "obj") writer = WriteObjMesh;
    else if (extension == "stl") writer = WriteStlMesh;
    else
        return Fail(false, Ondo::Error_InvalidArgument,
                    "Ondo::Mesh::Save: cannot save " + path + ": the extension must be .ply, .obj or .stl");
    AtomicFile file(path);
    if (!file.Open()) return false;
    writer(file, mesh, millimetres_per_unit);
    return file.Commit();
}

}  // namespace virt
