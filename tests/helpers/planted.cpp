// Copyright Vimo. A DLL to plant beside a program under the name of a system
// DLL. When anything loads it, it leaves a file named after itself in
// C:\planted_ran (the folder it was planted in may be gone by the time a
// test looks: an uninstall removes its own) and refuses to load, so that
// the program does not run on with a stranger's code.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void *)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t path[MAX_PATH], mark[MAX_PATH + 64];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n && n < MAX_PATH) {
        const wchar_t *base = path;
        for (const wchar_t *p = path; *p; p++) {
            if (*p == L'\\')
                base = p + 1;
        }
        CreateDirectoryW(L"C:\\planted_ran", nullptr);
        wsprintfW(mark, L"C:\\planted_ran\\%s.ran", base);
        HANDLE h = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD put;
            WriteFile(h, path, (DWORD)(n * sizeof(wchar_t)), &put, nullptr);
            CloseHandle(h);
        }
    }
    return FALSE;
}
