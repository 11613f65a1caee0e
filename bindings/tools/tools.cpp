// Calibration and marker tools: the fixed-marker compensator, circle-marker detection,
// the external camera and the point-cloud utilities.
//
// The SDK is told no lengths: every array or list it reads is checked here against the
// length it reads (see Ondo.h), and every count it reports is clamped to the buffer given.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "convert.h"
#include "registration.h"

namespace pyondo {

namespace {

using Ondo::CodedCircleMarker;
using Ondo::CodedCircleMarkerType;
using Ondo::kMaxMarkers;

// Numpy arguments reach the SDK in C order: the casters copy any other layout (and
// convert other dtypes and array-likes on the second overload pass).
using Bytes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// These lengths serve both as the minimum accepted from Python and as the size of output arrays.
// The extrinsic returned by GetExternalCameraExtrinsicMatrix has kExtrinsicValues floats, exactly
// what GetExternalCameraPointMap asks for, so one result can be passed on to the other.
constexpr size_t kCameraMatrixValues = 9;
constexpr size_t kDistortionValues = 5;
constexpr size_t kExtrinsicValues = 16;
constexpr size_t kRotationValues = 9;
constexpr size_t kTranslationValues = 3;

// Raises ValueError when an argument is too short; a longer one is accepted. Eight floats for a
// camera matrix give "the camera matrix needs at least 9 floats, got 8" after the function name.
// The exception carries only text, so it can be thrown while the interpreter lock is released.
void require_length(const char* function, const char* argument, uint64_t have, uint64_t need, const char* unit) {
    if (have < need)
        throw py::value_error(std::string(function) + ": " + argument + " needs at least " + std::to_string(need) +
                              " " + unit + ", got " + std::to_string(have));
}

// The pointer refers to the caller's vector and is valid only while that vector lives unchanged.
// Callers here use it within the same call that received the vector.
const float* checked(const std::vector<float>& values, size_t need, const char* function, const char* argument) {
    require_length(function, argument, values.size(), need, "floats");
    return values.data();
}

// Markers 0 to count-1 of the SDK's buffer; a count past the buffer is clamped.
std::vector<CodedCircleMarker> reported_markers(const std::array<CodedCircleMarker, kMaxMarkers>& markers, int count) {
    // The lower bound matters too: a negative count would otherwise put the end iterator before
    // the beginning. It yields an empty list instead.
    const int kept = std::clamp(count, 0, kMaxMarkers);
    return std::vector<CodedCircleMarker>(markers.begin(), markers.begin() + kept);
}

// Shared by both DetectCodedCircleMarker overloads. It touches no Python object, so both run it
// with the interpreter lock released.
std::vector<CodedCircleMarker> detect_in_image(const Ondo::Image& image, const CodedCircleMarkerType& type) {
    std::array<CodedCircleMarker, kMaxMarkers> markers;  // each built by the SDK's constructor
    int count = 0;
    Ondo::DetectCodedCircleMarker(image, type, &count, markers.data());
    return reported_markers(markers, count);
}

// An image over the array's pixels, only for the detection: destroyed before returning,
// so the SDK keeps nothing that refers to the array. Only the shapes of an image are
// taken: any other would let the SDK read width x height x channels bytes the array
// does not hold.
std::vector<CodedCircleMarker> detect_in_array(const Bytes& pixels, const CodedCircleMarkerType& type) {
    const char* function = "DetectCodedCircleMarker";
    // A two-dimensional array has no third axis to ask for and counts as one channel. An array
    // with four dimensions also gets 1 here, and is then refused by the dimension test below.
    const py::ssize_t channels = pixels.ndim() == 3 ? pixels.shape(2) : 1;
    if (pixels.ndim() < 2 || pixels.ndim() > 3 || (channels != 1 && channels != 3))
        throw py::value_error(std::string(function) + ": the image array needs shape (height, width), (height, "
                              "width, 1) or (height, width, 3), got " + shape_text(pixels));
    // Numpy shapes put rows first while Ondo::Size takes the width first, so the two are swapped
    // below: an array of shape (480, 640, 3) becomes Size{640, 480}.
    const py::ssize_t height = pixels.shape(0), width = pixels.shape(1);
    // Ondo::Size is filled with 32-bit sides. Without this limit the casts below would cut a
    // longer side down, for example 4294967297 to 1, and the image would no longer match the
    // array.
    constexpr py::ssize_t kMaxSide = std::numeric_limits<int32_t>::max();
    if (height > kMaxSide || width > kMaxSide)
        throw py::value_error(std::string(function) + ": the image array's sides must fit 32 bits, got " +
                              shape_text(pixels));
    // Three channels are taken as blue, green, red. Nothing is reordered here, so an RGB array
    // would have its red and blue swapped.
    const auto kind = channels == 3 ? Ondo::ImageType::BGR8 : Ondo::ImageType::Mono8;
    const Ondo::Size size{static_cast<int32_t>(width), static_cast<int32_t>(height)};
    uint8_t* data = const_cast<uint8_t*>(pixels.data());  // the SDK only reads it
    // Released only after the shape checks and their error texts, which read the Python array. The
    // array outlives the detection because the caller's argument still holds it.
    py::gil_scoped_release unlocked;
    const Ondo::Image image = Ondo::Image::Create(kind, size, data, false);
    std::vector<CodedCircleMarker> found = detect_in_image(image, type);
    Ondo::Image::Destroy(image, true);
    return found;
}

using ConcentricCentres2d = std::tuple<int, int, std::vector<double>>;
using ConcentricCentres3d = std::tuple<int, int, std::vector<double>, std::vector<double>>;

// The list of centres keeps its full length of 2 x kMaxMarkers whatever was found, with zeros
// where the SDK wrote nothing. The count beside it tells how many markers were reported, clamped
// to what the buffer can hold.
ConcentricCentres2d detect_concentric_2d(const Ondo::Image& image) {
    std::vector<double> centres(2 * kMaxMarkers, 0.0);
    int count = 0;
    const int status = Ondo::DetectConcentricCircleMarker2d(image, &count, centres.data());
    return {status, std::clamp(count, 0, kMaxMarkers), std::move(centres)};
}

// Works like the 2D version, with a second buffer of three doubles a marker. Both lists keep their
// full length, and the single count applies to both.
ConcentricCentres3d detect_concentric_3d(const Ondo::Image& image, const Ondo::PointMap& point_map) {
    std::vector<double> centres_2d(2 * kMaxMarkers, 0.0), centres_3d(3 * kMaxMarkers, 0.0);
    int count = 0;
    const int status =
        Ondo::DetectConcentricCircleMarker3d(image, point_map, &count, centres_2d.data(), centres_3d.data());
    return {status, std::clamp(count, 0, kMaxMarkers), std::move(centres_2d), std::move(centres_3d)};
}

using TwoCameraTransform = std::tuple<int, py::array_t<double>, py::array_t<double>>;

// Manages the interpreter lock itself, because creating the numpy results needs it while the SDK
// call does not. The status is returned without raising.
TwoCameraTransform two_camera_transform(const Ondo::PointMap& point_map_1, const Ondo::Image& image_1,
                                        const Ondo::PointMap& point_map_2, const Ondo::Image& image_2,
                                        const CodedCircleMarkerType& type) {
    // Zeroed, so if the SDK writes nothing the caller receives zeros and not stray memory.
    std::array<double, kRotationValues> rotation{};
    std::array<double, kTranslationValues> translation{};
    int status;
    {
        py::gil_scoped_release unlocked;
        status = Ondo::GetTwoCameraTransformByCodedCircleMarker(point_map_1, image_1, point_map_2, image_2, type,
                                                                rotation.data(), translation.data());
    }
    // The nine values are copied in order into a row-major 3 x 3 array: value 3 lands at row 1,
    // column 0, and value 5 at row 1, column 2.
    py::array_t<double> rotation_array({3, 3});
    std::copy(rotation.begin(), rotation.end(), rotation_array.mutable_data());
    py::array_t<double> translation_array(3);
    std::copy(translation.begin(), translation.end(), translation_array.mutable_data());
    return {status, rotation_array, translation_array};
}

using ExternalCameraExtrinsics = std::tuple<bool, std::vector<float>, double>;

// All lengths are checked before the lock is released and the SDK is called, so a short argument
// raises ValueError without any SDK work. A failed computation does not raise: it shows as False
// in the first item.
ExternalCameraExtrinsics external_camera_extrinsics(const Ondo::Image& image_1, const Ondo::PointMap& point_map_1,
                                                    const Bytes& external_1, const Ondo::Image& image_2,
                                                    const Ondo::PointMap& point_map_2, const Bytes& external_2,
                                                    const Ondo::Image& image_3, const Ondo::PointMap& point_map_3,
                                                    const Bytes& external_3, int width, int height,
                                                    const std::vector<float>& camera_matrix,
                                                    const std::vector<float>& distortion) {
    const char* function = "GetExternalCameraExtrinsicMatrix";
    // The SDK reads width x height Mono8 bytes of each external image.
    const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    const char* names[] = {"the first external image", "the second external image", "the third external image"};
    const Bytes* externals[] = {&external_1, &external_2, &external_3};
    // The total number of elements is compared, so an external image may be flat or
    // two-dimensional. For 1920 x 1080 each needs 2073600 bytes. The two lists run in parallel,
    // which lets the message name the image that is too short.
    for (int i = 0; i < 3; ++i)
        require_length(function, names[i], static_cast<uint64_t>(externals[i]->size()), pixels, "bytes (width x height)");
    const float* matrix = checked(camera_matrix, kCameraMatrixValues, function, "the camera matrix");
    const float* coefficients = checked(distortion, kDistortionValues, function, "the distortion");
    std::array<float, kExtrinsicValues> extrinsic{};
    double rms_px = 0.0;
    bool ok;
    {
        // Inside this block only data pointers are read from the arrays; no Python object is
        // created or released, which would need the lock.
        py::gil_scoped_release unlocked;
        // A nonzero result means success here, and the root-mean-square error comes back through
        // the last argument.
        ok = Ondo::GetExternalCameraExtrinsicMatrix(image_1, point_map_1, external_1.data(), image_2, point_map_2,
                                                    external_2.data(), image_3, point_map_3, external_3.data(), width,
                                                    height, matrix, coefficients, extrinsic.data(), rms_px) != 0;
    }
    // The matrix and the error are returned even when the first item is False, so callers must
    // test it before using them.
    return {ok, std::vector<float>(extrinsic.begin(), extrinsic.end()), rms_px};
}

// Takes its camera values as flat float lists and checks each against the length the SDK reads.
// The width and height are passed on as given.
Ondo::PointMap external_camera_point_map(const Ondo::PointMap& point_map, int width, int height,
                                         const std::vector<float>& camera_matrix,
                                         const std::vector<float>& distortion, const std::vector<float>& extrinsic) {
    const char* function = "GetExternalCameraPointMap";
    const float* matrix = checked(camera_matrix, kCameraMatrixValues, function, "the camera matrix");
    const float* coefficients = checked(distortion, kDistortionValues, function, "the distortion");
    const float* pose = checked(extrinsic, kExtrinsicValues, function, "the extrinsic matrix");
    // Held until the function returns, which is fine because the result is a C++ PointMap;
    // pybind11 turns it into a Python object afterwards, with the lock held.
    py::gil_scoped_release unlocked;
    return Ondo::GetExternalCameraPointMap(point_map, width, height, matrix, coefficients, pose);
}

// Changes the caller's point map in place and returns nothing. The rotation may be a 3 x 3 array
// or nine flat values, since only the number of elements is checked. The C-order argument type
// matters here: a column-ordered matrix passed as it lies in memory would be read as its
// transpose.
void transform_point_cloud(const Doubles& rotation, const Doubles& translation, Ondo::PointMap& point_map) {
    const char* function = "TransformPointCloud";
    require_length(function, "the rotation", static_cast<uint64_t>(rotation.size()), kRotationValues, "float64 values");
    require_length(function, "the translation", static_cast<uint64_t>(translation.size()), kTranslationValues,
                   "float64 values");
    py::gil_scoped_release unlocked;
    Ondo::TransformPointCloud(rotation.data(), translation.data(), point_map);
}

using AccuracyResult = std::tuple<int, std::vector<float>, std::vector<float>, float, float>;

// MemoryError with a message of our own (pybind11 turns std::bad_alloc into one that
// only says "std::bad_alloc").
class memory_error : public py::builtin_exception {
public:
    using py::builtin_exception::builtin_exception;
    // pybind11 calls this when it translates the exception, with the interpreter lock held. The
    // throw itself therefore needs no lock, and TestAccuracy can raise it while running without
    // one.
    void set_error() const override { PyErr_SetString(PyExc_MemoryError, what()); }
};

// When the system cannot tell, the largest 64-bit value is returned instead of 0, because 0 would
// make the check in accuracy_board_markers refuse every board that is not empty.
uint64_t physical_memory_bytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    // Windows requires the structure's size to be filled in before the call, and fails the call
    // otherwise.
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : std::numeric_limits<uint64_t>::max();
#else
    // sysconf answers -1 when a value is unavailable, so both numbers are tested before the cast
    // would turn them into huge unsigned ones.
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
    // Widened before multiplying, since the product can exceed a 32-bit long: 4194304 pages of
    // 4096 bytes make 17179869184 bytes.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
#endif
}

// rows x cols markers, in 64 bits. A negative board is the length error; one whose
// result cannot be held is refused with MemoryError before anything is allocated: each
// marker costs 5 floats here and 5 Python floats in the two result lists, and pages
// touched past the machine's memory would end the process instead of raising.
size_t accuracy_board_markers(int rows, int cols) {
    // One factor is widened first, so the product is computed in 64 bits. A board of 65536 x 65536
    // has 4294967296 markers, which would overflow an int.
    const int64_t markers = static_cast<int64_t>(rows) * cols;
    const std::string board = std::to_string(rows) + " x " + std::to_string(cols) + " markers";
    if (markers < 0)
        throw std::length_error("TestAccuracy: a board of " + board + "; rows x cols must not be negative");
    // Five is two image coordinates plus three space coordinates. On a usual 64-bit build a float
    // takes 4 bytes, a list slot 8 and a Python float 24, so a marker costs 5 x 36 = 180 bytes.
    constexpr uint64_t kBytesPerMarker = 5 * (sizeof(float) + sizeof(PyObject*) + sizeof(PyFloatObject));
    const uint64_t memory = physical_memory_bytes();
    // Dividing the memory avoids multiplying the marker count, which could overflow. With
    // 17179869184 bytes and 180 bytes a marker the limit is 95443717 markers, so a 10000 x 10000
    // board is refused and a 9000 x 10000 one passes.
    if (static_cast<uint64_t>(markers) > memory / kBytesPerMarker)
        throw memory_error("TestAccuracy: a board of " + board + " needs " + std::to_string(kBytesPerMarker) +
                           " bytes a marker for its centres, more than this machine's " + std::to_string(memory) +
                           " bytes of memory");
    return static_cast<size_t>(markers);
}

// Common body of both TestAccuracy overloads. It works only on C++ values, so it runs entirely
// with the interpreter lock released.
AccuracyResult test_accuracy(const Ondo::Image& image, const Ondo::PointMap& point_map, const float* camera_matrix,
                             const float* distortion, int rows, int cols, float spacing_mm) {
    // Has to come before the vectors: it refuses impossible sizes before any memory is requested
    // for them.
    const size_t markers = accuracy_board_markers(rows, cols);
    // Sized exactly for the board: 7 x 11 gives 77 markers, hence 154 and 231 floats.
    std::vector<float> centres_2d(2 * markers, 0.0f), centres_3d(3 * markers, 0.0f);
    float length_error_mm = 0.0f, flatness_mm = 0.0f;
    // An empty board hands the SDK null output arrays.
    const int status = Ondo::TestAccuracy(image, point_map, camera_matrix, distortion, rows, cols, spacing_mm,
                                          markers ? centres_2d.data() : nullptr,
                                          markers ? centres_3d.data() : nullptr, length_error_mm, flatness_mm);
    // The status comes first and is not turned into an exception. The vectors are moved, so large
    // boards are not copied once more.
    return {status, std::move(centres_2d), std::move(centres_3d), length_error_mm, flatness_mm};
}

}  // namespace

