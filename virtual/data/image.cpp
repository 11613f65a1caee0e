// Images.
#include "core/stub.h"

namespace Ondo {

Image Image::Create(ImageType::Enum type, const Size& size, uint8_t* data, bool own)
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::Image::Create", type, size, data, own)
void Image::Destroy(Image image, bool no_reuse)
    OV_NOT_IMPLEMENTED_VOID("Ondo::Image::Destroy", image, no_reuse)
Image Image::CreateFromFile(const char* path)
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::Image::CreateFromFile", path)
bool Image::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Image::IsValid")
Size Image::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::Image::GetSize")
bool Image::SaveImage(const char* path) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Image::SaveImage", path)
ImageType::Enum Image::GetType() const
    OV_NOT_IMPLEMENTED(ImageType::Enum, ImageType::None, "Ondo::Image::GetType")
Image Image::Clone() const
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::Image::Clone")
uint8_t* Image::GetDataPtr() const
    OV_NOT_IMPLEMENTED(uint8_t*, nullptr, "Ondo::Image::GetDataPtr")

}  // namespace Ondo
