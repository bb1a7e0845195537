// The driver's entry points beyond the typed lists that the suites of later
// drivers, device memory and resets call (result names, primary contexts,
// streams, 2D copies, decode status, reconfiguration, capabilities), bound
// by name once; and the smallest picture the pattern backend decodes.
#ifndef TESTS_SOFTGPU_MOREENTRIES_H
#define TESTS_SOFTGPU_MOREENTRIES_H

#include <cstdint>
#include <vector>

#include "drv.h"
#include "decoder/records.h"

namespace drvtest {

// Gives tests one shared table of extra driver functions, looked up by name at run time instead of
// being linked. The typedefs describe the call signatures, the struct holds one pointer for each
// function, and bindMore fills a pointer from a loaded library. The first call of more() opens
// both libraries and fills the table; later calls return the same constant table. A new entry
// therefore needs a field with the right signature and a matching bind line.
typedef CUresult(CUDAAPI *PFN_name)(CUresult, const char **);
typedef CUresult(CUDAAPI *PFN_retain)(CUcontext *, CUdevice);
typedef CUresult(CUDAAPI *PFN_device)(CUdevice);
typedef CUresult(CUDAAPI *PFN_setFlags)(CUdevice, unsigned int);
typedef CUresult(CUDAAPI *PFN_getState)(CUdevice, unsigned int *, int *);
typedef CUresult(CUDAAPI *PFN_streamCreate)(CUstream *, unsigned int);
typedef CUresult(CUDAAPI *PFN_stream)(CUstream);
typedef CUresult(CUDAAPI *PFN_copy2D)(const sg::Memcpy2D *);
typedef CUresult(CUDAAPI *PFN_copy2DAsync)(const sg::Memcpy2D *, CUstream);
typedef CUresult(CUDAAPI *PFN_status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);
typedef CUresult(CUDAAPI *PFN_reconfigure)(CUvideodecoder, sg::ReconfigureInfo *);
typedef CUresult(CUDAAPI *PFN_caps)(sg::DecodeCaps *);

// The fields have no initial values, so one without a bind line in more() would hold an
// indeterminate pointer rather than null.
struct More {
    PFN_name cuGetErrorName, cuGetErrorString;
    PFN_retain cuDevicePrimaryCtxRetain;
    PFN_device cuDevicePrimaryCtxRelease, cuDevicePrimaryCtxReset;
    PFN_setFlags cuDevicePrimaryCtxSetFlags;
    PFN_getState cuDevicePrimaryCtxGetState;
    PFN_streamCreate cuStreamCreate;
    PFN_stream cuStreamDestroy, cuStreamDestroy_v2, cuStreamQuery, cuStreamSynchronize;
    PFN_copy2D cuMemcpy2D;
    PFN_copy2DAsync cuMemcpy2DAsync;
    PFN_status cuvidGetDecodeStatus;
    PFN_reconfigure cuvidReconfigureDecoder;
    PFN_caps cuvidGetDecoderCaps;
};

// F is deduced from the field, so the symbol is cast to whatever signature that field declares.
// The compiler cannot check it against the library: a wrong typedef compiles and goes wrong only
// at the call.
template <class F>
void bindMore(void *module, const char *name, F *slot) {
    *slot = reinterpret_cast<F>(symbol(module, name));
}

inline const More &more() {
    // A local static is initialised once, even when several threads make the first call together,
    // and since the function is inline, every source file that includes this header shares the one
    // table.
    static const More m = [] {
        More x;
        void *cuda = openLibrary(kCudaName), *cuvid = openLibrary(kCuvidName);
        bindMore(cuda, "cuGetErrorName", &x.cuGetErrorName);
        bindMore(cuda, "cuGetErrorString", &x.cuGetErrorString);
        bindMore(cuda, "cuDevicePrimaryCtxRetain", &x.cuDevicePrimaryCtxRetain);
        bindMore(cuda, "cuDevicePrimaryCtxRelease", &x.cuDevicePrimaryCtxRelease);
        bindMore(cuda, "cuDevicePrimaryCtxReset", &x.cuDevicePrimaryCtxReset);
        bindMore(cuda, "cuDevicePrimaryCtxSetFlags", &x.cuDevicePrimaryCtxSetFlags);
        bindMore(cuda, "cuDevicePrimaryCtxGetState", &x.cuDevicePrimaryCtxGetState);
        bindMore(cuda, "cuStreamCreate", &x.cuStreamCreate);
        // This name and its _v2 form are bound to separate fields, so a test can call either
        // export.
        bindMore(cuda, "cuStreamDestroy", &x.cuStreamDestroy);
        bindMore(cuda, "cuStreamDestroy_v2", &x.cuStreamDestroy_v2);
        bindMore(cuda, "cuStreamQuery", &x.cuStreamQuery);
        bindMore(cuda, "cuStreamSynchronize", &x.cuStreamSynchronize);
        // Here the field name and the export differ: the _v2 symbol is the one looked up, for the
        // asynchronous copy too, so calls through the plain field names reach the _v2 functions.
        bindMore(cuda, "cuMemcpy2D_v2", &x.cuMemcpy2D);
        bindMore(cuda, "cuMemcpy2DAsync_v2", &x.cuMemcpy2DAsync);
        // From here on the symbols come from the cuvid library, not the cuda one; the handle
        // passed has to match the library that exports the name.
        bindMore(cuvid, "cuvidGetDecodeStatus", &x.cuvidGetDecodeStatus);
        bindMore(cuvid, "cuvidReconfigureDecoder", &x.cuvidReconfigureDecoder);
        bindMore(cuvid, "cuvidGetDecoderCaps", &x.cuvidGetDecoderCaps);
        return x;
    }();
    return m;
}

// A picture of one intra slice (the pattern backend needs no more).
const std::vector<uint8_t> kPicture = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};

}  // namespace drvtest

#endif
