// Copyright Vimo. Run-time lookups of the system functions newer than the
// oldest Windows the installer starts on.
#include "util/win32/compat.h"

#include <windows.h>
#include <winternl.h>

#include "util/zerrno.h"

namespace {

typedef ULONGLONG (WINAPI *tick64_fn)(void);
typedef VOID (WINAPI *time_fn)(LPFILETIME);
typedef int (WINAPI *compare_ordinal_fn)(LPCWCH, int, LPCWCH, int, BOOL);
typedef BOOL (WINAPI *pipe_server_pid_fn)(HANDLE, PULONG);
typedef LONG (NTAPI *rtl_compare_fn)(const UNICODE_STRING *, const UNICODE_STRING *, BOOLEAN);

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
