// Scene documents, given as text (their meshes are read through the mesh target).
#include "physics/truth.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = virt::LoadScene(std::string(reinterpret_cast<const char*>(data), size));
    if (!problem.empty() && !fuzz::IsUtf8(problem)) fuzz::Broken("LoadScene", "the message is not UTF-8");
    return 0;
}
