// Memory: page-locked host buffers, the device address space (user
// allocations and the decoders' output surfaces), and the copies between them.
//
// Device memory is accounted per device (contexts, decoders' surfaces, user
// allocations, against the device's total); what copies reach of it is host
// memory of the driver behind addresses of its own: a device address is not
// a pointer the client could dereference, and every copy checks that both of
// its ranges are alive and large enough. Queued
// copies run when the context synchronises (or when something they touch is
// released), so a client that reads its buffer before cuCtxSynchronize sees
// stale bytes, as it would on a real device.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "cuda/internal.h"
#include "decoder/records.h"

namespace sg {

namespace {

struct HostAllocation {
    size_t size;
    CUcontext owner;
};

// A queued copy: height rows of width bytes. It names the device ranges and
// the page-locked host buffers it touches, so that releasing any of them
// completes it first.
struct PendingCopy {
    CUcontext ctx;
    uint8_t *dst;
    size_t dstPitch;
    const uint8_t *src;
    size_t srcPitch;
    size_t width, height;
    CUdeviceptr srcBase, dstDevBase;  // device ranges read and written (0: none)
    uint8_t *dstBase, *srcHostBase;   // host allocations written and read (null: none)
    CUstream stream = nullptr;        // the stream it is queued on (null: the default stream)
    bool nonBlocking = false;         // its stream does not wait for the default one, nor it for it

    bool touchesDevice(CUdeviceptr base) const { return srcBase == base || dstDevBase == base; }
    bool touchesHost(const uint8_t *base) const { return dstBase == base || srcHostBase == base; }
};

// One lock for the whole address space: ranges, host buffers and queued copies
// change together (a release completes the copies that touch it).
std::mutex g_memoryMutex;
std::map<CUdeviceptr, std::shared_ptr<DeviceRange>> g_ranges;  // by base address
std::map<uint8_t *, HostAllocation> g_host;                    // by address
std::vector<PendingCopy> g_pending;
std::map<int, DeviceUse> g_use;

// A stream: a queue of copies of one context. Copies of one stream run in
// the order they came; a stream's synchronisation runs its own only.
struct Stream {
    uintptr_t handle = 0;
    CUcontext ctx = nullptr;
    bool nonBlocking = false;
};
Registry<Stream> g_streams(kStreamHandle);

unsigned long long usedOf(const DeviceUse &u) { return u.contexts + u.surfaces + u.user; }

unsigned long long &useOf(DeviceUse &u, DeviceUseKind kind) {
    return kind == kUseContext ? u.contexts : kind == kUseSurfaces ? u.surfaces : u.user;
}

// g_memoryMutex held.
bool chargeLocked(int device, unsigned long long bytes, DeviceUseKind kind, unsigned long long total) {
    DeviceUse &u = g_use[device];
    const unsigned long long used = usedOf(u);
    if (bytes > total || used > total - bytes) return false;
    useOf(u, kind) += bytes;
    return true;
}

// What a copy queued on `queued` waits for when it is one of those that the
// work on `on` of the same context must see done first: the stream itself;
// for the default stream, also every stream that does not run beside it.
bool ordered(const PendingCopy &c, CUcontext ctx, CUstream on) {
    if (c.ctx != ctx) return false;
    if (on) return c.stream == on;
    return !c.stream || !c.nonBlocking;
}

// Device addresses lie in [kFirst, kLast): below 4 GiB, so that the 32-bit
// frame mapping can hand them out on every platform. Ranges are aligned to
// kAlign and separated by a gap, so an overrun never lands in a neighbour.
const CUdeviceptr kFirst = 0x10000000u;
const CUdeviceptr kLast = 0xF0000000u;
const CUdeviceptr kAlign = 0x10000u;

CUdeviceptr findGap(size_t size) {
    unsigned long long need = ((unsigned long long)size + kAlign) & ~(unsigned long long)(kAlign - 1);
    unsigned long long at = kFirst;
    for (auto &kv : g_ranges) {
        if (kv.first >= at + need) break;
        unsigned long long end = kv.first + kv.second->size + kAlign;
        at = (end + kAlign - 1) & ~(unsigned long long)(kAlign - 1);
    }
    if (at + need > kLast) return 0;
    return (CUdeviceptr)at;
}

void runCopy(const PendingCopy &c) {
    for (size_t y = 0; y < c.height; ++y) std::memmove(c.dst + y * c.dstPitch, c.src + y * c.srcPitch, c.width);
}

// Runs (in queue order) and drops the queued copies that match.
template <class Pred>
void completeLocked(Pred match) {
    std::vector<PendingCopy> keep;
    for (const PendingCopy &c : g_pending) {
        if (match(c)) {
            runCopy(c);
            counters().pendingCopies.fetch_sub(1);
        } else {
            keep.push_back(c);
        }
    }
    g_pending.swap(keep);
}

// The range that holds [addr, addr + size), or null.
std::shared_ptr<DeviceRange> rangeOf(CUdeviceptr addr, size_t size) {
    auto it = g_ranges.upper_bound(addr);
    if (it == g_ranges.begin()) return nullptr;
    --it;
    const DeviceRange &r = *it->second;
    if (addr < r.base || size > r.size || addr - r.base > r.size - size) return nullptr;
    return it->second;
}

// The page-locked buffer that holds [p, p + size), or its end when none does.
std::map<uint8_t *, HostAllocation>::iterator hostOf(const void *p, size_t size) {
    auto bytes = static_cast<const uint8_t *>(p);
    auto it = g_host.upper_bound(const_cast<uint8_t *>(bytes));
    if (it == g_host.begin()) return g_host.end();
    --it;
    uintptr_t base = reinterpret_cast<uintptr_t>(it->first), at = reinterpret_cast<uintptr_t>(bytes);
    if (at < base || size > it->second.size || at - base > it->second.size - size) return g_host.end();
    return it;
}

// Whether stream (null: the default stream) may be used in context ctx: a
// live stream of that context. Its flag comes out in *nonBlocking.
bool streamOf(CUstream stream, CUcontext ctx, bool *nonBlocking) {
    *nonBlocking = false;
    if (!stream) return true;
    auto s = g_streams.find(reinterpret_cast<uintptr_t>(stream));
    if (!s || s->ctx != ctx) return false;
    *nonBlocking = s->nonBlocking;
    return true;
}

CUresult hostAllocate(void **pp, size_t size) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!pp || size == 0) return CUDA_ERROR_INVALID_VALUE;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    void *p = std::malloc(size);
    if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
    {
        std::lock_guard<std::mutex> guard(g_memoryMutex);
        g_host[static_cast<uint8_t *>(p)] = HostAllocation{size, ctx->handle};
    }
    counters().hostAllocations.fetch_add(1);
    counters().hostBytes.fetch_add((long long)size);
    *pp = p;
    return CUDA_SUCCESS;
}

