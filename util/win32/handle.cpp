// Copyright Vimo. Thin wrappers of system handles.
#include "util/win32/handle.h"

#include <windows.h>

#include "util/posix.h"
#include "util/zerr.h"
#include "util/zerrno.h"

// Opens, closes and waits on Win32 handles behind a void * interface. A failed open gives null
// instead of INVALID_HANDLE_VALUE, so callers test one value; handle_close accepts both and leaves
// null behind.
void *z_CreateFile(const char *path, uint32_t access, uint32_t share, void *sa,
    uint32_t disposition, uint32_t flags, void *templ)
{
    const wchar_t *w = z_wpath(path, 0);
    if (!w)
        return NULL;
    HANDLE h = CreateFileW(w, access, share, (SECURITY_ATTRIBUTES *)sa, disposition,
        flags, (HANDLE)templ);
    if (h == INVALID_HANDLE_VALUE) {
        zerrno_sys();
        return NULL;
    }
    return h;
}

void handle_close(void **handle)
{
    if (*handle && *handle != INVALID_HANDLE_VALUE)
        CloseHandle((HANDLE)*handle);
    *handle = NULL;
}

uint32_t wait_handle_alertable(void *handle)
{
    DWORD r;
    // WAIT_IO_COMPLETION says only that a routine ran, not that the handle is signalled, so the
    // wait starts again.
    while ((r = WaitForSingleObjectEx((HANDLE)handle, INFINITE, TRUE)) ==
        WAIT_IO_COMPLETION) {
    }
    if (r == WAIT_FAILED) {
        zerrno_sys();
        zexit(ZM_UTIL_WIN32, "WaitForSingleObjectEx failed: %m");
    }
    return r;
}
