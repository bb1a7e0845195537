// The NVENC entry points: enough for a client to learn that an encoder
// library is there and which interface version it speaks. The driver encodes
// nothing; the function list it is handed stays as the client filled it.
#include <cstring>

#include "dispatch.h"
#include "internal.h"

namespace {
// NVENCSTATUS values that these two entry points can give.
const int kNvEncSuccess = 0;
const int kNvEncInvalidPtr = 6;
const int kNvEncInvalidVersion = 15;
// Interface version 12.1, as (major << 4) | minor.
const uint32_t kMaxVersion = (12u << 4) | 1u;
}  // namespace

extern "C" {

int CUDAAPI NvEncodeAPICreateInstance(void *functionList) {
    CUresult fault;
    if (sg::enter(sg::kEp_NvEncodeAPICreateInstance, &fault)) return (int)fault;
    if (!functionList) return kNvEncInvalidPtr;
    // The record opens with its version word; a client that left it zero
    // did not fill the record.
    uint32_t version;
    std::memcpy(&version, functionList, sizeof version);
    if (version == 0) return kNvEncInvalidVersion;
    return kNvEncSuccess;
}

int CUDAAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version) {
    CUresult fault;
    if (sg::enter(sg::kEp_NvEncodeAPIGetMaxSupportedVersion, &fault)) return (int)fault;
    if (!version) return kNvEncInvalidPtr;
    *version = kMaxVersion;
    return kNvEncSuccess;
}

}  // extern "C"
