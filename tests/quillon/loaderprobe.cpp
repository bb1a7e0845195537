// Child program of the loader and device-choice tests: runs one scenario in
// a fresh process (the slot table is process-wide and never cleared) and
// prints what the loader printed, its results and the slot table.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cudaloader.h"
#include "cuvidloader.h"
#include "helper_cuda_drvapi.h"

static void printEmptyCudaSlots() {
    std::string empty;
    for (int slot = 0; slot < kCudaAllSlotCount; ++slot)
        if (!cudaSlotValue(slot)) empty += std::string(" ") + cudaSlotName(slot);
    printf("empty:%s\n", empty.c_str());
}

static void printFilledCuvidSlots() {
    std::string filled;
    for (int slot = 0; slot < kCuvidSlotCount; ++slot)
        if (cuvidSlotValue(slot)) filled += std::string(" ") + cuvidSlotName(slot);
    printf("filled:%s\n", filled.c_str());
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "cuda";
    const int times = argc > 2 ? atoi(argv[2]) : 1;
    if (strcmp(mode, "cuda") == 0) {
        for (int i = 0; i < times; ++i) {
            int result = loadCudaDriver(0, 4000, nullptr);
            printf("result %d version %d\n", result, cudaDriverVersion());
        }
        printEmptyCudaSlots();
    } else if (strcmp(mode, "cuvid") == 0) {
        for (int i = 0; i < times; ++i) printf("result %d\n", static_cast<int>(loadCuvidDriver(0)));
        printFilledCuvidSlots();
    } else if (strcmp(mode, "devices") == 0) {
        // What a stream's set-up does: load, choose the WDDM device, then ask
        // for the fastest one.
        printf("load %d\n", static_cast<int>(loadCudaDriver(0, 4000, nullptr)));
        int deviceId = 0, tcc = -1;
        bool selected = selectWddmDeviceId(deviceId, &tcc);
        printf("select %d device %d tcc %d\n", selected ? 1 : 0, deviceId, tcc);
        printf("maxgflops %d\n", gpuGetMaxGflopsGLDeviceIdDRV());
    } else if (strcmp(mode, "emptycall") == 0) {
        // Nothing loaded: the calls must answer without calling anything.
        int count = -1;
        printf("call %d %d count %d\n", static_cast<int>(drv::cuDeviceGetCount(&count)),
               static_cast<int>(drv::cuvidCtxLock(nullptr, 0)), count);
    } else if (strcmp(mode, "maxgflops") == 0) {
        printf("maxgflops %d\n", gpuGetMaxGflopsGLDeviceIdDRV());
    } else if (strcmp(mode, "capability") == 0) {
        printf("load %d\n", static_cast<int>(loadCudaDriver(0, 4000, nullptr)));
        printf("capable %d\n", checkComputeCapability(atoi(argv[2]), atoi(argv[3]), atoi(argv[4])) ? 1 : 0);
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    fflush(stdout);
    return 0;
}
