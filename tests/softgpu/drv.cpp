#include "drv.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace drvtest {

void *openLibrary(const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(LoadLibraryA(name));
#else
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

void *symbol(void *module, const char *name) {
    if (!module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

namespace {

std::string g_missing;

template <class F>
void bind(void *module, F *slot, const char *name) {
    *slot = reinterpret_cast<F>(symbol(module, name));
    if (!*slot) g_missing += std::string(g_missing.empty() ? "" : " ") + name;
}

Driver load() {
    Driver d;
    std::memset(&d, 0, sizeof d);
    void *cuda = openLibrary(kCudaName);
    void *cuvid = openLibrary(kCuvidName);
#define B(lib, field, name) bind(lib, &d.field, name)
    B(cuda, cuInit, "cuInit");
    B(cuda, cuDriverGetVersion, "cuDriverGetVersion");
    B(cuda, cuDeviceGetCount, "cuDeviceGetCount");
    B(cuda, cuDeviceGet, "cuDeviceGet");
    B(cuda, cuDeviceGetName, "cuDeviceGetName");
    B(cuda, cuDeviceComputeCapability, "cuDeviceComputeCapability");
    B(cuda, cuDeviceGetAttribute, "cuDeviceGetAttribute");
    B(cuda, cuDeviceTotalMem, "cuDeviceTotalMem_v2");
    B(cuda, cuCtxCreate, "cuCtxCreate_v2");
    B(cuda, cuCtxDestroy, "cuCtxDestroy_v2");
    B(cuda, cuCtxPushCurrent, "cuCtxPushCurrent_v2");
    B(cuda, cuCtxPopCurrent, "cuCtxPopCurrent_v2");
    B(cuda, cuCtxGetCurrent, "cuCtxGetCurrent");
    B(cuda, cuCtxSetCurrent, "cuCtxSetCurrent");
    B(cuda, cuCtxSynchronize, "cuCtxSynchronize");
    B(cuda, cuMemAllocHost, "cuMemAllocHost_v2");
    B(cuda, cuMemFreeHost, "cuMemFreeHost");
    B(cuda, cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2");
    B(cuda, cuMemAlloc, "cuMemAlloc_v2");
    B(cuda, cuMemFree, "cuMemFree_v2");
    B(cuda, cuMemcpyHtoD, "cuMemcpyHtoD_v2");
    B(cuda, cuMemcpyDtoH, "cuMemcpyDtoH_v2");
    B(cuda, cuMemGetInfo, "cuMemGetInfo_v2");
    B(cuvid, cuvidCtxLockCreate, "cuvidCtxLockCreate");
    B(cuvid, cuvidCtxLockDestroy, "cuvidCtxLockDestroy");
    B(cuvid, cuvidCtxLock, "cuvidCtxLock");
    B(cuvid, cuvidCtxUnlock, "cuvidCtxUnlock");
    B(cuvid, cuvidCreateDecoder, "cuvidCreateDecoder");
    B(cuvid, cuvidDestroyDecoder, "cuvidDestroyDecoder");
    B(cuvid, cuvidDecodePicture, "cuvidDecodePicture");
    B(cuvid, cuvidMapVideoFrame, "cuvidMapVideoFrame");
    B(cuvid, cuvidUnmapVideoFrame, "cuvidUnmapVideoFrame");
    B(cuvid, cuvidMapVideoFrame64, "cuvidMapVideoFrame64");
    B(cuvid, cuvidUnmapVideoFrame64, "cuvidUnmapVideoFrame64");
    B(cuvid, cuvidCreateVideoParser, "cuvidCreateVideoParser");
    B(cuvid, cuvidParseVideoData, "cuvidParseVideoData");
    B(cuvid, cuvidDestroyVideoParser, "cuvidDestroyVideoParser");
#undef B
    if (!softgpu_bind(&d.sg)) g_missing += " softgpu_*";
    if (d.cuInit) d.cuInit(0);
    return d;
}

}  // namespace

const Driver &driver() {
    static const Driver d = load();
    return d;
}

bool ok() {
    (void)driver();
    return g_missing.empty();
}

std::string missing() {
    (void)driver();
    return g_missing;
}

ScopedContext::ScopedContext() { driver().cuCtxCreate(&ctx, 0, 0); }

ScopedContext::~ScopedContext() {
    if (ctx) driver().cuCtxDestroy(ctx);
}

SoftgpuAccounts accounts() {
    SoftgpuAccounts a;
    std::memset(&a, 0, sizeof a);
    driver().sg.accounts(&a, sizeof a);
    return a;
}

}  // namespace drvtest