void register_compensator(py::module_& m) {
    using Compensator = Ondo::Compensator_FixedMarkers;
    py::class_<Compensator>(m, "Compensator_FixedMarkers")
        .def(py::init<>(), release_gil())
        .def("Initialize", &Compensator::Initialize, release_gil())
        .def("Update",
             [](Compensator& self, const Ondo::PointMap& point_map, const Ondo::Image& image) {
                 // Passed by reference for the SDK to fill; it stays 0.0 if Update does not write
                 // it, so the flag beside it should be read first.
                 double drift_mm = 0.0;
                 const bool ok = self.Update(point_map, image, drift_mm) != 0;
                 return std::make_tuple(ok, drift_mm);
             },
             release_gil())
        .def("Apply",
             [](Compensator& self, Ondo::PointMap& point_map) {
                 // The map is taken by reference, so whatever Apply changes shows in the caller's
                 // own object. The tuple carries a second PointMap, copy-constructed after the
                 // call.
                 const bool ok = self.Apply(point_map) != 0;
                 return std::make_tuple(ok, Ondo::PointMap(point_map));
             },
             release_gil());
}

// Registered without release_gil() because both functions release the lock themselves, after their
// length checks.
void register_external_camera_functions(py::module_& m) {
    m.def("GetExternalCameraExtrinsicMatrix", &external_camera_extrinsics);
    m.def("GetExternalCameraPointMap", &external_camera_point_map);
}

