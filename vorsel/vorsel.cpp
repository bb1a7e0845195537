// The encoder probe. It only asks what an encoder would need first: NVIDIA's
// encoder library with its one exported entry, and a CUDA device to run on.
// Creating an encoder session is left to a real encoder; the probe must stay
// cheap because the detection program calls it while its dialog starts.
#include "vorsel.h"

#include <windows.h>

#include "cudatypes.h"

namespace {

const char kEncoderLibrary[] = "nvEncodeAPI.dll";
const char kEncoderEntry[] = "NvEncodeAPICreateInstance";
const char kCudaLibrary[] = "nvcuda.dll";

template <typename Fn>
Fn entry(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

int32_t checkEncoderLibrary() {
    HMODULE encoder = LoadLibraryA(kEncoderLibrary);
    if (!encoder) return VORSEL_E_NO_ENCODER_LIBRARY;
    // Only the presence of the entry is asked for; the library is not used
    // afterwards, so it goes again.
    bool hasEntry = GetProcAddress(encoder, kEncoderEntry) != nullptr;
    FreeLibrary(encoder);
    return hasEntry ? 1 : VORSEL_E_NO_ENCODER_ENTRY;
}

int32_t checkCudaDevice() {
    // The driver stays loaded once cuInit has run: unloading an initialised
    // driver under a process that may use it again (the decoder probe runs
    // right after this one) is asking for trouble, and a driver is loaded
    // for the life of a process anyway.
    HMODULE cuda = LoadLibraryA(kCudaLibrary);
    if (!cuda) return VORSEL_E_NO_CUDA_LIBRARY;
    PFN_cuInit cuInit = entry<PFN_cuInit>(cuda, "cuInit");
    PFN_cuDeviceGetCount cuDeviceGetCount = entry<PFN_cuDeviceGetCount>(cuda, "cuDeviceGetCount");
    if (!cuInit || !cuDeviceGetCount) {
        FreeLibrary(cuda);
        return VORSEL_E_NO_CUDA_ENTRY;
    }
    if (cuInit(0) != CUDA_SUCCESS) return VORSEL_E_CUDA_INIT;
    int count = 0;
    if (cuDeviceGetCount(&count) != CUDA_SUCCESS) return VORSEL_E_DEVICE_COUNT;
    return count > 0 ? 1 : VORSEL_E_NO_DEVICE;
}

}  // namespace

extern "C" VORSEL_API int32_t __cdecl Cuda_SupportEncode(void) {
    int32_t result = checkEncoderLibrary();
    if (result < 0) return result;
    return checkCudaDevice();
}
