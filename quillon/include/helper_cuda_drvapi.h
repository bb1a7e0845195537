// Driver result names, and the inspection and choice of CUDA devices before a
// stream makes its context. No function here ends the host process: a failed
// driver call is reported with its message and then returned as a failure.
#ifndef QUILLON_HELPER_CUDA_DRVAPI_H
#define QUILLON_HELPER_CUDA_DRVAPI_H

#include "cudatypes.h"

#include <stdint.h>
#include <vector>

// The name of a driver result, or "CUDA_ERROR not found!".
const char *cudaDriverErrorName(int code);

// Reports a failed driver call on standard error with the call site. Returns
// true when the call failed (code != 0).
bool checkCudaErrors(int code, const char *file, int line);

// Cores per multiprocessor of an SM version (128 with a message when unknown).
int MapSMtoCores(int major, int minor);

// Reads a device attribute. On failure prints the driver's message and
// returns false.
bool getDeviceAttribute(int *value, CUdevice_attribute attribute, CUdevice device);

// True when device ordinal devID has at least SM major.minor.
bool checkComputeCapability(int major, int minor, int devID);

// Results of gpuGetMaxGflopsGLDeviceIdDRV below zero.
enum {
    kMaxGflopsLoadFailed = -214,
    kMaxGflopsCountFailed = -217,
    kMaxGflopsNoDevice = -222,
    kMaxGflopsNameFailed = -229,
    kMaxGflopsCapabilityFailed = -231,
    kMaxGflopsTccFailed = -235,
    kMaxGflopsComputeModeFailed = -236,  // reading the compute mode failed in the first pass
    kMaxGflopsAllProhibited = -269,
    kMaxGflopsMultiprocessorsFailed = -280,
    kMaxGflopsClockFailed = -284,
    kMaxGflopsCapabilityFailed2 = -286,
    kMaxGflopsComputeModeFailed2 = -287  // reading the compute mode failed in the second pass
};

// The ordinal of the WDDM device with the highest estimated throughput
// (multiprocessors x cores per multiprocessor x clock), of any architecture;
// ties go to the lower ordinal. Or one of the codes above. pScores, when
// given, receives every device's estimate by ordinal, -1 for a device that
// does not compete (prohibited, or in TCC mode); it is left empty when the
// result is a code.
int gpuGetMaxGflopsGLDeviceIdDRV(std::vector<int64_t> *pScores = nullptr);

// The core of VideoStream::selectWddmDevice: demands SM 1.1 of every device,
// prints each device's driver mode and leaves the last WDDM device's ordinal
// in rDeviceId; *pTccFlag receives the TCC flag of the last device examined.
bool selectWddmDeviceId(int &rDeviceId, int *pTccFlag);

#endif
