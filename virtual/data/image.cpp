// Images: creation, a small pool of freed buffers, PNG and BMP files.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "data/bmp.h"
#include "data/input_file.h"
#include "data/objects.h"
#include "data/png.h"

namespace virt {

namespace {

// Freed buffers kept for a later image of the same type and size: a capture loop
// that destroys and recreates images then allocates nothing.
class BufferPool {
public:
    // The limit counts buffers, not bytes, so up to four buffers of whatever size stay allocated
    // until they are taken, pushed out or cleared.
    static constexpr size_t kCapacity = 4;

    void Put(Ondo::ImageType::Enum type, Ondo::Size size, std::vector<uint8_t> buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        // New entries go to the back, so the front is the oldest: with four held, a fifth Put
        // frees that one first.
        if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
        entries_.push_back(Entry{type, size, std::move(buffer)});
    }

    // An empty vector when no buffer fits.
    std::vector<uint8_t> Take(Ondo::ImageType::Enum type, Ondo::Size size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Sides are compared one by one, not as a byte count: a 640 x 480 buffer is not given
            // to a 480 x 640 image. A match therefore already has the length the new image needs,
            // and AddOwned uses it without resizing.
            if (it->type == type && it->size.width == size.width && it->size.height == size.height) {
                std::vector<uint8_t> buffer = std::move(it->buffer);
                entries_.erase(it);
                return buffer;
            }
        }
        return {};
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        Ondo::ImageType::Enum type;
        Ondo::Size size;
        std::vector<uint8_t> buffer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Built on the first call, so it exists for whoever asks first, whatever the order of static
// initialisation.
BufferPool& Pool() {
    static BufferPool pool;
    return pool;
}

const ResetHook clear_pool([] { Pool().Clear(); }, 90);

// `writer`, when given, receives the lock to read the pixels whole under.
std::shared_ptr<ImageData> Lookup(const Ondo::Image& image, const char* action, WriterLock* writer = nullptr) {
    Registered<ImageData> found = Images().GetWithWriter(image);
    if (!found.object) SetError(Ondo::Error_InvalidHandle, "cannot %s: the image handle is empty or destroyed", action);
    // Assigned even when no object was found, so callers must test the returned pointer before
    // they use the lock, as SaveImage and Clone do.
    if (writer) *writer = std::move(found.writer);
    return found.object;
}

// Byte count of an image of that type and size, or 0 with the last error set when the
// request is not one the SDK can serve. A zero-sized image is valid and has no bytes.
bool CheckedByteCount(Ondo::ImageType::Enum type, const Ondo::Size& size, uint64_t& bytes) {
    const uint64_t pixel = PixelSize(type);
    if (pixel == 0) {
        SetError(Ondo::Error_InvalidArgument, "image type %d has no pixel layout", static_cast<int>(type));
        return false;
    }
    // Must come before the casts below, where a side of -1 would turn into 18446744073709551615.
    if (size.width < 0 || size.height < 0) {
        SetError(Ondo::Error_InvalidArgument, "image size %d x %d is negative", size.width, size.height);
        return false;
    }
    // Widened before multiplying: 50000 x 50000 pixels of 3 bytes make 7500000000, which does not
    // fit in 32 bits.
    bytes = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) * pixel;
    if (bytes > kMaxPixelBytes) {
        SetError(Ondo::Error_OutOfMemory, "image of %d x %d pixels needs %llu bytes, more than the %llu allowed",
                 size.width, size.height, static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(kMaxPixelBytes));
        return false;
    }
    return true;
}

// A new owned image holding a copy of `source`, or zeros when source is null.
Ondo::Image AddOwned(Ondo::ImageType::Enum type, const Ondo::Size& size, uint64_t bytes, const uint8_t* source) {
    // `bytes` must be the count that belongs to `type` and `size`, because the copy below relies
    // on both the buffer and `source` having that many.
    auto data = std::make_shared<ImageData>();
    data->type = type;
    data->size = size;
    try {
        data->owned = Pool().Take(type, size);
        // Empty means that no pooled buffer fitted or that the image has no bytes. resize zeroes
        // what it adds, so only a reused buffer still holds old pixels, and those need clearing
        // only when no source will overwrite them.
        if (data->owned.empty()) {
            data->owned.resize(bytes);
        } else if (!source) {
            std::memset(data->owned.data(), 0, bytes);
        }
    } catch (const std::bad_alloc&) {
        return Fail(Ondo::Image{}, Ondo::Error_OutOfMemory, "out of memory for an image of " + std::to_string(bytes) + " bytes");
    }
    if (source && bytes) std::memcpy(data->owned.data(), source, bytes);
    // Set explicitly for an image without bytes, since data() of an empty vector need not be null.
    // Otherwise it points into `owned`, which must not be resized afterwards; moving the shared
    // pointer into the registry leaves the vector where it is.
    data->pixels = data->owned.empty() ? nullptr : data->owned.data();
    return MakeHandle<Ondo::Image>(Images().Add(std::move(data)));
}

// Takes over the decoder's pixel buffer instead of copying it. `bgr` matters only for colour: one
// channel gives Mono8 whatever the flag says.
Ondo::Image AddPicture(Picture&& picture) {
    auto data = std::make_shared<ImageData>();
    data->type = picture.channels == 1 ? Ondo::ImageType::Mono8 : picture.bgr ? Ondo::ImageType::BGR8 : Ondo::ImageType::RGB8;
    data->size = Ondo::Size(static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height));
    data->owned = std::move(picture.pixels);
    data->pixels = data->owned.data();
    return MakeHandle<Ondo::Image>(Images().Add(std::move(data)));
}

}  // namespace

}  // namespace virt

