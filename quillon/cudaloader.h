// Binding of the CUDA driver library: one process-wide table of atomic
// entry-point slots, filled by name by loadCudaDriver. Every CUDA call of
// Quillon goes through a drv:: function below, which calls through its slot,
// or returns CUDA_ERROR_UNKNOWN without calling when the slot is empty.
#ifndef QUILLON_CUDALOADER_H
#define QUILLON_CUDALOADER_H

#include "cudatypes.h"

// The slots, in table order. X(slot) names the slot after the plain entry
// point; which name is looked up into it is the loader's business.
#define QUILLON_CUDA_SLOTS_HEAD(X) X(cuInit) X(cuDriverGetVersion)
#define QUILLON_CUDA_LIST1(X)                                                                              \
    X(cuDeviceGet) X(cuDeviceGetCount) X(cuDeviceGetName) X(cuDeviceComputeCapability)                     \
    X(cuDeviceGetProperties) X(cuDeviceGetAttribute) X(cuCtxDestroy) X(cuCtxAttach) X(cuCtxDetach)         \
    X(cuCtxPushCurrent) X(cuCtxPopCurrent) X(cuCtxGetDevice) X(cuCtxSynchronize) X(cuModuleLoad)           \
    X(cuModuleLoadData) X(cuModuleUnload) X(cuModuleGetFunction) X(cuModuleGetTexRef) X(cuMemFreeHost)     \
    X(cuMemHostAlloc) X(cuFuncSetBlockShape) X(cuFuncSetSharedSize) X(cuFuncGetAttribute)                  \
    X(cuArrayDestroy) X(cuTexRefCreate) X(cuTexRefDestroy) X(cuTexRefSetArray) X(cuTexRefSetFormat)        \
    X(cuTexRefSetAddressMode) X(cuTexRefSetFilterMode) X(cuTexRefSetFlags) X(cuTexRefGetArray)             \
    X(cuTexRefGetAddressMode) X(cuTexRefGetFilterMode) X(cuTexRefGetFormat) X(cuTexRefGetFlags)            \
    X(cuParamSetSize) X(cuParamSeti) X(cuParamSetf) X(cuParamSetv) X(cuParamSetTexRef) X(cuLaunch)         \
    X(cuLaunchGrid) X(cuLaunchGridAsync) X(cuEventCreate) X(cuEventRecord) X(cuEventQuery)                 \
    X(cuEventSynchronize) X(cuEventDestroy) X(cuEventElapsedTime) X(cuStreamCreate) X(cuStreamQuery)       \
    X(cuStreamSynchronize) X(cuStreamDestroy)
// Group 2: looked up as name_v2 into the slot of the plain name (API >= 4000).
#define QUILLON_CUDA_LIST2(X) X(cuCtxDestroy) X(cuCtxPopCurrent) X(cuCtxPushCurrent) X(cuStreamDestroy) X(cuEventDestroy)
// Group 3: looked up as name_v2 when the API version is at least 3020.
#define QUILLON_CUDA_LIST3(X)                                                                              \
    X(cuDeviceTotalMem) X(cuCtxCreate) X(cuModuleGetGlobal) X(cuMemGetInfo) X(cuMemAlloc)                  \
    X(cuMemAllocPitch) X(cuMemFree) X(cuMemGetAddressRange) X(cuMemAllocHost) X(cuMemHostGetDevicePointer) \
    X(cuMemcpyHtoD) X(cuMemcpyDtoH) X(cuMemcpyDtoD) X(cuMemcpyDtoA) X(cuMemcpyAtoD) X(cuMemcpyHtoA)        \
    X(cuMemcpyAtoH) X(cuMemcpyAtoA) X(cuMemcpy2D) X(cuMemcpy2DUnaligned) X(cuMemcpy3D)                     \
    X(cuMemcpyHtoDAsync) X(cuMemcpyDtoHAsync) X(cuMemcpyHtoAAsync) X(cuMemcpyAtoHAsync)                    \
    X(cuMemcpy2DAsync) X(cuMemcpy3DAsync) X(cuMemsetD8) X(cuMemsetD16) X(cuMemsetD32) X(cuMemsetD2D8)      \
    X(cuMemsetD2D16) X(cuMemsetD2D32) X(cuArrayCreate) X(cuArrayGetDescriptor) X(cuArray3DCreate)          \
    X(cuArray3DGetDescriptor) X(cuTexRefSetAddress) X(cuTexRefSetAddress2D) X(cuTexRefGetAddress)
