// The noise removal: points with fewer than a number of neighbours within a distance in
// their window are isolated. Reads the (filtered) depth; writes the marks of the points to
// remove, and the depth and confidence without them.
#include <vector>

#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

namespace stages {

void NoiseRemoval::row(int w, int h, int v, const double* const* around, uint8_t* remove) const {
    // Locals, not members: the stores to remove[] could otherwise alias them.
    const int r = r_, points = points_;
    const bool automatic = automatic_;
    const double distance_mm = distance_mm_, fx = fx_, noise_per_mm2 = noise_per_mm2_;
    const double* centre = around[r];
    // Inside the frame a 3 x 3 window is the vector kernel's, from column 1 to w - 2.
    const bool in_kernel = r == 1 && v >= 1 && v < h - 1 && w >= 3;
    if (in_kernel)
        kernels::Isolated({points, automatic, distance_mm, fx, noise_per_mm2}, around[0], centre, around[2], 1, w - 1,
                          remove);
    for (int u = 0; u < w; ++u) {
        if (in_kernel && u == 1) u = w - 1;
        const double z = centre[u];
        remove[u] = 0;
        if (!valid(z)) continue;
        const double pitch = z / fx;  // mm between neighbouring pixels at this depth
        const double limit = automatic ? 3 * pitch + 8 * noise_per_mm2 * z * z : distance_mm;
        const double limit2 = limit * limit;
        int neighbours = 0;
        const int du0 = std::max(-r, -u), du1 = std::min(r, w - 1 - u);
        for (int dv = std::max(-r, -v); dv <= std::min(r, h - 1 - v) && neighbours < points; ++dv) {
            const double* row = around[r + dv] + u;
            for (int du = du0; du <= du1; ++du) {
                const double n = row[du];
                if ((du == 0 && dv == 0) || !valid(n)) continue;
                const double lateral2 = (du * du + dv * dv) * pitch * pitch;
                if (lateral2 + (n - z) * (n - z) <= limit2) ++neighbours;
            }
        }
        remove[u] = neighbours < points;
    }
}

void remove_noise(DepthFrame& f, const NoiseRemoval& removal) {
    const int w = f.width, h = f.height;
    std::vector<uint8_t>& remove = f.marks;
    const int r = removal.radius();
#pragma omp parallel
    {
        std::vector<const double*> around(2 * r + 1);
#pragma omp for schedule(static)
        for (int v = 0; v < h; ++v) {
            rows_around(f.depth.data(), w, h, v, r, around.data());
            removal.row(w, h, v, around.data(), &remove[static_cast<size_t>(v) * w]);
        }
    }
    const int64_t n = static_cast<int64_t>(f.depth.size());
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i)
        if (remove[i]) {
            f.depth[i] = NAN;
            f.confidence[i] = 0;
        }
}


}  // namespace stages

}  // namespace virt
