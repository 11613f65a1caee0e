// Triangle meshes from files a user's CAD tool writes: STL (binary and ASCII), PLY
// (ASCII and binary, faces as vertex lists) and Wavefront OBJ. Polygons are split into
// fans of triangles.
#pragma once

#include <cstdint>
#include <string>

#include "physics/scene.h"

namespace virt {

// The farthest a vertex may lie from its mesh's origin, in millimetres once scaled: the
// bound of the document's positions.
constexpr double kMaxVertexMm = 1e6;

// Reads `path` into `mesh`, vertices multiplied by `scale` (millimetres per file unit).
// Empty on success, otherwise why not: a file that cannot be opened, a header that
// lies, a mesh with no triangles, an index out of range, a coordinate that is not finite
// or, once scaled, beyond kMaxVertexMm.
// A mesh of more than `max_triangles` is refused too (a binary STL by its header, before
// the room for its triangles is taken).
std::string ReadTriangleMesh(const std::string& path, double scale, TriangleMesh& mesh,
                             uint64_t max_triangles = UINT64_MAX);

}  // namespace virt