void hostFreeLocked(std::map<uint8_t *, HostAllocation>::iterator it) {
    uint8_t *base = it->first;
    size_t size = it->second.size;
    completeLocked([&](const PendingCopy &c) { return c.touchesHost(base); });
    g_host.erase(it);
    std::free(base);
    counters().hostAllocations.fetch_sub(1);
    counters().hostBytes.fetch_sub((long long)size);
}

// One side of a two-dimensional copy, resolved: where its first row starts,
// and the range or page-locked buffer it lies in.
struct Side {
    uint8_t *first = nullptr;
    size_t pitch = 0;
    CUdeviceptr range = 0;        // the device range, when it is device memory
    uint8_t *lockedBase = nullptr; // the page-locked buffer holding all of it, when host memory is one
    bool device = false;
};

// The bytes a copy of height rows of width bytes at pitch spans.
bool span(size_t width, size_t height, size_t pitch, size_t *out) {
    if (height > 1 && pitch < width) return false;  // rows would overlap
    unsigned long long n = (unsigned long long)(height - 1) * pitch + width;
    if (height > 1 && (n - width) / (height - 1) != pitch) return false;
    if (n > SIZE_MAX) return false;
    *out = (size_t)n;
    return true;
}

// Resolves one side (g_memoryMutex held). write: the side is the destination.
CUresult resolveSide(uint32_t type, const void *host, CUdeviceptr dev, const void *array, size_t x, size_t y,
                     size_t pitch, size_t width, size_t height, bool write, Side *out) {
    size_t bytes = 0;
    if (!span(width, height, pitch, &bytes)) return CUDA_ERROR_INVALID_VALUE;
    unsigned long long offset = (unsigned long long)y * pitch + x;
    if (pitch != 0 && y != 0 && (offset - x) / y != pitch) return CUDA_ERROR_INVALID_VALUE;
    if (type == kMemoryUnified) {
        // With unified addressing a device address names device memory; this
        // driver has no host memory behind device addresses.
        type = kMemoryDevice;
    }
    out->pitch = pitch;
    switch (type) {
    case kMemoryHost: {
        if (!host) return CUDA_ERROR_INVALID_VALUE;
        uintptr_t at = reinterpret_cast<uintptr_t>(host);
        if (offset > UINTPTR_MAX - at) return CUDA_ERROR_INVALID_VALUE;
        out->first = reinterpret_cast<uint8_t *>(at + (uintptr_t)offset);
        auto h = hostOf(out->first, bytes);
        if (h != g_host.end()) out->lockedBase = h->first;
        return CUDA_SUCCESS;
    }
    case kMemoryDevice: {
        if (offset > (unsigned long long)(CUdeviceptr)-1 - dev) return CUDA_ERROR_INVALID_VALUE;
        CUdeviceptr at = dev + (CUdeviceptr)offset;
        auto r = rangeOf(at, bytes);
        if (!r) return CUDA_ERROR_INVALID_VALUE;
        // Memory that a reset of its device took is gone (a frame mapped before it, too).
        if (CUresult poison = poisoned(r->device, r->epoch)) return poison;
        // Copies write only into memory the client allocated, and read only
        // what is open to them (its own memory, or a mapped frame).
        if (write ? !r->userAllocation : !r->readable) return CUDA_ERROR_INVALID_VALUE;
        out->first = r->bytes + (at - r->base);
        out->range = r->base;
        out->device = true;
        return CUDA_SUCCESS;
    }
    case kMemoryArray:
        // No array can exist here (cuArrayCreate is not supported).
        (void)array;
        return CUDA_ERROR_INVALID_VALUE;
    default:
        return CUDA_ERROR_INVALID_VALUE;
    }
}

