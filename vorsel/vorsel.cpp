// The encoder probe. NVIDIA's encoder library is on every computer with an
// NVIDIA driver, also where the board has no encoder, so the probe asks the
// encoder: it opens an encode session on each device and looks for H.264
// among its codecs. Each step that fails has a code of its own (vorsel.h),
// and what a step opened is closed again before the answer goes back.
#include "vorsel.h"

#include <windows.h>

#include <string.h>

#include "api/entries.h"
#include "cudatypes.h"
#include "driversearch.h"
#include "nvenctypes.h"

namespace {

#if defined(_WIN64)
const char kEncoderLibrary[] = "nvEncodeAPI64.dll";
#else
const char kEncoderLibrary[] = "nvEncodeAPI.dll";
#endif
const char kCudaLibrary[] = "nvcuda.dll";

// More codecs than any encoder offers; the rest of a longer list is not read.
const uint32_t kMaxCodecs = 32;

template <typename Fn>
Fn entry(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The six CUDA entry points the probe calls, each bound by the name that
// Quillon's loader binds for its slot (cuCtxCreate: cuCtxCreate_v2), from
// the one list of the driver's entry points.
struct Cuda {
    PFN_cuInit cuInit;
    PFN_cuDeviceGetCount cuDeviceGetCount;
    PFN_cuDeviceGet cuDeviceGet;
    PFN_cuCtxCreate cuCtxCreate;
    PFN_cuCtxPopCurrent cuCtxPopCurrent;
    PFN_cuCtxDestroy cuCtxDestroy;

    // False when any of them is missing.
    bool bind(HMODULE module) {
#define VORSEL_BIND(slot) slot = entry<PFN_##slot>(module, driverapi::cudaBoundName(#slot))
        VORSEL_BIND(cuInit);
        VORSEL_BIND(cuDeviceGetCount);
        VORSEL_BIND(cuDeviceGet);
        VORSEL_BIND(cuCtxCreate);
        VORSEL_BIND(cuCtxPopCurrent);
        VORSEL_BIND(cuCtxDestroy);
#undef VORSEL_BIND
        return cuInit && cuDeviceGetCount && cuDeviceGet && cuCtxCreate && cuCtxPopCurrent && cuCtxDestroy;
    }
};

int32_t findH264(const nvenc::FunctionList &list, void *encoder) {
    uint32_t count = 0;
    if (list.getEncodeGUIDCount(encoder, &count) != nvenc::kSuccess) return VORSEL_E_GUID_COUNT;
    nvenc::Guid codecs[kMaxCodecs];
    memset(codecs, 0, sizeof codecs);
    uint32_t written = 0;
    if (count > 0 &&
        list.getEncodeGUIDs(encoder, codecs, count < kMaxCodecs ? count : kMaxCodecs, &written) != nvenc::kSuccess)
        return VORSEL_E_GUIDS;
    for (uint32_t i = 0; i < written && i < kMaxCodecs; ++i)
        if (memcmp(&codecs[i], &nvenc::kCodecH264, sizeof codecs[i]) == 0) return 1;
    return VORSEL_E_NO_H264;
}

int32_t askEncoder(const nvenc::FunctionList &list, CUcontext ctx) {
    nvenc::OpenSessionParams params;
    memset(&params, 0, sizeof params);
    params.version = nvenc::recordVersion(1);
    params.deviceType = nvenc::kDeviceTypeCuda;
    params.device = ctx;
    params.apiVersion = nvenc::kApiVersion;
    void *encoder = nullptr;
    // A board without an encoder fails here.
    if (list.openEncodeSessionEx(&params, &encoder) != nvenc::kSuccess || !encoder) return VORSEL_E_OPEN_SESSION;
    int32_t result = findH264(list, encoder);
    if (list.destroyEncoder(encoder) != nvenc::kSuccess && result > 0) result = VORSEL_E_DESTROY_SESSION;
    return result;
}

int32_t askDevice(const Cuda &cuda, const nvenc::FunctionList &list, int ordinal) {
    CUdevice device = 0;
    if (cuda.cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) return VORSEL_E_DEVICE;
    CUcontext ctx = nullptr;
    if (cuda.cuCtxCreate(&ctx, 0, device) != CUDA_SUCCESS) return VORSEL_E_CONTEXT;
    // The session needs the context, not the thread: the thread's stack of
    // current contexts goes back to what it was.
    CUcontext popped = nullptr;
    int32_t result = cuda.cuCtxPopCurrent(&popped) == CUDA_SUCCESS ? askEncoder(list, ctx) : VORSEL_E_CONTEXT;
    if (cuda.cuCtxDestroy(ctx) != CUDA_SUCCESS && result > 0) result = VORSEL_E_DESTROY_CONTEXT;
    return result;
}

int32_t askDevices(const nvenc::FunctionList &list) {
    // The driver stays loaded once cuInit has run: unloading an initialised
    // driver under a process that may use it again (the decoder probe runs
    // right after this one) is asking for trouble, and a driver is loaded
    // for the life of a process anyway.
    HMODULE module = driversearch::openDriverLibrary(kCudaLibrary);
    if (!module) return VORSEL_E_NO_CUDA_LIBRARY;
    Cuda cuda;
    if (!cuda.bind(module)) {
        FreeLibrary(module);
        return VORSEL_E_NO_CUDA_ENTRY;
    }
    if (cuda.cuInit(0) != CUDA_SUCCESS) return VORSEL_E_CUDA_INIT;
    int count = 0;
    if (cuda.cuDeviceGetCount(&count) != CUDA_SUCCESS) return VORSEL_E_DEVICE_COUNT;
    if (count <= 0) return VORSEL_E_NO_DEVICE;
    // One board that encodes H.264 is enough; otherwise the first board's
    // reason is the answer.
    int32_t first = 0;
    for (int i = 0; i < count; ++i) {
        int32_t result = askDevice(cuda, list, i);
        if (result > 0) return result;
        if (i == 0) first = result;
    }
    return first;
}

int32_t askEncoderLibrary(HMODULE encoder) {
    auto maxVersion =
        entry<nvenc::PFN_NvEncodeAPIGetMaxSupportedVersion>(encoder, "NvEncodeAPIGetMaxSupportedVersion");
    auto createInstance = entry<nvenc::PFN_NvEncodeAPICreateInstance>(encoder, "NvEncodeAPICreateInstance");
    if (!maxVersion || !createInstance) return VORSEL_E_NO_ENCODER_ENTRY;
    uint32_t highest = 0;
    if (maxVersion(&highest) != nvenc::kSuccess) return VORSEL_E_ENCODER_VERSION;
    if (highest < ((nvenc::kApiMajor << 4) | nvenc::kApiMinor)) return VORSEL_E_ENCODER_TOO_OLD;
    nvenc::FunctionList list;
    memset(&list, 0, sizeof list);
    list.version = nvenc::recordVersion(2);
    if (createInstance(&list) != nvenc::kSuccess || !list.openEncodeSessionEx || !list.getEncodeGUIDCount ||
        !list.getEncodeGUIDs || !list.destroyEncoder)
        return VORSEL_E_FUNCTION_LIST;
    return askDevices(list);
}

}  // namespace

extern "C" VORSEL_API int32_t __cdecl Cuda_SupportEncode(void) {
    HMODULE encoder = driversearch::openDriverLibrary(kEncoderLibrary);
    if (!encoder) return VORSEL_E_NO_ENCODER_LIBRARY;
    int32_t result = askEncoderLibrary(encoder);
    // Every session is closed by now: the library is not needed any more.
    FreeLibrary(encoder);
    return result;
}
