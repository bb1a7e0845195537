// Initialisation, devices and contexts: cuInit, the device queries, and the
// contexts with their per-thread current-context stacks.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cuda/internal.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sg {

namespace {

std::atomic<bool> g_initialized{false};
Registry<Context> g_contexts(kContextHandle);

// Each thread's stack of current contexts, top at the back. Entries are
// handles: a context destroyed elsewhere stays on the stack as a handle that
// no longer resolves, as with the real driver.
#if defined(_WIN32)
// Not a thread_local: in a MinGW DLL a thread_local with a destructor is
// destroyed after its emulated storage has been given back, so every thread
// that ends writes into freed memory of the heap. A Win32 TLS slot holds the
// stack instead, freed when the thread detaches.
DWORD g_stackSlot = TLS_OUT_OF_INDEXES;
std::once_flag g_stackSlotOnce;

DWORD stackSlot() {
    std::call_once(g_stackSlotOnce, [] { g_stackSlot = TlsAlloc(); });
    return g_stackSlot;
}

std::vector<CUcontext> &threadStack() {
    DWORD slot = stackSlot();
    auto *stack = static_cast<std::vector<CUcontext> *>(TlsGetValue(slot));
    if (!stack) {
        stack = new std::vector<CUcontext>();
        TlsSetValue(slot, stack);
    }
    return *stack;
}
#else
std::vector<CUcontext> &threadStack() {
    thread_local std::vector<CUcontext> stack;
    return stack;
}
#endif

uintptr_t fromHandle(CUcontext c) { return reinterpret_cast<uintptr_t>(c); }

// Each device's primary context: made by the first retain, destroyed when
// the last reference goes (or by a reset).
struct Primary {
    CUcontext handle = nullptr;
    int references = 0;
    unsigned flags = 0;
};
std::mutex g_primaryMutex;
std::unordered_map<int, Primary> g_primary;

// Primary contexts that ended poisoned: their handles stay poisoned (a
// thread that still has one current hears the reset's result, not of a
// context it never saw end). A handle is never handed out again.
std::mutex g_goneMutex;
std::unordered_map<CUcontext, CUresult> g_gone;

}  // namespace

bool initialized() { return g_initialized.load(); }

int deviceCount() { return (int)config()->devices.size(); }

bool deviceConfig(int ordinal, DeviceConfig *out) {
    auto c = config();
    if (ordinal < 0 || ordinal >= (int)c->devices.size()) return false;
    *out = c->devices[ordinal];
    return true;
}

std::shared_ptr<Context> findContext(CUcontext handle) { return g_contexts.find(fromHandle(handle)); }

CUcontext currentHandle() {
    auto &s = threadStack();
    return s.empty() ? nullptr : s.back();
}

std::shared_ptr<Context> currentContext() {
    CUcontext h = currentHandle();
    return h ? findContext(h) : nullptr;
}

void pushCurrent(CUcontext handle) { threadStack().push_back(handle); }

CUresult usableContext(std::shared_ptr<Context> *out) {
    CUcontext h = currentHandle();
    *out = h ? findContext(h) : nullptr;
    if (!*out) {
        if (!h) return CUDA_ERROR_INVALID_CONTEXT;
        std::lock_guard<std::mutex> guard(g_goneMutex);
        auto it = g_gone.find(h);
        return it == g_gone.end() ? CUDA_ERROR_INVALID_CONTEXT : it->second;
    }
    return poisoned((*out)->device, (*out)->epoch);
}

bool popCurrentIf(CUcontext handle) {
    auto &s = threadStack();
    if (s.empty() || s.back() != handle) return false;
    s.pop_back();
    return true;
}

}  // namespace sg

using namespace sg;

namespace {

// Device queries: the driver must be initialised and the ordinal valid.
CUresult device(CUdevice dev, DeviceConfig *out) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!deviceConfig(dev, out)) return CUDA_ERROR_INVALID_DEVICE;
    return CUDA_SUCCESS;
}

// Flags of a context: scheduling (auto 0, spin 1, yield 2, blocking sync 4),
// map host 8, keep local memory 16.
bool validContextFlags(unsigned flags) {
    unsigned sched = flags & 7u;
    return (flags & ~0x1fu) == 0 && sched != 3 && sched <= 4;
}

