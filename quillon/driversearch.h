// Where a driver library is opened from on Windows: the application's folder
// and the system folder, never the current folder or PATH, where anyone who
// can write a file could plant an nvcuda.dll of their own. Shared by Quillon's
// loaders (through platform.cpp), by Vorsel and by quillon-decode's advice.
#ifndef QUILLON_DRIVERSEARCH_H
#define QUILLON_DRIVERSEARCH_H

#if defined(_WIN32)

#include <windows.h>

#include <string.h>

namespace driversearch {

typedef HMODULE(WINAPI *LoadLibraryExFn)(LPCSTR fileName, HANDLE file, DWORD flags);

// The folders searched, in order: the application's (its executable's) and
// the system folder.
enum { kApplicationFolder, kSystemFolder, kFolderCount };

// The full path of fileName (a bare file name) in that folder, written into
// path. False when the folder cannot be told or the path does not fit.
inline bool driverLibraryPath(int folder, const char *fileName, char (&path)[MAX_PATH]) {
    DWORD length = 0;
    if (folder == kApplicationFolder) {
        length = GetModuleFileNameA(nullptr, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return false;
        while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
        if (length == 0) return false;
        --length;  // the separator, written again below
    } else {
        length = GetSystemDirectoryA(path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return false;
    }
    size_t nameLength = strlen(fileName);
    if (length + 1 + nameLength + 1 > MAX_PATH) return false;
    path[length] = '\\';
    memcpy(path + length + 1, fileName, nameLength + 1);
    return true;
}

// Opens fileName (a bare file name) from the application's folder or the
// system folder. A Windows that does not know the search flags (Windows 7
// without its loader update refuses them with ERROR_INVALID_PARAMETER) gets
// the copy of one of those folders by its full path, never the bare name,
// which would search the current folder and PATH too. loadEx is LoadLibraryExA
// except in tests. Null when neither folder has the library.
inline HMODULE openDriverLibrary(const char *fileName, LoadLibraryExFn loadEx = LoadLibraryExA) {
    HMODULE module = loadEx(fileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    for (int folder = kApplicationFolder; folder < kFolderCount; ++folder) {
        char path[MAX_PATH];
        if (!driverLibraryPath(folder, fileName, path)) continue;
        module = LoadLibraryA(path);
        if (module) return module;
    }
    return nullptr;
}

// Whether openDriverLibrary would find fileName, told by the files alone:
// nothing is loaded, since loading a library runs its code.
inline bool driverLibraryPresent(const char *fileName) {
    for (int folder = kApplicationFolder; folder < kFolderCount; ++folder) {
        char path[MAX_PATH];
        if (!driverLibraryPath(folder, fileName, path)) continue;
        DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    }
    return false;
}

}  // namespace driversearch

#endif

#endif
