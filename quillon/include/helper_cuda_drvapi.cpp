#include "helper_cuda_drvapi.h"

#include <stdint.h>
#include <stdio.h>

#include "cudaloader.h"

namespace {

struct ErrorName {
    const char *name;
    int code;
};

const ErrorName kErrorNames[] = {
#define CUDA_RESULT(name, code, text, note) {#name note, code},
#include "api/cuda_results.inc"
#undef CUDA_RESULT
    {nullptr, -1},
};

struct SMToCores {
    int key;  // 0xMm: major * 16 + minor
    int cores;
};

// Every SM version NVIDIA has shipped, up to Blackwell; a version missing
// here gets the message and the count of the last row below.
const SMToCores kCoresPerSM[] = {
    {0x10, 8},    {0x11, 8},    {0x12, 8},    {0x13, 8},              // Tesla
    {0x20, 32},   {0x21, 48},                                         // Fermi
    {0x30, 192},  {0x32, 192},  {0x35, 192},  {0x37, 192},            // Kepler
    {0x50, 128},  {0x52, 128},  {0x53, 128},                          // Maxwell
    {0x60, 64},   {0x61, 128},  {0x62, 128},                          // Pascal
    {0x70, 64},   {0x72, 64},   {0x75, 64},                           // Volta, Turing
    {0x80, 64},   {0x86, 128},  {0x87, 128},  {0x89, 128},            // Ampere, Ada
    {0x90, 128},                                                      // Hopper
    {0xa0, 128},  {0xa1, 128},  {0xb0, 128},  {0xc0, 128}, {0xc1, 128},  // Blackwell
    {-1, -1},
};

const int kUnknownVersion = 9999;

}  // namespace

const char *cudaDriverErrorName(int code) {
    for (int i = 0; kErrorNames[i].code != -1; ++i) {
        if (kErrorNames[i].code == code) return kErrorNames[i].name;
    }
    return "CUDA_ERROR not found!";
}

bool checkCudaErrors(int code, const char *file, int line) {
    if (code == CUDA_SUCCESS) return false;
    fprintf(stderr, "checkCudaErrors() Driver API error = %04d \"%s\" from file <%s>, line %i.\n", code,
            cudaDriverErrorName(code), file, line);
    return true;
}

int MapSMtoCores(int major, int minor) {
    const int key = major * 16 + minor;
    int i = 0;
    for (; kCoresPerSM[i].key != -1; ++i) {
        if (kCoresPerSM[i].key == key) return kCoresPerSM[i].cores;
    }
    const int fallback = kCoresPerSM[i - 1].cores;
    printf("MapSMtoCores for SM %d.%d is undefined.  Default to use %d Cores/SM\n", major, minor, fallback);
    return fallback;
}

bool getDeviceAttribute(int *value, CUdevice_attribute attribute, CUdevice device) {
    CUresult result = drv::cuDeviceGetAttribute(value, attribute, device);
    if (result != CUDA_SUCCESS) {
        printf("cuDeviceGetAttribute returned %d\n-> %s\n", static_cast<int>(result), cudaDriverErrorName(result));
        return false;
    }
    return true;
}

namespace {

// 1 when device ordinal devID has at least SM major.minor, 0 when it has
// less, -1 when a driver call failed (reported by checkCudaErrors).
int compareComputeCapability(int major, int minor, int devID) {
    CUdevice device = 0;
    char name[100] = {0};
    int deviceMajor = 0, deviceMinor = 0;
    if (checkCudaErrors(drv::cuDeviceGet(&device, devID), __FILE__, __LINE__)) return -1;
    if (checkCudaErrors(drv::cuDeviceGetName(name, sizeof name, devID), __FILE__, __LINE__)) return -1;
    name[sizeof name - 1] = '\0';
    if (checkCudaErrors(drv::cuDeviceComputeCapability(&deviceMajor, &deviceMinor, devID), __FILE__, __LINE__))
        return -1;
    if (deviceMajor > major || (deviceMajor == major && deviceMinor >= minor)) {
        printf("> Device %d: <%16s >, Compute SM %d.%d detected\n", devID, name, deviceMajor, deviceMinor);
        return 1;
    }
    printf("No GPU device was found that can support CUDA compute capability %d.%d.\n", major, minor);
    return 0;
}

}  // namespace

bool checkComputeCapability(int major, int minor, int devID) { return compareComputeCapability(major, minor, devID) == 1; }

