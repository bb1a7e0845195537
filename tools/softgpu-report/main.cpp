// softgpu-report: loads the CUDA driver the way Quillon does and prints what
// Quillon's device utilities see: every device, the device a stream would
// use and the one the throughput estimate names, and, from the software
// driver, what each device's memory holds. Works on any driver, the software
// one included.
#include <stdio.h>

#include "cudaloader.h"
#include "cuvidloader.h"
#include "helper_cuda_drvapi.h"
#include "platform.h"
#include "cuda/softgpu.h"

namespace {

// Rounds down to whole MiB, so printed parts may not add up exactly to a printed total.
long long mib(long long bytes) { return bytes >> 20; }

// The software driver's accounts of each device's memory; nothing from
// another driver.
void printDeviceUse(int count) {
    SoftgpuApi api;
    // Without the software driver's interface not even the heading is printed, and the exit status
    // is unaffected.
    if (!softgpu_bind(&api)) return;
    printf("\nDevice memory (software driver):\n");
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        SoftgpuDeviceUsage u;
        // A device whose query fails is left out and the rest are still listed.
        if (api.device_usage(ordinal, &u, sizeof u) != 0) continue;
        printf("  device %d: %lld of %lld MiB used, %lld MiB free; a context takes %lld MiB; %d context(s) live (%lld made): %lld MiB; "
               "%d decoder(s): %lld MiB of surfaces; %lld MiB allocated by clients; %lld MiB of it in host memory\n",
               ordinal, mib(u.usedBytes), mib(u.totalBytes), mib(u.totalBytes - u.usedBytes), mib(u.contextCost), u.contextsLive,
               u.contextsCreated, mib(u.contextBytes), u.decoders, mib(u.surfaceBytes), mib(u.userBytes),
               mib(u.residentBytes));
    }
}

}  // namespace

int main() {
    // Must come first: the drv:: calls below need the loaded driver. Failure ends the run with
    // status 1.
    CUresult result = loadCudaDriver(0, 4000, nullptr);
    if (result != CUDA_SUCCESS) {
        printf("%s could not be used: %d %s\n", platform::kCudaLibraryName, static_cast<int>(result),
               cudaDriverErrorName(result));
        return 1;
    }
    const int version = cudaDriverVersion();
    // The version packs major * 1000 + minor * 10, so 12040 prints as 12.4.
    printf("CUDA driver %s, version %d.%d\n", platform::kCudaLibraryName, version / 1000, (version % 1000) / 10);
    // Only reported: an unusable NVCUVID neither stops the listing nor changes the exit status.
    result = loadCuvidDriver(0);
    printf("NVCUVID %s: %s\n", platform::kCuvidLibraryName, result == CUDA_SUCCESS ? "complete" : "not usable");

    int count = 0;
    result = drv::cuDeviceGetCount(&count);
    if (result != CUDA_SUCCESS) {
        printf("cuDeviceGetCount failed: %d %s\n", static_cast<int>(result), cudaDriverErrorName(result));
        return 1;
    }
    printf("%d device(s)\n", count);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        char name[256] = {0};
        // The results of the queries below are ignored, so these zeros and the empty name are what
        // gets printed for a value the driver doesn't fill in.
        int major = 0, minor = 0, mps = 0, clock = 0, tcc = 0, mode = 0;
        size_t memory = 0;
        drv::cuDeviceGetName(name, sizeof name, ordinal);
        drv::cuDeviceComputeCapability(&major, &minor, ordinal);
        drv::cuDeviceGetAttribute(&mps, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, ordinal);
        drv::cuDeviceGetAttribute(&clock, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, ordinal);
        drv::cuDeviceGetAttribute(&tcc, CU_DEVICE_ATTRIBUTE_TCC_DRIVER, ordinal);
        drv::cuDeviceGetAttribute(&mode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, ordinal);
        drv::cuDeviceTotalMem(&memory, ordinal);
        // The clock attribute is in kHz, hence the division for MHz. WDDM is printed whenever tcc
        // is 0, including when that query set nothing.
        printf("  device %d: %s, SM %d.%d, %d multiprocessors at %d MHz, %llu MiB, %s, compute mode %d\n", ordinal,
               name, major, minor, mps, clock / 1000, static_cast<unsigned long long>(memory >> 20),
               tcc ? "TCC" : "WDDM", mode);
    }

    printf("\nDevice choice as a stream makes it:\n");
    int deviceId = 0, tccFlag = 0;
    // These two calls choose separately and may name different devices. deviceId is printed even
    // when selection fails, behind the "(none usable)" mark, and is then no valid choice.
    bool selected = selectWddmDeviceId(deviceId, &tccFlag);
    const int fastest = gpuGetMaxGflopsGLDeviceIdDRV();
    printf("WDDM device: %s%d\n", selected ? "" : "(none usable) ", deviceId);
    printf("fastest device: %d\n", fastest);
    // Comes after the device selection, so the figures show memory as it stands once those calls
    // have run.
    printDeviceUse(count);
    fflush(stdout);
    // Status 0 needs both a selected device and a non-negative fastest one, so a script can test
    // for a usable setup without reading the text.
    return selected && fastest >= 0 ? 0 : 1;
}
