// Image: type and lifetime functions, the class and its pixel view.
#include "convert.h"
#include "registration.h"
#include "views.h"

namespace pyondo {

namespace {

// Samples per pixel, as the SDK documents its bytes per pixel; 0 for no pixels.
py::ssize_t channels_of(Ondo::ImageType::Enum type) {
    // A value outside the listed types falls out of the switch and returns 0 just as None does, so
    // describe_pixels answers it with an empty view instead of guessing a layout.
    switch (type) {
        case Ondo::ImageType::Mono8: return 1;
        case Ondo::ImageType::RGB8:
        case Ondo::ImageType::BGR8: return 3;
        case Ondo::ImageType::None: break;
    }
    return 0;
}

// Runs with the views lock held, as part of a buffer request. The data pointer is asked for only
// once the type has channels and both extents are positive; otherwise the view is empty but still
// names its owner. An RGB8 image 640 wide and 480 high gives shape (480, 640, 3), a Mono8 one
// (480, 640).
views::View describe_pixels(const Ondo::Image& image) {
    const views::Key owner = views::key(views::Kind::Image, image);
    const Ondo::Size size = image.GetSize();
    const py::ssize_t channels = channels_of(image.GetType());
    if (channels == 0 || size.width <= 0 || size.height <= 0) return views::View{owner};
    return views::grid(owner, image.GetDataPtr(), size, channels);
}

// The lambda may capture by reference because destroy_unless_viewed runs it before returning. The
// caller must hold the interpreter lock, which the guard releases around the SDK call.
void destroy_image(const Ondo::Image& image, bool no_reuse) {
    views::destroy_unless_viewed(views::key(views::Kind::Image, image), "image",
                                 [&] { Ondo::Image::Destroy(image, no_reuse); });
}

}  // namespace

void register_image_functions(py::module_& m) {
    m.def("ImageTypeToString", [](Ondo::ImageType::Enum type) { return copy_text(Ondo::ImageType::ToString(type)); },
          release_gil());
    m.def("ImageTypeGetPixelSize", &Ondo::ImageType::GetPixelSize, release_gil());
    m.def("ImageCreate",
          [](Ondo::ImageType::Enum type, const Ondo::Size& size) { return Ondo::Image::Create(type, size, nullptr, true); },
          release_gil());
    // The destroy guard releases the interpreter lock itself, once it has checked for views.
    m.def("ImageDestroy", &destroy_image, py::arg("img"), py::arg("no_reuse") = true, "Destroy the image");
}

void register_image_class(py::module_& m) {
    py::class_<Ondo::Image>(m, "Image", py::buffer_protocol(),
                            views::exporter<Ondo::Image, describe_pixels>())
        .def(py::init<>(), release_gil())
        .def_static("CreateFromFile", &Ondo::Image::CreateFromFile, release_gil())
        .def_static("Destroy", [](const Ondo::Image& image) { destroy_image(image, true); })
        .def("IsValid", &Ondo::Image::IsValid, release_gil())
        .def("GetSize", &Ondo::Image::GetSize, release_gil())
        .def("SaveImage", &Ondo::Image::SaveImage, release_gil())
        .def("GetType", &Ondo::Image::GetType, release_gil())
        .def("Clone", &Ondo::Image::Clone, release_gil());
}

}  // namespace pyondo
