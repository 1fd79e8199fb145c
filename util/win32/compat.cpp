// Copyright Vimo. Run-time lookups of the system functions newer than the
// oldest Windows the installer starts on.
#include "util/win32/compat.h"

#include <windows.h>
#include <winternl.h>
#include <string.h>

#include "util/zerrno.h"

namespace {

typedef ULONGLONG (WINAPI *tick64_fn)(void);
typedef VOID (WINAPI *time_fn)(LPFILETIME);
typedef int (WINAPI *compare_ordinal_fn)(LPCWCH, int, LPCWCH, int, BOOL);
typedef BOOL (WINAPI *pipe_server_pid_fn)(HANDLE, PULONG);
typedef LONG (NTAPI *rtl_compare_fn)(const UNICODE_STRING *, const UNICODE_STRING *, BOOLEAN);
typedef BOOL (WINAPI *set_default_dll_dirs_fn)(DWORD);
typedef BOOL (WINAPI *set_dll_dir_fn)(LPCWSTR);

// Each pointer is looked up on first use. A lookup may run on two threads at
// once; both find the same address, so the race is harmless.
void *const NOT_LOOKED_UP = (void *)1;
void *volatile p_tick64 = NOT_LOOKED_UP;
void *volatile p_time_precise = NOT_LOOKED_UP;
void *volatile p_compare_ordinal = NOT_LOOKED_UP;
void *volatile p_rtl_compare = NOT_LOOKED_UP;
void *volatile p_pipe_server_pid = NOT_LOOKED_UP;

void *lookup(void *volatile *slot, const wchar_t *dll, const char *name)
{
    void *f = *slot;
    if (f != NOT_LOOKED_UP)
        return f;
    DWORD saved = GetLastError();
    HMODULE m = GetModuleHandleW(dll);
    f = m ? (void *)GetProcAddress(m, name) : nullptr;
    SetLastError(saved);
    *slot = f;
    return f;
}

// The 32-bit tick count with the wrap-arounds seen so far in the high half.
volatile LONG64 tick_wide;

ULONGLONG tick_widened(void)
{
    for (;;) {
        LONG64 last = tick_wide;
        uint32_t now = GetTickCount();
        uint64_t high = (uint64_t)last >> 32;
        if (now < (uint32_t)last)
            high++;
        LONG64 next = (LONG64)(high << 32 | now);
        if (InterlockedCompareExchange64(&tick_wide, next, last) == last)
            return (ULONGLONG)next;
    }
}

ULONGLONG WINAPI tick64_any(void)
{
    tick64_fn f = (tick64_fn)lookup(&p_tick64, L"kernel32.dll", "GetTickCount64");
    return f ? f() : tick_widened();
}

} // namespace

// The threads library of the tool chain calls GetTickCount64 through its
// import pointer. Defining that pointer here keeps GetTickCount64 out of the
// import table and sends those calls through the lookup above.
extern "C" {
extern ULONGLONG (WINAPI *__imp_GetTickCount64)(void);
ULONGLONG (WINAPI *__imp_GetTickCount64)(void) = tick64_any;
}

uint64_t compat_tick64(void)
{
    return tick64_any();
}

void compat_time_precise(FILETIME *ft)
{
    time_fn f = (time_fn)lookup(&p_time_precise, L"kernel32.dll",
        "GetSystemTimePreciseAsFileTime");
    if (f)
        f(ft);
    else
        GetSystemTimeAsFileTime(ft);
}

bool compat_time_is_precise(void)
{
    return lookup(&p_time_precise, L"kernel32.dll", "GetSystemTimePreciseAsFileTime");
}

bool compat_name_eq(const wchar_t *a, int alen, const wchar_t *b, int blen)
{
    compare_ordinal_fn f = (compare_ordinal_fn)lookup(&p_compare_ordinal, L"kernel32.dll",
        "CompareStringOrdinal");
    if (f)
        return f(a, alen, b, blen, TRUE) == CSTR_EQUAL;
    // The comparison CompareStringOrdinal itself is built on; ntdll has it
    // on every system. Its lengths are in bytes and stop at 32767 units.
    rtl_compare_fn rtl = (rtl_compare_fn)lookup(&p_rtl_compare, L"ntdll.dll",
        "RtlCompareUnicodeString");
    size_t la = alen < 0 ? wcslen(a) : (size_t)alen;
    size_t lb = blen < 0 ? wcslen(b) : (size_t)blen;
    if (!rtl || la > 32767 || lb > 32767)
        return la == lb && !_wcsnicmp(a, b, la);
    UNICODE_STRING ua = {(USHORT)(la * 2), (USHORT)(la * 2), (PWSTR)a};
    UNICODE_STRING ub = {(USHORT)(lb * 2), (USHORT)(lb * 2), (PWSTR)b};
    return rtl(&ua, &ub, TRUE) == 0;
}

