// Binding of the CUDA driver library: one process-wide table of atomic
// entry-point slots, filled by name by loadCudaDriver. Every CUDA call of
// Quillon goes through a drv:: function below, which calls through its slot,
// or returns CUDA_ERROR_UNKNOWN without calling when the slot is empty.
#ifndef QUILLON_CUDALOADER_H
#define QUILLON_CUDALOADER_H

#include "api/entries.h"
#include "cudatypes.h"

// The slots, in table order: the rows of api/cuda_entries.inc that make a
// slot, the core groups first, then the OpenGL interop. Which name each row
// looks up, and when, is the loader's business.
enum CudaSlot {
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_CORE_##g(QAPI_CUDA_MAKES_##l(kCudaSlot_##n, ))
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
    kCudaSlotCount
};
// The interop slots follow the core slots in the same table.
enum CudaGLSlot {
    kCudaGLSlotFirst = kCudaSlotCount - 1,
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_GL_##g(QAPI_CUDA_MAKES_##l(kCudaSlot_##n, ))
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
    kCudaAllSlotCount
};
static_assert(kCudaSlotCount == 120, "120 core slots");
static_assert(kCudaAllSlotCount - kCudaSlotCount == 12, "12 interop slots");

// flags go to cuInit; every caller passes 0, 4000 and null. Returns 0, 999
// when nvcuda cannot be opened or cuInit is missing, or the failing result of
// cuInit / cuDriverGetVersion.
CUresult loadCudaDriver(unsigned int flags, int apiVersion, void **moduleOut);

// The driver version the last load saw (1000 until cuDriverGetVersion answers).
int cudaDriverVersion();

// For tests: the slot's current address and its name (0 .. kCudaAllSlotCount-1).
void *cudaSlotValue(int slot);
const char *cudaSlotName(int slot);

// One call per typed entry point (the CUDA_FN rows).
namespace drv {
#define CUDA_EP(...)
#define CUDA_FN(n, g, l, b, s, v, result, params, args) QAPI_CUDA_CORE_##g(result n params;)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
}  // namespace drv

#endif
