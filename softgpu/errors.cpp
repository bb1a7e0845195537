// cuGetErrorName and cuGetErrorString: the name and a short text of every
// result this driver knows. Clients print them in their error paths, so an
// unknown code answers CUDA_ERROR_INVALID_VALUE with a null text, as the
// driver does, and never a dangling one.
#include "internal.h"

namespace {

// Translates a numeric result code into its symbolic name or a short description by searching one
// constant table. Both exported functions take the same path: they check the output pointer, look
// the code up through the shared search, then write one of the row's two strings. The table is
// never modified, so calls need no order among themselves and share no changing state. The strings
// are literals, so the pointers handed out stay valid while the library is loaded, and the caller
// must not free them.
struct ResultText {
    int code;
    const char *name;
    const char *text;
};

// Rows are in ascending code order for reading only; the search does not rely on it, and gaps such
// as 203 and 204 are simply unknown codes. Codes must stay unique, since a second row with the
// same code would never be reached. Texts need not be unique: 200 and 300 share one, so only the
// name tells them apart.
const ResultText kResults[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {5, "CUDA_ERROR_PROFILER_DISABLED", "profiler disabled while using external profiling tool"},
    {6, "CUDA_ERROR_PROFILER_NOT_INITIALIZED", "profiler not initialized: call cudaProfilerInitialize()"},
    {7, "CUDA_ERROR_PROFILER_ALREADY_STARTED", "profiler already started"},
    {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED", "profiler already stopped"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT", "context already current"},
    {205, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
    {206, "CUDA_ERROR_UNMAP_FAILED", "unmapping of buffer object failed"},
    {207, "CUDA_ERROR_ARRAY_IS_MAPPED", "array is mapped"},
    {208, "CUDA_ERROR_ALREADY_MAPPED", "resource already mapped"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    {210, "CUDA_ERROR_ALREADY_ACQUIRED", "resource already acquired"},
    {211, "CUDA_ERROR_NOT_MAPPED", "resource not mapped"},
    {212, "CUDA_ERROR_NOT_MAPPED_AS_ARRAY", "resource not mapped as array"},
    {213, "CUDA_ERROR_NOT_MAPPED_AS_POINTER", "resource not mapped as pointer"},
    {214, "CUDA_ERROR_ECC_UNCORRECTABLE", "uncorrectable ECC error encountered"},
    {215, "CUDA_ERROR_UNSUPPORTED_LIMIT", "limit is not supported on this architecture"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE", "exclusive-thread device already in use by a different thread"},
    {300, "CUDA_ERROR_INVALID_SOURCE", "device kernel image is invalid"},
    {301, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
    {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND", "shared object symbol not found"},
    {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED", "shared object initialization failed"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {703, "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING", "launch uses incompatible texturing mode"},
    {704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED", "peer access is already enabled"},
    {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED", "peer access has not been enabled"},
    {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE", "cannot set while device is active in this process"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED", "context is destroyed"},
    {710, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Scans from the top and returns a pointer into the static table, or null when no row matches: 206
// gives the CUDA_ERROR_UNMAP_FAILED row, 203 gives null. Callers must test for null before reading
// a field.
const ResultText *find(CUresult error) {
    for (const ResultText &r : kResults)
        if (r.code == (int)error) return &r;
    return nullptr;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuGetErrorName(CUresult error, const char **pStr) {
    SG_ENTER(cuGetErrorName);
    // Checked before the lookup because the result is written through this pointer even for an
    // unknown code.
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ResultText *r = find(error);
    *pStr = r ? r->name : nullptr;
    // The status reports on the lookup, not on the code passed in: asking for the name of 1
    // returns CUDA_SUCCESS.
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Differs from cuGetErrorName only in the column it hands out, so 2 yields "out of memory" here;
// both accept the same set of codes.
CUresult CUDAAPI cuGetErrorString(CUresult error, const char **pStr) {
    SG_ENTER(cuGetErrorString);
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ResultText *r = find(error);
    *pStr = r ? r->text : nullptr;
    return r ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