// cuMemcpy2D and cuMemcpy2DAsync. A copy that touches pageable host memory
// is done before the call returns, after the work queued before it, as the
// driver does it; others are queued on the (default) stream.
CUresult copy2D(const Memcpy2D *p, bool async, CUstream stream) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    bool nonBlocking = false;
    if (!streamOf(stream, ctx->handle, &nonBlocking)) return CUDA_ERROR_INVALID_HANDLE;
    if (!p) return CUDA_ERROR_INVALID_VALUE;
    if (p->WidthInBytes == 0 || p->Height == 0) return CUDA_SUCCESS;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    Side src, dst;
    CUresult r = resolveSide(p->srcMemoryType, p->srcHost, p->srcDevice, p->srcArray, p->srcXInBytes, p->srcY,
                             p->srcPitch, p->WidthInBytes, p->Height, false, &src);
    if (r != CUDA_SUCCESS) return r;
    r = resolveSide(p->dstMemoryType, p->dstHost, p->dstDevice, p->dstArray, p->dstXInBytes, p->dstY, p->dstPitch,
                    p->WidthInBytes, p->Height, true, &dst);
    if (r != CUDA_SUCCESS) return r;
    PendingCopy c{ctx->handle, dst.first, dst.pitch, src.first, src.pitch, p->WidthInBytes, p->Height,
                  src.range, dst.range, dst.device ? nullptr : dst.lockedBase, src.device ? nullptr : src.lockedBase,
                  stream, nonBlocking};
    const bool pageable = (!src.device && !src.lockedBase) || (!dst.device && !dst.lockedBase);
    if (!async || pageable) {
        // After what its stream (a synchronous copy: the default one) has queued.
        CUstream on = async ? stream : nullptr;
        completeLocked([&](const PendingCopy &q) { return ordered(q, ctx->handle, on); });
        runCopy(c);
        return CUDA_SUCCESS;
    }
    g_pending.push_back(c);
    counters().pendingCopies.fetch_add(1);
    return CUDA_SUCCESS;
}

}  // namespace

bool deviceCharge(int device, unsigned long long bytes, DeviceUseKind kind) {
    DeviceConfig d;
    if (!deviceConfig(device, &d)) return false;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    return chargeLocked(device, bytes, kind, d.totalMem);
}

void deviceUncharge(int device, unsigned long long bytes, DeviceUseKind kind) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    useOf(g_use[device], kind) -= bytes;
}

void deviceResident(int device, long long delta) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    g_use[device].resident += delta;
}

