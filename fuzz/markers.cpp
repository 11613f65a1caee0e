// Circle-marker detection on arbitrary pixels. The input: width and height (16-bit
// little-endian each, taken modulo 513), a byte whose lowest bit picks BGR8 over Mono8,
// the family (N, then the two ratios as 1 + byte / 32 and that + byte / 32), then the
// pixels, repeated to fill the image (zeros without any).
#include <cmath>
#include <vector>

#include "harness.h"

namespace {

// Turns the input into a marker family and a small image, runs both circle-marker detectors on it
// and aborts when a count, a centre or a code breaks the rules. LeastRotation supplies the code
// rule: it returns the smallest of the n rotations of an n-bit code, so a ring read from any
// starting bit has one number. With n = 3, code 6 (110) rotates to 3 and 5 and gives 3.
uint32_t LeastRotation(uint32_t code, int n) {
    const uint32_t mask = (1u << n) - 1;
    uint32_t least = code;
    for (int r = 1; r < n; ++r) least = std::min(least, ((code >> r) | (code << (n - r))) & mask);
    return least;
}

// Written as a negated conjunction so that a NaN, which fails each comparison, is reported as
// well.
void CheckInside(const char* call, double x, double y, const Ondo::Size& size) {
    if (!(x >= 0 && y >= 0 && x <= size.width - 1 && y <= size.height - 1))
        fuzz::Broken(call, "reported a centre outside the image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const Ondo::Size sides{(data[0] | data[1] << 8) % 513, (data[2] | data[3] << 8) % 513};
    const bool colour = data[4] & 1;
    Ondo::CodedCircleMarkerType family;
    family.N = data[5];
    family.r1_to_r0_ratio = 1 + data[6] / 32.0;
    family.r2_to_r0_ratio = family.r1_to_r0_ratio + data[7] / 32.0;
    const uint8_t* pixels = data + 8;
    const size_t given = size - 8;
    // Exactly the image's bytes, so that a read past them is caught.
    std::vector<uint8_t> buffer(size_t(sides.width) * sides.height * (colour ? 3 : 1));
    // Testing given ends the loop before i % 0 when the input is only its 8 header bytes.
    for (size_t i = 0; i < buffer.size() && given; ++i) buffer[i] = pixels[i % given];
    fuzz::ClearLastError();
    Ondo::Image image = Ondo::Image::Create(colour ? Ondo::ImageType::BGR8 : Ondo::ImageType::Mono8, sides,
                                            buffer.data(), false);
    if (!image.IsValid()) fuzz::Broken("Image::Create", "refused an image of a valid size");

    std::vector<Ondo::CodedCircleMarker> markers(Ondo::kMaxMarkers);
    // Minus one is out of range, so a detector that leaves the count unwritten is caught below.
    int count = -1;
    Ondo::DetectCodedCircleMarker(image, family, &count, markers.data());
    // A zero in data[7] makes the two ratios equal, which the detector has to refuse. The limit of
    // 30 on N also keeps the shift in the code test below within 32 bits.
    const bool readable = family.N >= 2 && family.N <= 30 && family.r1_to_r0_ratio < family.r2_to_r0_ratio;
    if (count < 0 || count > Ondo::kMaxMarkers) fuzz::Broken("DetectCodedCircleMarker", "count out of range");
    if (!readable) {
        if (count != 0) fuzz::Broken("DetectCodedCircleMarker", "found markers of a refused family");
        fuzz::CheckFailure("DetectCodedCircleMarker");
    }
    for (int i = 0; i < count; ++i) {
        const Ondo::CodedCircleMarker& m = markers[i];
        CheckInside("DetectCodedCircleMarker", m.x, m.y, sides);
        const uint32_t code = static_cast<uint32_t>(m.code);
        // Zero and all ones are excluded, and any other code must be its own least rotation: for N
        // = 3 only 1 and 3 pass.
        if (m.code <= 0 || code >= (1u << family.N) - 1 || LeastRotation(code, family.N) != code)
            fuzz::Broken("DetectCodedCircleMarker", "reported a code the family does not have");
    }

    std::vector<double> centres(2 * Ondo::kMaxMarkers);
    // Reset, or the first detector's valid count would hide a missing write.
    count = -1;
    if (Ondo::DetectConcentricCircleMarker2d(image, &count, centres.data()) != 0) {
        fuzz::CheckFailure("DetectConcentricCircleMarker2d");
    } else {
        if (count < 0 || count > Ondo::kMaxMarkers)
            fuzz::Broken("DetectConcentricCircleMarker2d", "count out of range");
        for (int i = 0; i < count; ++i) CheckInside("DetectConcentricCircleMarker2d", centres[2 * i], centres[2 * i + 1], sides);
    }
    Ondo::Image::Destroy(image, true);
    return 0;
}
