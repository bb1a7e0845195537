// The software driver as its tests see it: opened by file name through the
// library search, as a real client opens the driver, and bound by name.
#ifndef SOFTGPU_TESTS_DRV_H
#define SOFTGPU_TESTS_DRV_H

#include <string>
#include <vector>

#include "api/binding.h"
#include "cuvidtypes.h"
#include "cuda/softgpu.h"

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

// Every entry point the tests call, bound once per process: the typed entry
// points of the driver-interface lists, by the names Quillon's loader binds
// them by (quillon/api/binding.h), and the map entry points of both widths.
struct Driver : driverapi::DriverEntries {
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

// The create record of a parser of this codec with these callbacks, each
// called with self: these surfaces and this display delay, every picture to
// the decode callback however damaged (ulErrorThreshold 100; a test that
// wants another sets it).
CUVIDPARSERPARAMS parserParams(cudaVideoCodec codec, unsigned surfaces, unsigned displayDelay, void *self,
                               PFNVIDSEQUENCECALLBACK onSequence, PFNVIDDECODECALLBACK onDecode,
                               PFNVIDDISPLAYCALLBACK onDisplay);

// The create record of an H.264 4:2:0 decoder to NV12 at w x h (the target
// the same), with these surfaces and this deinterlacing, under lock.
CUVIDDECODECREATEINFO decoderCreateInfo(unsigned w, unsigned h, unsigned decodeSurfaces, unsigned outputSurfaces,
                                        cudaVideoDeinterlaceMode mode, CUvideoctxlock lock);

// A picture as the parser handed it to the decode callback, with its own
// copy of the slices.
struct RecordedPicture {
    CUVIDPICPARAMS pic;
    std::vector<uint8_t> bits;
    std::vector<unsigned int> offsets;
};

// What the driver's parser makes of a whole stream given in one parse call
// with the end-of-stream flag (a parser of this many surfaces, every picture
// to the decode callback however damaged): the last sequence's format and
// every picture, nothing decoded. False when the parser could not be made or
// the stream did not parse.
struct Recording {
    CUVIDEOFORMAT format;
    std::vector<RecordedPicture> pictures;
};
bool recordStream(const std::vector<uint8_t> &stream, cudaVideoCodec codec, unsigned surfaces, Recording *out);

}  // namespace drvtest

#endif
