// Circle markers in 8-bit images: coded markers (a dark disc, a light ring, a ring of
// dark and light code sectors) and concentric markers (dark, light and dark rings of
// radii 1 : 2 : 3).
//
// Centres are where the circles' common centre projects (not the centre of an image
// ellipse, which perspective moves off it), from the grey levels along the edges, in
// pixels with the origin at the centre of the top-left pixel. Markers whose rings are too
// narrow for that keep the centre of their binary region.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace virt {

// A grey view of an image: width x height samples, `channels` interleaved per pixel
// (1, or 3 of which the mean is used).
struct GreyView {
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0, channels = 1;
};

struct CodedFamily {
    int bits = 12;                // code sectors around the ring
    double inner_ratio = 2.0;     // code ring's inner radius over the disc's
    double outer_ratio = 3.0;     // code ring's outer radius over the disc's
};

struct FoundMarker {
    Eigen::Vector2d centre;
    double radius_px = 0;    // mean radius of the outermost circle, for local sampling
    int code = 0;            // coded markers only
};

// Widest code ring a family may have (the code is read into an int).
constexpr int kMaxCodeBits = 30;

// The code of a ring as read from any starting sector: the least of its N rotations.
int CanonicalCode(uint32_t bits, int n);
// Whether a family may use `code`: canonical, with at least one dark and one light
// sector (a ring all dark is a concentric marker, all light no ring at all).
bool IsValidCode(int code, int n);

// Markers that are whole and readable; partly hidden, cut by the image's edge or
// unreadable ones are left out. Sorted top to bottom, then left to right.
std::vector<FoundMarker> FindCodedMarkers(const GreyView& image, const CodedFamily& family);
std::vector<FoundMarker> FindConcentricMarkers(const GreyView& image);

}  // namespace virt
