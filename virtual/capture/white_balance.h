// Automatic white balance of a colour camera, the same through an X1 or an X2 handle.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>

#include "Ondo.h"
#include "capture/camera.h"
#include "capture/stored_settings.h"
#include "core/error.h"

namespace virt {

constexpr int32_t kWhiteBalanceIterationsMax = 20;

// Grey world: `iterations` rounds of a 2D capture (`capture_image(image)` captures and
// gets the colour camera's image, or returns false with the last error set) each scaling red
// and blue until their means over the region match green. The last image stays the
// camera's image.
template <class Camera, class CaptureImage>
bool AutoWhiteBalance(Camera& camera, const CameraModel& colour, int32_t iterations, const Ondo::ROI& roi,
                      CaptureImage&& capture_image) {
    if (iterations < 1 || iterations > kWhiteBalanceIterationsMax)
        return Fail(false, Ondo::Error_InvalidArgument,
                    "white balance iterations " + std::to_string(iterations) + " is outside 1.." +
                        std::to_string(kWhiteBalanceIterationsMax));
    if (const std::string problem = RoiProblem(colour, roi); !problem.empty())
        return Fail(false, Ondo::Error_InvalidArgument, problem);
    const Ondo::ROI region = EffectiveRoi(colour, roi);

    for (int32_t round = 0; round < iterations; ++round) {
        Ondo::Image image;
        if (!capture_image(image)) return false;
        const uint8_t* pixels = image.GetDataPtr();
        const Ondo::Size size = image.GetSize();
        if (!pixels || image.GetType() != Ondo::ImageType::BGR8 || size.width < region.x + region.width ||
            size.height < region.y + region.height)
            return Fail(false, Ondo::Error_Device, "the colour camera gave no image to balance");
        double sums[3] = {0, 0, 0};  // blue, green, red as stored
        long count = 0;
        for (int32_t y = region.y; y < region.y + region.height; ++y) {
            const uint8_t* row = pixels + (static_cast<size_t>(y) * size.width + region.x) * 3;
            for (int32_t x = 0; x < region.width; ++x, row += 3) {
                if (row[0] == 255 || row[1] == 255 || row[2] == 255) continue;  // clipped
                for (int c = 0; c < 3; ++c) sums[c] += row[c];
                ++count;
            }
        }
        if (count == 0 || sums[0] <= 0 || sums[2] <= 0)
            return Fail(false, Ondo::Error_InvalidArgument, "the region has no unclipped lit pixels to balance on");
        std::lock_guard<std::mutex> lock(camera.mutex);
        float* ratio = camera.balance_ratio;
        ratio[0] = std::clamp(static_cast<float>(ratio[0] * sums[1] / sums[2]), kBalanceMin, kBalanceMax);
        ratio[2] = std::clamp(static_cast<float>(ratio[2] * sums[1] / sums[0]), kBalanceMin, kBalanceMax);
    }
    return true;
}

}  // namespace virt
