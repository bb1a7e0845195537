// The NVCUVID binding: the SLOT and MAP rows of api/cuvid_entries.inc, looked
// up in order, then its LATE rows.
#include "cuvidloader.h"

#include <atomic>
#include <stdio.h>

#include "platform.h"
#include "slotcall.h"

namespace {

std::atomic<void *> g_slots[kCuvidSlotCount];
std::atomic<void *> g_late[kCuvidLateCount > 0 ? kCuvidLateCount : 1];

// The names looked up. 64-bit builds map and unmap through the 64-bit entry
// points, whose device addresses do not lose their upper half.
const char *const g_lookupNames[kCuvidSlotCount] = {
#define CUVID_EP(n, l, ...) QAPI_CUVID_SLOT_##l(QAPI_CUVID_NAME_##l(n), )
#define CUVID_FN(n, l, ...) CUVID_EP(n, l)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
};

const char *lookupName(int slot) { return g_lookupNames[slot]; }

}  // namespace

CUresult loadCuvidDriver(unsigned int /*flags*/) {
    void *module = platform::openLibrary(platform::kCuvidLibraryName);
    if (!module) {
        printf("LoadLibrary \"%s\" failed!\n", platform::kCuvidLibraryName);
        return CUDA_ERROR_UNKNOWN;
    }
    for (int slot = 0; slot < kCuvidSlotCount; ++slot) {
        void *address = platform::findSymbol(module, lookupName(slot));
        if (!address) {
            // The first missing name ends the load; its slot and the ones
            // after it keep what they held.
            printf("Failed to find required function \"%s\" in %s\n", lookupName(slot), platform::kCuvidLibraryName);
            return CUDA_ERROR_UNKNOWN;
        }
        g_slots[slot].store(address, std::memory_order_release);
    }
#define CUVID_EP(n, l, ...) \
    QAPI_CUVID_LATE_##l(g_late[kCuvidLate_##n].store(platform::findSymbol(module, #n), std::memory_order_release);)
#define CUVID_FN(n, l, ...) CUVID_EP(n, l)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
    return CUDA_SUCCESS;
}

void *cuvidSlotValue(int slot) {
    if (slot < 0 || slot >= kCuvidSlotCount) return nullptr;
    return g_slots[slot].load(std::memory_order_acquire);
}

const char *cuvidSlotName(int slot) {
    if (slot < 0 || slot >= kCuvidSlotCount) return nullptr;
    return lookupName(slot);
}

// Each call goes through its slot (slotcall.h).
namespace drv {
#define CUVID_EP(...)
#define CUVID_FN(n, l, b, s, result, params, args)                                                    \
    QAPI_CUVID_SLOT_##l(result n params { return throughSlot<PFN_##n>(g_slots[kCuvidSlot_##n]) args; }) \
    QAPI_CUVID_LATE_##l(result n params { return throughSlot<PFN_##n>(g_late[kCuvidLate_##n]) args; })
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
}  // namespace drv
