// NVCUVID parsers (first stage: the entry points exist and refuse).
#include "dispatch.h"
#include "internal.h"

extern "C" {
CUresult CUDAAPI cuvidCreateVideoParser(CUvideoparser *, CUVIDPARSERPARAMS *) {
    SG_ENTER(cuvidCreateVideoParser);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidParseVideoData(CUvideoparser, CUVIDSOURCEDATAPACKET *) {
    SG_ENTER(cuvidParseVideoData);
    return SOFTGPU_NOT_SUPPORTED;
}
CUresult CUDAAPI cuvidDestroyVideoParser(CUvideoparser) {
    SG_ENTER(cuvidDestroyVideoParser);
    return SOFTGPU_NOT_SUPPORTED;
}
}
