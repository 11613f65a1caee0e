// Point maps: organised grids of points in millimetres, NaN where nothing was
// measured, with optional normals of the same layout.
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <new>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/faults.h"
#include "data/cloud_records.h"
#include "data/point_cloud.h"

namespace virt {
namespace {

// `writer`, when given, receives the lock to read the map whole under.
std::shared_ptr<PointMapData> FindPointMap(const Ondo::PointMap& handle, const char* function,
                                           WriterLock* writer = nullptr) {
    // One lookup gives both the object and its lock, so the two belong to the same map.
    Registered<PointMapData> found = PointMaps().GetWithWriter(handle);
    if (!found.object)
        SetError(Ondo::Error_InvalidHandle, "%s: the point map handle is empty, stale or destroyed", function);
    // This move runs after a failed lookup too, so callers test the returned pointer before they
    // use the lock.
    if (writer) *writer = std::move(found.writer);
    return found.object;
}

// Each side is widened before multiplying, so the product is not formed in int. A negative side
// would turn into a huge count, which is why sizes pass CheckPointMapSize before a map is made.
size_t PointCount(const Ondo::Size& size) {
    return static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
}

// Save takes a handle with both fields zero to mean "no colours"; a stale handle is not empty by
// this test and fails in ColourSource instead.
bool IsEmptyHandle(const Ondo::Handle& handle) { return handle.slot == 0 && handle.generation == 0; }

// Has to run before MillimetresPer, which reports no error and treats every value other than Meter
// as millimetres.
bool CheckUnit(Ondo::PointMapUnit::Enum unit, const char* function) {
    if (unit == Ondo::PointMapUnit::Meter || unit == Ondo::PointMapUnit::Millimeter) return true;
    SetError(Ondo::Error_InvalidArgument, "%s: unknown unit %d", function, static_cast<int>(unit));
    return false;
}

// Callers fill the map completely first, because from here on it can be found through its handle.
Ondo::PointMap Register(std::shared_ptr<PointMapData> map) {
    return MakeHandle<Ondo::PointMap>(PointMaps().Add(std::move(map)));
}

// The image whose pixels colour a saved point map, and in `writer` its lock; null with
// the last error set when it cannot be used.
std::shared_ptr<ImageData> ColourSource(const Ondo::Image& image, const PointMapData& map, WriterLock& writer) {
    Registered<ImageData> found = Images().GetWithWriter(image);
    std::shared_ptr<ImageData> colours = std::move(found.object);
    writer = std::move(found.writer);
    if (!colours) {
        SetError(Ondo::Error_InvalidHandle, "Ondo::PointMap::Save: the image handle is stale or destroyed");
        return nullptr;
    }
    // Pixels are matched to points by grid position, so both sides must agree; an equal pixel
    // count in another shape is refused.
    if (colours->size.width != map.size.width || colours->size.height != map.size.height) {
        SetError(Ondo::Error_InvalidArgument, "Ondo::PointMap::Save: the image is %d x %d, the point map %d x %d",
                 colours->size.width, colours->size.height, map.size.width, map.size.height);
        return nullptr;
    }
    const bool known_type = colours->type == Ondo::ImageType::Mono8 || colours->type == Ondo::ImageType::RGB8 ||
                            colours->type == Ondo::ImageType::BGR8;
    // Missing pixels are accepted for a map without points, since there is nothing to colour.
    if (!known_type || (!colours->pixels && PointCount(map.size) > 0)) {
        SetError(Ondo::Error_InvalidArgument, "Ondo::PointMap::Save: the image has no Mono8, RGB8 or BGR8 pixels");
        return nullptr;
    }
    return colours;
}

}  // namespace

bool CheckPointMapSize(const Ondo::Size& size, const char* function) {
    // Tested before the product, because two negative sides would pass the limit: -2 x -3 gives 6.
    // Zero sides are allowed and make an empty map.
    if (size.width < 0 || size.height < 0) {
        SetError(Ondo::Error_InvalidArgument, "%s: negative size %d x %d", function, size.width, size.height);
        return false;
    }
    // The product is taken in 64 bits; in 32 bits 65536 x 65536 would wrap to 0 and pass. The
    // limit itself is allowed: 8192 x 8192 is exactly 67,108,864 points, while 8193 x 8192 is
    // refused.
    if (static_cast<int64_t>(size.width) * size.height > kMaxPoints) {
        SetError(Ondo::Error_InvalidArgument, "%s: size %d x %d exceeds the %lld points a map may hold", function,
                 size.width, size.height, static_cast<long long>(kMaxPoints));
        return false;
    }
    return true;
}

// Call it before the first write to the vector, as the advice helps only pages not yet touched.
// Filling in at most `count` values afterwards keeps this same buffer.
void ReserveLargePages(PointValues& values, size_t count) {
    values.reserve(count);
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(values.data());
    // The start is rounded up and the end down to 2 MiB borders, so the advice covers only huge
    // pages wholly inside the buffer. A buffer of 8 MiB starting at 3 MiB ends at 11 MiB and gives
    // the range 4 to 10 MiB, three huge pages.
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + count * sizeof(double)) & ~(kHugePage - 1);
    // A small buffer may hold no whole huge page, and `last` can then lie below `first`, where the
    // subtraction would wrap. The result is ignored because a refused hint leaves ordinary pages
    // that work as well.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reading multiplies by this factor and saving divides by it: 1.5 in a file in metres becomes 1500
// in memory and is saved as 1.5 again.
double MillimetresPer(Ondo::PointMapUnit::Enum unit) { return unit == Ondo::PointMapUnit::Meter ? 1000.0 : 1.0; }

std::shared_ptr<PointMapData> ReadPointCloud(const std::string& path, const Ondo::Size& size, double scale) {
    InputFile file(path);
    if (!file.Open()) return nullptr;
    if (file.size() == 0) {
        file.Fail("the file is empty");
        return nullptr;
    }
    std::string first_line;
    // This consumes the line that identifies the format, so the PLY reader starts after it and the
    // PCD reader is handed its text.
    if (!file.ReadLine(first_line, kMaxHeaderLine)) return nullptr;
    try {
        if (first_line == "ply") return ReadPlyAfterMagic(file, size, scale);
        const std::vector<std::string> words = SplitWords(first_line);
        // A PCD header may open with a # comment or directly with a keyword. A blank first line
        // yields no words and falls through to the error below.
        if (!words.empty() && (words[0][0] == '#' || words[0] == "VERSION" || words[0] == "FIELDS"))
            return ReadPcd(file, first_line, size, scale);
    } catch (const std::bad_alloc&) {
        file.Fail("not enough memory for the points");
        return nullptr;
    }
    file.Fail("not a PLY or PCD file");
    return nullptr;
}

}  // namespace virt