namespace Ondo {

using virt::Fail;

Image Image::Create(ImageType::Enum type, const Size& size, uint8_t* data, bool own) try {
    OV_ENTER(Image, "Ondo::Image::Create", type, size, data, own);
    uint64_t bytes = 0;
    if (!virt::CheckedByteCount(type, size, bytes)) return Image{};
    // The image gets its own copy of `data`, or zeros when it is null, so the caller may free its
    // memory after this call.
    if (own) return virt::AddOwned(type, size, bytes, data);
    // Null is accepted for a zero-sized image, which has no pixels to refer to.
    if (!data && bytes)
        return Fail(Image{}, Error_InvalidArgument, "an image that refers to caller memory needs a data pointer");
    auto image = std::make_shared<virt::ImageData>();
    image->type = type;
    image->size = size;
    // `owned` stays empty, which is how Destroy knows to keep this memory out of the pool. The
    // caller must keep it alive for as long as the image's pixels are used.
    image->pixels = data;
    return virt::MakeHandle<Image>(virt::Images().Add(std::move(image)));
} OV_CATCH(Image{})

void Image::Destroy(Image image, bool no_reuse) try {
    OV_ENTER(void, "Ondo::Image::Destroy", image, no_reuse);
    // Removal comes first because a reference still held by the registry would keep use_count
    // below from being 1. If another call is using the image, its buffer is not pooled but freed
    // with the last reference.
    std::shared_ptr<virt::ImageData> data = virt::Images().Remove(image);
    if (!data) {
        virt::SetError(Error_InvalidHandle, "cannot destroy the image: the handle is empty or already destroyed");
        return;
    }
    // Only a buffer nobody else still holds may be handed on.
    if (!no_reuse && !data->owned.empty() && data.use_count() == 1)
        virt::Pool().Put(data->type, data->size, std::move(data->owned));
} OV_CATCH()

Image Image::CreateFromFile(const char* path) try {
    OV_ENTER(Image, "Ondo::Image::CreateFromFile", path);
    if (!path) return Fail(Image{}, Error_InvalidArgument, "cannot read an image: no file name given");
    virt::InputFile input(path);
    if (!input.Open()) return Image{};
    FILE* file = input.stream();
    uint8_t signature[8] = {};
    // The content, not the file's extension, picks the decoder. This read bypasses InputFile, so
    // remaining() does not count it, and the decoder receives the stream already up to 8 bytes in.
    const size_t got = std::fread(signature, 1, sizeof signature, file);
    virt::Picture picture;
    bool ok;
    if (got == sizeof signature && virt::png::HasSignature(signature)) {
        ok = virt::png::Read(file, path, picture);
    } else if (got >= 2 && virt::bmp::HasSignature(signature)) {
        ok = virt::bmp::Read(file, path, picture);
    } else {
        ok = Fail(false, Error_File, std::string(path) + ": not a PNG or BMP file");
    }
    return ok ? virt::AddPicture(std::move(picture)) : Image{};
} OV_CATCH(Image{})

bool Image::IsValid() const try {
    OV_ENTER(bool, "Ondo::Image::IsValid");
    // Asks the registry directly instead of through Lookup, so testing a dead handle does not
    // raise Lookup's invalid-handle error.
    return virt::Images().Get(*this) != nullptr;
} OV_CATCH(false)

Size Image::GetSize() const try {
    OV_ENTER(Size, "Ondo::Image::GetSize");
    auto data = virt::Lookup(*this, "read the image size");
    return data ? data->size : Size{};
} OV_CATCH(Size{})

bool Image::SaveImage(const char* path) const try {
    OV_ENTER(bool, "Ondo::Image::SaveImage", path);
    if (!path) return Fail(false, Error_InvalidArgument, "cannot save an image: no file name given");
    virt::WriterLock writer;
    auto data = virt::Lookup(*this, "save the image", &writer);
    if (!data) return false;
    const std::string name(path);
    if (data->size.width == 0 || data->size.height == 0)
        return Fail(false, Error_InvalidArgument, "cannot save " + name + ": the image has no pixels");
    const std::string extension = virt::LowerExtension(name);
    const uint32_t width = static_cast<uint32_t>(data->size.width), height = static_cast<uint32_t>(data->size.height);
    // With one byte per channel, the bytes per pixel are also the channel count: 1 for Mono8, 3
    // for RGB8 and BGR8.
    const int channels = static_cast<int>(virt::PixelSize(data->type));
    const bool bgr = data->type == ImageType::BGR8;
    // Held until the function returns, so it covers the whole encoding. It is taken only after the
    // handle and size checks have passed.
    const virt::WholeRead reading(writer);
    if (extension == "png") return virt::png::Write8(name, width, height, channels, bgr, data->pixels);
    if (extension == "bmp") return virt::bmp::Write(name, width, height, channels, bgr, data->pixels);
    return Fail(false, Error_InvalidArgument, "cannot save " + name + ": unknown image format (use .png or .bmp)");
} OV_CATCH(false)

ImageType::Enum Image::GetType() const try {
    OV_ENTER(ImageType::Enum, "Ondo::Image::GetType");
    auto data = virt::Lookup(*this, "read the image type");
    return data ? data->type : ImageType::None;
} OV_CATCH(ImageType::None)

Image Image::Clone() const try {
    OV_ENTER(Image, "Ondo::Image::Clone");
    virt::WriterLock writer;
    auto data = virt::Lookup(*this, "clone the image", &writer);
    if (!data) return Image{};
    const virt::WholeRead reading(writer);
    const uint64_t bytes = static_cast<uint64_t>(data->size.width) * data->size.height * virt::PixelSize(data->type);
    // The clone owns its pixels even when the original refers to caller memory, so it outlives
    // that memory. The copy finishes before `reading` is released.
    return virt::AddOwned(data->type, data->size, bytes, data->pixels);
} OV_CATCH(Image{})

uint8_t* Image::GetDataPtr() const try {
    OV_ENTER(uint8_t*, "Ondo::Image::GetDataPtr");
    auto data = virt::Lookup(*this, "reach the pixels");
    // The local reference ends on return, so the pointer does not keep the image alive. After
    // Destroy an owned buffer may be freed, or pooled and given to another image, and an old
    // pointer would then reach that image's pixels.
    return data ? data->pixels : nullptr;
} OV_CATCH(nullptr)

}  // namespace Ondo
