// Windows and Linux differ here and nowhere else in Quillon.
#include "platform.h"

#include "driversearch.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(_WIN32)
const char *const kCudaLibraryName = "nvcuda.dll";
const char *const kCuvidLibraryName = "nvcuvid.dll";
const char kPathSeparator = '\\';
const bool kHasWglInterop = true;
#else
const char *const kCudaLibraryName = "libcuda.so.1";
const char *const kCuvidLibraryName = "libnvcuvid.so.1";
const char kPathSeparator = '/';
const bool kHasWglInterop = false;
#endif

void *openLibrary(const char *fileName) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(driversearch::openDriverLibrary(fileName));
#else
    // RTLD_LOCAL: the driver's names must not leak into the host's namespace.
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
#endif
}

void *findSymbol(void *module, const char *name) {
    if (!module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

static std::atomic<TraceSink> g_traceSink{nullptr};

void setTraceSink(TraceSink sink) { g_traceSink.store(sink); }

void debugTrace(const char *text) {
    TraceSink sink = g_traceSink.load();
    if (sink) sink(text);
#if defined(_WIN32)
    OutputDebugStringA(text);
#endif
}

static bool copyBounded(char *buffer, size_t size, const char *text) {
    size_t length = strlen(text);
    if (length + 1 > size) return false;
    memcpy(buffer, text, length + 1);
    return true;
}

bool desktopFolder(char *buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = '\0';
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {0};
    if (!SHGetSpecialFolderPathA(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE)) return false;
    return copyBounded(buffer, size, path);
#else
    const char *xdg = getenv("XDG_DESKTOP_DIR");
    if (xdg && *xdg) return copyBounded(buffer, size, xdg);
    const char *home = getenv("HOME");
    if (!home || !*home) return false;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/Desktop", home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return copyBounded(buffer, size, path);
#endif
}

FILE *openLogFile(const char *path, bool truncate) {
#if defined(_WIN32)
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its
    // target; OPEN_ALWAYS leaves an existing file as it is until it is known
    // to be a plain one, and only then is it emptied.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        GetFileType(file) != FILE_TYPE_DISK || (truncate && !SetEndOfFile(file))) {
        CloseHandle(file);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | (truncate ? 0 : _O_APPEND));
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    FILE *stream = _fdopen(fd, truncate ? "wb" : "ab");
    if (!stream) _close(fd);  // closes the handle as well
    return stream;
#else
    // O_NOFOLLOW: a link at the path fails the open (ELOOP) before O_TRUNC
    // could empty its target. O_NONBLOCK keeps a FIFO planted there from
    // holding the probe; anything but a plain file is refused.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? 0 : O_APPEND), 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *stream = fdopen(fd, truncate ? "wb" : "ab");
    if (!stream) close(fd);
    return stream;
#endif
}

LocalTime localTime() {
    LocalTime t = {};
#if defined(_WIN32)
    SYSTEMTIME st;
    GetLocalTime(&st);
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
#else
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    t.year = tmv.tm_year + 1900;
    t.month = tmv.tm_mon + 1;
    t.day = tmv.tm_mday;
    t.hour = tmv.tm_hour;
    t.minute = tmv.tm_min;
    t.second = tmv.tm_sec;
#endif
    return t;
}

}  // namespace platform
