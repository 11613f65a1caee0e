// One capture as the sensor model sees it, whichever handle asked for it: the X1 and X2
// option records are translated into this (capture/engine.h), and the sensor model, the
// filters and the result buffers read nothing else.
#pragma once

#include <cstdint>

#include "Ondo.h"

namespace virt {

struct CaptureDescription {
    // The 3D exposures: one, or an HDR set, each with its projector output and scans.
    struct Exposure {
        int32_t time_ms = 11;
        float gain_db = 0.0f;
        int32_t brightness = 240;  // 1..240
        int32_t scans = 1;
    };
    int exposure_count = 1;
    Exposure exposures[Ondo::kHdrSlots];
    Exposure pattern_exposure;  // the record's own exposure, which its pattern images show even under HDR
    float gamma_3d = 1.0f;
    int32_t light_contrast_threshold = 3;
    Ondo::CaptureMode capture_mode = Ondo::CaptureMode_Normal;
    int32_t phase_filter_range = 0;  // degrees of incidence refused, 0 for none
    // The projector's light. White is seen as the grey reflectance; a colour as that
    // channel of the surface's colour, so a red surface under blue light stays dark.
    Ondo::ProjectorColor light = Ondo::ProjectorColor_White;

    // Filters, in the order a capture applies them.
    int32_t edge_filter_range = 0;  // pixels around a depth edge that go, 0 for none
    bool auto_bilateral = true;
    int32_t bilateral_kernel = 0;
    double bilateral_depth_sigma_mm = 0, bilateral_space_sigma_px = 0;
    Ondo::SmoothnessLevel smoothness = Ondo::SmoothnessLevel_Off;
    double smooth_sigma_px = 1.75;
    bool auto_noise_removal = true;
    double noise_removal_distance_mm = 0;
    int32_t noise_removal_points = 40;
    int32_t reflection_filter_threshold = 0;  // percent
    double confidence_threshold = 0;

    // Points.
    bool normals = false;
    uint32_t normal_radius_px = 5;
    double downsample_distance_mm = 0;
    double truncate_z_min_mm = -9999.0, truncate_z_max_mm = 9999.0;  // of the output frame

    // The 2D image.
    int32_t exposure_time_2d_ms = 11;
    float gain_2d_db = 0.0f;
    float gamma_2d = 1.0f;
    bool projector_lights_2d = true;
    int32_t brightness_2d = 240;
    bool image_with_3d = true;

    Ondo::ROI roi;  // of the camera whose pixels the point map has; all zero for the whole sensor
    bool correspondence = false;  // the right image position of every point (two cameras)

    // Scans of the exposure whose noise the filters expect.
    int32_t first_scans() const { return exposures[0].scans; }
    // Whether the light is seen through the surfaces' colour rather than their grey.
    bool coloured_light() const { return light != Ondo::ProjectorColor_White; }
};

}  // namespace virt
