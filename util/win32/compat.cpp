// Copyright Vimo. Run-time lookups of the system functions newer than the
// oldest Windows the installer starts on: the table of them (compat_sys.h),
// the fall-backs where a system lacks one, and DLL loading from the system
// directory.
#include "util/win32/compat.h"

#include <string.h>

#include "util/win32/compat_sys.h"
#include "util/zerrno.h"

namespace {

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
    compat_GetTickCount64_fn f = COMPAT_SYS(GetTickCount64);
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
    compat_GetSystemTimePreciseAsFileTime_fn f = COMPAT_SYS(GetSystemTimePreciseAsFileTime);
    if (f)
        f(ft);
    else
        GetSystemTimeAsFileTime(ft);
}

bool compat_time_is_precise(void)
{
    return COMPAT_SYS(GetSystemTimePreciseAsFileTime);
}

bool compat_name_eq(const wchar_t *a, int alen, const wchar_t *b, int blen)
{
    compat_CompareStringOrdinal_fn f = COMPAT_SYS(CompareStringOrdinal);
    if (f)
        return f(a, alen, b, blen, TRUE) == CSTR_EQUAL;
    // The comparison CompareStringOrdinal itself is built on; ntdll has it
    // on every system. Its lengths are in bytes and stop at 32767 units.
    compat_RtlCompareUnicodeString_fn rtl = COMPAT_SYS(RtlCompareUnicodeString);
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
    compat_GetNamedPipeServerProcessId_fn f = COMPAT_SYS(GetNamedPipeServerProcessId);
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
    compat_SetDefaultDllDirectories_fn restrict_to = COMPAT_SYS(SetDefaultDllDirectories);
    if (restrict_to && restrict_to(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        dll_search_restricted = true;
        for (const wchar_t *dll : early_dlls)
            compat_dll_load(dll);
        return;
    }
    compat_SetDllDirectoryW_fn set_dir = COMPAT_SYS(SetDllDirectoryW);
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

// --- the table of system functions ----------------------------------------

namespace {

struct slot_t {
    const char *name;
    const char *dlls;
    // Filled on first use, so zero until then (the table is used before
    // the C runtime starts). A lookup may run on two threads at once; both
    // find the same address, so the race is harmless.
    void *volatile system;
    void *volatile now;
    volatile bool system_known, now_known;
};

slot_t slots[COMPAT_SYS_COUNT] = {
#define COMPAT_SYS_SLOT(name, dlls, type) {#name, dlls, nullptr, nullptr, false, false},
    COMPAT_SYS_TABLE(COMPAT_SYS_SLOT)
#undef COMPAT_SYS_SLOT
};

volatile LONG generation;

// The DLL name at `d` in a slot's list, up to its ';' or end, into `out`
// (at most 31 characters); the next name's start.
template <typename C> const char *dll_at(const char *d, C (&out)[32])
{
    size_t n = 0;
    while (d[n] && d[n] != ';' && n + 1 < 32) {
        out[n] = (C)d[n];
        n++;
    }
    out[n] = 0;
    d += strcspn(d, ";");
    return *d ? d + 1 : d;
}

// The function from the first of the slot's DLLs that has it.
void *look_up(const slot_t &s)
{
    DWORD saved = GetLastError();
    void *f = nullptr;
    for (const char *d = s.dlls; *d && !f;) {
        wchar_t dll[32];
        d = dll_at(d, dll);
        HMODULE m = GetModuleHandleW(dll);
        if (!m)
            m = (HMODULE)compat_dll_load(dll);
        if (m)
            f = (void *)GetProcAddress(m, s.name);
    }
    SetLastError(saved);
    return f;
}

} // namespace

void *compat_sys_system(compat_sys_id id)
{
    slot_t &s = slots[id];
    if (!s.system_known) {
        s.system = look_up(s);
        s.system_known = true;
    }
    return s.system;
}

void *compat_sys(compat_sys_id id)
{
    slot_t &s = slots[id];
    if (!s.now_known) {
        s.now = compat_sys_system(id);
        s.now_known = true;
    }
    return s.now;
}

const char *compat_sys_name(compat_sys_id id)
{
    return slots[id].name;
}

const char *compat_sys_dll(compat_sys_id id)
{
    static char first[COMPAT_SYS_COUNT][32];
    if (!first[id][0])
        dll_at(slots[id].dlls, first[id]);
    return first[id];
}

void compat_sys_replace(compat_sys_id id, void *f)
{
    slots[id].now = f;
    slots[id].now_known = true;
    InterlockedIncrement(&generation);
}

void compat_sys_restore(void)
{
    for (slot_t &s : slots)
        s.now_known = false;
    InterlockedIncrement(&generation);
}

unsigned compat_sys_generation(void)
{
    return (unsigned)generation;
}
