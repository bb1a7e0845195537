// nvcuvid of the software driver: every entry point hands its call to the
// CUDA driver library, which keeps the decoders, parsers and locks together
// with the contexts and accounts they belong to.
#include "cuda/dispatch.h"

namespace {
// Gives the forwarders below the one table of driver functions that they call through, fetched on
// first use instead of at load time.
const SoftgpuDispatch &driver() {
    // A function-local static is initialised once, even when several threads make the first call
    // together; later calls reuse the pointer.
    static const SoftgpuDispatch *table = softgpu_dispatch();
    return *table;
}
}  // namespace

// params and args carry their own parentheses, so the commas inside them do not split the macro's
// arguments. For example, cuvidDestroyDecoder becomes a function taking (CUvideodecoder d) whose
// body is return driver().cuvidDestroyDecoder(d). The table member must therefore bear the
// exported name, and args must repeat the parameters in order.
#define SG_FORWARD(name, params, args) \
    CUresult CUDAAPI name params { return driver().name args; }

extern "C" {
// The source calls take plain machine words because nothing here reads them. Their number still
// matters: CUDAAPI is __stdcall on 32-bit Windows, where the callee pops its arguments, so a wrong
// count would unbalance the caller's stack.
SG_FORWARD(cuvidCreateVideoSource, (uintptr_t a, uintptr_t b, uintptr_t c), (a, b, c))
SG_FORWARD(cuvidCreateVideoSourceW, (uintptr_t a, uintptr_t b, uintptr_t c), (a, b, c))
SG_FORWARD(cuvidDestroyVideoSource, (uintptr_t a), (a))
SG_FORWARD(cuvidSetVideoSourceState, (uintptr_t a, uintptr_t b), (a, b))
SG_FORWARD(cuvidGetVideoSourceState, (uintptr_t a), (a))
SG_FORWARD(cuvidGetSourceVideoFormat, (uintptr_t a, uintptr_t b, uintptr_t c), (a, b, c))
SG_FORWARD(cuvidGetSourceAudioFormat, (uintptr_t a, uintptr_t b, uintptr_t c), (a, b, c))
SG_FORWARD(cuvidCreateVideoParser, (CUvideoparser * p, CUVIDPARSERPARAMS *params), (p, params))
SG_FORWARD(cuvidParseVideoData, (CUvideoparser p, CUVIDSOURCEDATAPACKET *packet), (p, packet))
SG_FORWARD(cuvidDestroyVideoParser, (CUvideoparser p), (p))
SG_FORWARD(cuvidCreateDecoder, (CUvideodecoder * d, CUVIDDECODECREATEINFO *info), (d, info))
SG_FORWARD(cuvidDestroyDecoder, (CUvideodecoder d), (d))
SG_FORWARD(cuvidDecodePicture, (CUvideodecoder d, CUVIDPICPARAMS *pic), (d, pic))
SG_FORWARD(cuvidMapVideoFrame, (CUvideodecoder d, int i, unsigned int *p, unsigned int *pitch, CUVIDPROCPARAMS *v),
           (d, i, p, pitch, v))
SG_FORWARD(cuvidUnmapVideoFrame, (CUvideodecoder d, unsigned int p), (d, p))
SG_FORWARD(cuvidMapVideoFrame64,
           (CUvideodecoder d, int i, unsigned long long *p, unsigned int *pitch, CUVIDPROCPARAMS *v), (d, i, p, pitch, v))
SG_FORWARD(cuvidUnmapVideoFrame64, (CUvideodecoder d, unsigned long long p), (d, p))
SG_FORWARD(cuvidCtxLockCreate, (CUvideoctxlock * l, CUcontext c), (l, c))
SG_FORWARD(cuvidCtxLockDestroy, (CUvideoctxlock l), (l))
SG_FORWARD(cuvidCtxLock, (CUvideoctxlock l, unsigned int f), (l, f))
SG_FORWARD(cuvidCtxUnlock, (CUvideoctxlock l, unsigned int f), (l, f))
SG_FORWARD(cuvidGetDecoderCaps, (sg::DecodeCaps * c), (c))
SG_FORWARD(cuvidGetDecodeStatus, (CUvideodecoder d, int i, CUVIDGETDECODESTATUS *s), (d, i, s))
SG_FORWARD(cuvidReconfigureDecoder, (CUvideodecoder d, sg::ReconfigureInfo *r), (d, r))
}
