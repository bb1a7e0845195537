// Calls per entry point, failure injection, the live-object accounts and the
// software driver's own exports (softgpu.h), including the dispatch table
// through which nvcuvid and nvEncodeAPI reach this library.
#include <cstring>
#include <new>

#include "cuda/dispatch.h"
#include "cuda/internal.h"
#include "cuda/softgpu.h"

namespace sg {

const char *const kEntryNames[kEpCount] = {
#define SOFTGPU_EP(lib, name, bytes, kind) #name,
#include "softgpu_exports.inc"
#undef SOFTGPU_EP
};

int entryIndex(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < kEpCount; ++i)
        if (std::strcmp(kEntryNames[i], name) == 0) return i;
    return -1;
}

namespace {

std::atomic<long long> g_calls[kEpCount];

struct FaultRule {
    FaultConfig rule;
    long long passed = 0;  // calls let through while waiting for `after`
    long long failed = 0;
};

// Rules are few and calls many: a flag per entry point keeps the common path
// to one atomic load.
std::mutex g_faultMutex;
std::vector<FaultRule> g_rules;
std::atomic<bool> g_hasRule[kEpCount];

}  // namespace

void setFaultRules(const std::vector<FaultConfig> &rules) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_rules.clear();
    for (auto &flag : g_hasRule) flag.store(false);
    for (const FaultConfig &f : rules) {
        FaultRule r;
        r.rule = f;
        g_rules.push_back(r);
        g_hasRule[f.entry].store(true);
    }
}

static void addFaultRule(const FaultConfig &f) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    FaultRule r;
    r.rule = f;
    g_rules.push_back(r);
    g_hasRule[f.entry].store(true);
}

bool enter(EntryPoint ep, CUresult *result) {
    // The first call of the process reads the configuration (and so installs
    // the rules of its file) before the rules are looked at.
    (void)config();
    g_calls[ep].fetch_add(1, std::memory_order_relaxed);
    // A reset at this call happens before it does anything: it finds its
    // objects poisoned.
    entryCalled(ep);
    if (!g_hasRule[ep].load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(g_faultMutex);
    for (FaultRule &r : g_rules) {
        if (r.rule.entry != ep) continue;
        bool exhausted = r.rule.count >= 0 && r.failed >= r.rule.count;
        if (exhausted) continue;
        if (r.passed < r.rule.after) {
            // Every rule of this entry point that is still waiting sees the call.
            ++r.passed;
            continue;
        }
        ++r.failed;
        *result = r.rule.result;
        // Later rules still waiting see this call too, as one that did not pass.
        return true;
    }
    return false;
}

Counters &counters() {
    static Counters c;
    return c;
}

namespace {

const char *const kAllocSiteNames[kAllocSiteCount] = {"engine", "decode_call", "parser"};

struct AllocFault {
    long long after = 0, count = 0;  // count 0: unarmed; -1: every later point
};
std::mutex g_allocMutex;
AllocFault g_allocFaults[kAllocSiteCount];
std::atomic<bool> g_allocArmed{false};

}  // namespace

int allocSiteIndex(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < kAllocSiteCount; ++i)
        if (std::strcmp(kAllocSiteNames[i], name) == 0) return i;
    return -1;
}

void setAllocFault(int site, int after, int count) {
    std::lock_guard<std::mutex> guard(g_allocMutex);
    g_allocFaults[site] = AllocFault{after, count};
    bool armed = false;
    for (const AllocFault &f : g_allocFaults) armed = armed || f.count != 0;
    g_allocArmed.store(armed);
}

void allocationPoint(AllocSite site) {
    if (!g_allocArmed.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> guard(g_allocMutex);
        AllocFault &f = g_allocFaults[site];
        if (f.count == 0) return;
        if (f.after > 0) {
            --f.after;
            return;
        }
        if (f.count > 0) --f.count;
    }
    throw std::bad_alloc();
}

}  // namespace sg

using namespace sg;

