// How nvcuvid and nvEncodeAPI reach the CUDA driver library, where the
// software driver keeps all its state: one table of the implementations,
// fetched through the cdecl export softgpu_dispatch().
#ifndef SOFTGPU_DISPATCH_H
#define SOFTGPU_DISPATCH_H

#include <stdint.h>

#include "cuvidtypes.h"
#include "decoder/records.h"

#ifdef __cplusplus
extern "C" {
#endif

// The entry points that answer CUDA_ERROR_NOT_SUPPORTED take this many
// pointer-sized words (all of their parameters are word-sized).
typedef CUresult(CUDAAPI *SOFTGPU_PFN_W1)(uintptr_t);
// On 32-bit Windows, where CUDAAPI is stdcall, the callee takes its arguments off the stack, so
// the word count must be exact even for an entry point that only refuses: two words are 8 bytes,
// three are 12.
typedef CUresult(CUDAAPI *SOFTGPU_PFN_W2)(uintptr_t, uintptr_t);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_W3)(uintptr_t, uintptr_t, uintptr_t);

// The two map types differ in the width of the address written back, 4 bytes here and 8 in the 64
// variant. Storing one in a field of the other type would make the callee write the wrong number
// of bytes through the caller's pointer.
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidMapVideoFrame32)(CUvideodecoder, int, unsigned int *, unsigned int *,
                                                             CUVIDPROCPARAMS *);
// Unmap takes the address by value, so its width changes the argument bytes too: in a 32-bit
// process this form takes 4 + 4 = 8, the 64 form 4 + 8 = 12.
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidUnmapVideoFrame32)(CUvideodecoder, unsigned int);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidMapVideoFrame64)(CUvideodecoder, int, unsigned long long *,
                                                             unsigned int *, CUVIDPROCPARAMS *);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidUnmapVideoFrame64)(CUvideodecoder, unsigned long long);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidGetDecoderCaps)(sg::DecodeCaps *);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidGetDecodeStatus)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);
typedef CUresult(CUDAAPI *SOFTGPU_PFN_cuvidReconfigureDecoder)(CUvideodecoder, sg::ReconfigureInfo *);
// The NVENC pair uses int for the status and void * for the function list, so no NVENC type has to
// be declared here.
typedef int(CUDAAPI *SOFTGPU_PFN_NvEncodeAPICreateInstance)(void *);
typedef int(CUDAAPI *SOFTGPU_PFN_NvEncodeAPIGetMaxSupportedVersion)(uint32_t *);

// The layout is a binary contract between separately linked libraries: both sides must agree on
// the order and type of the fields. With 26 pointers after size it takes 108 bytes in a 32-bit
// build, and 216 in a 64-bit one, where 4 bytes of padding follow size.
typedef struct SoftgpuDispatch {
    // Stays first, so that it can be read whatever the length of the rest; a field lies within the
    // driver's table only if its end is not beyond this value.
    unsigned int size;  // sizeof(SoftgpuDispatch) of the driver
    SOFTGPU_PFN_W3 cuvidCreateVideoSource;
    SOFTGPU_PFN_W3 cuvidCreateVideoSourceW;
    SOFTGPU_PFN_W1 cuvidDestroyVideoSource;
    SOFTGPU_PFN_W2 cuvidSetVideoSourceState;
    SOFTGPU_PFN_W1 cuvidGetVideoSourceState;
    SOFTGPU_PFN_W3 cuvidGetSourceVideoFormat;
    SOFTGPU_PFN_W3 cuvidGetSourceAudioFormat;
    PFN_cuvidCreateVideoParser cuvidCreateVideoParser;
    PFN_cuvidParseVideoData cuvidParseVideoData;
    PFN_cuvidDestroyVideoParser cuvidDestroyVideoParser;
    PFN_cuvidCreateDecoder cuvidCreateDecoder;
    PFN_cuvidDestroyDecoder cuvidDestroyDecoder;
    PFN_cuvidDecodePicture cuvidDecodePicture;
    // Despite the plain name, this slot and the next hold the 32-bit address forms.
    SOFTGPU_PFN_cuvidMapVideoFrame32 cuvidMapVideoFrame;
    SOFTGPU_PFN_cuvidUnmapVideoFrame32 cuvidUnmapVideoFrame;
    SOFTGPU_PFN_cuvidMapVideoFrame64 cuvidMapVideoFrame64;
    SOFTGPU_PFN_cuvidUnmapVideoFrame64 cuvidUnmapVideoFrame64;
    PFN_cuvidCtxLockCreate cuvidCtxLockCreate;
    PFN_cuvidCtxLockDestroy cuvidCtxLockDestroy;
    PFN_cuvidCtxLock cuvidCtxLock;
    PFN_cuvidCtxUnlock cuvidCtxUnlock;
    SOFTGPU_PFN_NvEncodeAPICreateInstance NvEncodeAPICreateInstance;
    SOFTGPU_PFN_NvEncodeAPIGetMaxSupportedVersion NvEncodeAPIGetMaxSupportedVersion;
    // These three sit after the NVENC slots, apart from the other decoder calls. Moving them up
    // beside those would shift the offsets of the slots between; cuvidGetDecoderCaps is at 192 in
    // a 64-bit build.
    SOFTGPU_PFN_cuvidGetDecoderCaps cuvidGetDecoderCaps;
    SOFTGPU_PFN_cuvidGetDecodeStatus cuvidGetDecodeStatus;
    SOFTGPU_PFN_cuvidReconfigureDecoder cuvidReconfigureDecoder;
} SoftgpuDispatch;

