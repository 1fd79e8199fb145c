// Copyright Vimo. Stand-in for the browser program: a windowless process that
// runs until another start with "--close" ends it. "--single" keeps a second
// instance from running. Running instances wait on a named event that
// "--close" sets; the first instance also owns a named mutex, which tells the
// closer when it has gone.
#include "pkg/product/prod.h"

#include <wchar.h>

// How long "--close" waits for the running instance to end.
#define BR_CLOSE_WAIT_MS 5000

static int br_close(void)
{
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, PROD_BR_CLOSE_EVENT);
    if (!ev)
        return PROD_EXIT_OK; // nothing runs
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, PROD_BR_INSTANCE_MUTEX);
    SetEvent(ev);
    if (m) {
        DWORD w = WaitForSingleObject(m, BR_CLOSE_WAIT_MS);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
            ReleaseMutex(m);
        CloseHandle(m);
    }
    CloseHandle(ev);
    return PROD_EXIT_OK;
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE prev, LPSTR cmd_line, int show)
{
    int argc, single = 0, close = 0;
    wchar_t **argv = prod_args(&argc);
    for (int i = 1; i < argc; i++) {
        if (!wcscmp(argv[i], L"--single"))
            single = 1;
        else if (!wcscmp(argv[i], L"--close"))
            close = 1;
    }
    LocalFree(argv);
    if (close)
        return br_close();

    HANDLE m = CreateMutexW(NULL, FALSE, PROD_BR_INSTANCE_MUTEX);
    DWORD w = m ? WaitForSingleObject(m, 0) : WAIT_FAILED;
    int first = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    if (single && !first)
        return PROD_EXIT_OK; // another instance runs
    // Manual reset: one "--close" ends every running instance.
    HANDLE ev = CreateEventW(NULL, TRUE, FALSE, PROD_BR_CLOSE_EVENT);
    if (!ev) {
        prod_log("CreateEvent(%ls) failed: %lu", PROD_BR_CLOSE_EVENT, GetLastError());
        return PROD_EXIT_FAIL;
    }
    WaitForSingleObject(ev, INFINITE);
    CloseHandle(ev);
    if (first)
        ReleaseMutex(m);
    return PROD_EXIT_OK;
}
