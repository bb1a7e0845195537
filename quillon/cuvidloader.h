// Binding of NVCUVID: 19 atomic entry-point slots filled by name by
// loadCuvidDriver. Every NVCUVID call goes through a drv:: function below,
// which returns CUDA_ERROR_UNKNOWN without calling when its slot is empty.
#ifndef QUILLON_CUVIDLOADER_H
#define QUILLON_CUVIDLOADER_H

#include "api/entries.h"
#include "cuvidtypes.h"

// Slots in lookup order: the SLOT and MAP rows of api/cuvid_entries.inc. On
// 64-bit builds the map and unmap slots are filled from cuvidMapVideoFrame64 /
// cuvidUnmapVideoFrame64.
enum CuvidSlot {
#define CUVID_EP(n, l, ...) QAPI_CUVID_SLOT_##l(kCuvidSlot_##n, )
#define CUVID_FN(n, l, ...) CUVID_EP(n, l)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
    kCuvidSlotCount
};
static_assert(kCuvidSlotCount == 19, "19 NVCUVID slots");

// The LATE rows: later drivers only, looked up after the 19 slots, where a
// missing name is neither a failure nor a message.
enum CuvidLateSlot {
#define CUVID_EP(n, l, ...) QAPI_CUVID_LATE_##l(kCuvidLate_##n, )
#define CUVID_FN(n, l, ...) CUVID_EP(n, l)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
    kCuvidLateCount
};

// flags is not used. Returns 0, or 999 when nvcuvid cannot be opened or a
// name is missing (the first missing name ends the load).
CUresult loadCuvidDriver(unsigned int flags);

// For tests.
void *cuvidSlotValue(int slot);
const char *cuvidSlotName(int slot);  // the name looked up (…64 for map/unmap on 64-bit builds)

// One call per typed entry point (the CUVID_FN rows); a late one answers 999
// without calling when the driver lacks it.
namespace drv {
#define CUVID_EP(...)
#define CUVID_FN(n, l, b, s, result, params, args) QAPI_CUVID_SLOT_##l(result n params;) QAPI_CUVID_LATE_##l(result n params;)
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
}  // namespace drv

#endif