// The detection functions return lists of CodedCircleMarker and take a CodedCircleMarkerType, so
// Python can use them only once both classes are registered.
void register_marker_records(py::module_& m) {
    py::class_<CodedCircleMarkerType>(m, "CodedCircleMarkerType")
        .def(py::init<>(), release_gil())
        .def_readwrite("N", &CodedCircleMarkerType::N)
        .def_readwrite("r1_to_r0_ratio", &CodedCircleMarkerType::r1_to_r0_ratio)
        .def_readwrite("r2_to_r0_ratio", &CodedCircleMarkerType::r2_to_r0_ratio);
    py::class_<CodedCircleMarker>(m, "CodedCircleMarker")
        .def(py::init<>(), release_gil())
        .def_readwrite("x", &CodedCircleMarker::x)
        .def_readwrite("y", &CodedCircleMarker::y)
        .def_readwrite("code", &CodedCircleMarker::code);
}

// The order of the two DetectCodedCircleMarker overloads counts: pybind11 tries them as
// registered, so an Ondo image matches the first and an array falls through to the second. The
// array version has no release_gil(), as it must inspect the Python array before dropping the
// lock.
void register_marker_functions(py::module_& m) {
    m.def("DetectCodedCircleMarker", &detect_in_image, release_gil());
    m.def("DetectCodedCircleMarker", &detect_in_array);
    m.def("DetectConcentricCircleMarker2d", &detect_concentric_2d, release_gil());
    m.def("DetectConcentricCircleMarker3d", &detect_concentric_3d, release_gil());
    m.def("GetTwoCameraTransformByCodedCircleMarker", &two_camera_transform);
}

