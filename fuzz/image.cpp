// Image files, PNG and BMP (told apart by content).
#include "harness.h"

// Loads the input as an image file and checks that a refusal leaves a proper error, and that an
// accepted image has a known type, bounded sides and readable pixels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ClearLastError();
    Ondo::Image image = Ondo::Image::CreateFromFile(fuzz::AsFile(data, size));
    if (!image.IsValid()) {
        fuzz::CheckFailure("Image::CreateFromFile");
        return 0;
    }
    const Ondo::Size sides = image.GetSize();
    const uint64_t pixel = Ondo::ImageType::GetPixelSize(image.GetType());
    // These bounds also keep the byte count below from wrapping: 32768 * 32768 is 2^30 pixels.
    if (pixel == 0 || sides.width < 0 || sides.height < 0 || sides.width > 32768 || sides.height > 32768)
        fuzz::Broken("Image::CreateFromFile", "loaded an image of no type or of sides out of range");
    fuzz::Touch(image.GetDataPtr(), size_t(sides.width) * size_t(sides.height) * pixel);
    Ondo::Image::Destroy(image, true);
    return 0;
}
