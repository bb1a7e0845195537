/* A library planted where a careless loader would find it: named like a
 * driver library, exporting nothing, and leaving a mark when it is loaded.
 * DllMain appends the library's own file name to "planted.mark" in the
 * current folder, which is where such a library is planted. */
#include <windows.h>

#include <string.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        char name[MAX_PATH + 2];
        DWORD n = GetModuleFileNameA(instance, name, MAX_PATH);
        HANDLE mark = CreateFileA("planted.mark", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (mark != INVALID_HANDLE_VALUE) {
            DWORD written;
            name[n] = '\n';
            WriteFile(mark, name, n + 1, &written, NULL);
            CloseHandle(mark);
        }
    }
    return TRUE;
}
