// What the parts of the software driver share: the entry-point table, the
// configuration, the accounts, handle registries, contexts and the device
// address space. Nothing here crosses a library boundary.
#ifndef SOFTGPU_INTERNAL_H
#define SOFTGPU_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/entries.h"
#include "cudatypes.h"
#include "cuvidtypes.h"

// Not among the results Quillon knows by name; the driver answers it for
// every entry point it does not implement.
#define SOFTGPU_NOT_SUPPORTED ((CUresult)801)
// A device that a reset keeps away, and the result a reset poisons with
// unless told another (NVIDIA's current numbering of a failed launch).
#define SOFTGPU_DEVICE_UNAVAILABLE ((CUresult)46)
#define SOFTGPU_LAUNCH_FAILED ((CUresult)719)

// The typed entry points this driver writes by hand, declared from the
// driver-interface lists: a definition whose parameters differ from its row's
// is a compile error on every platform (the 32-bit Windows link checks only
// the argument bytes). The maps are declared per width in dispatch.h.
extern "C" {
#define SOFTGPU_DECLARE_impl(name, params) CUresult CUDAAPI name params;
#define SOFTGPU_DECLARE_stub(name, params)
#define SOFTGPU_DECLARE_none(name, params)
#define CUDA_EP(...)
#define CUDA_FN(n, g, l, b, softgpu, softgpuV2, r, params, a) \
    SOFTGPU_DECLARE_##softgpu(n, params) SOFTGPU_DECLARE_##softgpuV2(n##_v2, params)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
#define CUVID_EP(...)
#define CUVID_FN(n, l, b, softgpu, r, params, a) QAPI_CUVID_UNMAPPED_##l(SOFTGPU_DECLARE_##softgpu(n, params))
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
#undef SOFTGPU_DECLARE_impl
#undef SOFTGPU_DECLARE_stub
#undef SOFTGPU_DECLARE_none
}

#if defined(_WIN32)
#define SOFTGPU_OWN_API __cdecl
#else
#define SOFTGPU_OWN_API __attribute__((visibility("default")))
#endif

