// The entry points the software driver exports but does not implement: each
// is counted (and may be given a fault), and answers CUDA_ERROR_NOT_SUPPORTED.
// Their parameters are all word-sized, so a stub with the right number of
// words pops exactly what the caller pushed under __stdcall.
#include "cuda/dispatch.h"
#include "cuda/internal.h"

#define SG_WORDS_0 void
#define SG_WORDS_4 uintptr_t
#define SG_WORDS_8 uintptr_t, uintptr_t
#define SG_WORDS_12 uintptr_t, uintptr_t, uintptr_t
#define SG_WORDS_16 SG_WORDS_8, SG_WORDS_8
#define SG_WORDS_20 SG_WORDS_16, uintptr_t
#define SG_WORDS_32 SG_WORDS_16, SG_WORDS_16
#define SG_WORDS_44 SG_WORDS_16, SG_WORDS_16, SG_WORDS_12

#define SG_STUB_impl(name, bytes)
#define SG_STUB_stub(name, bytes)                         \
    CUresult CUDAAPI name(SG_WORDS_##bytes) {             \
        SG_ENTER(name);                                   \
        return SOFTGPU_NOT_SUPPORTED;                     \
    }

extern "C" {
#define SOFTGPU_EP(lib, name, bytes, kind) SG_STUB_##kind(name, bytes)
#include "softgpu_exports.inc"
#undef SOFTGPU_EP
}