// The two TestAccuracy overloads differ in their number of arguments, five against seven, so a
// call matches just one of them.
void register_point_cloud_functions(py::module_& m) {
    m.def("TransformPointCloud", &transform_point_cloud);
    m.def("TestAccuracy",
          [](const Ondo::Image& image, const Ondo::PointMap& point_map, int rows, int cols, float spacing_mm) {
              // Null pointers stand for the camera matrix and distortion that this shorter form
              // does not receive.
              return test_accuracy(image, point_map, nullptr, nullptr, rows, cols, spacing_mm);
          },
          release_gil());
    m.def("TestAccuracy",
          [](const Ondo::Image& image, const Ondo::PointMap& point_map, const std::vector<float>& camera_matrix,
             const std::vector<float>& distortion, int rows, int cols, float spacing_mm) {
              const char* function = "TestAccuracy";
              // Both checks run with the lock released, which works because the arguments are
              // already C++ vectors. Those vectors live until the lambda returns, so the pointers
              // stay valid throughout the SDK call.
              return test_accuracy(image, point_map, checked(camera_matrix, kCameraMatrixValues, function,
                                                             "the camera matrix"),
                                   checked(distortion, kDistortionValues, function, "the distortion"), rows, cols,
                                   spacing_mm);
          },
          release_gil());
}

}  // namespace pyondo