extern "C" {

SOFTGPU_OWN_API int softgpu_accounts(SoftgpuAccounts *out, size_t size) {
    if (!out) return -1;
    Counters &c = counters();
    SoftgpuAccounts a;
    std::memset(&a, 0, sizeof a);
    a.contexts = c.contexts.load();
    a.hostAllocations = c.hostAllocations.load();
    a.hostBytes = c.hostBytes.load();
    a.locks = c.locks.load();
    a.locksHeld = c.locksHeld.load();
    a.decoders = c.decoders.load();
    a.parsers = c.parsers.load();
    a.mappedFrames = c.mappedFrames.load();
    a.pendingCopies = c.pendingCopies.load();
    a.picturesDecoded = c.picturesDecoded.load();
    a.picturesDisplayed = c.picturesDisplayed.load();
    a.decodeCallbacks = c.decodeCallbacks.load();
    a.sequenceCallbacks = c.sequenceCallbacks.load();
    a.encodeSessions = c.encodeSessions.load();
    a.waiting = c.waiting.load();
    std::memcpy(out, &a, size < sizeof a ? size : sizeof a);
    return 0;
}

SOFTGPU_OWN_API int softgpu_device_usage(int device, SoftgpuDeviceUsage *out, size_t size) {
    if (!out || !initialized()) return -1;
    DeviceConfig d;
    if (!deviceConfig(device, &d)) return -1;
    const DeviceUse u = deviceUse(device);
    SoftgpuDeviceUsage a;
    std::memset(&a, 0, sizeof a);
    a.totalBytes = (long long)d.totalMem;
    a.usedBytes = (long long)(u.contexts + u.surfaces + u.user);
    a.contextsLive = u.contextsLive;
    a.contextsCreated = u.contextsCreated;
    a.contextBytes = (long long)u.contexts;
    a.decoders = u.decoders;
    a.surfaceBytes = (long long)u.surfaces;
    a.userBytes = (long long)u.user;
    a.residentBytes = u.resident;
    a.contextCost = (long long)d.contextMem;
    std::memcpy(out, &a, size < sizeof a ? size : sizeof a);
    return 0;
}

SOFTGPU_OWN_API int softgpu_set_alloc_fault(const char *place, int after, int count) {
    int i = allocSiteIndex(place);
    if (i < 0 || after < 0 || count < -1) return -1;
    setAllocFault(i, after, count);
    return 0;
}

SOFTGPU_OWN_API long long softgpu_calls(const char *entryPoint) {
    int i = entryIndex(entryPoint);
    return i < 0 ? -1 : g_calls[i].load();
}

SOFTGPU_OWN_API void softgpu_reset_calls(void) {
    for (auto &c : g_calls) c.store(0);
}

SOFTGPU_OWN_API int softgpu_set_fault(const char *entryPoint, int result, int after, int count) {
    int i = entryIndex(entryPoint);
    if (i < 0 || after < 0 || count < -1) return -1;
    (void)config();  // a later first read of the file must not wipe this rule
    addFaultRule(FaultConfig{i, (CUresult)result, after, count});
    return 0;
}

SOFTGPU_OWN_API void softgpu_reset_faults(void) {
    (void)config();
    setFaultRules({});
}

SOFTGPU_OWN_API const SoftgpuDispatch *softgpu_dispatch(void) {
    static const SoftgpuDispatch table = {
        sizeof(SoftgpuDispatch),
        cuvidCreateVideoSource,
        cuvidCreateVideoSourceW,
        cuvidDestroyVideoSource,
        cuvidSetVideoSourceState,
        cuvidGetVideoSourceState,
        cuvidGetSourceVideoFormat,
        cuvidGetSourceAudioFormat,
        cuvidCreateVideoParser,
        cuvidParseVideoData,
        cuvidDestroyVideoParser,
        cuvidCreateDecoder,
        cuvidDestroyDecoder,
        cuvidDecodePicture,
        cuvidMapVideoFrame,
        cuvidUnmapVideoFrame,
        cuvidMapVideoFrame64,
        cuvidUnmapVideoFrame64,
        cuvidCtxLockCreate,
        cuvidCtxLockDestroy,
        cuvidCtxLock,
        cuvidCtxUnlock,
        NvEncodeAPICreateInstance,
        NvEncodeAPIGetMaxSupportedVersion,
        cuvidGetDecoderCaps,
        cuvidGetDecodeStatus,
        cuvidReconfigureDecoder,
    };
    return &table;
}

}  // extern "C"
