// The NVCUVID binding: the 19 names of cuvidloader.h, looked up in order.
#include "cuvidloader.h"

#include <atomic>
#include <stdio.h>

#include "platform.h"

namespace {

std::atomic<void *> g_slots[kCuvidSlotCount];
std::atomic<void *> g_getDecodeStatus{nullptr};

// The names looked up. 64-bit builds map and unmap through the 64-bit entry
// points, whose device addresses do not lose their upper half.
const char *const g_lookupNames[kCuvidSlotCount] = {
#define QUILLON_X(n) #n,
    QUILLON_CUVID_SLOTS(QUILLON_X)
#undef QUILLON_X
};

const char *lookupName(int slot) {
    static const char map64[] = "cuvidMapVideoFrame" QUILLON_CUVID_MAP_SUFFIX;
    static const char unmap64[] = "cuvidUnmapVideoFrame" QUILLON_CUVID_MAP_SUFFIX;
    if (slot == kCuvidSlot_cuvidMapVideoFrame) return map64;
    if (slot == kCuvidSlot_cuvidUnmapVideoFrame) return unmap64;
    return g_lookupNames[slot];
}

template <typename F>
F slotAs(int slot) {
    return reinterpret_cast<F>(g_slots[slot].load(std::memory_order_acquire));
}

}  // namespace

CUresult loadCuvidDriver(unsigned int /*flags*/) {
    void *module = platform::openLibrary(platform::kCuvidLibraryName);
    if (!module) {
        printf("LoadLibrary \"%s\" failed!\n", platform::kCuvidLibraryName);
        return CUDA_ERROR_UNKNOWN;
    }
    for (int slot = 0; slot < kCuvidSlotCount; ++slot) {
        void *address = platform::findSymbol(module, lookupName(slot));
        if (!address) {
            // The first missing name ends the load; its slot and the ones
            // after it keep what they held.
            printf("Failed to find required function \"%s\" in %s\n", lookupName(slot), platform::kCuvidLibraryName);
            return CUDA_ERROR_UNKNOWN;
        }
        g_slots[slot].store(address, std::memory_order_release);
    }
    g_getDecodeStatus.store(platform::findSymbol(module, "cuvidGetDecodeStatus"), std::memory_order_release);
    return CUDA_SUCCESS;
}

void *cuvidSlotValue(int slot) {
    if (slot < 0 || slot >= kCuvidSlotCount) return nullptr;
    return g_slots[slot].load(std::memory_order_acquire);
}

const char *cuvidSlotName(int slot) {
    if (slot < 0 || slot >= kCuvidSlotCount) return nullptr;
    return lookupName(slot);
}

#define QUILLON_DRV(slot, params, args)                                         \
    CUresult slot params {                                                     \
        PFN_##slot f = slotAs<PFN_##slot>(kCuvidSlot_##slot);                  \
        return f ? f args : CUDA_ERROR_UNKNOWN;                                \
    }

namespace drv {
QUILLON_DRV(cuvidCtxLockCreate, (CUvideoctxlock * pLock, CUcontext ctx), (pLock, ctx))
QUILLON_DRV(cuvidCtxLockDestroy, (CUvideoctxlock lck), (lck))
QUILLON_DRV(cuvidCtxLock, (CUvideoctxlock lck, unsigned int flags), (lck, flags))
QUILLON_DRV(cuvidCtxUnlock, (CUvideoctxlock lck, unsigned int flags), (lck, flags))
QUILLON_DRV(cuvidCreateDecoder, (CUvideodecoder * phDecoder, CUVIDDECODECREATEINFO *pdci), (phDecoder, pdci))
QUILLON_DRV(cuvidDestroyDecoder, (CUvideodecoder hDecoder), (hDecoder))
QUILLON_DRV(cuvidDecodePicture, (CUvideodecoder hDecoder, CUVIDPICPARAMS *pPicParams), (hDecoder, pPicParams))
QUILLON_DRV(cuvidMapVideoFrame,
            (CUvideodecoder hDecoder, int nPicIdx, CUVIDMAPPTR *pDevPtr, unsigned int *pPitch, CUVIDPROCPARAMS *pVPP),
            (hDecoder, nPicIdx, pDevPtr, pPitch, pVPP))
QUILLON_DRV(cuvidUnmapVideoFrame, (CUvideodecoder hDecoder, CUVIDMAPPTR devPtr), (hDecoder, devPtr))
QUILLON_DRV(cuvidCreateVideoParser, (CUvideoparser * pObj, CUVIDPARSERPARAMS *pParams), (pObj, pParams))
QUILLON_DRV(cuvidParseVideoData, (CUvideoparser obj, CUVIDSOURCEDATAPACKET *pPacket), (obj, pPacket))
QUILLON_DRV(cuvidDestroyVideoParser, (CUvideoparser obj), (obj))

CUresult cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS *pDecodeStatus) {
    PFN_cuvidGetDecodeStatus f =
        reinterpret_cast<PFN_cuvidGetDecodeStatus>(g_getDecodeStatus.load(std::memory_order_acquire));
    return f ? f(hDecoder, nPicIdx, pDecodeStatus) : CUDA_ERROR_UNKNOWN;
}
}  // namespace drv
