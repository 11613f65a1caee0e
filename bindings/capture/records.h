// Pieces the X1 and X2 option records share: hidden HDR slots, the transform setter and
// the records' text. Nothing here calls the SDK.
#pragma once

#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert.h"

namespace pyondo::capture {

inline bool is_slot(int index) { return index >= 0 && index < Ondo::kHdrSlots; }

// One hidden HDR array of an options record: a getter answering `missing` outside the
// slots, and a setter storing only values in [low, high] (a NaN compares false).
template <class Options, class T, T (Options::*Array)[Ondo::kHdrSlots]>
struct HdrSlots {
    static T get(const Options& options, int index, T missing) {
        return is_slot(index) ? (options.*Array)[index] : missing;
    }
    static bool set(Options& options, int index, T value, T low, T high) {
        if (!is_slot(index) || !(value >= low && value <= high)) return false;
        (options.*Array)[index] = value;
        return true;
    }
};

// The HDR accessors of an options record. Exposure, gain and brightness accept the same
// values on X1 and X2; the scan-times range is the record's own.
template <class Options>
struct HdrAccessors {
    using Exposure = HdrSlots<Options, int32_t, &Options::hdr_exposure_time_content>;
    using Gain = HdrSlots<Options, float, &Options::hdr_gain_content>;
    using Brightness = HdrSlots<Options, int32_t, &Options::hdr_projector_brightness_content>;
    using ScanTimes = HdrSlots<Options, int32_t, &Options::hdr_scan_times_content>;

    static int32_t exposure_time(const Options& o, int index) { return Exposure::get(o, index, -1); }
    static bool set_exposure_time(Options& o, int index, int32_t value) { return Exposure::set(o, index, value, 3, 100); }
    static float gain(const Options& o, int index) { return Gain::get(o, index, -1.0f); }
    static bool set_gain(Options& o, int index, float value) { return Gain::set(o, index, value, 0.0f, 20.0f); }
    static int32_t brightness(const Options& o, int index) { return Brightness::get(o, index, -1); }
    static bool set_brightness(Options& o, int index, int32_t value) { return Brightness::set(o, index, value, 1, 240); }
    static int32_t scan_times(const Options& o, int index) { return ScanTimes::get(o, index, -1); }
    template <int32_t Low, int32_t High>
    static bool set_scan_times(Options& o, int index, int32_t value) {
        return ScanTimes::set(o, index, value, Low, High);
    }
};

// A hidden array as a list, for the records' text.
template <class T, size_t N>
py::object slot_list(const T (&array)[N]) {
    return py::cast(std::vector<T>(array, array + N));
}

// The record's properties, then its four hidden HDR arrays.
template <class Options>
std::string options_repr(py::handle self) {
    const Options& o = self.cast<const Options&>();
    return record_repr(self, {}, {{"hdr_exposure_time_content", slot_list(o.hdr_exposure_time_content)},
                                  {"hdr_gain_content", slot_list(o.hdr_gain_content)},
                                  {"hdr_scan_times_content", slot_list(o.hdr_scan_times_content)},
                                  {"hdr_projector_brightness_content", slot_list(o.hdr_projector_brightness_content)}});
}

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The array arrives in C order (the caster copies any other layout), so its first 16
// values are the matrix row by row; a shorter array is refused rather than overread.
template <class Transform>
void set_transform(Transform& record, const Matrix& matrix) {
    constexpr size_t values = sizeof(record.transform) / sizeof(double);
    const auto count = static_cast<size_t>(matrix.size());
    if (count < values)
        throw py::value_error("SetTransform needs at least 16 float64 values (a 4 x 4 matrix or 16 in a row), got " +
                              std::to_string(count));
    std::memcpy(record.transform, matrix.data(), sizeof(record.transform));
}

template <class Transform>
std::string transform_repr(py::handle self) {
    return record_repr(self, {}, {{"transform", slot_list(self.cast<const Transform&>().transform)}});
}

// The custom-transform record: constructor, coordinate selection, setter, text.
template <class Transform>
void register_transform(py::module_& m, const char* name) {
    py::class_<Transform>(m, name)
        .def(py::init<>(), release_gil())
        .def_readwrite("coordinate_select", &Transform::coordinate_select)
        .def("SetTransform", &set_transform<Transform>)
        .def("__repr__", &transform_repr<Transform>);
}

}  // namespace pyondo::capture
