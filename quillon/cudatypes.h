// Our own declarations of the CUDA driver interface at API version 4000: the
// handle types, the result and attribute enums, and the types of the entry
// points that Quillon calls. Layouts follow the driver's binary interface;
// the static_asserts below pin them for the ABI being built.
#ifndef QUILLON_CUDATYPES_H
#define QUILLON_CUDATYPES_H

#include <stddef.h>
#include <stdint.h>

// Every driver entry point and callback uses the driver's calling convention.
#if defined(_WIN32) && !defined(_WIN64)
#define CUDAAPI __stdcall
#else
#define CUDAAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The results, from the one list that also names them (api/cuda_results.inc).
typedef enum cudaError_enum {
#define CUDA_RESULT(name, code, text, note) name = code,
#include "api/cuda_results.inc"
#undef CUDA_RESULT
} CUresult;

typedef enum CUdevice_attribute_enum {
    CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
    CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
    CU_DEVICE_ATTRIBUTE_COMPUTE_MODE = 20,
    CU_DEVICE_ATTRIBUTE_TCC_DRIVER = 35
} CUdevice_attribute;

typedef enum CUcomputemode_enum {
    CU_COMPUTEMODE_DEFAULT = 0,
    CU_COMPUTEMODE_EXCLUSIVE = 1,
    CU_COMPUTEMODE_PROHIBITED = 2,
    CU_COMPUTEMODE_EXCLUSIVE_PROCESS = 3
} CUcomputemode;

enum { CU_CTX_SCHED_BLOCKING_SYNC = 4 };

typedef int CUdevice;
typedef uintptr_t CUdeviceptr;
typedef struct CUctx_st *CUcontext;
typedef struct CUstream_st *CUstream;

// The types of the entry points called with their types (the CUDA_FN rows of
// api/cuda_entries.inc); the other slots keep only addresses.
#define CUDA_EP(name, group, lookup, bytes32, softgpu, softgpuV2)
#define CUDA_FN(name, group, lookup, bytes32, softgpu, softgpuV2, result, params, args) \
    typedef result(CUDAAPI *PFN_##name) params;
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(CUresult) == 4, "CUresult is a 32-bit enum");
static_assert(sizeof(CUdevice_attribute) == 4, "CUdevice_attribute is a 32-bit enum");
static_assert(sizeof(CUdevice) == 4, "CUdevice is an int");
static_assert(sizeof(CUdeviceptr) == sizeof(void *), "CUdeviceptr has pointer width");

#include "api/argbytes.h"
// Each typed entry point takes the argument bytes its row gives for 32-bit
// Windows, where they are the decoration of its symbol.
#define CUDA_EP(name, group, lookup, bytes32, softgpu, softgpuV2)
#define CUDA_FN(name, group, lookup, bytes32, softgpu, softgpuV2, result, params, args) \
    QAPI_CHECK_ARG_BYTES(PFN_##name, bytes32);
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
#endif

#endif