// Whether the device takes one more context.
CUresult deviceAdmits(CUdevice dev, const DeviceConfig &d) {
    if (d.computeMode == CU_COMPUTEMODE_PROHIBITED) return CUDA_ERROR_INVALID_DEVICE;
    if (d.computeMode == CU_COMPUTEMODE_EXCLUSIVE || d.computeMode == CU_COMPUTEMODE_EXCLUSIVE_PROCESS) {
        for (auto &c : g_contexts.all())
            if (c->device == dev) return CUDA_ERROR_INVALID_DEVICE;
    }
    return CUDA_SUCCESS;
}

// Waits for the context's queued work, then releases all it owns, and the
// device memory it took itself.
void retire(const Context &c) {
    completeCopies(c.handle);
    releaseContextMemory(c.handle);
    deviceUncharge(c.device, c.charged, kUseContext);
    deviceContextMade(c.device, -1);
    counters().contexts.fetch_sub(1);
}

// Makes a context on the device: its memory charged first (nothing is made
// when it does not fit), then the time the device takes to set one up.
CUresult makeContext(CUdevice dev, const DeviceConfig &d, unsigned flags, bool primary, std::shared_ptr<Context> *out) {
    std::shared_ptr<Context> c;
    try {
        c = std::make_shared<Context>();
    } catch (const std::bad_alloc &) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    if (!deviceCharge(dev, d.contextMem, kUseContext)) return CUDA_ERROR_OUT_OF_MEMORY;
    c->device = dev;
    c->flags = flags;
    c->primary = primary;
    c->charged = d.contextMem;
    c->epoch = deviceEpoch(dev);
    if (d.contextCreateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.contextCreateMs));
    try {
        // The handle must be in the object before anyone can find it.
        c->handle = reinterpret_cast<CUcontext>(g_contexts.add(c));
    } catch (const std::bad_alloc &) {
        deviceUncharge(dev, c->charged, kUseContext);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    deviceContextMade(dev, 1);
    counters().contexts.fetch_add(1);
    *out = c;
    return CUDA_SUCCESS;
}

// Ends the device's primary context (g_primaryMutex held).
void endPrimary(Primary &p) {
    if (!p.handle) return;
    if (auto c = g_contexts.remove(fromHandle(p.handle))) {
        const CUresult r = poisoned(c->device, c->epoch);
        if (r != CUDA_SUCCESS) {
            std::lock_guard<std::mutex> guard(g_goneMutex);
            try {
                g_gone[c->handle] = r;
            } catch (const std::bad_alloc &) {
                // Out of host memory the handle is only an ended one.
            }
        }
        retire(*c);
    }
    p.handle = nullptr;
    p.references = 0;
}

CUresult ctxDestroy(CUcontext ctx) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!ctx) return CUDA_ERROR_INVALID_VALUE;
    // A primary context belongs to its retains; only their releases end it.
    if (auto found = findContext(ctx)) {
        if (found->primary) return CUDA_ERROR_INVALID_CONTEXT;
    }
    // Taking the handle out first makes a second destroy of it fail, and no
    // other call finds it alive while its memory goes.
    std::shared_ptr<Context> c = g_contexts.remove(reinterpret_cast<uintptr_t>(ctx));
    if (!c) return CUDA_ERROR_INVALID_CONTEXT;
    retire(*c);
    popCurrentIf(ctx);
    return CUDA_SUCCESS;
}

CUresult ctxPush(CUcontext ctx) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!ctx || !findContext(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    pushCurrent(ctx);
    return CUDA_SUCCESS;
}