void deviceContextMade(int device, int delta) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    DeviceUse &u = g_use[device];
    u.contextsLive += delta;
    if (delta > 0) u.contextsCreated += delta;
}

void deviceDecoders(int device, int delta) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    g_use[device].decoders += delta;
}

DeviceUse deviceUse(int device) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    auto it = g_use.find(device);
    return it == g_use.end() ? DeviceUse() : it->second;
}

std::shared_ptr<DeviceRange> deviceAllocate(size_t size, int device, CUcontext owner, bool user, bool backed) {
    DeviceConfig d;
    if (size == 0 || !deviceConfig(device, &d)) return nullptr;
    std::shared_ptr<DeviceRange> r;
    uint8_t *bytes = nullptr;
    try {
        r = std::make_shared<DeviceRange>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    const DeviceUseKind kind = user ? kUseUser : kUseSurfaces;
    if (backed) {
        {
            // No host bytes for what the device could not hold anyway.
            std::lock_guard<std::mutex> guard(g_memoryMutex);
            const unsigned long long used = usedOf(g_use[device]);
            if (size > d.totalMem || used > d.totalMem - size) return nullptr;
        }
        bytes = static_cast<uint8_t *>(std::calloc(size, 1));
        if (!bytes) return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    CUdeviceptr base = findGap(size);
    if (!base || !chargeLocked(device, size, kind, d.totalMem)) {
        std::free(bytes);
        return nullptr;
    }
    try {
        g_ranges[base] = r;
    } catch (const std::bad_alloc &) {
        useOf(g_use[device], kind) -= size;
        std::free(bytes);
        return nullptr;
    }
    r->bytes = bytes;
    r->base = base;
    r->size = size;
    r->owner = owner;
    r->device = device;
    r->userAllocation = user;
    r->readable = user;
    r->epoch = deviceEpoch(device);
    if (bytes) g_use[device].resident += (long long)size;
    return r;
}

void attachBytes(const std::shared_ptr<DeviceRange> &range, uint8_t *bytes) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    if (range->bytes) g_use[range->device].resident -= (long long)range->size;
    std::free(range->bytes);
    range->bytes = bytes;
    if (bytes) g_use[range->device].resident += (long long)range->size;
}

uint8_t *detachBytes(const std::shared_ptr<DeviceRange> &range) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    uint8_t *bytes = range->bytes;
    if (bytes) g_use[range->device].resident -= (long long)range->size;
    range->bytes = nullptr;
    return bytes;
}

void deviceRelease(const std::shared_ptr<DeviceRange> &range) {
    if (!range) return;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    auto it = g_ranges.find(range->base);
    if (it == g_ranges.end() || it->second != range) return;
    completeLocked([&](const PendingCopy &c) { return c.touchesDevice(range->base); });
    g_ranges.erase(it);
    DeviceUse &u = g_use[range->device];
    useOf(u, range->userAllocation ? kUseUser : kUseSurfaces) -= range->size;
    if (range->bytes) u.resident -= (long long)range->size;
    std::free(range->bytes);
    range->bytes = nullptr;
}

unsigned long long deviceMemoryUsed(int device) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    return usedOf(g_use[device]);
}

void completeCopies(CUcontext ctx) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    completeLocked([&](const PendingCopy &c) { return !ctx || c.ctx == ctx; });
}

void setReadable(const std::shared_ptr<DeviceRange> &range, bool readable) {
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    if (!readable) completeLocked([&](const PendingCopy &c) { return c.srcBase == range->base; });
    range->readable = readable;
}

void releaseContextMemory(CUcontext ctx) {
    std::vector<std::shared_ptr<DeviceRange>> user;
    {
        std::lock_guard<std::mutex> guard(g_memoryMutex);
        for (auto it = g_host.begin(); it != g_host.end();) {
            auto next = std::next(it);
            if (it->second.owner == ctx) hostFreeLocked(it);
            it = next;
        }
        for (auto &kv : g_ranges)
            if (kv.second->owner == ctx && kv.second->userAllocation) user.push_back(kv.second);
    }
    for (auto &r : user) deviceRelease(r);
    // Its streams end with it (their copies ran when it was synchronised).
    for (auto &s : g_streams.all())
        if (s->ctx == ctx) g_streams.remove(s->handle);
}

}  // namespace sg

using namespace sg;

