// The one place that knows Windows from Linux: dynamic loading, debugger
// trace lines, the desktop folder and its log file, and the local time.
#ifndef QUILLON_PLATFORM_H
#define QUILLON_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

namespace platform {

// File names of the driver libraries, as opened by openLibrary.
extern const char *const kCudaLibraryName;   // "nvcuda.dll" | "libcuda.so.1"
extern const char *const kCuvidLibraryName;  // "nvcuvid.dll" | "libnvcuvid.so.1"

// Whether the driver has the WGL interop entry point (cuWGLGetDevice): only
// the Windows driver does, so only there is its absence worth a message.
extern const bool kHasWglInterop;

// Opens a driver library by file name (one more reference each call); null
// on failure. Windows: from the application's folder or the system folder
// only (driversearch.h); Linux: by soname through the dynamic linker's search.
void *openLibrary(const char *fileName);
// Finds an exported name; null when absent.
void *findSymbol(void *module, const char *name);

// A trace line for the debugger (OutputDebugStringA on Windows). On Linux the
// lines go nowhere unless a sink is installed (tests do).
void debugTrace(const char *text);
typedef void (*TraceSink)(const char *text);
void setTraceSink(TraceSink sink);

// The user's desktop folder without a trailing separator. False when there is
// none or it does not fit into size bytes (never a truncated path).
bool desktopFolder(char *buffer, size_t size);

// Opens the probe's log for writing: emptied when truncate is set, else for
// appending at its end. A link (or any reparse point) at the path, or
// anything but a plain file, is refused (null) and left as it is, so that a
// link planted on the desktop cannot make the probe empty or grow the file
// it points to. Null also when the file cannot be opened.
FILE *openLogFile(const char *path, bool truncate);

// Path separator of the platform's desktop paths.
extern const char kPathSeparator;

struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime localTime();

}  // namespace platform

#endif
