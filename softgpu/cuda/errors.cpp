// cuGetErrorName and cuGetErrorString: the name and a short text of every
// result this driver knows. Clients print them in their error paths, so an
// unknown code answers CUDA_ERROR_INVALID_VALUE with a null text, as the
// driver does, and never a dangling one.
#include "cuda/internal.h"

namespace {

struct ResultText {
    int code;
    const char *name;
    const char *text;
};

// The results Quillon knows (the shared list) and the one this driver adds
// for the entry points it does not implement.
const ResultText kResults[] = {
#define CUDA_RESULT(name, code, text, note) {code, #name, text},
#include "api/cuda_results.inc"
#undef CUDA_RESULT
    {(int)SOFTGPU_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    // What a device reset answers by default (cuda/reset.cpp), in the
    // driver's current numbering.
    {(int)SOFTGPU_DEVICE_UNAVAILABLE, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {(int)SOFTGPU_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
};

const ResultText *find(CUresult error) {
    for (const ResultText &r : kResults)
        if (r.code == (int)error) return &r;
    return nullptr;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuGetErrorName(CUresult error, const char **pStr) {
    SG_ENTER(cuGetErrorName);
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ResultText *r = find(error);
    *pStr = r ? r->name : nullptr;
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult CUDAAPI cuGetErrorString(CUresult error, const char **pStr) {
    SG_ENTER(cuGetErrorString);
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ResultText *r = find(error);
    *pStr = r ? r->text : nullptr;
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
