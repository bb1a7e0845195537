// The records of the later entry points that independent clients call and
// Quillon does not: decoder capabilities, reconfiguring a decoder, and the
// two-dimensional copy. (A surface's decode status, which Quillon reads too,
// is declared with Quillon's own records.) Pinned below by size
// and offset for the ABI being built, like Quillon's own declarations.
#ifndef SOFTGPU_RECORDS_H
#define SOFTGPU_RECORDS_H

#include <cstddef>

#include "cuvidtypes.h"

namespace sg {

// CUVIDDECODECAPS: the client fills the first three fields, the driver the rest.
struct DecodeCaps {
    uint32_t codecType;
    uint32_t chromaFormat;
    unsigned int bitDepthMinus8;
    unsigned int reserved1[3];
    unsigned char isSupported;
    unsigned char numDecoders;
    unsigned short outputFormatMask;  // bit n: surface format n
    unsigned int maxWidth, maxHeight, maxMbCount;
    unsigned short minWidth, minHeight;
    unsigned int reserved3[11];
};

// CUVIDRECONFIGUREDECODERINFO.
struct ReconfigureInfo {
    unsigned int width, height, targetWidth, targetHeight, numDecodeSurfaces;
    unsigned int reserved1[12];
    struct {
        short left, top, right, bottom;
    } displayArea, targetRect;
    unsigned int reserved2[11];
};

enum MemoryType { kMemoryHost = 1, kMemoryDevice = 2, kMemoryArray = 3, kMemoryUnified = 4 };

// CUDA_MEMCPY2D.
struct Memcpy2D {
    size_t srcXInBytes, srcY;
    uint32_t srcMemoryType;
    const void *srcHost;
    CUdeviceptr srcDevice;
    void *srcArray;
    size_t srcPitch;
    size_t dstXInBytes, dstY;
    uint32_t dstMemoryType;
    void *dstHost;
    CUdeviceptr dstDevice;
    void *dstArray;
    size_t dstPitch;
    size_t WidthInBytes, Height;
};

#if defined(_WIN32) && !defined(_WIN64)
#define SOFTGPU_ABI(w32, w64, l64) (w32)
#elif defined(_WIN64)
#define SOFTGPU_ABI(w32, w64, l64) (w64)
#else
#define SOFTGPU_ABI(w32, w64, l64) (l64)
#endif

static_assert(sizeof(DecodeCaps) == 88, "CUVIDDECODECAPS size");
static_assert(offsetof(DecodeCaps, bitDepthMinus8) == 8 && offsetof(DecodeCaps, isSupported) == 24, "");
static_assert(offsetof(DecodeCaps, outputFormatMask) == 26 && offsetof(DecodeCaps, maxWidth) == 28, "");
static_assert(offsetof(DecodeCaps, maxMbCount) == 36 && offsetof(DecodeCaps, minWidth) == 40, "");
static_assert(offsetof(DecodeCaps, minHeight) == 42 && offsetof(DecodeCaps, reserved3) == 44, "");

static_assert(sizeof(ReconfigureInfo) == 128, "CUVIDRECONFIGUREDECODERINFO size");
static_assert(offsetof(ReconfigureInfo, numDecodeSurfaces) == 16 && offsetof(ReconfigureInfo, displayArea) == 68, "");
static_assert(offsetof(ReconfigureInfo, targetRect) == 76 && offsetof(ReconfigureInfo, reserved2) == 84, "");

static_assert(sizeof(Memcpy2D) == SOFTGPU_ABI(64, 128, 128), "CUDA_MEMCPY2D size");
static_assert(offsetof(Memcpy2D, srcMemoryType) == SOFTGPU_ABI(8, 16, 16), "");
static_assert(offsetof(Memcpy2D, srcDevice) == SOFTGPU_ABI(16, 32, 32), "");
static_assert(offsetof(Memcpy2D, srcPitch) == SOFTGPU_ABI(24, 48, 48), "");
static_assert(offsetof(Memcpy2D, dstXInBytes) == SOFTGPU_ABI(28, 56, 56), "");
static_assert(offsetof(Memcpy2D, dstMemoryType) == SOFTGPU_ABI(36, 72, 72), "");
static_assert(offsetof(Memcpy2D, dstDevice) == SOFTGPU_ABI(44, 88, 88), "");
static_assert(offsetof(Memcpy2D, dstPitch) == SOFTGPU_ABI(52, 104, 104), "");
static_assert(offsetof(Memcpy2D, WidthInBytes) == SOFTGPU_ABI(56, 112, 112), "");
static_assert(offsetof(Memcpy2D, Height) == SOFTGPU_ABI(60, 120, 120), "");

}  // namespace sg

#endif
