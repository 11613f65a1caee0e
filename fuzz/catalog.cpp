// The device catalog: a JSON document read by SystemInit from ONDO_VIRTUAL_CONFIG.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = fuzz::AsFile(data, size);
    static const bool named = setenv("ONDO_VIRTUAL_CONFIG", path, 1) == 0;
    if (!named) fuzz::Broken("setenv", "cannot name the config file");
    fuzz::ClearLastError();
    if (!Ondo::SystemInit()) {
        fuzz::CheckFailure("SystemInit");
        return 0;
    }
    Ondo::SystemShutdown();
    return 0;
}
