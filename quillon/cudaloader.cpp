// The CUDA driver binding. The X-lists of cudaloader.h define the slots, the
// lookup order and the names; this file only walks them.
#include "cudaloader.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

#include "platform.h"

namespace {

// Empty when Quillon is loaded, written only by the loader, never cleared.
std::atomic<void *> g_slots[kCudaAllSlotCount];

const char *const g_slotNames[kCudaAllSlotCount] = {
#define QUILLON_X(n) #n,
    QUILLON_CUDA_SLOTS(QUILLON_X) QUILLON_CUDA_GLSLOTS(QUILLON_X)
#undef QUILLON_X
};

// Set to 1000 before each query; read by the gates of groups 4 to 8.
std::atomic<int> g_driverVersion{1000};

// Finds name in module and stores what it found (null when absent) in slot.
// A missing required name is reported and the load goes on.
void *lookUp(void *module, int slot, const char *name, bool required) {
    void *address = platform::findSymbol(module, name);
    g_slots[slot].store(address, std::memory_order_release);
    if (!address && required)
        printf("Failed to find required function \"%s\" in %s\n", name, platform::kCudaLibraryName);
    return address;
}

void lookUpSuffixed(void *module, int slot, bool withV2) {
    const char *plain = g_slotNames[slot];
    if (!withV2) {
        lookUp(module, slot, plain, true);
        return;
    }
    char name[64];
    snprintf(name, sizeof name, "%s_v2", plain);
    lookUp(module, slot, name, true);
}

// The interop names are keyed to API versions 2010, 2030 and 3000; the loader
// always asks with 4000, so every group is looked up.
void loadCudaGLInterop(unsigned int /*flags*/, int apiVersion, void *module) {
    struct Entry {
        int slot;
        const char *name;
        int minApi;
    };
    static const Entry entries[] = {
        {kCudaSlot_cuGLCtxCreate, "cuGLCtxCreate", 0},
        {kCudaSlot_cuGraphicsGLRegisterBuffer, "cuGraphicsGLRegisterBuffer", 0},
        {kCudaSlot_cuGraphicsGLRegisterImage, "cuGraphicsGLRegisterImage", 0},
        {kCudaSlot_cuWGLGetDevice, "cuWGLGetDevice", 0},
        {kCudaSlot_cuGraphicsGLRegisterBuffer, "cuGraphicsGLRegisterBuffer", 2010},
        {kCudaSlot_cuGraphicsGLRegisterImage, "cuGraphicsGLRegisterImage", 2010},
        {kCudaSlot_cuGLGetDevices, "cuGLGetDevices", 2030},
        {kCudaSlot_cuWGLGetDevice, "cuWGLGetDevice", 2030},
        {kCudaSlot_cuGLCtxCreate, "cuGLCtxCreate_v2", 3000},
        {kCudaSlot_cuGLMapBufferObject, "cuGLMapBufferObject_v2", 3000},
        {kCudaSlot_cuGLUnmapBufferObject, "cuGLUnmapBufferObject", 3000},
        {kCudaSlot_cuGLMapBufferObjectAsync, "cuGLMapBufferObjectAsync", 3000},
        {kCudaSlot_cuGLUnmapBufferObjectAsync, "cuGLUnmapBufferObjectAsync", 3000},
        {kCudaSlot_cuGLRegisterBufferObject, "cuGLRegisterBufferObject", 3000},
        {kCudaSlot_cuGLUnregisterBufferObject, "cuGLUnregisterBufferObject", 3000},
        {kCudaSlot_cuGLSetBufferObjectMapFlags, "cuGLSetBufferObjectMapFlags", 3000},
    };
    for (const Entry &e : entries) {
        if (apiVersion < e.minApi) continue;
        // Only the Windows driver has WGL interop; elsewhere the slot stays empty.
        if (e.slot == kCudaSlot_cuWGLGetDevice && !platform::kHasWglInterop) continue;
        lookUp(module, e.slot, e.name, true);
    }
}

template <typename F>
F slotAs(int slot) {
    return reinterpret_cast<F>(g_slots[slot].load(std::memory_order_acquire));
}

}  // namespace

