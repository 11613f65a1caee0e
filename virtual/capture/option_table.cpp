/*
 * Finds the first problem in a capture options record for a given device and returns it as a
 * message, empty when there is none. check_options visits the fields in the order
 * VisitOptionFields gives; at each it applies the table's range where the field matters, then
 * calls the rules, which pick their checks by field name. The two OptionsProblem forms supply
 * those rules, and one OptionCheck per call carries the result.
 */
#include "capture/option_table.h"

#include <sstream>

#include "capture/camera.h"

namespace virt {
namespace {

using When = FieldLimit::When;

// Collects the first problem; later checks are skipped once one is found.
class OptionCheck {
public:
    template <class T>
    void range(const std::string& name, T value, const FieldLimit& limit) {
        const double v = static_cast<double>(value);
        if (!problem_.empty() || (v >= limit.low && v <= limit.high)) return;  // NaN fails both
        std::ostringstream out;
        // The unary plus prints a one-byte integer as a number, not as a character.
        out << name << ' ' << +value << " is outside " << limit.low << ".." << limit.high;
        if (*limit.unit) out << ' ' << limit.unit;
        problem_ = out.str();
    }
    void require(bool ok, const std::string& message) {
        if (problem_.empty() && !ok) problem_ = message;
    }
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
};

// Clearing the lowest set bit leaves zero only when there was just one: 8 & 7 is 0, but 12 & 11 is
// 8. Zero and negative values fail the first test.
bool single_bit(int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

// The table's ranges, then the rules that tie fields together, at the field they concern.
template <class Options, class Rules>
std::string check_options(const Options& o, Rules&& rules) {
    OptionCheck check;
    // With a kernel size of 0 the ranges marked ManualBilateral are not checked.
    const bool manual_bilateral = !o.use_auto_bilateral_filter && o.bilateral_filter_kernal_size > 0;
    auto applies = [&](When when) {
        switch (when) {
            case When::Never: return false;
            case When::Always: return true;
            case When::WithNormals: return o.calc_normal;
            case When::ManualBilateral: return manual_bilateral;
            case When::ManualNoiseRemoval: return !o.use_auto_noise_removal;
            case When::HdrSlots: return true;
        }
        return false;
    };
    VisitOptionFields(o, [&](const char* name, const auto& field, const FieldLimit& limit) {
        using Field = std::remove_cv_t<std::remove_reference_t<decltype(field)>>;
        if (applies(limit.when)) {
            if constexpr (std::is_array_v<Field>) {
                // Only the slots in use are checked: 0 and 1 when hdr_exposure_times is 2. The
                // second bound keeps the index inside the array when the count itself is too
                // large.
                for (int slot = 0; slot < o.hdr_exposure_times && slot < Ondo::kHdrSlots; ++slot)
                    check.range(std::string(name) + "[" + std::to_string(slot) + "]", field[slot], limit);
            } else if constexpr (std::is_enum_v<Field>) {
                check.range(name, static_cast<int32_t>(field), limit);
            } else if constexpr (std::is_arithmetic_v<Field>) {
                check.range(name, field, limit);
            }
        }
        // Called for every field, also one whose range was skipped or whose type has no range, so
        // a rule must test for itself whether its field matters.
        rules(std::string(name), check);
    });
    return check.problem();
}

// The rules both records share.
template <class Options>
void common_rules(const Options& o, const std::string& name, OptionCheck& check, const DeviceModel& device,
                  const CameraModel& sensor) {
    // A rule about two fields hangs on one of them, so it runs once. Equal limits are refused.
    if (name == "truncate_z_max")
        check.require(o.truncate_z_min < o.truncate_z_max, "truncate_z_min " + std::to_string(o.truncate_z_min) +
                                                               " must be below truncate_z_max " +
                                                               std::to_string(o.truncate_z_max));
    if (name == "bilateral_filter_kernal_size" && !o.use_auto_bilateral_filter) {
        const int32_t k = o.bilateral_filter_kernal_size;
        // 0 and 3 pass, while 1 is too small and 4 is even.
        check.require(k == 0 || (k >= 3 && k <= limit::kBilateralKernelMax && k % 2 == 1),
                      "bilateral_filter_kernal_size " + std::to_string(k) + " is not 0 or an odd size 3.." +
                          std::to_string(limit::kBilateralKernelMax));
    }
    if (name == "capture_mode") {
        const int32_t modes = device.info.support_capture_mode, mode = o.capture_mode;
        // Mode 3 has two bits set and fails even on a device that supports both. The upper bound
        // refuses higher bits although the device's mask may contain them.
        check.require(single_bit(mode) && (mode & modes) && mode <= Ondo::CaptureMode_AntiInterReflection,
                      "capture_mode " + std::to_string(mode) + " is not one of this device's modes (bits " +
                          std::to_string(modes & 0x1f) + ")");
    }
    if (name == "roi") {
        const std::string roi = RoiProblem(sensor, o.roi);
        check.require(roi.empty(), roi);
    }
}

}  // namespace

std::string OptionsProblem(const Ondo::X1::CaptureOptions& o, const DeviceModel& device, const CameraModel& sensor) {
    return check_options(o, [&](const std::string& name, OptionCheck& check) {
        common_rules(o, name, check, device, sensor);
    });
}

std::string OptionsProblem(const Ondo::X2::CaptureOptions& o, const DeviceModel& device, const CameraModel& sensor) {
    // Looked up once here, because the lambda below runs for every field.
    const bool has_extra_camera = device.Camera(Ondo::CameraID_Extra) != nullptr;
    return check_options(o, [&](const std::string& name, OptionCheck& check) {
        common_rules(o, name, check, device, sensor);
        if (name == "transform_to_camera") {
            const Ondo::CameraID id = o.transform_to_camera;
            check.require(id == Ondo::CameraID_Left || id == Ondo::CameraID_Right ||
                              (id == Ondo::CameraID_Extra && has_extra_camera),
                          "transform_to_camera " + std::to_string(static_cast<int>(id)) +
                              " is not a camera of this device (left 1, right 2" +
                              (has_extra_camera ? ", extra 4)" : ")"));
        }
        if (name == "projector_color") {
            const int32_t colours = device.info.support_color, colour = o.projector_color;
            // One colour at a time: two supported colours combined are refused.
            check.require(single_bit(colour) && (colour & colours),
                          "projector_color " + std::to_string(colour) + " is not one of this device's colours (bits " +
                              std::to_string(colours) + ")");
        }
        if (name == "trigger_mode") {
            const int32_t mode = o.trigger_mode;
            // An enum field can hold a number that names none of its values, so both ends are
            // tested.
            check.require(mode >= Ondo::TriggerMode_SoftWare && mode <= Ondo::TriggerMode_FixedRate,
                          "trigger_mode " + std::to_string(mode) + " is not SoftWare (0), HardWare (1) or FixedRate (2)");
        }
    });
}

}  // namespace virt
