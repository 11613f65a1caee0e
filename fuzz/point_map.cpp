// Point-map files, PLY and PCD (told apart by content). The first four bytes are the
// size the caller asks for (width, then height, 16-bit little-endian), the rest is
// the file.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const Ondo::Size asked(data[0] | data[1] << 8, data[2] | data[3] << 8);
    fuzz::ClearLastError();
    Ondo::PointMap map = Ondo::PointMap::CreateFromFile(fuzz::AsFile(data + 4, size - 4), asked,
                                                        Ondo::PointMapUnit::Millimeter);
    if (!map.IsValid()) {
        fuzz::CheckFailure("PointMap::CreateFromFile");
        return 0;
    }
    const Ondo::Size loaded = map.GetSize();
    if (loaded.width != asked.width || loaded.height != asked.height)
        fuzz::Broken("PointMap::CreateFromFile", "loaded a map of another size");
    const size_t values = size_t(loaded.width) * size_t(loaded.height) * 3;
    fuzz::Touch(map.GetPointDataPtr(), values * sizeof(double));
    if (map.GetType() == Ondo::PointMapType::PointsNormals)
        fuzz::Touch(map.GetNormalDataPtr(), values * sizeof(double));
    Ondo::PointMap::Destroy(map, true);
    return 0;
}
