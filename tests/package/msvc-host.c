/*
 * A host as an MSVC linker links it: compiled for the MSVC ABI and linked by
 * lld-link against Quillon.lib alone, with no C runtime, so every call below
 * goes through the import library's names (on 32-bit Windows the decorated
 * _name of a __cdecl function, importing the plain name Quillon.dll exports).
 * The exit status names the first call that answered wrongly; 0 is success.
 */
#include "quillon.h"

int __cdecl entry(void) {
    DecoderHandle handle;
    if (apiCudaInitDecoder((DecoderHandle)0, (DecoderInitParams *)0) != QUILLON_E_INIT_NULL_HANDLE) return 10;
    if (apiCudaVideoDecode((DecoderHandle)0, (unsigned char *)0, 0, (DecoderOutputFrame *)0) != QUILLON_E_DECODE_NULL_HANDLE) return 11;
    if (apiCudaDestroyDecoder((DecoderHandle)0) != QUILLON_E_DESTROY_NULL_HANDLE) return 12;
    handle = apiCudaCreateDecoder();
    if (!handle) return 13;
    /* No parameters: the initialisation refuses them and the handle stays. */
    if (apiCudaInitDecoder(handle, (DecoderInitParams *)0) != QUILLON_E_INIT_FAILED) return 14;
    if (apiCudaVideoDecode(handle, (unsigned char *)0, 0, (DecoderOutputFrame *)0) != QUILLON_E_NOT_H264) return 15;
    if (apiCudaDestroyDecoder(handle) != QUILLON_OK) return 16;
    return 0;
}
