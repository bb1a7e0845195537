/*
 * The software driver's own interface: accounts, call counts, failure
 * injection and run-time configuration, for tests and benchmarks.
 *
 * These functions are exported by the CUDA driver library of the software
 * driver (nvcuda.dll, libcuda.so.1), under their plain names, with the C
 * calling convention (cdecl) on every platform -- unlike the driver's own
 * entry points, which are __stdcall on 32-bit Windows. The NVCUVID and NVENC
 * libraries of the software driver keep no state of their own: they hand
 * every call to nvcuda, so one set of accounts covers all three libraries.
 *
 * A client finds them as it finds the driver: open the CUDA driver library by
 * its file name (the same module that Quillon's loader opens) and look the
 * names up. softgpu_bind() below does exactly that.
 */
#ifndef SOFTGPU_SOFTGPU_H
#define SOFTGPU_SOFTGPU_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Live objects and totals of the whole process. "Live" counts rise on a
 * successful create/allocate/map and fall on the matching destroy/free/unmap
 * (destroying a context also frees the host buffers it still owns). */
typedef struct SoftgpuAccounts {
    int contexts;               /* CUDA contexts not destroyed */
    int hostAllocations;        /* page-locked host buffers not freed */
    long long hostBytes;        /* their total size in bytes */
    int locks;                  /* NVCUVID context locks not destroyed */
    int locksHeld;              /* of these, how many are held by some thread now */
    int decoders;               /* NVCUVID decoders not destroyed */
    int parsers;                /* NVCUVID parsers not destroyed */
    int mappedFrames;           /* frames mapped and not unmapped, over all decoders */
    int pendingCopies;          /* asynchronous copies queued and not yet completed */
    long long picturesDecoded;  /* successful cuvidDecodePicture calls */
    long long picturesDisplayed;/* display callbacks made by all parsers */
    long long decodeCallbacks;  /* decode callbacks made by all parsers */
    long long sequenceCallbacks;/* sequence callbacks made by all parsers */
    int encodeSessions;         /* NVENC encode sessions opened and not destroyed */
    int waiting;                /* threads waiting now inside the driver for another one: for a
                                   context lock held elsewhere, or for a decode engine's picture
                                   (so a test knows where a call of another thread is) */
} SoftgpuAccounts;

/* Fills *out; size is sizeof(SoftgpuAccounts) as the caller knows it (the
 * driver fills no more than that). Returns 0, or -1 for a null out. */
typedef int (*PFN_softgpu_accounts)(SoftgpuAccounts *out, size_t size);

/* One device's memory as the driver accounts it. Every context takes the
 * device's "context_mem" while it lives; a decoder takes its decode and output
 * surfaces at their size (softgpu/README.md); cuMemAlloc takes what it is
 * asked. cuMemGetInfo's free memory is totalBytes - usedBytes. */
typedef struct SoftgpuDeviceUsage {
    long long totalBytes;       /* the device's total memory ("total_mem") */
    long long usedBytes;        /* contextBytes + surfaceBytes + userBytes */
    int contextsLive;           /* contexts on the device not ended (primary ones included) */
    long long contextsCreated;  /* contexts made on it so far */
    long long contextBytes;     /* what its live contexts take */
    int decoders;               /* NVCUVID decoders on it not destroyed */
    long long surfaceBytes;     /* what their decode and output surfaces take */
    long long userBytes;        /* cuMemAlloc memory not freed */
    long long residentBytes;    /* host memory of the process behind the device memory (the
                                   pattern backend keeps none for a decode surface, and an output
                                   surface's bytes only while it is mapped) */
    long long contextCost;      /* what one more context would take ("context_mem") */
} SoftgpuDeviceUsage;

/* Fills *out for device ordinal `device`; size is sizeof(SoftgpuDeviceUsage)
 * as the caller knows it. Returns 0, or -1 for a null out, an unknown device
 * or a driver not initialised. */
typedef int (*PFN_softgpu_device_usage)(int device, SoftgpuDeviceUsage *out, size_t size);

/* Device resets (softgpu/README.md, "Device resets"). Resets device `device`
 * now, as a fault or the card's own recovery does: every context, decoder,
 * mapping and device allocation made on it before fails every later call
 * with `result` (destroying them still works), and for `awayMs` milliseconds
 * (-1: until softgpu_device_back; 0: not at all) no context can be made on it
 * (CUDA_ERROR_DEVICE_UNAVAILABLE, 46). Returns 0, or -1 for an unknown device
 * or a driver not initialised. */
