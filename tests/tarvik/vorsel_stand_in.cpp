// Stand-ins for Vorsel.dll, for the few cases of the process tests that the
// real library cannot produce on the software driver. Each is built as a
// Vorsel.dll of its own folder and placed beside a copy of Tarvik.exe.
//   VORSEL_ANSWER=n   Cuda_SupportEncode returns n. The real library answers
//                     1 or a negative code, never 0.
//   VORSEL_NO_ENTRY   the library has no Cuda_SupportEncode at all, so the
//                     loader must refuse to start Tarvik.
#include <stdint.h>

#if defined(VORSEL_ANSWER)
extern "C" __declspec(dllexport) int32_t __cdecl Cuda_SupportEncode(void) { return VORSEL_ANSWER; }
#elif defined(VORSEL_NO_ENTRY)
// An export under a neighbouring name, so that the library itself loads.
extern "C" __declspec(dllexport) int32_t __cdecl Cuda_SupportDecode(void) { return 1; }
#else
#error "say which stand-in to build"
#endif
