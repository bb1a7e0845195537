// nvEncodeAPI of the software driver: both entry points are answered by the
// CUDA driver library, where calls are counted and faults injected.
#include "cuda/dispatch.h"

extern "C" {

int CUDAAPI NvEncodeAPICreateInstance(void *functionList) {
    return softgpu_dispatch()->NvEncodeAPICreateInstance(functionList);
}

int CUDAAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version) {
    return softgpu_dispatch()->NvEncodeAPIGetMaxSupportedVersion(version);
}

}  // extern "C"