CUresult ctxPop(CUcontext *out) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    CUcontext top = currentHandle();
    if (!top) return CUDA_ERROR_INVALID_CONTEXT;
    popCurrentIf(top);
    // A destroyed context still comes off the stack, but is reported.
    if (!findContext(top)) return CUDA_ERROR_INVALID_CONTEXT;
    if (out) *out = top;
    return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuInit(unsigned int flags) {
    SG_ENTER(cuInit);
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    CUresult r = config()->initResult;
    if (r != CUDA_SUCCESS) return r;
    g_initialized.store(true);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDriverGetVersion(int *driverVersion) {
    SG_ENTER(cuDriverGetVersion);
    if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
    *driverVersion = config()->driverVersion;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetCount(int *count) {
    SG_ENTER(cuDeviceGetCount);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = deviceCount();
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGet(CUdevice *out, int ordinal) {
    SG_ENTER(cuDeviceGet);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!out) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal < 0 || ordinal >= deviceCount()) return CUDA_ERROR_INVALID_DEVICE;
    *out = ordinal;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetName(char *name, int len, CUdevice dev) {
    SG_ENTER(cuDeviceGetName);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    // Like the driver: as much of the name as fits, always terminated.
    size_t n = std::min(d.name.size(), (size_t)len - 1);
    std::memcpy(name, d.name.data(), n);
    name[n] = 0;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceComputeCapability(int *major, int *minor, CUdevice dev) {
    SG_ENTER(cuDeviceComputeCapability);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
    *major = d.major;
    *minor = d.minor;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetAttribute(int *value, CUdevice_attribute attrib, CUdevice dev) {
    SG_ENTER(cuDeviceGetAttribute);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!value) return CUDA_ERROR_INVALID_VALUE;
    int v;
    switch ((int)attrib) {
    case 1: v = 1024; break;                     // max threads per block
    case 2: case 3: v = 1024; break;             // max block dimensions x, y
    case 4: v = 64; break;                       // max block dimension z
    case 5: v = 0x7fffffff; break;               // max grid dimension x
    case 6: case 7: v = 65535; break;            // max grid dimensions y, z
    case 8: v = 48 * 1024; break;                // shared memory per block
    case 9: v = 64 * 1024; break;                // constant memory
    case 10: v = 32; break;                      // warp size
    case 11: v = 0x7fffffff; break;              // max pitch
    case 12: v = 64 * 1024; break;               // registers per block
    case 13: v = d.clockKhz; break;              // clock rate, kHz
    case 14: v = 512; break;                     // texture alignment
    case 15: v = 1; break;                       // copy and kernel overlap
    case 16: v = d.multiprocessors; break;       // multiprocessor count
    case 17: v = d.tcc ? 0 : 1; break;           // kernel run time limit (display watchdog under WDDM)
    case 18: v = 0; break;                       // integrated
    case 19: v = 1; break;                       // can map host memory
    case 20: v = d.computeMode; break;           // compute mode
    case 31: v = 1; break;                       // concurrent kernels
    case 32: v = d.tcc; break;                   // ECC enabled (server boards run TCC)
    case 33: v = dev + 1; break;                 // PCI bus id
    case 34: v = 0; break;                       // PCI device id
    case 35: v = d.tcc; break;                   // TCC driver
    case 75: v = d.major; break;                 // compute capability major
    case 76: v = d.minor; break;                 // compute capability minor
    default: return CUDA_ERROR_INVALID_VALUE;
    }
    *value = v;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceTotalMem_v2(size_t *bytes, CUdevice dev) {
    SG_ENTER(cuDeviceTotalMem_v2);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!bytes) return CUDA_ERROR_INVALID_VALUE;
    // A 32-bit process sees at most what its size_t can say.
    *bytes = d.totalMem > (unsigned long long)SIZE_MAX ? SIZE_MAX : (size_t)d.totalMem;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxCreate_v2(CUcontext *pctx, unsigned int flags, CUdevice dev) {
    SG_ENTER(cuCtxCreate_v2);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    if (!validContextFlags(flags)) return CUDA_ERROR_INVALID_VALUE;
    if (deviceAway(dev)) return SOFTGPU_DEVICE_UNAVAILABLE;
    r = deviceAdmits(dev, d);
    if (r != CUDA_SUCCESS) return r;
    std::shared_ptr<Context> c;
    r = makeContext(dev, d, flags, false, &c);
    if (r != CUDA_SUCCESS) return r;
    pushCurrent(c->handle);
    *pctx = c->handle;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxDestroy_v2(CUcontext ctx) {
    SG_ENTER(cuCtxDestroy_v2);
    return ctxDestroy(ctx);
}
CUresult CUDAAPI cuCtxDestroy(CUcontext ctx) {
    SG_ENTER(cuCtxDestroy);
    return ctxDestroy(ctx);
}

CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext ctx) {
    SG_ENTER(cuCtxPushCurrent_v2);
    return ctxPush(ctx);
}
CUresult CUDAAPI cuCtxPushCurrent(CUcontext ctx) {
    SG_ENTER(cuCtxPushCurrent);
    return ctxPush(ctx);
}

CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext *out) {
    SG_ENTER(cuCtxPopCurrent_v2);
    return ctxPop(out);
}
CUresult CUDAAPI cuCtxPopCurrent(CUcontext *out) {
    SG_ENTER(cuCtxPopCurrent);
    return ctxPop(out);
}

CUresult CUDAAPI cuCtxGetCurrent(CUcontext *out) {
    SG_ENTER(cuCtxGetCurrent);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!out) return CUDA_ERROR_INVALID_VALUE;
    *out = currentHandle();
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSetCurrent(CUcontext ctx) {
    SG_ENTER(cuCtxSetCurrent);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    CUcontext top = currentHandle();
    if (!ctx) {
        // Null takes the top off, as the driver does.
        if (top) popCurrentIf(top);
        return CUDA_SUCCESS;
    }
    if (!findContext(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    if (top) popCurrentIf(top);
    pushCurrent(ctx);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice *out) {
    SG_ENTER(cuCtxGetDevice);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!out) return CUDA_ERROR_INVALID_VALUE;
    auto c = currentContext();
    if (!c) return CUDA_ERROR_INVALID_CONTEXT;
    *out = c->device;
    return CUDA_SUCCESS;
}

// The primary context is retained without being made current (the client
// pushes or sets it), and it is not popped from any thread by its release.
CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext *pctx, CUdevice dev) {
    SG_ENTER(cuDevicePrimaryCtxRetain);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(g_primaryMutex);
    Primary &p = g_primary[dev];
    // A primary context that a reset poisoned is still the device's: the
    // client resets it (cuDevicePrimaryCtxReset) for a fresh one.
    if (!p.handle) {
        if (deviceAway(dev)) return SOFTGPU_DEVICE_UNAVAILABLE;
        r = deviceAdmits(dev, d);
        if (r != CUDA_SUCCESS) return r;
        // Other retains of the device wait for it, as they would for the
        // driver setting the context up.
        std::shared_ptr<Context> c;
        r = makeContext(dev, d, p.flags, true, &c);
        if (r != CUDA_SUCCESS) return r;
        p.handle = c->handle;
        p.references = 0;
    }
    ++p.references;
    *pctx = p.handle;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice dev) {
    SG_ENTER(cuDevicePrimaryCtxRelease);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    std::lock_guard<std::mutex> guard(g_primaryMutex);
    Primary &p = g_primary[dev];
    if (!p.handle || p.references <= 0) return CUDA_ERROR_INVALID_CONTEXT;  // not retained
    if (--p.references == 0) endPrimary(p);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxReset(CUdevice dev) {
    SG_ENTER(cuDevicePrimaryCtxReset);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (deviceAway(dev)) return SOFTGPU_DEVICE_UNAVAILABLE;
    std::lock_guard<std::mutex> guard(g_primaryMutex);
    Primary &p = g_primary[dev];
    endPrimary(p);
    p.flags = 0;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxSetFlags(CUdevice dev, unsigned int flags) {
    SG_ENTER(cuDevicePrimaryCtxSetFlags);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!validContextFlags(flags)) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(g_primaryMutex);
    Primary &p = g_primary[dev];
    // The flags are those the context is made with.
    if (p.handle) return CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
    p.flags = flags;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int *flags, int *active) {
    SG_ENTER(cuDevicePrimaryCtxGetState);
    DeviceConfig d;
    CUresult r = device(dev, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(g_primaryMutex);
    Primary &p = g_primary[dev];
    *flags = p.flags;
    *active = p.handle ? 1 : 0;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSynchronize(void) {
    SG_ENTER(cuCtxSynchronize);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> c;
    CUresult r = usableContext(&c);
    if (r != CUDA_SUCCESS) return r;
    completeCopies(c->handle);
    return CUDA_SUCCESS;
}

}  // extern "C"

#if defined(_WIN32)
// The driver's DLL gives each ending thread's context stack back.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) {
        if (sg::g_stackSlot != TLS_OUT_OF_INDEXES) {
            delete static_cast<std::vector<CUcontext> *>(TlsGetValue(sg::g_stackSlot));
            TlsSetValue(sg::g_stackSlot, nullptr);
        }
    }
    return TRUE;
}
#endif