namespace Ondo {

PointMap PointMap::Create(PointMapType::Enum type, const Size& size, double* data, bool own) try {
    OV_ENTER(PointMap, "Ondo::PointMap::Create", type, size, data, own);
    if (type != PointMapType::PointsOnly && type != PointMapType::PointsNormals)
        return virt::Fail(PointMap{}, Error_InvalidArgument,
                          "Ondo::PointMap::Create: type " + std::to_string(type) + " is not PointsOnly or PointsNormals");
    if (!virt::CheckPointMapSize(size, "Ondo::PointMap::Create")) return PointMap{};
    // Three doubles per point; at the size limit that is 201,326,592 values, or 1.5 GiB, and
    // normals double it.
    const size_t values = virt::PointCount(size) * 3;
    // A null pointer is fine for an owning map, which is then filled with NaN, and for a map
    // without points.
    if (!data && !own && values > 0)
        return virt::Fail(PointMap{}, Error_InvalidArgument,
                          "Ondo::PointMap::Create: a map that refers to the caller's points needs a data pointer");
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    try {
        auto map = std::make_shared<virt::PointMapData>();
        map->type = type;
        map->size = size;
        if (own) {
            virt::ReserveLargePages(map->owned_points, values);
            if (data)
                map->owned_points.assign(data, data + values);
            else
                map->owned_points.assign(values, nan);
            map->points = map->owned_points.data();
        } else {
            // Nothing is copied here, so the caller's buffer must stay valid for as long as the
            // map is used.
            map->points = data;
        }
        // Normals belong to the map even when the points are the caller's. They start as NaN,
        // meaning not measured.
        if (type == PointMapType::PointsNormals) {
            virt::ReserveLargePages(map->normals, values);
            map->normals.assign(values, nan);
        }
        return virt::Register(std::move(map));
    } catch (const std::bad_alloc&) {
        return virt::Fail(PointMap{}, Error_OutOfMemory, "Ondo::PointMap::Create: not enough memory");
    }
} OV_CATCH(PointMap{})

void PointMap::Destroy(PointMap point_map, bool no_reuse) try {
    OV_ENTER(void, "Ondo::PointMap::Destroy", point_map, no_reuse);
    if (!virt::PointMaps().Remove(point_map))
        virt::SetError(Error_InvalidHandle, "Ondo::PointMap::Destroy: the point map handle is empty, stale or destroyed");
} OV_CATCH()

PointMap PointMap::CreateFromFile(const char* path, const Size& size, PointMapUnit::Enum unit) try {
    OV_ENTER(PointMap, "Ondo::PointMap::CreateFromFile", path, size, unit);
    if (!path) return virt::Fail(PointMap{}, Error_InvalidArgument, "Ondo::PointMap::CreateFromFile: no file path given");
    if (!virt::CheckUnit(unit, "Ondo::PointMap::CreateFromFile") ||
        !virt::CheckPointMapSize(size, "Ondo::PointMap::CreateFromFile"))
        return PointMap{};
    auto map = virt::ReadPointCloud(path, size, virt::MillimetresPer(unit));
    // ReadPointCloud has already set the error when it returns null, so only an empty handle is
    // passed on.
    return map ? virt::Register(std::move(map)) : PointMap{};
} OV_CATCH(PointMap{})

bool PointMap::IsValid() const try {
    OV_ENTER(bool, "Ondo::PointMap::IsValid");
    // Asks the registry directly instead of through FindPointMap, so a dead handle is a plain
    // false and not an InvalidHandle error.
    return virt::PointMaps().Get(*this) != nullptr;
} OV_CATCH(false)

Size PointMap::GetSize() const try {
    OV_ENTER(Size, "Ondo::PointMap::GetSize");
    // The shared pointer keeps the map alive for the rest of the call, even if another thread
    // destroys the handle meanwhile.
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::GetSize");
    return map ? map->size : Size{};
} OV_CATCH(Size{})

PointMapType::Enum PointMap::GetType() const try {
    OV_ENTER(PointMapType::Enum, "Ondo::PointMap::GetType");
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::GetType");
    return map ? map->type : PointMapType::None;
} OV_CATCH(PointMapType::None)

PointMap PointMap::Clone() const try {
    OV_ENTER(PointMap, "Ondo::PointMap::Clone");
    virt::WriterLock writer;
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::Clone", &writer);
    if (!map) return PointMap{};
    // Held until the copy is registered, so that points and normals are both read under the map's
    // lock.
    const virt::WholeRead reading(writer);
    try {
        auto copy = std::make_shared<virt::PointMapData>();
        copy->type = map->type;
        copy->size = map->size;
        const size_t values = virt::PointCount(map->size) * 3;
        virt::ReserveLargePages(copy->owned_points, values);
        // The copy owns its points even when the source refers to a caller's buffer, so it does
        // not depend on that buffer's lifetime.
        copy->owned_points.assign(map->points, map->points + values);
        copy->points = copy->owned_points.data();
        if (!map->normals.empty()) {
            virt::ReserveLargePages(copy->normals, values);
            copy->normals.assign(map->normals.begin(), map->normals.end());
        }
        copy->timestamp = map->timestamp.load();
        return virt::Register(std::move(copy));
    } catch (const std::bad_alloc&) {
        return virt::Fail(PointMap{}, Error_OutOfMemory, "Ondo::PointMap::Clone: not enough memory");
    }
} OV_CATCH(PointMap{})

double* PointMap::GetPointDataPtr() const try {
    OV_ENTER(double*, "Ondo::PointMap::GetPointDataPtr");
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::GetPointDataPtr");
    // The pointer does not keep the map alive: `map` is released on return, and owned points go
    // with the map once it is destroyed.
    return map ? map->points : nullptr;
} OV_CATCH(nullptr)

double* PointMap::GetNormalDataPtr() const try {
    OV_ENTER(double*, "Ondo::PointMap::GetNormalDataPtr");
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::GetNormalDataPtr");
    // A map without normals gives null with no error set here, unlike a bad handle.
    return map && !map->normals.empty() ? map->normals.data() : nullptr;
} OV_CATCH(nullptr)

bool PointMap::Save(const char* path, PointMapUnit::Enum unit, bool binary, const Image& image) const try {
    OV_ENTER(bool, "Ondo::PointMap::Save", path, unit, binary, image);
    // Declared before `reading`, so that they are destroyed after it.
    virt::WriterLock map_writer, image_writer;
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::Save", &map_writer);
    if (!map) return false;
    if (!path) return virt::Fail(false, Error_InvalidArgument, "Ondo::PointMap::Save: no file path given");
    if (!virt::CheckUnit(unit, "Ondo::PointMap::Save")) return false;
    const std::string extension = virt::LowerExtension(path);
    if (extension != "ply" && extension != "pcd")
        return virt::Fail(false, Error_InvalidArgument,
                          std::string("Ondo::PointMap::Save: cannot save ") + path + ": the extension must be .ply or .pcd");
    std::shared_ptr<virt::ImageData> colours;
    if (!virt::IsEmptyHandle(image)) {
        colours = virt::ColourSource(image, *map, image_writer);
        if (!colours) return false;
    }
    // Both locks are taken in one step, after the checks; without an image, `image_writer` is
    // still in its default state.
    const virt::WholeRead reading(map_writer, image_writer);
    virt::CloudSource cloud;
    cloud.size = map->size;
    cloud.points = map->points;
    cloud.normals = map->normals.empty() ? nullptr : map->normals.data();
    // `cloud` holds only raw pointers; `map` and `colours` keep the data alive until the writer
    // returns.
    cloud.colours = colours.get();
    cloud.millimetres_per_unit = virt::MillimetresPer(unit);
    try {
        return extension == "ply" ? virt::WritePly(path, cloud, binary) : virt::WritePcd(path, cloud, binary);
    } catch (const std::bad_alloc&) {
        return virt::Fail(false, Error_OutOfMemory, "Ondo::PointMap::Save: not enough memory");
    }
} OV_CATCH(false)

uint64_t PointMap::GetTimestamp() const try {
    OV_ENTER(uint64_t, "Ondo::PointMap::GetTimestamp");
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::GetTimestamp");
    // SetTimestamp may have stored 0 as well, so only the last error tells a bad handle from that
    // value.
    if (!map) return 0;
    return map->timestamp.load();
} OV_CATCH(0)

bool PointMap::SetTimestamp(uint64_t timestamp) try {
    OV_ENTER(bool, "Ondo::PointMap::SetTimestamp", timestamp);
    auto map = virt::FindPointMap(*this, "Ondo::PointMap::SetTimestamp");
    if (!map) return false;
    map->timestamp = timestamp;
    return true;
} OV_CATCH(false)

}  // namespace Ondo