#if defined(_WIN32)
#define SOFTGPU_CDECL __cdecl
#else
#define SOFTGPU_CDECL
#endif

// The table is read-only to its callers, and its pointers are good only while the library that
// holds the functions stays loaded.
const SoftgpuDispatch *SOFTGPU_CDECL softgpu_dispatch(void);

// The entry points themselves, as both the driver and the forwarding
// libraries define them.
CUresult CUDAAPI cuvidCreateVideoSource(uintptr_t, uintptr_t, uintptr_t);
CUresult CUDAAPI cuvidCreateVideoSourceW(uintptr_t, uintptr_t, uintptr_t);
CUresult CUDAAPI cuvidDestroyVideoSource(uintptr_t);
CUresult CUDAAPI cuvidSetVideoSourceState(uintptr_t, uintptr_t);
CUresult CUDAAPI cuvidGetVideoSourceState(uintptr_t);
CUresult CUDAAPI cuvidGetSourceVideoFormat(uintptr_t, uintptr_t, uintptr_t);
CUresult CUDAAPI cuvidGetSourceAudioFormat(uintptr_t, uintptr_t, uintptr_t);
CUresult CUDAAPI cuvidCreateVideoParser(CUvideoparser *pObj, CUVIDPARSERPARAMS *pParams);
CUresult CUDAAPI cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET *pPacket);
CUresult CUDAAPI cuvidDestroyVideoParser(CUvideoparser obj);
CUresult CUDAAPI cuvidCreateDecoder(CUvideodecoder *phDecoder, CUVIDDECODECREATEINFO *pdci);
CUresult CUDAAPI cuvidDestroyDecoder(CUvideodecoder hDecoder);
CUresult CUDAAPI cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS *pPicParams);
// The address comes back through a 4-byte variable, so only one below 4 GiB can be expressed.
CUresult CUDAAPI cuvidMapVideoFrame(CUvideodecoder hDecoder, int nPicIdx, unsigned int *pDevPtr, unsigned int *pPitch,
                                    CUVIDPROCPARAMS *pVPP);
CUresult CUDAAPI cuvidUnmapVideoFrame(CUvideodecoder hDecoder, unsigned int devPtr);
CUresult CUDAAPI cuvidMapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long *pDevPtr,
                                      unsigned int *pPitch, CUVIDPROCPARAMS *pVPP);
CUresult CUDAAPI cuvidUnmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr);
CUresult CUDAAPI cuvidCtxLockCreate(CUvideoctxlock *pLock, CUcontext ctx);
CUresult CUDAAPI cuvidCtxLockDestroy(CUvideoctxlock lck);
CUresult CUDAAPI cuvidCtxLock(CUvideoctxlock lck, unsigned int flags);
CUresult CUDAAPI cuvidCtxUnlock(CUvideoctxlock lck, unsigned int flags);
CUresult CUDAAPI cuvidGetDecoderCaps(sg::DecodeCaps *caps);
CUresult CUDAAPI cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS *pStatus);
CUresult CUDAAPI cuvidReconfigureDecoder(CUvideodecoder hDecoder, sg::ReconfigureInfo *pInfo);
int CUDAAPI NvEncodeAPICreateInstance(void *functionList);
// NVENC packs this version as (major << 4) | minor, so 12.1 is 193.
int CUDAAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version);

#ifdef __cplusplus
}
#endif

#endif