int compat_pipe_server_pid(void *h, uint32_t *pid)
{
    pipe_server_pid_fn f = (pipe_server_pid_fn)lookup(&p_pipe_server_pid, L"kernel32.dll",
        "GetNamedPipeServerProcessId");
    ULONG id = 0;
    if (!f) {
        zerrno_set(ERROR_CALL_NOT_IMPLEMENTED);
        return -1;
    }
    if (!f((HANDLE)h, &id)) {
        zerrno_sys();
        return -1;
    }
    *pid = (uint32_t)id;
    return 0;
}

namespace {

// Set once by compat_dll_restrict: later loads by name may rely on the
// system's restricted search.
bool dll_search_restricted;

// System DLLs that are loaded by name at run time, by this program or by the
// system's libraries on its behalf (the user interface's theme and window
// manager, name resolution, the certificate and crypto providers, user
// profiles). Where the search cannot be restricted they are loaded by full
// path at start, so that a later load by name finds them already loaded.
const wchar_t *const preload_dlls[] = {
    L"winhttp.dll", L"crypt32.dll", L"wininet.dll", L"iphlpapi.dll", L"winmm.dll",
    L"dbghelp.dll", L"userenv.dll", L"wtsapi32.dll", L"uxtheme.dll", L"dwmapi.dll",
    L"dnsapi.dll", L"cryptbase.dll", L"cryptsp.dll", L"rsaenh.dll", L"version.dll",
    L"apphelp.dll", L"propsys.dll", L"secur32.dll", L"sspicli.dll", L"profapi.dll",
    L"ntmarta.dll", L"oleacc.dll", L"msasn1.dll", L"wintrust.dll",
};

// System DLLs that the system's own libraries load by name when they need
// them (WinHTTP's certificate work, Winsock's interface queries). A loader
// that does not apply the restricted search to such loads (Wine's delay
// loads do not) would take them from the program's folder: they are loaded
// at start from the system directory, so that those loads find them loaded.
const wchar_t *const early_dlls[] = {L"crypt32.dll", L"iphlpapi.dll"};

// The full path of the system directory's `name`; false when it does not fit.
bool system_path(const wchar_t *name, wchar_t *out, unsigned size)
{
    UINT n = GetSystemDirectoryW(out, size);
    size_t len = wcslen(name);
    if (!n || n >= size || n + 1 + len >= size)
        return false;
    out[n] = L'\\';
    memcpy(out + n + 1, name, (len + 1) * sizeof(wchar_t));
    return true;
}

} // namespace

void compat_dll_restrict(void)
{
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    set_default_dll_dirs_fn restrict_to = k32 ? (set_default_dll_dirs_fn)(void *)GetProcAddress(
        k32, "SetDefaultDllDirectories") : nullptr;
    if (restrict_to && restrict_to(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        dll_search_restricted = true;
        for (const wchar_t *dll : early_dlls)
            compat_dll_load(dll);
        return;
    }
    set_dll_dir_fn set_dir = k32 ? (set_dll_dir_fn)(void *)GetProcAddress(k32,
        "SetDllDirectoryW") : nullptr;
    if (set_dir)
        set_dir(L"");
    for (const wchar_t *dll : preload_dlls)
        compat_dll_load(dll);
}

bool compat_dll_search_is_restricted(void)
{
    return dll_search_restricted;
}

void *compat_dll_load(const wchar_t *name)
{
    bool bare = !wcschr(name, L'\\') && !wcschr(name, L'/');
    HMODULE m;
    if (!bare) {
        m = LoadLibraryExW(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else if (dll_search_restricted) {
        m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        wchar_t path[MAX_PATH];
        if (!system_path(name, path, MAX_PATH)) {
            zerrno_set(ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        m = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (!m)
        zerrno_sys();
    return m;
}
