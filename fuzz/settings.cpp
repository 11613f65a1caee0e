// Settings files, loaded into an open camera that takes every kind of setting: the
// colour camera of a GigE device (capture options, transformation, bandwidth and
// white balance).
#include "harness.h"

namespace {

Ondo::X1 OpenColourCamera() {
    Ondo::Device devices[8];
    size_t count = 0;
    if (!Ondo::SystemInit() || Ondo::SystemListDevices(devices, 8, &count, Ondo::SystemListDeviceType::GigE) != 0 ||
        count == 0)
        fuzz::Broken("SystemListDevices", Ondo::GetLastErrorMessage());
    Ondo::X1 camera = Ondo::X1::Create(devices[0], Ondo::CameraID_Extra);
    if (!camera.Open()) fuzz::Broken("X1::Open", Ondo::GetLastErrorMessage());
    return camera;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Ondo::X1 camera = OpenColourCamera();
    fuzz::ClearLastError();
    if (!camera.LoadSettingFromFile(fuzz::AsFile(data, size))) fuzz::CheckFailure("X1::LoadSettingFromFile");
    return 0;
}
