// Triangle-mesh files of scene objects, which the reader tells apart by extension:
// the first byte of the input picks it (0 STL, 1 PLY, 2 OBJ, modulo 3), the rest is
// the file.
#include "physics/mesh_reader.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::NamedInput files[] = {fuzz::NamedInput("stl"), fuzz::NamedInput("ply"), fuzz::NamedInput("obj")};
    if (size < 1) return 0;
    virt::TriangleMesh mesh;
    const std::string problem = virt::ReadTriangleMesh(files[data[0] % 3].Hold(data + 1, size - 1), 1.0, mesh);
    if (!problem.empty()) {
        if (!fuzz::IsUtf8(problem)) fuzz::Broken("ReadTriangleMesh", "the message is not UTF-8");
        return 0;
    }
    if (mesh.triangles.empty()) fuzz::Broken("ReadTriangleMesh", "read a mesh without triangles");
    const int vertices = static_cast<int>(mesh.vertices.size());
    for (const auto& triangle : mesh.triangles)
        for (int corner = 0; corner < 3; ++corner)
            if (triangle[corner] < 0 || triangle[corner] >= vertices)
                fuzz::Broken("ReadTriangleMesh", "a vertex index out of range");
    for (const auto& vertex : mesh.vertices)
        if (!vertex.allFinite()) fuzz::Broken("ReadTriangleMesh", "a coordinate that is not finite");
    return 0;
}
