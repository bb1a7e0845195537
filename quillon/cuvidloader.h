// Binding of NVCUVID: 19 atomic entry-point slots filled by name by
// loadCuvidDriver. Every NVCUVID call goes through a drv:: function below,
// which returns CUDA_ERROR_UNKNOWN without calling when its slot is empty.
#ifndef QUILLON_CUVIDLOADER_H
#define QUILLON_CUVIDLOADER_H

#include "cuvidtypes.h"

// Slots in lookup order. On 64-bit builds the map and unmap slots are filled
// from cuvidMapVideoFrame64 / cuvidUnmapVideoFrame64.
#define QUILLON_CUVID_SLOTS(X)                                                                             \
    X(cuvidCreateVideoSource) X(cuvidCreateVideoSourceW) X(cuvidDestroyVideoSource)                        \
    X(cuvidSetVideoSourceState) X(cuvidGetVideoSourceState) X(cuvidGetSourceVideoFormat)                   \
    X(cuvidGetSourceAudioFormat) X(cuvidCreateVideoParser) X(cuvidParseVideoData)                          \
    X(cuvidDestroyVideoParser) X(cuvidCreateDecoder) X(cuvidDestroyDecoder) X(cuvidDecodePicture)          \
    X(cuvidMapVideoFrame) X(cuvidUnmapVideoFrame) X(cuvidCtxLockCreate) X(cuvidCtxLockDestroy)             \
    X(cuvidCtxLock) X(cuvidCtxUnlock)

enum CuvidSlot {
#define QUILLON_X(n) kCuvidSlot_##n,
    QUILLON_CUVID_SLOTS(QUILLON_X)
#undef QUILLON_X
    kCuvidSlotCount
};
static_assert(kCuvidSlotCount == 19, "19 NVCUVID slots");

// flags is not used. Returns 0, or 999 when nvcuvid cannot be opened or a
// name is missing (the first missing name ends the load).
CUresult loadCuvidDriver(unsigned int flags);

// For tests.
void *cuvidSlotValue(int slot);
const char *cuvidSlotName(int slot);  // the name looked up (…64 for map/unmap on 64-bit builds)

namespace drv {
CUresult cuvidCtxLockCreate(CUvideoctxlock *pLock, CUcontext ctx);
CUresult cuvidCtxLockDestroy(CUvideoctxlock lck);
CUresult cuvidCtxLock(CUvideoctxlock lck, unsigned int flags);
CUresult cuvidCtxUnlock(CUvideoctxlock lck, unsigned int flags);
CUresult cuvidCreateDecoder(CUvideodecoder *phDecoder, CUVIDDECODECREATEINFO *pdci);
CUresult cuvidDestroyDecoder(CUvideodecoder hDecoder);
CUresult cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS *pPicParams);
CUresult cuvidMapVideoFrame(CUvideodecoder hDecoder, int nPicIdx, CUVIDMAPPTR *pDevPtr, unsigned int *pPitch,
                            CUVIDPROCPARAMS *pVPP);
CUresult cuvidUnmapVideoFrame(CUvideodecoder hDecoder, CUVIDMAPPTR devPtr);
CUresult cuvidCreateVideoParser(CUvideoparser *pObj, CUVIDPARSERPARAMS *pParams);
CUresult cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET *pPacket);
CUresult cuvidDestroyVideoParser(CUvideoparser obj);
// Later drivers only: looked up after the 19 slots, where a missing name is
// neither a failure nor a message; 999 without calling when it is missing.
CUresult cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS *pDecodeStatus);
}  // namespace drv

#endif
