// Our own declarations of the few parts of NVIDIA's encoder interface
// (NVENC) that the probe uses: the version words, the function list, the
// parameters of an encode session on a CUDA context and the codec GUIDs.
// Layouts follow the driver's binary interface; the static_asserts pin them
// for the ABI being built.
#ifndef VORSEL_NVENCTYPES_H
#define VORSEL_NVENCTYPES_H

#include <stddef.h>
#include <stdint.h>

#include "cudatypes.h"

// The encoder library uses the driver's calling convention.
#define NVENCAPI CUDAAPI

namespace nvenc {

// NVENCSTATUS: 0 is success; the probe tells no other value apart.
typedef int Status;
const Status kSuccess = 0;

// The interface version the probe is written for. A driver whose highest
// version (NvEncodeAPIGetMaxSupportedVersion: (major << 4) | minor) is
// lower cannot be asked.
const uint32_t kApiMajor = 11;
const uint32_t kApiMinor = 0;
const uint32_t kApiVersion = kApiMajor | (kApiMinor << 24);
inline uint32_t recordVersion(uint32_t n) { return kApiVersion | (n << 16) | (7u << 28); }

const uint32_t kDeviceTypeCuda = 1;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "GUID");

// {6BC82762-4E63-4CA4-AA85-1E50F321F6BF}
const Guid kCodecH264 = {0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};

struct OpenSessionParams {
    uint32_t version;  // recordVersion(1)
    uint32_t deviceType;
    void *device;  // a CUcontext for CUDA
    void *reserved;
    uint32_t apiVersion;
    uint32_t reserved1[253];
    void *reserved2[64];
};

typedef Status(NVENCAPI *PFN_OpenEncodeSessionEx)(OpenSessionParams *params, void **encoder);
typedef Status(NVENCAPI *PFN_GetEncodeGUIDCount)(void *encoder, uint32_t *count);
typedef Status(NVENCAPI *PFN_GetEncodeGUIDs)(void *encoder, Guid *guids, uint32_t capacity, uint32_t *count);
typedef Status(NVENCAPI *PFN_DestroyEncoder)(void *encoder);

// Version 2 of the record (recordVersion(2)): the driver fills the slots in
// this order. Only the slots the probe calls are typed.
struct FunctionList {
    uint32_t version;
    uint32_t reserved;
    void *openEncodeSession;
    PFN_GetEncodeGUIDCount getEncodeGUIDCount;
    void *getEncodeProfileGUIDCount;
    void *getEncodeProfileGUIDs;
    PFN_GetEncodeGUIDs getEncodeGUIDs;
    void *getInputFormatCount;
    void *getInputFormats;
    void *getEncodeCaps;
    void *getEncodePresetCount;
    void *getEncodePresetGUIDs;
    void *getEncodePresetConfig;
    void *initializeEncoder;
    void *createInputBuffer;
    void *destroyInputBuffer;
    void *createBitstreamBuffer;
    void *destroyBitstreamBuffer;
    void *encodePicture;
    void *lockBitstream;
    void *unlockBitstream;
    void *lockInputBuffer;
    void *unlockInputBuffer;
    void *getEncodeStats;
    void *getSequenceParams;
    void *registerAsyncEvent;
    void *unregisterAsyncEvent;
    void *mapInputResource;
    void *unmapInputResource;
    PFN_DestroyEncoder destroyEncoder;
    void *invalidateRefFrames;
    PFN_OpenEncodeSessionEx openEncodeSessionEx;
    void *registerResource;
    void *unregisterResource;
    void *reconfigureEncoder;
    void *reserved1;
    void *createMVBuffer;
    void *destroyMVBuffer;
    void *runMotionEstimationOnly;
    void *getLastErrorString;
    void *setIOCudaStreams;
    void *getEncodePresetConfigEx;
    void *getSequenceParamEx;
    void *reserved2[279];
};

typedef Status(NVENCAPI *PFN_NvEncodeAPICreateInstance)(FunctionList *list);
typedef Status(NVENCAPI *PFN_NvEncodeAPIGetMaxSupportedVersion)(uint32_t *version);

#if defined(_WIN64) || defined(__LP64__)
static_assert(sizeof(FunctionList) == 2568, "function list");
static_assert(offsetof(FunctionList, openEncodeSessionEx) == 8 + 29 * 8, "OpenEncodeSessionEx slot");
static_assert(offsetof(OpenSessionParams, apiVersion) == 24, "apiVersion");
static_assert(sizeof(OpenSessionParams) == 1552, "session parameters");
#else
static_assert(sizeof(FunctionList) == 1288, "function list");
static_assert(offsetof(FunctionList, openEncodeSessionEx) == 8 + 29 * 4, "OpenEncodeSessionEx slot");
static_assert(offsetof(OpenSessionParams, apiVersion) == 16, "apiVersion");
static_assert(sizeof(OpenSessionParams) == 1288, "session parameters");
#endif

}  // namespace nvenc

#endif
