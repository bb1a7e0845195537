// NVCUVID decoders (first stage: the entry points exist and refuse).
#include "dispatch.h"
#include "internal.h"

extern "C" {
CUresult CUDAAPI cuvidCreateDecoder(CUvideodecoder *, CUVIDDECODECREATEINFO *) {
    SG_ENTER(cuvidCreateDecoder);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidDestroyDecoder(CUvideodecoder) {
    SG_ENTER(cuvidDestroyDecoder);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidDecodePicture(CUvideodecoder, CUVIDPICPARAMS *) {
    SG_ENTER(cuvidDecodePicture);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidMapVideoFrame(CUvideodecoder, int, unsigned int *, unsigned int *, CUVIDPROCPARAMS *) {
    SG_ENTER(cuvidMapVideoFrame);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidUnmapVideoFrame(CUvideodecoder, unsigned int) {
    SG_ENTER(cuvidUnmapVideoFrame);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidMapVideoFrame64(CUvideodecoder, int, unsigned long long *, unsigned int *, CUVIDPROCPARAMS *) {
    SG_ENTER(cuvidMapVideoFrame64);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidUnmapVideoFrame64(CUvideodecoder, unsigned long long) {
    SG_ENTER(cuvidUnmapVideoFrame64);
    return SOFTGPU_NOT_SUPPORTED;
}
}