typedef int (*PFN_softgpu_reset_device)(int device, int result, int awayMs);
/* Ends the away time of the device's last reset now. Returns 0, or -1 as above. */
typedef int (*PFN_softgpu_device_back)(int device);

typedef struct SoftgpuDeviceState {
    long long resets;           /* resets of the device so far */
    int away;                   /* 1 while the last reset keeps it away */
    int lastResult;             /* the result of its last reset (0: none yet) */
    long long picturesDecoded;  /* successful cuvidDecodePicture calls on it since the
                                   configuration was installed ("after_pictures" counts these) */
} SoftgpuDeviceState;
/* Fills *out for the device; size is sizeof(SoftgpuDeviceState) as the caller
 * knows it. Returns 0, or -1 for a null out, an unknown device or a driver not
 * initialised. */
typedef int (*PFN_softgpu_device_state)(int device, SoftgpuDeviceState *out, size_t size);

/* Test seam: the next `count` (-1: every later) allocation points of a place
 * of the driver, after `after` that pass, fail as when the process is out of
 * memory (std::bad_alloc inside the driver). Places: "engine" (a decode
 * engine decoding a picture), "decode_call" (cuvidDecodePicture taking its
 * copy of the slices), "parser" (cuvidParseVideoData). count 0 disarms.
 * Returns 0, or -1 for an unknown place or bad numbers. */
typedef int (*PFN_softgpu_set_alloc_fault)(const char *place, int after, int count);

/* Calls made so far to the exported entry point of that name (every driver
 * entry point of the three libraries counts, also those that answer
 * CUDA_ERROR_NOT_SUPPORTED and calls that fail). For a name that is not an
 * entry point of the software driver: -1. The 32- and 64-bit map/unmap entry
 * points are counted under their own names. */
typedef long long (*PFN_softgpu_calls)(const char *entryPoint);
/* Sets every call count to 0. */
typedef void (*PFN_softgpu_reset_calls)(void);

/* Failure injection: after `after` further calls of entryPoint that pass, the
 * next `count` calls (count -1: every later call) return `result` without
 * doing anything else. Rules add up; the first rule of an entry point that
 * is still active decides. Returns 0, or -1 for an unknown entry point. */
typedef int (*PFN_softgpu_set_fault)(const char *entryPoint, int result, int after, int count);
/* Removes every fault rule, also those of the configuration file. */
typedef void (*PFN_softgpu_reset_faults)(void);

/* Replaces the whole configuration by the JSON text (the format of the file
 * named by SOFTGPU_CONFIG; see softgpu/README.md). Null: back to the built-in
 * defaults. Fault rules of the text replace all current rules. Objects that
 * are alive keep working. Returns 0, or -1 when the text is not a valid
 * configuration (then nothing changes and one line goes to stderr). */
typedef int (*PFN_softgpu_configure)(const char *json);

/* The picture backend in use: "avcodec" or "pattern". */
typedef const char *(*PFN_softgpu_backend)(void);

#ifdef __cplusplus
}
#endif

/* ---- Binding by name, as a client binds the driver itself. ---- */
#ifndef SOFTGPU_NO_BINDER

#if defined(_WIN32)
#include <windows.h>
#define SOFTGPU_CUDA_LIBRARY "nvcuda.dll"
#else
#include <dlfcn.h>
#define SOFTGPU_CUDA_LIBRARY "libcuda.so.1"
#endif

typedef struct SoftgpuApi {
#define SOFTGPU_OWN(name) PFN_softgpu_##name name;
#include "softgpu_own.inc"
#undef SOFTGPU_OWN
} SoftgpuApi;

/* Opens the CUDA driver library by name (one more reference, never released)
 * and fills *api. Returns 1 when every function was found, else 0. */
static inline int softgpu_bind(SoftgpuApi *api) {
#if defined(_WIN32)
    HMODULE m = LoadLibraryA(SOFTGPU_CUDA_LIBRARY);
#define SOFTGPU_SYM(n) (m ? (void *)GetProcAddress(m, n) : (void *)0)
#else
    void *m = dlopen(SOFTGPU_CUDA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#define SOFTGPU_SYM(n) (m ? dlsym(m, n) : (void *)0)
#endif
    int all = 1;
#define SOFTGPU_OWN(name)                                                   \
    api->name = (PFN_softgpu_##name)SOFTGPU_SYM("softgpu_" #name);         \
    all = all && api->name;
#include "softgpu_own.inc"
#undef SOFTGPU_OWN
#undef SOFTGPU_SYM
    return all;
}

#endif /* SOFTGPU_NO_BINDER */

#endif
