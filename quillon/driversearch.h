// Where a driver library is opened from on Windows: the application's folder
// and the system folder, never the current folder or PATH, where anyone who
// can write a file could plant an nvcuda.dll of their own. Shared by Quillon's
// loaders (through platform.cpp) and by Vorsel.
#ifndef QUILLON_DRIVERSEARCH_H
#define QUILLON_DRIVERSEARCH_H

#if defined(_WIN32)

#include <windows.h>

#include <string.h>

namespace driversearch {

typedef HMODULE(WINAPI *LoadLibraryExFn)(LPCSTR fileName, HANDLE file, DWORD flags);

// Opens fileName (a bare file name) from the application's folder or the
// system folder. A Windows that does not know the search flags (Windows 7
// without its loader update refuses them with ERROR_INVALID_PARAMETER) gets
// the system folder's copy by its full path. loadEx is LoadLibraryExA except
// in tests. Null when neither folder has the library.
inline HMODULE openDriverLibrary(const char *fileName, LoadLibraryExFn loadEx = LoadLibraryExA) {
    HMODULE module = loadEx(fileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    size_t nameLength = strlen(fileName);
    if (length == 0 || length >= MAX_PATH || length + 1 + nameLength + 1 > MAX_PATH) return nullptr;
    path[length] = '\\';
    memcpy(path + length + 1, fileName, nameLength + 1);
    return LoadLibraryA(path);
}

}  // namespace driversearch

#endif

#endif
