// The software driver as its tests see it: opened by file name through the
// library search, as a real client opens the driver, and bound by name.
#ifndef SOFTGPU_TESTS_DRV_H
#define SOFTGPU_TESTS_DRV_H

#include <string>

#include "cuvidtypes.h"
#include "softgpu.h"

namespace drvtest {

#if defined(_WIN64)
const char *const kCudaName = "nvcuda.dll";
const char *const kCuvidName = "nvcuvid.dll";
const char *const kEncodeName = "nvEncodeAPI64.dll";
#elif defined(_WIN32)
const char *const kCudaName = "nvcuda.dll";
const char *const kCuvidName = "nvcuvid.dll";
const char *const kEncodeName = "nvEncodeAPI.dll";
#else
const char *const kCudaName = "libcuda.so.1";
const char *const kCuvidName = "libnvcuvid.so.1";
const char *const kEncodeName = "libnvidia-encode.so.1";
#endif

void *openLibrary(const char *name);  // null when absent
void *symbol(void *module, const char *name);

typedef CUresult(CUDAAPI *PFN_cuCtxGetCurrent)(CUcontext *);
typedef CUresult(CUDAAPI *PFN_cuCtxSetCurrent)(CUcontext);
typedef CUresult(CUDAAPI *PFN_cuMemAlloc)(CUdeviceptr *, size_t);
typedef CUresult(CUDAAPI *PFN_cuMemFree)(CUdeviceptr);
typedef CUresult(CUDAAPI *PFN_cuMemcpyHtoD)(CUdeviceptr, const void *, size_t);
typedef CUresult(CUDAAPI *PFN_cuMemcpyDtoH)(void *, CUdeviceptr, size_t);
typedef CUresult(CUDAAPI *PFN_cuMemGetInfo)(size_t *, size_t *);
typedef CUresult(CUDAAPI *PFN_cuvidMap32)(CUvideodecoder, int, unsigned int *, unsigned int *, CUVIDPROCPARAMS *);
typedef CUresult(CUDAAPI *PFN_cuvidUnmap32)(CUvideodecoder, unsigned int);
typedef CUresult(CUDAAPI *PFN_cuvidMap64)(CUvideodecoder, int, unsigned long long *, unsigned int *,
                                          CUVIDPROCPARAMS *);
typedef CUresult(CUDAAPI *PFN_cuvidUnmap64)(CUvideodecoder, unsigned long long);

// Every entry point the tests call, bound once per process.
struct Driver {
    PFN_cuInit cuInit;
    PFN_cuDriverGetVersion cuDriverGetVersion;
    PFN_cuDeviceGetCount cuDeviceGetCount;
    PFN_cuDeviceGet cuDeviceGet;
    PFN_cuDeviceGetName cuDeviceGetName;
    PFN_cuDeviceComputeCapability cuDeviceComputeCapability;
    PFN_cuDeviceGetAttribute cuDeviceGetAttribute;
    PFN_cuDeviceTotalMem cuDeviceTotalMem;
    PFN_cuCtxCreate cuCtxCreate;
    PFN_cuCtxDestroy cuCtxDestroy;
    PFN_cuCtxPushCurrent cuCtxPushCurrent;
    PFN_cuCtxPopCurrent cuCtxPopCurrent;
    PFN_cuCtxGetCurrent cuCtxGetCurrent;
    PFN_cuCtxSetCurrent cuCtxSetCurrent;
    PFN_cuCtxSynchronize cuCtxSynchronize;
    PFN_cuMemAllocHost cuMemAllocHost;
    PFN_cuMemFreeHost cuMemFreeHost;
    PFN_cuMemcpyDtoHAsync cuMemcpyDtoHAsync;
    PFN_cuMemAlloc cuMemAlloc;
    PFN_cuMemFree cuMemFree;
    PFN_cuMemcpyHtoD cuMemcpyHtoD;
    PFN_cuMemcpyDtoH cuMemcpyDtoH;
    PFN_cuMemGetInfo cuMemGetInfo;

    PFN_cuvidCtxLockCreate cuvidCtxLockCreate;
    PFN_cuvidCtxLockDestroy cuvidCtxLockDestroy;
    PFN_cuvidCtxLock cuvidCtxLock;
    PFN_cuvidCtxUnlock cuvidCtxUnlock;
    PFN_cuvidCreateDecoder cuvidCreateDecoder;
    PFN_cuvidDestroyDecoder cuvidDestroyDecoder;
    PFN_cuvidDecodePicture cuvidDecodePicture;
    PFN_cuvidMap32 cuvidMapVideoFrame;
    PFN_cuvidUnmap32 cuvidUnmapVideoFrame;
    PFN_cuvidMap64 cuvidMapVideoFrame64;
    PFN_cuvidUnmap64 cuvidUnmapVideoFrame64;
    PFN_cuvidCreateVideoParser cuvidCreateVideoParser;
    PFN_cuvidParseVideoData cuvidParseVideoData;
    PFN_cuvidDestroyVideoParser cuvidDestroyVideoParser;

    SoftgpuApi sg;
};

// Opens the libraries, binds everything and calls cuInit(0) once; a test
// that lacks a part fails at the first call through it (null pointer
// asserted by the caller through ok()).
const Driver &driver();
bool ok();
std::string missing();  // names that could not be bound

// A context made current on the calling thread for the test's scope.
struct ScopedContext {
    CUcontext ctx = nullptr;
    ScopedContext();
    ~ScopedContext();
};

SoftgpuAccounts accounts();

}  // namespace drvtest

#endif
