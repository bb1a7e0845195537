// The software driver as its tests see it: opened by file name through the
// library search, as a real client opens the driver, and bound by name.
#ifndef SOFTGPU_TESTS_DRV_H
#define SOFTGPU_TESTS_DRV_H

#include <string>

#include "api/entries.h"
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

// The map entry points of both widths, each called by the tests under its
// own name (the driver exports both on every platform).
typedef CUresult(CUDAAPI *PFN_cuvidMap32)(CUvideodecoder, int, unsigned int *, unsigned int *, CUVIDPROCPARAMS *);
typedef CUresult(CUDAAPI *PFN_cuvidUnmap32)(CUvideodecoder, unsigned int);
typedef CUresult(CUDAAPI *PFN_cuvidMap64)(CUvideodecoder, int, unsigned long long *, unsigned int *,
                                          CUVIDPROCPARAMS *);
typedef CUresult(CUDAAPI *PFN_cuvidUnmap64)(CUvideodecoder, unsigned long long);

// The typed NVCUVID rows other than the maps, which the tests bind by width.
#define DRVTEST_UNLESS_MAP_SLOT(...) __VA_ARGS__
#define DRVTEST_UNLESS_MAP_LATE(...) __VA_ARGS__
#define DRVTEST_UNLESS_MAP_MAP(...)

// Every entry point the tests call, bound once per process: each typed entry
// point of the driver-interface lists (quillon/api/*_entries.inc) by the name
// Quillon's loader binds it by, and the map entry points of both widths.
struct Driver {
#define CUDA_EP(...)
#define CUDA_FN(n, ...) PFN_##n n;
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
#define CUVID_EP(...)
#define CUVID_FN(n, l, ...) DRVTEST_UNLESS_MAP_##l(PFN_##n n;)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
    PFN_cuvidMap32 cuvidMapVideoFrame;
    PFN_cuvidUnmap32 cuvidUnmapVideoFrame;
    PFN_cuvidMap64 cuvidMapVideoFrame64;
    PFN_cuvidUnmap64 cuvidUnmapVideoFrame64;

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
