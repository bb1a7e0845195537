// The shared contexts: the table of devices Quillon holds a context on, the
// device choice over it, and the optional entry points it needs (primary
// contexts, streams) looked up so that a driver without them still serves.
#include "devicecontexts.h"

#include "cudaloader.h"
#include "platform.h"

#include <map>
#include <mutex>
#include <stdio.h>

namespace devicecontexts {

namespace {

typedef CUresult(CUDAAPI *PFN_primaryRetain)(CUcontext *pctx, CUdevice dev);
typedef CUresult(CUDAAPI *PFN_primaryRelease)(CUdevice dev);
typedef CUresult(CUDAAPI *PFN_primarySetFlags)(CUdevice dev, unsigned int flags);
typedef CUresult(CUDAAPI *PFN_streamCreate)(CUstream *pStream, unsigned int flags);
typedef CUresult(CUDAAPI *PFN_streamOp)(CUstream stream);

// What a driver answers for an entry point it has but does not serve.
const CUresult kNotSupported = static_cast<CUresult>(801);

struct Device {
    CUcontext context = nullptr;
    bool primary = false;    // the device's primary context, retained once per handle
    int handles = 0;         // leases, also those whose context is not taken yet
    int holders = 0;         // leases that have taken the context
    size_t pending = 0;      // the leases' needs not yet in the driver's free memory
};

struct Primary {
    PFN_primaryRetain retain = nullptr;
    PFN_primaryRelease release = nullptr;
    PFN_primarySetFlags setFlags = nullptr;
};

std::mutex g_mutex;
std::map<CUdevice, Device> g_devices;  // under g_mutex
size_t g_nContextCost = 0;             // under g_mutex; valid once g_bContextCostSeen
bool g_bContextCostSeen = false;

// Looked up by name in the driver Quillon loaded, all three or none: a
// driver that lacks one is served by contexts of Quillon's own.
Primary primaryEntries() {
    Primary p;
    void *pModule = platform::openLibrary(platform::kCudaLibraryName);
    if (!pModule) return p;
    p.retain = reinterpret_cast<PFN_primaryRetain>(platform::findSymbol(pModule, "cuDevicePrimaryCtxRetain"));
    p.release = reinterpret_cast<PFN_primaryRelease>(platform::findSymbol(pModule, "cuDevicePrimaryCtxRelease"));
    p.setFlags = reinterpret_cast<PFN_primarySetFlags>(platform::findSymbol(pModule, "cuDevicePrimaryCtxSetFlags"));
    if (!p.retain || !p.release || !p.setFlags) p = Primary();
    return p;
}

// Under g_mutex.
Primary &primary() {
    // Looked up once, when the first context is asked for: the driver is
    // loaded by then, and stays loaded for the process.
    static Primary s_oPrimary;
    static bool s_bLookedUp = false;
    if (!s_bLookedUp) {
        s_oPrimary = primaryEntries();
        s_bLookedUp = true;
    }
    return s_oPrimary;
}

// The free memory a device would have for a new handle, less what the
// handles chosen for it and not yet set up are about to take. Under g_mutex.
long long freeFor(const Candidate &rCandidate, const Device *pDevice) {
    long long nFree = -1;
    if (pDevice && pDevice->context) {
        if (drv::cuCtxPushCurrent(pDevice->context) == CUDA_SUCCESS) {
            size_t nNow = 0, nTotal = 0;
            if (drv::cuMemGetInfo(&nNow, &nTotal) == CUDA_SUCCESS) nFree = (long long)nNow;
            drv::cuCtxPopCurrent(nullptr);
        }
    }
    if (nFree < 0) {
        size_t nTotal = 0;
        if (drv::cuDeviceTotalMem(&nTotal, rCandidate.device) != CUDA_SUCCESS) nTotal = 0;
        const size_t nCost = g_bContextCostSeen ? g_nContextCost : cnContextCostEstimate;
        nFree = (long long)nTotal - (long long)nCost;
    }
    if (pDevice) nFree -= (long long)pDevice->pending;
    return nFree;
}

// Under g_mutex.
const Candidate *best(const std::vector<Candidate> &rCandidates, size_t nNeed) {
    if (rCandidates.empty()) return nullptr;
    if (rCandidates.size() == 1) return &rCandidates[0];
    const Candidate *pBest = nullptr;
    long long nBestFree = 0;
    int nBestHandles = 0;
    for (const Candidate &r : rCandidates) {
        auto it = g_devices.find(r.device);
        const Device *pDevice = it == g_devices.end() ? nullptr : &it->second;
        const long long nFree = freeFor(r, pDevice) - (long long)nNeed;
        const int nHandles = pDevice ? pDevice->handles : 0;
        bool bBetter = !pBest || nFree > nBestFree || (nFree == nBestFree && nHandles < nBestHandles) ||
                       (nFree == nBestFree && nHandles == nBestHandles && r.score > pBest->score);
        if (bBetter) {
            pBest = &r;
            nBestFree = nFree;
            nBestHandles = nHandles;
        }
    }
    return pBest;
}

}  // namespace

int reserve(const std::vector<Candidate> &rCandidates, size_t nNeed, Lease *pLease) {
    std::lock_guard<std::mutex> oGuard(g_mutex);
    const Candidate *pChosen = best(rCandidates, nNeed);
    if (!pChosen) return -1;
    Device &rDevice = g_devices[pChosen->device];
    ++rDevice.handles;
    rDevice.pending += nNeed;
    pLease->ordinal = pChosen->ordinal;
    pLease->device = pChosen->device;
    pLease->context = nullptr;
    pLease->pending = nNeed;
    pLease->reserved = true;
    pLease->first = false;
    return pChosen->ordinal;
}

CUresult take(Lease *pLease) {
    if (!pLease->reserved || pLease->context) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> oGuard(g_mutex);
    Device &rDevice = g_devices[pLease->device];
    const bool bFirst = rDevice.holders == 0;
    if (rDevice.context && !rDevice.primary) {
        ++rDevice.holders;
        pLease->context = rDevice.context;
        return CUDA_SUCCESS;
    }
    Primary &rPrimary = primary();
    CUresult oResult = kNotSupported;
    if (rPrimary.retain) {
        // The flags are those the context is made with: set before the
        // first retain. A context the host has made active already keeps
        // its own, which is no reason to fail.
        if (bFirst) rPrimary.setFlags(pLease->device, CU_CTX_SCHED_BLOCKING_SYNC);
        CUcontext oContext = nullptr;
        oResult = rPrimary.retain(&oContext, pLease->device);
        if (oResult == CUDA_SUCCESS) {
            rDevice.context = oContext;
            rDevice.primary = true;
            ++rDevice.holders;
            pLease->context = oContext;
            pLease->first = bFirst;
            return CUDA_SUCCESS;
        }
    }
    if (oResult != kNotSupported) return oResult;
    // No primary contexts: one context of Quillon's own for the device,
    // made by the first handle, counted by the leases.
    CUcontext oContext = nullptr;
    oResult = drv::cuCtxCreate(&oContext, CU_CTX_SCHED_BLOCKING_SYNC, pLease->device);
    if (oResult != CUDA_SUCCESS) return oResult;
    // Made current on this thread by its creation; the handle pushes it
    // where it needs it, like the primary one.
    drv::cuCtxPopCurrent(nullptr);
    rDevice.context = oContext;
    rDevice.primary = false;
    ++rDevice.holders;
    pLease->context = oContext;
    pLease->first = true;
    return CUDA_SUCCESS;
}

void settle(Lease *pLease) {
    if (!pLease->reserved || !pLease->pending) return;
    std::lock_guard<std::mutex> oGuard(g_mutex);
    Device &rDevice = g_devices[pLease->device];
    rDevice.pending -= pLease->pending < rDevice.pending ? pLease->pending : rDevice.pending;
    pLease->pending = 0;
}

CUresult release(Lease *pLease) {
    if (!pLease->reserved) return CUDA_SUCCESS;
    settle(pLease);
    CUresult oResult = CUDA_SUCCESS;
    std::lock_guard<std::mutex> oGuard(g_mutex);
    Device &rDevice = g_devices[pLease->device];
    if (pLease->context) {
        // The driver counts the retains of a primary context; its last
        // release ends it. A release that failed leaves the driver's count
        // as it was: this handle holds nothing of it all the same.
        if (rDevice.primary) {
            Primary &rPrimary = primary();
            oResult = rPrimary.release ? rPrimary.release(pLease->device) : CUDA_ERROR_UNKNOWN;
        }
        if (rDevice.holders > 0) --rDevice.holders;
        if (rDevice.holders == 0) {
            if (!rDevice.primary && rDevice.context) oResult = drv::cuCtxDestroy(rDevice.context);
            rDevice.context = nullptr;
            rDevice.primary = false;
        }
    }
    if (rDevice.handles > 0) --rDevice.handles;
    *pLease = Lease();
    return oResult;
}

void noteContextCost(size_t nBytes) {
    std::lock_guard<std::mutex> oGuard(g_mutex);
    if (!g_bContextCostSeen || nBytes < g_nContextCost) g_nContextCost = nBytes;
    g_bContextCostSeen = true;
}

bool memoryInfo(size_t *pFree, size_t *pTotal) {
    *pFree = 0;
    *pTotal = 0;
    return drv::cuMemGetInfo(pFree, pTotal) == CUDA_SUCCESS;
}

size_t decoderBytes(unsigned long nWidth, unsigned long nHeight, unsigned long nDecodeSurfaces,
                    unsigned long nOutputSurfaces) {
    const unsigned long long nPitch = ((unsigned long long)nWidth + 255u) & ~255ull;
    const unsigned long long nSurface = nPitch * nHeight * 3 / 2;
    const unsigned long long nBytes = nSurface * (nDecodeSurfaces + nOutputSurfaces);
    return nBytes > (unsigned long long)SIZE_MAX ? SIZE_MAX : (size_t)nBytes;
}

void reportDecoderOutOfMemory(int nOrdinal, unsigned long nWidth, unsigned long nHeight,
                              unsigned long nDecodeSurfaces, unsigned long nOutputSurfaces) {
    const double dMiB = 1.0 / 1048576.0;
    const double dNeed = (double)decoderBytes(nWidth, nHeight, nDecodeSurfaces, nOutputSurfaces) * dMiB;
    size_t nFree = 0, nTotal = 0;
    if (memoryInfo(&nFree, &nTotal))
        printf("out of device memory: a decoder of %lux%lu with %lu surfaces needs about %.1f MiB; device %d has "
               "%.1f MiB free of %.1f MiB\n",
               nWidth, nHeight, nDecodeSurfaces + nOutputSurfaces, dNeed, nOrdinal, (double)nFree * dMiB,
               (double)nTotal * dMiB);
    else
        printf("out of device memory: a decoder of %lux%lu with %lu surfaces needs about %.1f MiB on device %d\n",
               nWidth, nHeight, nDecodeSurfaces + nOutputSurfaces, dNeed, nOrdinal);
}

void reportContextOutOfMemory(int nOrdinal, CUdevice oDevice) {
    const double dMiB = 1.0 / 1048576.0;
    size_t nCost = cnContextCostEstimate;
    {
        std::lock_guard<std::mutex> oGuard(g_mutex);
        if (g_bContextCostSeen && g_nContextCost) nCost = g_nContextCost;
    }
    size_t nTotal = 0;
    if (drv::cuDeviceTotalMem(&nTotal, oDevice) == CUDA_SUCCESS)
        printf("out of device memory: a context on device %d needs about %.1f MiB; the device has %.1f MiB in all\n",
               nOrdinal, (double)nCost * dMiB, (double)nTotal * dMiB);
    else
        printf("out of device memory: a context on device %d needs about %.1f MiB\n", nOrdinal, (double)nCost * dMiB);
}

// A driver that does not make streams may export the name as a stub of
// another type (a stand-in linked into the same program, as the fuzzers
// link the software driver): the call is made all the same, and its answer
// read as a failure, which is what the stub gives.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
CUstream createStream() {
    auto pfnCreate = reinterpret_cast<PFN_streamCreate>(cudaSlotValue(kCudaSlot_cuStreamCreate));
    CUstream oStream = nullptr;
    if (!pfnCreate || pfnCreate(&oStream, 0) != CUDA_SUCCESS) return nullptr;
    return oStream;
}

void destroyStream(CUstream oStream) {
    if (!oStream) return;
    auto pfnDestroy = reinterpret_cast<PFN_streamOp>(cudaSlotValue(kCudaSlot_cuStreamDestroy));
    if (pfnDestroy) pfnDestroy(oStream);
}

CUresult synchronizeStream(CUstream oStream) {
    auto pfnSynchronize = reinterpret_cast<PFN_streamOp>(cudaSlotValue(kCudaSlot_cuStreamSynchronize));
    // The default stream of a driver that does not name it waits for the
    // context, as before.
    if (!pfnSynchronize) return oStream ? CUDA_ERROR_INVALID_HANDLE : drv::cuCtxSynchronize();
    return pfnSynchronize(oStream);
}

}  // namespace devicecontexts
