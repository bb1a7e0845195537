// How the rows of cuda_entries.inc and cuvid_entries.inc are read: filters
// by group and lookup, which a consumer wraps around what it makes of a row,
// and the names the rows are looked up by. Quillon's loaders, the software
// driver's tests and the benchmarks all read the rows through these, so they
// cannot differ on which row makes a slot or which name fills it.
#ifndef QUILLON_API_ENTRIES_H
#define QUILLON_API_ENTRIES_H

// ---- CUDA rows ----
// The part of Quillon's slot table a group's rows fill: the core slots
// (looked up by loadCudaDriver), the OpenGL interop slots after them, or none.
#define QAPI_CUDA_CORE_INIT(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G1(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G2(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G3(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G4(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G5(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G6(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G7(...) __VA_ARGS__
#define QAPI_CUDA_CORE_G8(...) __VA_ARGS__
#define QAPI_CUDA_CORE_GL0(...)
#define QAPI_CUDA_CORE_GL2010(...)
#define QAPI_CUDA_CORE_GL2030(...)
#define QAPI_CUDA_CORE_GL3000(...)
#define QAPI_CUDA_CORE_NONE(...)

#define QAPI_CUDA_GL_INIT(...)
#define QAPI_CUDA_GL_G1(...)
#define QAPI_CUDA_GL_G2(...)
#define QAPI_CUDA_GL_G3(...)
#define QAPI_CUDA_GL_G4(...)
#define QAPI_CUDA_GL_G5(...)
#define QAPI_CUDA_GL_G6(...)
#define QAPI_CUDA_GL_G7(...)
#define QAPI_CUDA_GL_G8(...)
#define QAPI_CUDA_GL_GL0(...) __VA_ARGS__
#define QAPI_CUDA_GL_GL2010(...) __VA_ARGS__
#define QAPI_CUDA_GL_GL2030(...) __VA_ARGS__
#define QAPI_CUDA_GL_GL3000(...) __VA_ARGS__
#define QAPI_CUDA_GL_NONE(...)

// Whether a row makes a slot of its own (the other rows look up into the
// slot an earlier row made).
#define QAPI_CUDA_MAKES_PLAIN(...) __VA_ARGS__
#define QAPI_CUDA_MAKES_V3020(...) __VA_ARGS__
#define QAPI_CUDA_MAKES_NEW_V2(...) __VA_ARGS__
#define QAPI_CUDA_MAKES_V2(...)
#define QAPI_CUDA_MAKES_AGAIN(...)

// The name a row looks up when asked for API 3020 or later (Quillon always
// asks for 4000); below 3020 a V3020 row looks up its plain name.
#define QAPI_CUDA_NAME_PLAIN(n) #n
#define QAPI_CUDA_NAME_AGAIN(n) #n
#define QAPI_CUDA_NAME_V3020(n) #n "_v2"
#define QAPI_CUDA_NAME_V2(n) #n "_v2"
#define QAPI_CUDA_NAME_NEW_V2(n) #n "_v2"

// ---- NVCUVID rows ----
// Quillon's 19 slots, and the late lookups after them.
#define QAPI_CUVID_SLOT_SLOT(...) __VA_ARGS__
#define QAPI_CUVID_SLOT_MAP(...) __VA_ARGS__
#define QAPI_CUVID_SLOT_LATE(...)
#define QAPI_CUVID_SLOT_NONE(...)
#define QAPI_CUVID_LATE_SLOT(...)
#define QAPI_CUVID_LATE_MAP(...)
#define QAPI_CUVID_LATE_LATE(...) __VA_ARGS__
#define QAPI_CUVID_LATE_NONE(...)

// The typed rows a client binds whatever its width: all but the maps, whose
// 32- and 64-bit entry points a client picks between itself.
#define QAPI_CUVID_UNMAPPED_SLOT(...) __VA_ARGS__
#define QAPI_CUVID_UNMAPPED_MAP(...)
#define QAPI_CUVID_UNMAPPED_LATE(...) __VA_ARGS__
#define QAPI_CUVID_UNMAPPED_NONE(...)

// The name a row is looked up by (cuvidtypes.h sets the map suffix).
#define QAPI_CUVID_NAME_SLOT(n) #n
#define QAPI_CUVID_NAME_MAP(n) #n QUILLON_CUVID_MAP_SUFFIX
#define QAPI_CUVID_NAME_LATE(n) #n
#define QAPI_CUVID_NAME_NONE(n) #n

#ifdef __cplusplus
#include <string.h>

namespace driverapi {

// The name Quillon's loader leaves in the CUDA slot of this name when a
// driver of version 4000 is asked for API 4000: what the slot's last row
// looks up (cuCtxDestroy: cuCtxDestroy_v2, as group 2 looks it up again).
// Null for a name that is no slot. For clients that bind the driver as
// Quillon does.
inline const char *cudaBoundName(const char *slot) {
    struct Row {
        const char *slot;
        const char *name;
    };
    static const Row rows[] = {
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_CORE_##g({#n, QAPI_CUDA_NAME_##l(n)}, ) QAPI_CUDA_GL_##g({#n, QAPI_CUDA_NAME_##l(n)}, )
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
    };
    const char *found = nullptr;
    for (const Row &r : rows)
        if (strcmp(r.slot, slot) == 0) found = r.name;
    return found;
}

}  // namespace driverapi
#endif

#endif