extern "C" {

CUresult CUDAAPI cuMemAllocHost_v2(void **pp, size_t bytesize) {
    SG_ENTER(cuMemAllocHost_v2);
    return hostAllocate(pp, bytesize);
}

CUresult CUDAAPI cuMemHostAlloc(void **pp, size_t bytesize, unsigned int flags) {
    SG_ENTER(cuMemHostAlloc);
    // Portable 1, device-mapped 2, write-combined 4.
    if (flags & ~7u) return CUDA_ERROR_INVALID_VALUE;
    return hostAllocate(pp, bytesize);
}

CUresult CUDAAPI cuMemFreeHost(void *p) {
    SG_ENTER(cuMemFreeHost);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    auto it = g_host.find(static_cast<uint8_t *>(p));
    if (!p || it == g_host.end()) return CUDA_ERROR_INVALID_VALUE;
    hostFreeLocked(it);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemAlloc_v2(CUdeviceptr *dptr, size_t bytesize) {
    SG_ENTER(cuMemAlloc_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    auto r = deviceAllocate(bytesize, ctx->device, ctx->handle, true);
    if (!r) return CUDA_ERROR_OUT_OF_MEMORY;
    *dptr = r->base;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemFree_v2(CUdeviceptr dptr) {
    SG_ENTER(cuMemFree_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!currentContext()) return CUDA_ERROR_INVALID_CONTEXT;
    std::shared_ptr<DeviceRange> r;
    {
        std::lock_guard<std::mutex> guard(g_memoryMutex);
        auto it = g_ranges.find(dptr);
        if (it == g_ranges.end() || !it->second->userAllocation) return CUDA_ERROR_INVALID_VALUE;
        r = it->second;
    }
    deviceRelease(r);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemGetInfo_v2(size_t *freeBytes, size_t *totalBytes) {
    SG_ENTER(cuMemGetInfo_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (!freeBytes || !totalBytes) return CUDA_ERROR_INVALID_VALUE;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    DeviceConfig d;
    if (!deviceConfig(ctx->device, &d)) return CUDA_ERROR_INVALID_CONTEXT;
    unsigned long long used = deviceMemoryUsed(ctx->device);
    unsigned long long freeNow = used > d.totalMem ? 0 : d.totalMem - used;
    *totalBytes = d.totalMem > SIZE_MAX ? SIZE_MAX : (size_t)d.totalMem;
    *freeBytes = freeNow > SIZE_MAX ? SIZE_MAX : (size_t)freeNow;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemcpyHtoD_v2(CUdeviceptr dst, const void *src, size_t n) {
    SG_ENTER(cuMemcpyHtoD_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    if (n == 0) return CUDA_SUCCESS;
    if (!src) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    // Synchronous copies are work of the default stream: they wait for what
    // it has queued, and for the streams that do not run beside it.
    completeLocked([&](const PendingCopy &c) { return ordered(c, ctx->handle, nullptr); });
    auto r = rangeOf(dst, n);
    if (!r || !r->userAllocation) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult poison = poisoned(r->device, r->epoch)) return poison;
    std::memcpy(r->bytes + (dst - r->base), src, n);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemcpyDtoH_v2(void *dst, CUdeviceptr src, size_t n) {
    SG_ENTER(cuMemcpyDtoH_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    if (n == 0) return CUDA_SUCCESS;
    if (!dst) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    completeLocked([&](const PendingCopy &c) { return ordered(c, ctx->handle, nullptr); });
    auto r = rangeOf(src, n);
    if (!r || !r->readable) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult poison = poisoned(r->device, r->epoch)) return poison;
    std::memcpy(dst, r->bytes + (src - r->base), n);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemcpyDtoHAsync_v2(void *dst, CUdeviceptr src, size_t n, CUstream stream) {
    SG_ENTER(cuMemcpyDtoHAsync_v2);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    bool nonBlocking = false;
    if (!streamOf(stream, ctx->handle, &nonBlocking)) return CUDA_ERROR_INVALID_HANDLE;
    if (n == 0) return CUDA_SUCCESS;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    auto r = rangeOf(src, n);
    if (!r || !r->readable) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult poison = poisoned(r->device, r->epoch)) return poison;
    // An asynchronous copy needs page-locked memory that holds all of it.
    auto h = hostOf(dst, n);
    if (h == g_host.end()) return CUDA_ERROR_INVALID_VALUE;
    g_pending.push_back(PendingCopy{ctx->handle, static_cast<uint8_t *>(dst), n, r->bytes + (src - r->base), n, n, 1,
                                    r->base, 0, h->first, nullptr, stream, nonBlocking});
    counters().pendingCopies.fetch_add(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemcpy2D_v2(const Memcpy2D *pCopy) {
    SG_ENTER(cuMemcpy2D_v2);
    return copy2D(pCopy, false, nullptr);
}

CUresult CUDAAPI cuMemcpy2DAsync_v2(const Memcpy2D *pCopy, CUstream stream) {
    SG_ENTER(cuMemcpy2DAsync_v2);
    return copy2D(pCopy, true, stream);
}

CUresult CUDAAPI cuStreamCreate(CUstream *phStream, unsigned int flags) {
    SG_ENTER(cuStreamCreate);
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> ctx;
    if (CUresult poison = usableContext(&ctx)) return poison;
    if (!phStream || (flags & ~1u)) return CUDA_ERROR_INVALID_VALUE;  // 1: non-blocking
    try {
        auto s = std::make_shared<Stream>();
        s->ctx = ctx->handle;
        s->nonBlocking = (flags & 1u) != 0;
        // The handle must be in the object before anyone can find it.
        std::lock_guard<std::mutex> guard(g_memoryMutex);
        s->handle = g_streams.add(s);
        *phStream = reinterpret_cast<CUstream>(s->handle);
    } catch (const std::bad_alloc &) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    return CUDA_SUCCESS;
}

namespace {

// The current context's live stream (null: the default one) for a call on it.
CUresult streamCall(CUstream stream, std::shared_ptr<Context> *ctx, bool destroying = false) {
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (destroying) {
        // A stream of a context that a reset poisoned still goes.
        *ctx = currentContext();
        if (!*ctx) return CUDA_ERROR_INVALID_CONTEXT;
    } else if (CUresult poison = usableContext(ctx)) {
        return poison;
    }
    bool nonBlocking;
    if (!streamOf(stream, (*ctx)->handle, &nonBlocking)) return CUDA_ERROR_INVALID_HANDLE;
    return CUDA_SUCCESS;
}

// A stream's copies are done before it goes: its work completes, as on a
// device, though the call does not wait for it there.
CUresult streamDestroy(CUstream stream) {
    std::shared_ptr<Context> ctx;
    if (!stream) return CUDA_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    CUresult r = streamCall(stream, &ctx, true);
    if (r != CUDA_SUCCESS) return r;
    completeLocked([&](const PendingCopy &c) { return c.ctx == ctx->handle && c.stream == stream; });
    g_streams.remove(reinterpret_cast<uintptr_t>(stream));
    return CUDA_SUCCESS;
}

}  // namespace

CUresult CUDAAPI cuStreamDestroy(CUstream stream) {
    SG_ENTER(cuStreamDestroy);
    return streamDestroy(stream);
}

CUresult CUDAAPI cuStreamDestroy_v2(CUstream stream) {
    SG_ENTER(cuStreamDestroy_v2);
    return streamDestroy(stream);
}

// Copies run only when something waits for them: a query finds those of the
// stream still queued (CUDA_ERROR_NOT_READY) and sets them going, so that a
// client polling the stream sees it done at its next query.
CUresult CUDAAPI cuStreamQuery(CUstream stream) {
    SG_ENTER(cuStreamQuery);
    std::shared_ptr<Context> ctx;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    CUresult r = streamCall(stream, &ctx);
    if (r != CUDA_SUCCESS) return r;
    bool queued = false;
    for (const PendingCopy &c : g_pending) queued = queued || ordered(c, ctx->handle, stream);
    if (!queued) return CUDA_SUCCESS;
    completeLocked([&](const PendingCopy &c) { return ordered(c, ctx->handle, stream); });
    return CUDA_ERROR_NOT_READY;
}

// The stream's copies (the default stream: its own, and those of every stream
// that does not run beside it), no others.
CUresult CUDAAPI cuStreamSynchronize(CUstream stream) {
    SG_ENTER(cuStreamSynchronize);
    std::shared_ptr<Context> ctx;
    std::lock_guard<std::mutex> guard(g_memoryMutex);
    CUresult r = streamCall(stream, &ctx);
    if (r != CUDA_SUCCESS) return r;
    completeLocked([&](const PendingCopy &c) { return ordered(c, ctx->handle, stream); });
    return CUDA_SUCCESS;
}

}  // extern "C"