#define QUILLON_CUDA_LIST4(X) X(cuModuleLoadDataEx) X(cuModuleLoadFatBinary)
#define QUILLON_CUDA_LIST5(X) X(cuMemHostGetFlags)
// Group 6: cuGraphicsResourceGetMappedPointer is looked up with _v2 from API 3020 on.
#define QUILLON_CUDA_LIST6(X)                                                                              \
    X(cuMemcpyDtoDAsync) X(cuFuncSetCacheConfig) X(cuGraphicsUnregisterResource)                           \
    X(cuGraphicsSubResourceGetMappedArray) X(cuGraphicsResourceGetMappedPointer)                           \
    X(cuGraphicsResourceSetMapFlags) X(cuGraphicsMapResources) X(cuGraphicsUnmapResources) X(cuGetExportTable)
#define QUILLON_CUDA_LIST7(X) X(cuModuleGetSurfRef) X(cuSurfRefSetArray) X(cuSurfRefGetArray) X(cuCtxSetLimit) X(cuCtxGetLimit)
#define QUILLON_CUDA_LIST8(X)                                                                              \
    X(cuCtxSetCurrent) X(cuCtxGetCurrent) X(cuMemHostRegister) X(cuMemHostUnregister) X(cuMemcpy)          \
    X(cuMemcpyPeer) X(cuLaunchKernel)
// The OpenGL interop slots.
#define QUILLON_CUDA_GLSLOTS(X)                                                                            \
    X(cuGLCtxCreate) X(cuGraphicsGLRegisterBuffer) X(cuGraphicsGLRegisterImage) X(cuWGLGetDevice)          \
    X(cuGLGetDevices) X(cuGLMapBufferObject) X(cuGLUnmapBufferObject) X(cuGLMapBufferObjectAsync)          \
    X(cuGLUnmapBufferObjectAsync) X(cuGLRegisterBufferObject) X(cuGLUnregisterBufferObject)                \
    X(cuGLSetBufferObjectMapFlags)

#define QUILLON_CUDA_SLOTS(X)                                                                              \
    QUILLON_CUDA_SLOTS_HEAD(X) QUILLON_CUDA_LIST1(X) QUILLON_CUDA_LIST3(X) QUILLON_CUDA_LIST4(X)           \
    QUILLON_CUDA_LIST5(X) QUILLON_CUDA_LIST6(X) QUILLON_CUDA_LIST7(X) QUILLON_CUDA_LIST8(X)

enum CudaSlot {
#define QUILLON_X(n) kCudaSlot_##n,
    QUILLON_CUDA_SLOTS(QUILLON_X)
    kCudaSlotCount
#undef QUILLON_X
};
// The interop slots follow the core slots in the same table.
enum CudaGLSlot {
#define QUILLON_X(n) kCudaSlot_##n,
    kCudaGLSlotFirst = kCudaSlotCount - 1,
    QUILLON_CUDA_GLSLOTS(QUILLON_X)
    kCudaAllSlotCount
#undef QUILLON_X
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

namespace drv {
CUresult cuDeviceGetCount(int *count);
CUresult cuDeviceGet(CUdevice *device, int ordinal);
CUresult cuDeviceGetName(char *name, int len, CUdevice dev);
CUresult cuDeviceComputeCapability(int *major, int *minor, CUdevice dev);
CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute attrib, CUdevice dev);
CUresult cuDeviceTotalMem(size_t *bytes, CUdevice dev);
CUresult cuCtxCreate(CUcontext *pctx, unsigned int flags, CUdevice dev);
CUresult cuCtxPopCurrent(CUcontext *pctx);
CUresult cuCtxPushCurrent(CUcontext ctx);
CUresult cuCtxDestroy(CUcontext ctx);
CUresult cuMemAllocHost(void **pp, size_t bytesize);
CUresult cuMemcpyDtoHAsync(void *dstHost, CUdeviceptr srcDevice, size_t byteCount, CUstream stream);
CUresult cuCtxSynchronize();
CUresult cuMemFreeHost(void *p);
}  // namespace drv

#endif