CUresult loadCudaDriver(unsigned int flags, int apiVersion, void **moduleOut) {
    g_driverVersion.store(1000);
    void *module = platform::openLibrary(platform::kCudaLibraryName);
    if (!module) {
        printf("LoadLibrary \"%s\" failed!\n", platform::kCudaLibraryName);
        return CUDA_ERROR_UNKNOWN;
    }
    if (moduleOut) *moduleOut = module;

    auto init = reinterpret_cast<PFN_cuInit>(lookUp(module, kCudaSlot_cuInit, "cuInit", true));
    if (!init) return CUDA_ERROR_UNKNOWN;
    CUresult result = init(flags);
    if (result != CUDA_SUCCESS) return result;

    auto getVersion =
        reinterpret_cast<PFN_cuDriverGetVersion>(lookUp(module, kCudaSlot_cuDriverGetVersion, "cuDriverGetVersion", false));
    if (getVersion) {
        int version = 1000;
        result = getVersion(&version);
        g_driverVersion.store(version);
        if (result != CUDA_SUCCESS) return result;
    }
    const int driverVersion = g_driverVersion.load();

#define QUILLON_PLAIN(n) lookUp(module, kCudaSlot_##n, #n, true);
#define QUILLON_V2(n) lookUpSuffixed(module, kCudaSlot_##n, true);
#define QUILLON_V3020(n) lookUpSuffixed(module, kCudaSlot_##n, apiVersion >= 3020);
    QUILLON_CUDA_LIST1(QUILLON_PLAIN)
    if (apiVersion >= 4000) {
        QUILLON_CUDA_LIST2(QUILLON_V2)
    }
    QUILLON_CUDA_LIST3(QUILLON_V3020)
    if (driverVersion >= 2010) {
        QUILLON_CUDA_LIST4(QUILLON_PLAIN)
    }
    if (driverVersion >= 2030) {
        QUILLON_CUDA_LIST5(QUILLON_PLAIN)
    }
    if (driverVersion >= 3000) {
        lookUp(module, kCudaSlot_cuMemcpyDtoDAsync, "cuMemcpyDtoDAsync", true);
        lookUp(module, kCudaSlot_cuFuncSetCacheConfig, "cuFuncSetCacheConfig", true);
        lookUp(module, kCudaSlot_cuGraphicsUnregisterResource, "cuGraphicsUnregisterResource", true);
        lookUp(module, kCudaSlot_cuGraphicsSubResourceGetMappedArray, "cuGraphicsSubResourceGetMappedArray", true);
        lookUpSuffixed(module, kCudaSlot_cuGraphicsResourceGetMappedPointer, apiVersion >= 3020);
        lookUp(module, kCudaSlot_cuGraphicsResourceSetMapFlags, "cuGraphicsResourceSetMapFlags", true);
        lookUp(module, kCudaSlot_cuGraphicsMapResources, "cuGraphicsMapResources", true);
        lookUp(module, kCudaSlot_cuGraphicsUnmapResources, "cuGraphicsUnmapResources", true);
        lookUp(module, kCudaSlot_cuGetExportTable, "cuGetExportTable", true);
    }
    if (driverVersion >= 3010) {
        QUILLON_CUDA_LIST7(QUILLON_PLAIN)
    }
    if (driverVersion >= 4000) {
        QUILLON_CUDA_LIST8(QUILLON_PLAIN)
    }
#undef QUILLON_PLAIN
#undef QUILLON_V2
#undef QUILLON_V3020

    loadCudaGLInterop(0, 4000, module);
    return CUDA_SUCCESS;
}

int cudaDriverVersion() { return g_driverVersion.load(); }

void *cudaSlotValue(int slot) {
    if (slot < 0 || slot >= kCudaAllSlotCount) return nullptr;
    return g_slots[slot].load(std::memory_order_acquire);
}

const char *cudaSlotName(int slot) {
    if (slot < 0 || slot >= kCudaAllSlotCount) return nullptr;
    return g_slotNames[slot];
}

// Each call goes through its slot; an empty slot answers CUDA_ERROR_UNKNOWN
// instead of calling, which every caller treats as the failure it is.
#define QUILLON_DRV(slot, params, args)                                         \
    CUresult slot params {                                                     \
        PFN_##slot f = slotAs<PFN_##slot>(kCudaSlot_##slot);                   \
        return f ? f args : CUDA_ERROR_UNKNOWN;                                \
    }

namespace drv {
QUILLON_DRV(cuDeviceGetCount, (int *count), (count))
QUILLON_DRV(cuDeviceGet, (CUdevice * device, int ordinal), (device, ordinal))
QUILLON_DRV(cuDeviceGetName, (char *name, int len, CUdevice dev), (name, len, dev))
QUILLON_DRV(cuDeviceComputeCapability, (int *major, int *minor, CUdevice dev), (major, minor, dev))
QUILLON_DRV(cuDeviceGetAttribute, (int *value, CUdevice_attribute attrib, CUdevice dev), (value, attrib, dev))
QUILLON_DRV(cuDeviceTotalMem, (size_t * bytes, CUdevice dev), (bytes, dev))
QUILLON_DRV(cuCtxCreate, (CUcontext * pctx, unsigned int flags, CUdevice dev), (pctx, flags, dev))
QUILLON_DRV(cuCtxPopCurrent, (CUcontext * pctx), (pctx))
QUILLON_DRV(cuCtxPushCurrent, (CUcontext ctx), (ctx))
QUILLON_DRV(cuCtxDestroy, (CUcontext ctx), (ctx))
QUILLON_DRV(cuMemAllocHost, (void **pp, size_t bytesize), (pp, bytesize))
QUILLON_DRV(cuMemcpyDtoHAsync, (void *dstHost, CUdeviceptr srcDevice, size_t byteCount, CUstream stream),
            (dstHost, srcDevice, byteCount, stream))
QUILLON_DRV(cuCtxSynchronize, (), ())
QUILLON_DRV(cuMemFreeHost, (void *p), (p))
}  // namespace drv
