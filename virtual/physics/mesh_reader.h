// Triangle meshes from files a user's CAD tool writes: STL (binary and ASCII), PLY
// (ASCII and binary, faces as vertex lists) and Wavefront OBJ. Polygons are split into
// fans of triangles.
#pragma once

#include <string>

#include "physics/scene.h"

namespace virt {

// Reads `path` into `mesh`, vertices multiplied by `scale` (millimetres per file unit).
// Empty on success, otherwise why not: a file that cannot be opened, a header that
// lies, a mesh with no triangles, an index out of range, a coordinate that is not finite.
std::string ReadTriangleMesh(const std::string& path, double scale, TriangleMesh& mesh);

}  // namespace virt
