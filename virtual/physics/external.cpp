// External 2D cameras: the scene through a pinhole with lens distortion, lit by the
// room's diffuse light (no projector), without noise so that tools estimating their
// poses see exactly the world the scene describes.
#include <cmath>

#include "physics/render.h"
#include "physics/scene.h"
#include "physics/truth.h"

namespace virt {

bool RenderExternal(const std::string& name, ExternalImage& image, std::string& error) {
    const std::shared_ptr<const Scene> scene = SceneAt(CurrentScene(), DeviceClockUs());
    const ExternalCamera* camera = nullptr;
    for (const ExternalCamera& candidate : scene->cameras)
        if (candidate.name == name) camera = &candidate;
    if (!camera) {
        error = "the scene has no camera named \"" + name + "\"";
        return false;
    }
    RayTable rays;
    rays.Build(camera->model);
    const Eigen::Matrix3d rotation = camera->world_from_camera.block<3, 3>(0, 0);
    const Eigen::Vector3d centre = camera->world_from_camera.block<3, 1>(0, 3);
    const int w = camera->model.width, h = camera->model.height, channels = camera->model.colour ? 3 : 1;
    image.width = w;
    image.height = h;
    image.channels = channels;
    image.pixels.assign(static_cast<size_t>(w) * h * channels, 0);
    const double scale = 255.0 * camera->exposure;
    // Cast in culled tiles, as the devices' cameras are: a pixel tests only the objects its
    // tile's rays may meet.
    CastNearest(*scene, camera->world_from_camera, rays, Ondo::ROI(0, 0, w, h),
                [&](int u, int v, const float* xy, const SurfaceHit& hit) {
        const Eigen::Vector3d direction = rotation * Eigen::Vector3d(xy[0], xy[1], 1.0);
        // Diffuse light from the room: surfaces facing the camera a little brighter.
        const double facing = std::abs(hit.normal.dot(direction)) / direction.norm();
        const double light = scale * (0.75 + 0.25 * facing);
        Eigen::Vector2d across, down;
        rays.Steps(u, v, across, down);
        const Eigen::Vector3f rgb = scene->PixelColour(hit.object, centre, direction, hit.t,
                                                       rotation * Eigen::Vector3d(across.x(), across.y(), 0),
                                                       rotation * Eigen::Vector3d(down.x(), down.y(), 0));
        uint8_t* out = &image.pixels[(static_cast<size_t>(v) * w + u) * channels];
        auto level = [&](double reflectance) {
            return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(light * reflectance))));
        };
        if (channels == 3) {
            out[0] = level(rgb.z());
            out[1] = level(rgb.y());
            out[2] = level(rgb.x());
        } else {
            out[0] = level(0.299 * rgb.x() + 0.587 * rgb.y() + 0.114 * rgb.z());
        }
    });
    return true;
}

}  // namespace virt