int gpuGetMaxGflopsGLDeviceIdDRV(std::vector<int64_t> *pScores) {
    if (pScores) pScores->clear();
    if (loadCudaDriver(0, 4000, nullptr) != CUDA_SUCCESS) return kMaxGflopsLoadFailed;

    int deviceCount = 0;
    if (drv::cuDeviceGetCount(&deviceCount) != CUDA_SUCCESS) return kMaxGflopsCountFailed;
    if (deviceCount == 0) {
        fprintf(stderr, "gpuGetMaxGflopsGLDeviceIdDRV error: no devices supporting CUDA\n");
        return kMaxGflopsNoDevice;
    }

    // First pass: every device must be readable, and one must not be
    // prohibited.
    int prohibited = 0;
    for (int device = 0; device < deviceCount; ++device) {
        char name[256] = {0};
        int major = 0, minor = 0, tcc = 0, computeMode = 0;
        if (drv::cuDeviceGetName(name, sizeof name, device) != CUDA_SUCCESS) return kMaxGflopsNameFailed;
        if (drv::cuDeviceComputeCapability(&major, &minor, device) != CUDA_SUCCESS)
            return kMaxGflopsCapabilityFailed;
        if (drv::cuDeviceGetAttribute(&tcc, CU_DEVICE_ATTRIBUTE_TCC_DRIVER, device) != CUDA_SUCCESS)
            return kMaxGflopsTccFailed;
        if (!getDeviceAttribute(&computeMode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, device))
            return kMaxGflopsComputeModeFailed;
        if (computeMode == CU_COMPUTEMODE_PROHIBITED) ++prohibited;
    }
    if (prohibited == deviceCount) {
        fprintf(stderr, "gpuGetMaxGflopsGLDeviceIdDRV error: all devices have compute mode prohibited.\n");
        return kMaxGflopsAllProhibited;
    }

    // Second pass: the fastest WDDM device, whatever its architecture. Only
    // the newest architecture used to compete, which passed over a faster
    // older card (a 28-SM Pascal board beside a 40-SM Turing one): with every
    // shipped version in the table the estimates compare across generations.
    int64_t bestScore = 0;
    int chosen = 0;
    std::vector<int64_t> scores((size_t)deviceCount, -1);
    for (int device = 0; device < deviceCount; ++device) {
        int multiprocessors = 0, clockRate = 0, major = 0, minor = 0, tcc = 0, computeMode = 0;
        if (drv::cuDeviceGetAttribute(&multiprocessors, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, device) !=
            CUDA_SUCCESS)
            return kMaxGflopsMultiprocessorsFailed;
        if (drv::cuDeviceGetAttribute(&clockRate, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, device) != CUDA_SUCCESS)
            return kMaxGflopsClockFailed;
        if (drv::cuDeviceComputeCapability(&major, &minor, device) != CUDA_SUCCESS)
            return kMaxGflopsCapabilityFailed2;
        // A failed TCC read here is not an error: the device then counts as WDDM.
        if (drv::cuDeviceGetAttribute(&tcc, CU_DEVICE_ATTRIBUTE_TCC_DRIVER, device) != CUDA_SUCCESS) tcc = 0;
        if (!getDeviceAttribute(&computeMode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, device))
            return kMaxGflopsComputeModeFailed2;
        if (computeMode == CU_COMPUTEMODE_PROHIBITED) continue;
        const int coresPerSM =
            (major == kUnknownVersion && minor == kUnknownVersion) ? 1 : MapSMtoCores(major, minor);
        if (tcc) continue;
        const int64_t score = static_cast<int64_t>(multiprocessors) * coresPerSM * clockRate;
        scores[(size_t)device] = score;
        if (score > bestScore) {
            bestScore = score;
            chosen = device;
        }
    }
    if (pScores) pScores->swap(scores);
    return chosen;
}

bool selectWddmDeviceId(int &rDeviceId, int *pTccFlag) {
    int deviceCount = 0;
    if (drv::cuDeviceGetCount(&deviceCount) != CUDA_SUCCESS) return false;
    if (deviceCount < 1) {
        printf(" >>> Invalid GPU Device ID=%d specified, only %d GPU device(s) are available.<<<\n", rDeviceId,
               deviceCount);
        printf(" >>> Valid GPU ID (n) range is between [%d,%d]...  Exiting... <<<\n", 0, deviceCount - 1);
        return false;
    }
    for (int ordinal = 0; ordinal < deviceCount; ++ordinal) {
        CUdevice device = 0;
        char name[256] = {0};
        if (drv::cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) return false;
        if (drv::cuDeviceGetName(name, sizeof name, device) != CUDA_SUCCESS) return false;
        name[sizeof name - 1] = '\0';
        // A device that could not be read has not been shown to be too old:
        // its failure is reported as what it is, and the scan stops as for
        // any failed device read.
        int capable = compareComputeCapability(1, 1, ordinal);
        if (capable < 0) return false;
        if (capable == 0) {
            printf("  -> GPU: \"%s\" does not meet the minimum spec of SM 1.1\n", name);
            printf("  -> A GPU with a minimum compute capability of SM 1.1 or higher is required.\n");
            return false;
        }
        if (drv::cuDeviceGetAttribute(pTccFlag, CU_DEVICE_ATTRIBUTE_TCC_DRIVER, device) != CUDA_SUCCESS) return false;
        printf("  -> GPU %d: < %s > driver mode is: %s\n", device, name, *pTccFlag ? "TCC" : "WDDM");
        if (*pTccFlag == 0) {
            rDeviceId = ordinal;
            printf("\n");
        }
    }
    return true;
}
