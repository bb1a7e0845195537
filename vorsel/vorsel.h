/*
 * Vorsel: answers whether CUDA hardware encoding of H.264 works on this
 * computer, by asking the encoder itself.
 *
 * NVIDIA installs its encoder library for every board, also for boards that
 * have no encoder, so the library's presence says nothing. Cuda_SupportEncode
 * checks the encoder library's highest interface version against the one
 * Vorsel is written for (NVENC 11.0), gets its function list, makes a CUDA
 * context on each device in turn, opens an encode session on it, asks for
 * the codecs and looks for H.264, then destroys the session and the context.
 *
 * It returns 1 when a device's encoder offers H.264. Otherwise it returns
 * the negative code (VORSEL_E_*) of the step that failed: before the
 * devices, the first failed step; on the devices, that of the first device.
 * Whatever it opened it closes again on every path, and it unloads the
 * encoder library; the CUDA driver library stays loaded once it was
 * initialised, as a driver should. It writes nothing.
 *
 * The encoder library is nvEncodeAPI.dll in a 32-bit process and
 * nvEncodeAPI64.dll in a 64-bit one.
 */
#ifndef VORSEL_H
#define VORSEL_H

#include <stdint.h>

#if defined(VORSEL_BUILDING)
#define VORSEL_API __declspec(dllexport)
#else
#define VORSEL_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VORSEL_E_NO_ENCODER_LIBRARY = -1,  /* the encoder library does not load */
    VORSEL_E_NO_ENCODER_ENTRY = -2,    /* it lacks NvEncodeAPICreateInstance or NvEncodeAPIGetMaxSupportedVersion */
    VORSEL_E_NO_CUDA_LIBRARY = -3,     /* nvcuda.dll does not load */
    VORSEL_E_NO_CUDA_ENTRY = -4,       /* it lacks an entry point the probe calls */
    VORSEL_E_CUDA_INIT = -5,           /* cuInit(0) failed */
    VORSEL_E_DEVICE_COUNT = -6,        /* cuDeviceGetCount failed */
    VORSEL_E_NO_DEVICE = -7,           /* the driver shows no device */
    VORSEL_E_ENCODER_VERSION = -8,     /* NvEncodeAPIGetMaxSupportedVersion failed */
    VORSEL_E_ENCODER_TOO_OLD = -9,     /* the driver's highest NVENC version is below Vorsel's */
    VORSEL_E_FUNCTION_LIST = -10,      /* NvEncodeAPICreateInstance failed or left a needed slot empty */
    VORSEL_E_DEVICE = -11,             /* cuDeviceGet failed */
    VORSEL_E_CONTEXT = -12,            /* cuCtxCreate_v2 failed, or the new context could not be popped */
    VORSEL_E_OPEN_SESSION = -13,       /* OpenEncodeSessionEx failed: no encoder on this board */
    VORSEL_E_GUID_COUNT = -14,         /* GetEncodeGUIDCount failed */
    VORSEL_E_GUIDS = -15,              /* GetEncodeGUIDs failed */
    VORSEL_E_NO_H264 = -16,            /* the encoder does not offer H.264 */
    VORSEL_E_DESTROY_SESSION = -17,    /* DestroyEncoder failed */
    VORSEL_E_DESTROY_CONTEXT = -18     /* cuCtxDestroy_v2 failed */
};

VORSEL_API int32_t __cdecl Cuda_SupportEncode(void);

#ifdef __cplusplus
}
#endif

#endif
