/*
 * Vorsel: answers whether CUDA hardware encoding can work on this computer.
 *
 * Cuda_SupportEncode returns 1 when NVIDIA's encoder library is present with
 * its entry point, and the CUDA driver initialises and shows at least one
 * device. Otherwise it returns the negative code of the first check that
 * failed (VORSEL_E_*). It writes nothing and keeps nothing but the driver
 * library, which stays loaded as a driver should.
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
    VORSEL_E_NO_ENCODER_LIBRARY = -1,  /* nvEncodeAPI.dll does not load */
    VORSEL_E_NO_ENCODER_ENTRY = -2,    /* it lacks NvEncodeAPICreateInstance */
    VORSEL_E_NO_CUDA_LIBRARY = -3,     /* nvcuda.dll does not load */
    VORSEL_E_NO_CUDA_ENTRY = -4,       /* it lacks cuInit or cuDeviceGetCount */
    VORSEL_E_CUDA_INIT = -5,           /* cuInit(0) failed */
    VORSEL_E_DEVICE_COUNT = -6,        /* cuDeviceGetCount failed */
    VORSEL_E_NO_DEVICE = -7            /* the driver shows no device */
};

VORSEL_API int32_t __cdecl Cuda_SupportEncode(void);

#ifdef __cplusplus
}
#endif

#endif
