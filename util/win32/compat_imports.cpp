// Copyright Vimo. The functions the runtime and the installer call from
// system DLLs outside the system's list of known DLLs (WinHTTP, CryptoAPI,
// WinINet, IP helper, the multimedia timer, the common controls).
//
// Imported at load time, such a DLL would be looked for in the program's own
// folder first, and a file of that name there (the user's Downloads) would
// run in the elevated installer before a line of its code. So none of them is
// in the import table: each call site calls through the import pointer the
// system headers make it use (__imp_NAME), and that pointer is defined here.
// It starts at a stub that loads the DLL from the system directory only
// (compat_dll_load), looks the function up, stores its address in the
// pointer and makes the call; later calls through the pointer go straight to
// the system, and call sites bound to the stub when the program started go
// on through the pointer.
//
// When the DLL or the function cannot be had, the stub returns the
// function's own failure value with ERROR_PROC_NOT_FOUND as the last error.
#include <windows.h>
#include <commctrl.h>
#include <iphlpapi.h>
#include <mmsystem.h>
#include <stdint.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "util/win32/compat.h"
#include "util/win32/compat_imports.h"

namespace {

const wchar_t *const lib_names[LIB_COUNT] = {L"winhttp.dll", L"crypt32.dll", L"wininet.dll",
    L"iphlpapi.dll", L"winmm.dll", L"comctl32.dll"};
void *volatile lib_modules[LIB_COUNT];

// A load may run on two threads at once; both get the same module, so the
// race costs at most one extra reference.
void *lib_module(int lib)
{
    void *m = lib_modules[lib];
    if (m)
        return m;
    if (lib == LIB_COMCTL32) {
        // The manifest sends comctl32 to version 6 in the side-by-side store:
        // loaded by name, the activation context redirects it there before any
        // folder is searched (a full path would bypass that and give version 5).
        m = compat_dll_search_is_restricted() ?
            LoadLibraryExW(lib_names[lib], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) :
            LoadLibraryW(lib_names[lib]);
    } else {
        m = compat_dll_load(lib_names[lib]);
    }
    lib_modules[lib] = m;
    return m;
}

} // namespace

void *compat_import_resolve(int lib, const char *name, void **slot)
{
    DWORD saved = GetLastError();
    void *m = lib_module(lib);
    void *f = m ? (void *)GetProcAddress((HMODULE)m, name) : nullptr;
    if (!f) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(saved);
    *slot = f;
    return f;
}

COMPAT_IMPORT(LIB_WINHTTP, WinHttpAddRequestHeaders, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpCloseHandle, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpConnect, 0)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpOpen, 0)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpOpenRequest, 0)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpQueryDataAvailable, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpQueryHeaders, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpReadData, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpReceiveResponse, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpSendRequest, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpSetOption, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpSetTimeouts, FALSE)
COMPAT_IMPORT(LIB_WINHTTP, WinHttpSetStatusCallback, -1) // WINHTTP_INVALID_STATUS_CALLBACK

COMPAT_IMPORT(LIB_CRYPT32, CertAddCertificateContextToStore, FALSE)
COMPAT_IMPORT(LIB_CRYPT32, CertCloseStore, FALSE)
COMPAT_IMPORT(LIB_CRYPT32, CertFindCertificateInStore, 0)
COMPAT_IMPORT(LIB_CRYPT32, CertFreeCertificateContext, FALSE)
COMPAT_IMPORT(LIB_CRYPT32, CertOpenStore, 0)

COMPAT_IMPORT(LIB_IPHLPAPI, GetExtendedTcpTable, ERROR_PROC_NOT_FOUND)

COMPAT_IMPORT(LIB_WINMM, timeBeginPeriod, TIMERR_NOCANDO)
COMPAT_IMPORT(LIB_WINMM, timeEndPeriod, TIMERR_NOCANDO)

COMPAT_IMPORT(LIB_COMCTL32, DefSubclassProc, 0)
COMPAT_IMPORT(LIB_COMCTL32, InitCommonControlsEx, FALSE)
COMPAT_IMPORT(LIB_COMCTL32, RemoveWindowSubclass, FALSE)
COMPAT_IMPORT(LIB_COMCTL32, SetWindowSubclass, FALSE)
