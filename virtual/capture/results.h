// A camera's result buffers (image, maps, point map, mesh), shared by X1 and X2.
//
// Each capture rewrites the current buffer in place, so its handle stays the same from
// capture to capture. A buffer whose size or kind must change is replaced: if no getter
// ever handed its handle out, nobody can hold it and the camera frees it; otherwise the
// program may still view it, and it is left to the program like a clone.
#pragma once

#include <memory>

#include "Ondo.h"
#include "core/error.h"
#include "core/registry.h"

namespace virt {

template <class Handle, class Data>
struct Result {
    Handle handle;
    std::shared_ptr<Data> data;
    bool handed_out = false;  // a getter returned `handle` since `data` was made

    bool Held(Registry<Data>& registry) const { return data && registry.Get(handle) == data; }

    // The object this capture writes into, registered with the camera's lock as its writer.
    template <class Fits, class Make>
    Data& Prepare(Registry<Data>& registry, const WriterLock& writer, Fits fits, Make make) {
        const bool held = Held(registry);
        if (held && fits(*data)) return *data;
        if (held && !handed_out) registry.Remove(handle);
        data.reset();  // before the new one is made, so the two never coexist when freed
        data = std::make_shared<Data>();
        make(*data);
        handle = MakeHandle<Handle>(registry.Add(data, writer));
        handed_out = false;
        return *data;
    }

    // True when there is a buffer; otherwise false with the last error set.
    bool Present(Registry<Data>& registry, const char* what) const {
        if (Held(registry)) return true;
        SetError(Ondo::Error_WrongState, "no %s: the camera has not captured one since it was made or destroyed", what);
        return false;
    }

    // What a getter returns: from now on the program may hold the buffer.
    Handle HandOut(Registry<Data>& registry, const char* what) {
        if (!Present(registry, what)) return Handle{};
        handed_out = true;
        return handle;
    }
};

}  // namespace virt
