/*
 * Holds the process-wide tables that handles are looked up in, each built on first use so that
 * start-up order does not matter, and empties them all on a reset.
 */
#include "data/objects.h"

#include "core/hooks.h"

namespace virt {

Registry<ImageData>& Images() { static Registry<ImageData> r; return r; }
Registry<MapData>& DepthMaps() { static Registry<MapData> r; return r; }
Registry<MapData>& ConfidenceMaps() { static Registry<MapData> r; return r; }
Registry<MapData>& CorrespondMaps() { static Registry<MapData> r; return r; }
Registry<PointMapData>& PointMaps() { static Registry<PointMapData> r; return r; }
Registry<MeshData>& Meshes() { static Registry<MeshData> r; return r; }

// Widened before multiplying, so large images do not overflow int; sides must not be negative.
size_t ImageData::ByteCount() const {
    return static_cast<size_t>(size.width) * static_cast<size_t>(size.height) *
           static_cast<size_t>(PixelSize(type));
}

namespace {
// A reset is the end of a test's world: everything it made goes.
const ResetHook clear_data([] {
    // Clearing drops the tables' own references; code still holding a shared pointer keeps its
    // object.
    Images().Clear();
    DepthMaps().Clear();
    ConfidenceMaps().Clear();
    CorrespondMaps().Clear();
    PointMaps().Clear();
    Meshes().Clear();
}, 100);
}  // namespace

}  // namespace virt
