// Device resets: a card that a fault, a timeout detection or a driver update
// resets loses everything made on it before. Each device counts its resets;
// every device object (context, decoder, device range) remembers how many
// the device had had when it was made, so an object is poisoned exactly when
// the device has reset since: nothing is walked at the reset, and an object
// in use on another thread finds out at its next call. The result an object
// fails with is that of the first reset after it was made.
//
// A reset comes from the configuration ("resets": after a number of pictures
// decoded on the device, or at a call of a named entry point) or from the
// driver's own export, softgpu_reset_device. After it the device is away for
// the reset's time (or until softgpu_device_back): no context can be made
// on it meanwhile.
#include <chrono>
#include <cstring>
#include <map>
#include <new>

#include "cuda/internal.h"
#include "cuda/softgpu.h"

namespace sg {

namespace {

using Clock = std::chrono::steady_clock;

struct DeviceState {
    std::vector<CUresult> results;  // of each reset, in order: results[n] poisons what reset n+1 found
    bool away = false;
    bool forever = false;           // away until softgpu_device_back
    Clock::time_point back;         // the end of the away time
    long long pictures = 0;         // decoded on it since the configuration was installed
};

struct Rule {
    ResetConfig rule;
    long long seen = 0;  // calls of its entry point so far
    bool fired = false;
};

std::mutex g_resetMutex;
std::map<int, DeviceState> g_devices;
std::vector<Rule> g_rules;
// Until the first reset (or rule) of the process, no call pays more than a load.
std::atomic<bool> g_anyReset{false};
std::atomic<bool> g_anyRule{false};

// g_resetMutex held.
void resetLocked(int device, CUresult result, int awayMs) {
    DeviceState &s = g_devices[device];
    s.results.push_back(result);
    s.away = awayMs != 0;
    s.forever = awayMs < 0;
    s.back = Clock::now() + std::chrono::milliseconds(awayMs > 0 ? awayMs : 0);
    g_anyReset.store(true, std::memory_order_release);
}

// Whether the device is still away (g_resetMutex held): the away time ends by itself.
bool awayLocked(DeviceState &s) {
    if (s.away && !s.forever && Clock::now() >= s.back) s.away = false;
    return s.away;
}

void reset(int device, CUresult result, int awayMs) {
    {
        std::lock_guard<std::mutex> guard(g_resetMutex);
        resetLocked(device, result, awayMs);
    }
    // Work that waits on the device (a map waiting for its picture) learns of it now.
    wakeDecoders(device);
}

}  // namespace

unsigned long long deviceEpoch(int device) {
    if (!g_anyReset.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> guard(g_resetMutex);
    auto it = g_devices.find(device);
    return it == g_devices.end() ? 0 : it->second.results.size();
}

CUresult poisoned(int device, unsigned long long epoch) {
    if (!g_anyReset.load(std::memory_order_acquire)) return CUDA_SUCCESS;
    std::lock_guard<std::mutex> guard(g_resetMutex);
    auto it = g_devices.find(device);
    if (it == g_devices.end() || it->second.results.size() <= epoch) return CUDA_SUCCESS;
    return it->second.results[(size_t)epoch];
}

bool deviceAway(int device) {
    if (!g_anyReset.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(g_resetMutex);
    auto it = g_devices.find(device);
    return it != g_devices.end() && awayLocked(it->second);
}

void setResetRules(const std::vector<ResetConfig> &rules, int devices) {
    {
        std::lock_guard<std::mutex> guard(g_resetMutex);
        // Every device has its state from here on: a decode call counts its
        // picture without allocating (it may run out of host memory, and
        // must not throw for it).
        for (int device = 0; device < devices; ++device) g_devices[device];
        g_rules.clear();
        for (const ResetConfig &r : rules) g_rules.push_back(Rule{r, 0, false});
        // Nor does a reset of a rule: its room is taken now.
        for (const ResetConfig &r : rules) {
            std::vector<CUresult> &results = g_devices[r.device].results;
            results.reserve(results.size() + rules.size());
        }
        // A new configuration starts the counts afresh and brings every
        // device back; what a reset poisoned stays poisoned.
        for (auto &kv : g_devices) {
            kv.second.pictures = 0;
            kv.second.away = false;
            kv.second.forever = false;
        }
        g_anyRule.store(!g_rules.empty(), std::memory_order_release);
    }
}

void pictureDecoded(int device) {
    bool fired = false;
    {
        std::lock_guard<std::mutex> guard(g_resetMutex);
        auto it = g_devices.find(device);
        if (it == g_devices.end()) return;
        const long long pictures = ++it->second.pictures;
        for (Rule &r : g_rules) {
            if (r.fired || r.rule.entry >= 0 || r.rule.device != device || r.rule.afterPictures != pictures) continue;
            r.fired = true;
            resetLocked(device, r.rule.result, r.rule.awayMs);
            fired = true;
        }
    }
    if (fired) wakeDecoders(device);
}

void entryCalled(EntryPoint ep) {
    if (!g_anyRule.load(std::memory_order_acquire)) return;
    int device = -1;
    {
        std::lock_guard<std::mutex> guard(g_resetMutex);
        for (Rule &r : g_rules) {
            if (r.fired || r.rule.entry != (int)ep) continue;
            if (r.seen++ < r.rule.after) continue;
            r.fired = true;
            resetLocked(r.rule.device, r.rule.result, r.rule.awayMs);
            device = r.rule.device;
        }
    }
    if (device >= 0) wakeDecoders(device);
}

}  // namespace sg

using namespace sg;

extern "C" {

SOFTGPU_OWN_API int softgpu_reset_device(int device, int result, int awayMs) {
    if (!initialized() || device < 0 || device >= deviceCount()) return -1;
    try {
        reset(device, (CUresult)result, awayMs);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

SOFTGPU_OWN_API int softgpu_device_back(int device) {
    if (!initialized() || device < 0 || device >= deviceCount()) return -1;
    std::lock_guard<std::mutex> guard(g_resetMutex);
    auto it = g_devices.find(device);
    if (it != g_devices.end()) {
        it->second.away = false;
        it->second.forever = false;
    }
    return 0;
}

SOFTGPU_OWN_API int softgpu_device_state(int device, SoftgpuDeviceState *out, size_t size) {
    if (!out || !initialized() || device < 0 || device >= deviceCount()) return -1;
    SoftgpuDeviceState s;
    std::memset(&s, 0, sizeof s);
    {
        std::lock_guard<std::mutex> guard(g_resetMutex);
        auto it = g_devices.find(device);
        if (it != g_devices.end()) {
            DeviceState &d = it->second;
            s.resets = (long long)d.results.size();
            s.away = awayLocked(d) ? 1 : 0;
            s.lastResult = d.results.empty() ? 0 : (int)d.results.back();
            s.picturesDecoded = d.pictures;
        }
    }
    std::memcpy(out, &s, size < sizeof s ? size : sizeof s);
    return 0;
}

}  // extern "C"