namespace sg {

// A client's enum field as the number it holds: a value outside the enum is
// refused by the caller, never loaded as the enum type.
template <class E>
inline uint32_t raw(const E &field) {
    static_assert(sizeof(E) == 4, "32-bit enum");
    uint32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

enum EntryPoint {
#define SOFTGPU_EP(lib, name, bytes, kind) kEp_##name,
#include "softgpu_exports.inc"
#undef SOFTGPU_EP
    kEpCount
};
extern const char *const kEntryNames[kEpCount];
int entryIndex(const char *name);  // -1 when unknown

// Counts the call and applies the fault rules: true when this call must fail
// with *result and do nothing else.
bool enter(EntryPoint ep, CUresult *result);
#define SG_ENTER(name)                                                   \
    do {                                                                 \
        CUresult sgFault_;                                               \
        if (::sg::enter(::sg::kEp_##name, &sgFault_)) return sgFault_;   \
    } while (0)

// ---- configuration (config.cpp) ----
struct DeviceConfig {
    std::string name = "NVIDIA GeForce GTX 1080 (softgpu)";
    int major = 6, minor = 1;
    int multiprocessors = 20;
    int clockKhz = 1733000;
    int tcc = 0;
    int computeMode = 0;
    unsigned long long totalMem = 8ull << 30;
    bool encoder = true;  // has an NVENC engine: encode sessions open on it
    // What a context takes of the device's memory, and how long making one
    // takes: a card's driver keeps its state and code there.
    unsigned long long contextMem = 300ull << 20;
    int contextCreateMs = 0;
};
struct FaultConfig {
    int entry;
    CUresult result;
    long long after;
    long long count;  // -1: every later call
};
// A reset of a device: after afterPictures pictures decoded on it (entry
// -1), or at the call after `after` calls of entry point `entry`.
struct ResetConfig {
    int device = 0;
    int entry = -1;
    long long after = 0;
    long long afterPictures = 0;
    CUresult result = SOFTGPU_LAUNCH_FAILED;
    int awayMs = 0;                   // -1: never back (until softgpu_device_back)
};
struct Config {
    int driverVersion = 4000;
    CUresult initResult = CUDA_SUCCESS;
    std::vector<DeviceConfig> devices{DeviceConfig()};
    std::vector<FaultConfig> faults;
    std::vector<ResetConfig> resets;
    std::string backend;  // "avcodec" | "pattern"
    unsigned long long decodeTimeUs = 0;
    int avcodecThreads = 1;
    int patternBlackRows = 0;  // luma rows of every pattern picture painted black (0), from the top
    // Highest NVENC interface version the driver speaks, as (major << 4) | minor.
    uint32_t nvencVersion = (12u << 4) | 1u;
    std::vector<long long> decodeErrors;  // per decoder: the pictures (0-based) whose status is Error
    // A file each HEVC picture record that a decoder takes is appended to
    // (CurrPicIdx as 4 bytes, then the 1484 bytes of CUVIDHEVCPICPARAMS).
    std::string hevcRecordLog;
};
std::shared_ptr<const Config> config();
// Parses text into *out; false with a one-line reason in *error.
bool parseConfig(const std::string &text, Config *out, std::string *error);
// Installs a configuration (and its fault rules).
void installConfig(const Config &c);
void setFaultRules(const std::vector<FaultConfig> &rules);  // accounts.cpp
void setResetRules(const std::vector<ResetConfig> &rules, int devices);  // reset.cpp
bool avcodecBuilt();

// The variant's build-time defaults (variant.cpp, generated per variant).
int variantDriverVersion();
const char *variantName();

// ---- accounts (accounts.cpp) ----
struct Counters {
    std::atomic<int> contexts{0}, hostAllocations{0}, locks{0}, locksHeld{0}, decoders{0}, parsers{0},
        mappedFrames{0}, pendingCopies{0}, encodeSessions{0}, waiting{0};
    std::atomic<long long> hostBytes{0}, picturesDecoded{0}, picturesDisplayed{0}, decodeCallbacks{0},
        sequenceCallbacks{0};
};
Counters &counters();

// ---- device resets (reset.cpp) ----
// Resets the device has had so far: an object made on it remembers the
// number, and is poisoned once the device has reset since.
unsigned long long deviceEpoch(int device);
// CUDA_SUCCESS for an object made at epoch on device that no reset has
// poisoned; else the result of the first reset after it was made.
CUresult poisoned(int device, unsigned long long epoch);
// While a reset keeps the device away, no context can be made on it.
bool deviceAway(int device);
// A picture decoded on the device (a successful cuvidDecodePicture): counts
// towards "after_pictures".
void pictureDecoded(int device);
// A call of the entry point (counted by enter): counts towards "entry" rules.
void entryCalled(EntryPoint ep);
// Wakes whatever waits on the device's decoders, to find them poisoned (decoder.cpp).
void wakeDecoders(int device);

// ---- handles ----
// Handles are numbers, not addresses: a stale or foreign handle is found
// missing in its registry and never dereferenced. The low bits tell the kind,
// so a decoder passed as a parser is refused as well.
enum HandleKind {
    kContextHandle = 1,
    kLockHandle = 2,
    kDecoderHandle = 3,
    kParserHandle = 4,
    kEncoderHandle = 5,
    kStreamHandle = 6,
};

template <class T>
class Registry {
public:
    explicit Registry(HandleKind kind) : kind_(kind) {}
    uintptr_t add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> guard(mutex_);
        uintptr_t handle = kBase + (next_++ << 4) + kind_;
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<T> find(uintptr_t handle) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> remove(uintptr_t handle) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }
    std::vector<std::shared_ptr<T>> all() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::shared_ptr<T>> out;
        for (auto &kv : objects_) out.push_back(kv.second);
        return out;
    }

private:
    static constexpr uintptr_t kBase = 0x40000000u;
    const HandleKind kind_;
    std::mutex mutex_;
    uintptr_t next_ = 1;
    std::unordered_map<uintptr_t, std::shared_ptr<T>> objects_;
};

// ---- driver state and contexts (context.cpp) ----
bool initialized();
int deviceCount();
bool deviceConfig(int ordinal, DeviceConfig *out);

struct Context {
    CUcontext handle = nullptr;
    int device = 0;
    unsigned flags = 0;
    bool primary = false;  // a device's primary context: retained and released, never destroyed
    unsigned long long charged = 0;  // the device memory it took when made (given back when it ends)
    unsigned long long epoch = 0;    // the device's resets when it was made
};
std::shared_ptr<Context> findContext(CUcontext handle);
// Top of the calling thread's stack (may be a destroyed context), or null.
CUcontext currentHandle();
// The calling thread's current context if it is alive.
std::shared_ptr<Context> currentContext();
void pushCurrent(CUcontext handle);
// Pops the top when it is handle; false otherwise.
bool popCurrentIf(CUcontext handle);
// The calling thread's current context for a call that works on the device:
// CUDA_ERROR_INVALID_CONTEXT without a live one, the reset's result for one
// that a reset poisoned (also for a primary context ended after its reset).
CUresult usableContext(std::shared_ptr<Context> *out);

// ---- device memory accounts (memory.cpp) ----
// What takes a device's memory: contexts, decoders' surfaces, and the
// client's own allocations. Each device's total is its "total_mem".
enum DeviceUseKind { kUseContext, kUseSurfaces, kUseUser };
// Charges bytes to the device: false, with nothing charged, when they do not
// fit beside what it holds already.
bool deviceCharge(int device, unsigned long long bytes, DeviceUseKind kind);
void deviceUncharge(int device, unsigned long long bytes, DeviceUseKind kind);
// Host memory the driver holds for a device's memory (bytes behind device
// ranges, decode surfaces kept as bytes): what its process pays for it.
void deviceResident(int device, long long delta);
// Contexts live (and made so far) and decoders on a device.
void deviceContextMade(int device, int delta);
void deviceDecoders(int device, int delta);
struct DeviceUse {
    unsigned long long contexts = 0, surfaces = 0, user = 0;
    long long resident = 0;
    int contextsLive = 0, decoders = 0;
    long long contextsCreated = 0;
};
DeviceUse deviceUse(int device);

// Test seam: allocation failure at a named place of the driver. The next
// allocation point of that place after `after` passes throws std::bad_alloc,
// `count` times (-1: always), so that what catches it can be shown to.
enum AllocSite { kAllocEngine, kAllocDecodeCall, kAllocParser, kAllocSiteCount };
int allocSiteIndex(const char *name);  // -1 when unknown
void setAllocFault(int site, int after, int count);
void allocationPoint(AllocSite site);  // throws std::bad_alloc when the seam says so

// ---- device address space and copies (memory.cpp) ----
// A range of device memory: its bytes live in host memory of the driver
// (for a decoder's output surface only while it is mapped: null otherwise).
struct DeviceRange {
    CUdeviceptr base = 0;
    size_t size = 0;
    uint8_t *bytes = nullptr;
    CUcontext owner = nullptr;
    int device = 0;
    bool userAllocation = false;  // cuMemAlloc, as opposed to a decoder's surfaces
    bool readable = false;        // copies may read it (a mapped frame, or user memory)
    unsigned long long epoch = 0; // the device's resets when it was made
    DeviceRange() = default;
    DeviceRange(const DeviceRange &) = delete;
    DeviceRange &operator=(const DeviceRange &) = delete;
    // What a client never gave back goes with the driver, as a process's
    // device memory goes with the process.
    ~DeviceRange() { std::free(bytes); }
};
// Reserves size bytes of device memory on device (counted against its total
// memory): zero-filled, or with no bytes behind it when not backed (the
// owner attaches them when they are needed). Null when the device is out of
// memory (or of host memory for the bytes).
std::shared_ptr<DeviceRange> deviceAllocate(size_t size, int device, CUcontext owner, bool user, bool backed = true);
// Puts bytes (malloc'ed, of the range's size) behind an unbacked range, or
// takes them away (returned; null when it had none).
void attachBytes(const std::shared_ptr<DeviceRange> &range, uint8_t *bytes);
uint8_t *detachBytes(const std::shared_ptr<DeviceRange> &range);
// Gives a range back; queued copies from it are completed first.
void deviceRelease(const std::shared_ptr<DeviceRange> &range);
unsigned long long deviceMemoryUsed(int device);
// Completes every queued copy of the context (all contexts when null).
void completeCopies(CUcontext ctx);
// Opens a range to copies, or closes it (after completing the copies queued
// from it): a decoder's output surface is readable only while mapped.
void setReadable(const std::shared_ptr<DeviceRange> &range, bool readable);
// Frees what a destroyed context still owned (its host buffers, its own
// device memory, its streams).
void releaseContextMemory(CUcontext ctx);

}  // namespace sg

// Entry points that other parts call directly (no counting, no faults).
namespace sg {
CUresult ctxLockAcquire(CUvideoctxlock lock, bool *pushed);
void ctxLockRelease(CUvideoctxlock lock, bool pushed);
bool lockValid(CUvideoctxlock lock, CUcontext *ctx);
}  // namespace sg

#endif
