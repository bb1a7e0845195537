// The CUDA driver binding. api/cuda_entries.inc defines the slots, the lookup
// order, the names and their gates; this file only walks its rows.
#include "cudaloader.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "slotcall.h"

namespace {

// Empty when Quillon is loaded, written only by the loader, never cleared.
std::atomic<void *> g_slots[kCudaAllSlotCount];

const char *const g_slotNames[kCudaAllSlotCount] = {
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_CORE_##g(QAPI_CUDA_MAKES_##l(#n, ))
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_GL_##g(QAPI_CUDA_MAKES_##l(#n, ))
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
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

// The name a row looks up for the API version asked: a V3020 row keeps its
// plain name below 3020.
#define QUILLON_NAME_PLAIN(n) #n
#define QUILLON_NAME_AGAIN(n) #n
#define QUILLON_NAME_V2(n) QAPI_CUDA_NAME_V2(n)
#define QUILLON_NAME_NEW_V2(n) QAPI_CUDA_NAME_NEW_V2(n)
#define QUILLON_NAME_V3020(n) (apiVersion >= 3020 ? QAPI_CUDA_NAME_V3020(n) : #n)

// The gates of the core groups. INIT is looked up by hand before the rest.
#define QUILLON_GATE_INIT false
#define QUILLON_GATE_G1 true
#define QUILLON_GATE_G2 (apiVersion >= 4000)
#define QUILLON_GATE_G3 true
#define QUILLON_GATE_G4 (driverVersion >= 2010)
#define QUILLON_GATE_G5 (driverVersion >= 2030)
#define QUILLON_GATE_G6 (driverVersion >= 3000)
#define QUILLON_GATE_G7 (driverVersion >= 3010)
#define QUILLON_GATE_G8 (driverVersion >= 4000)
// The interop groups are keyed to API versions.
#define QUILLON_GATE_GL0 true
#define QUILLON_GATE_GL2010 (apiVersion >= 2010)
#define QUILLON_GATE_GL2030 (apiVersion >= 2030)
#define QUILLON_GATE_GL3000 (apiVersion >= 3000)

// The loader always asks with 4000, so every interop group is looked up.
void loadCudaGLInterop(unsigned int /*flags*/, int apiVersion, void *module) {
#define CUDA_EP(n, g, l, ...)                                                                 \
    QAPI_CUDA_GL_##g(if (QUILLON_GATE_##g && (kCudaSlot_##n != kCudaSlot_cuWGLGetDevice ||     \
                                              platform::kHasWglInterop))                      \
                         lookUp(module, kCudaSlot_##n, QUILLON_NAME_##l(n), true);)
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
// Only the Windows driver has WGL interop; elsewhere its slot stays empty.
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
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

    // Every row of the core groups, in order, behind its group's gate.
#define CUDA_EP(n, g, l, ...) \
    QAPI_CUDA_CORE_##g(if (QUILLON_GATE_##g) lookUp(module, kCudaSlot_##n, QUILLON_NAME_##l(n), true);)
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN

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

// Each call goes through its slot (slotcall.h).
namespace drv {
#define CUDA_EP(...)
#define CUDA_FN(n, g, l, b, s, v, result, params, args) \
    QAPI_CUDA_CORE_##g(result n params { return throughSlot<PFN_##n>(g_slots[kCudaSlot_##n]) args; })
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
}  // namespace drv
