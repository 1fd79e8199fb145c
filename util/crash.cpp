// Copyright Vimo. Crash handling and minidumps.
#include "util/crash.h"

#include <windows.h>
#include <dbghelp.h>
#include <shlobj.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/file.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/compat_sys.h"
#include "util/win32/dll.h"
#include "util/win32/handle.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

namespace {

crash_fn crash_cb;
int crash_keep_running;
EXCEPTION_POINTERS *volatile saved_ei;

// The debugging library's functions, resolved once.
typedef BOOL (WINAPI *minidump_write_dump_fn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
    PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
    PMINIDUMP_CALLBACK_INFORMATION);
struct dbghelp_t {
    minidump_write_dump_fn MiniDumpWriteDump;
    BOOL (WINAPI *SymInitialize)(HANDLE, PCSTR, BOOL);
    void *SymFromAddr;
    void *SymGetModuleBase64;
    void *SymFunctionTableAccess64;
    void *StackWalk64;
    void *RtlCaptureContext;
};
dbghelp_t dbghelp;
thread_once_t dbghelp_once;

// SetUnhandledExceptionFilter is made to return null and do nothing by
// overwriting its first bytes with "xor eax, eax; ret". kernel32's entry
// and kernelbase's may be different code, so both are patched.
const unsigned char SUEF_STUB[] = {0x33, 0xc0, 0xc3};
struct suef_patch_t {
    unsigned char *code;
    unsigned char saved[sizeof(SUEF_STUB)];
};
suef_patch_t suef_patches[2];
int suef_count;
bool suef_active;

bool code_write(unsigned char *code, const unsigned char *bytes, size_t len)
{
    DWORD old;
    if (!VirtualProtect(code, len, PAGE_EXECUTE_READWRITE, &old))
        return false;
    memcpy(code, bytes, len);
    VirtualProtect(code, len, old, &old);
    FlushInstructionCache(GetCurrentProcess(), code, len);
    return true;
}

void suef_set(bool on)
{
    if (suef_active == on)
        return;
    for (int i = 0; i < suef_count; i++) {
        suef_patch_t *p = &suef_patches[i];
        code_write(p->code, on ? SUEF_STUB : p->saved, sizeof(SUEF_STUB));
    }
    suef_active = on;
}

void suef_restore_at_exit(void)
{
    suef_set(false);
}

void suef_lock(void)
{
    if (!suef_count) {
        static const wchar_t *const dlls[] = {L"kernel32.dll", L"kernelbase.dll"};
        for (const wchar_t *dll : dlls) {
            HMODULE m = GetModuleHandleW(dll);
            unsigned char *code = m ? (unsigned char *)GetProcAddress(m,
                "SetUnhandledExceptionFilter") : nullptr;
            if (!code || (suef_count && suef_patches[0].code == code))
                continue;
            suef_patch_t *p = &suef_patches[suef_count++];
            p->code = code;
            memcpy(p->saved, code, sizeof(p->saved));
        }
        atexit(suef_restore_at_exit);
    }
    suef_set(true);
}

// Resets the process's filter through the system's own function.
void filter_reset(void)
{
    bool locked = suef_active;
    suef_set(false);
    SetUnhandledExceptionFilter(nullptr);
    if (locked)
        suef_set(true);
}

// The main thread does the installation's work; crash_handler_install runs
// on it and keeps a handle to it.
HANDLE main_thread;
DWORD main_thread_id;

// Locks that the crash report takes and the main thread may hold (the
// log's): taken before the main thread is suspended, so that it is not
// stopped inside one of them.
const int QUIESCE_LOCKS_MAX = 8;
lock_t *quiesce_locks[QUIESCE_LOCKS_MAX];
volatile LONG quiesce_count;

// Stops the main thread for the rest of the process's life, so that nothing
// but the crash report changes the system and nothing but the crash filter
// ends the process. It is stopped outside the locks the report needs: the
// registered locks, the C runtime's standard streams and every heap are
// taken first (in that order, the order in which the main thread nests
// them) and given back once it stands.
void main_thread_stop(void)
{
    if (!main_thread || GetCurrentThreadId() == main_thread_id)
        return;
    // (a registration that is just being written reads as null: not taken)
    lock_t *locks[QUIESCE_LOCKS_MAX];
    int nlocks = quiesce_count < QUIESCE_LOCKS_MAX ? quiesce_count : QUIESCE_LOCKS_MAX;
    for (int i = 0; i < nlocks; i++) {
        locks[i] = quiesce_locks[i];
        if (locks[i])
            lock_enter(locks[i]);
    }
    _lock_file(stdout);
    _lock_file(stderr);
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    if (n > 64)
        n = 0; // more heaps than room: none is taken, the watchdog still ends a stuck report
    bool locked[64] = {};
    for (DWORD i = 0; i < n; i++)
        locked[i] = HeapLock(heaps[i]);
    if (SuspendThread(main_thread) != (DWORD)-1) {
        // SuspendThread only asks; reading the context waits until it stands.
        CONTEXT ctx = {};
        ctx.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(main_thread, &ctx);
    }
    for (DWORD i = n; i-- > 0;) {
        if (locked[i])
            HeapUnlock(heaps[i]);
    }
    _unlock_file(stderr);
    _unlock_file(stdout);
    for (int i = nlocks; i-- > 0;) {
        if (locks[i])
            lock_leave(locks[i]);
    }
}

// A crash report must end. Should it stall (the main thread stopped inside a
// lock the report needs after all), the watchdog, a thread started with the
// crash handling and idle until a crash, ends the process with exit code 1
// once the report has had CRASH_REPORT_LIMIT_MS. It covers a full minidump,
// which under Wine took 52 s for an installer mapping its payload, on a quiet
// machine (about a second on Windows), with room for a loaded one.
const DWORD CRASH_REPORT_LIMIT_MS = 300000;
volatile DWORD report_limit_ms = CRASH_REPORT_LIMIT_MS;
HANDLE report_started, report_done;

DWORD WINAPI watchdog(void *)
{
    for (;;) {
        WaitForSingleObject(report_started, INFINITE);
        if (WaitForSingleObject(report_done, report_limit_ms) == WAIT_TIMEOUT)
            TerminateProcess(GetCurrentProcess(), 1);
    }
}

// The thread that is handling a crash, 0 while none is. The filter stays in
// place while the callback runs: a fault inside the callback comes back to
// the filter on the same thread, and a crash on another thread meanwhile
// comes to it too; left to the system, either would start the debugger (or
// the error reporting) and keep the process from ending.
volatile LONG crash_thread;

LONG WINAPI crash_filter(EXCEPTION_POINTERS *ei)
{
    LONG self = (LONG)GetCurrentThreadId();
    // A fault in the callback: the report is as far as it got.
    if (crash_thread == self)
        TerminateProcess(GetCurrentProcess(), 1);
    // Another thread's crash is being handled; that thread ends the process
    // (or, when it keeps running, lets this one be handled after it).
    while (InterlockedCompareExchange(&crash_thread, self, 0))
        Sleep(10);
    thread_enter();
    saved_ei = ei;
    if (ei->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT) {
        if (report_started)
            SetEvent(report_started);
        if (!crash_keep_running)
            main_thread_stop();
        if (crash_cb)
            crash_cb(SIGSEGV);
        if (!crash_keep_running)
            TerminateProcess(GetCurrentProcess(), 1);
        if (report_done)
            SetEvent(report_done);
        // Kept running: what is raised below goes to the system's handling.
        filter_reset();
    }
    saved_ei = nullptr;
    InterlockedExchange(&crash_thread, 0);
    RaiseException(0xFFFFFFFF, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return EXCEPTION_CONTINUE_SEARCH;
}

void abort_handler(int sig)
{
    RaiseException(CRASH_ABORT_CODE, 0, 0, nullptr);
}

void dbghelp_resolve(void *)
{
    char *lib = nullptr;
    const char *sym = getenv("_NT_SYMBOL_PATH");
    if (sym && *sym) {
        char *pf = nullptr;
        folder_path(&pf, CSIDL_PROGRAM_FILES, 0, nullptr);
        str_fmt(&lib, "%s/Debugging Tools for Windows (%s)/dbghelp.dll", pf, "x64");
        str_free(&pf);
        if (!file_exists(lib))
            str_free(&lib);
    }
    // The debugging tools' copy when asked for; the system's from the table.
    const struct {
        compat_sys_id id;
        void **slot;
    } funcs[] = {
        {COMPAT_MiniDumpWriteDump, (void **)&dbghelp.MiniDumpWriteDump},
        {COMPAT_SymInitialize, (void **)&dbghelp.SymInitialize},
        {COMPAT_SymFromAddr, &dbghelp.SymFromAddr},
        {COMPAT_SymGetModuleBase64, &dbghelp.SymGetModuleBase64},
        {COMPAT_SymFunctionTableAccess64, &dbghelp.SymFunctionTableAccess64},
        {COMPAT_StackWalk64, &dbghelp.StackWalk64},
    };
    for (const auto &f : funcs)
        *f.slot = lib ? dll_func(lib, compat_sys_name(f.id), 1) : dll_sys(f.id, 1);
    dbghelp.RtlCaptureContext = dll_sys(COMPAT_RtlCaptureContext, 1);
    str_free(&lib);
    // The symbol handler is started here without reading any module's
    // symbols. A dbghelp that finds it not started when asked for a dump
    // may start it itself, reading every module's debug information into
    // the crashed process: more work there, and a full-memory dump that
    // carries all of it (several times the process's own size, and as many
    // times as long to write).
    if (dbghelp.SymInitialize)
        dbghelp.SymInitialize(GetCurrentProcess(), nullptr, FALSE);
}

} // namespace

void crash_handler_install(crash_fn cb, int keep_running)
{
    crash_cb = cb;
    crash_keep_running = keep_running;
    if (!main_thread) {
        main_thread_id = GetCurrentThreadId();
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
            &main_thread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
        report_started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        report_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (report_started && report_done)
            CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));
    }
    SetUnhandledExceptionFilter(crash_filter);
    suef_lock();
    signal(SIGABRT, abort_handler);
}

void crash_report_limit_set(unsigned ms)
{
    report_limit_ms = ms ? ms : CRASH_REPORT_LIMIT_MS;
}

void crash_lock_add(lock_t *l)
{
    LONG i = InterlockedIncrement(&quiesce_count) - 1;
    if (i < QUIESCE_LOCKS_MAX)
        quiesce_locks[i] = l;
    else
        InterlockedDecrement(&quiesce_count);
}

EXCEPTION_POINTERS *crash_exception_info(void)
{
    return saved_ei;
}

void dbghelp_load(void)
{
    thread_once(&dbghelp_once, dbghelp_resolve, nullptr);
}

unsigned minidump_type = MiniDumpWithDataSegs | MiniDumpWithFullMemory | MiniDumpWithHandleData;

int minidump_write(EXCEPTION_POINTERS *ei, const char *path)
{
    dbghelp_load();
    privilege_save_t save;
    if (privilege_enable("SeDebugPrivilege", &save) < 0)
        return zerr(ZM_UTIL | L_ERR, "failed privilege_enable");
    HANDLE h = z_CreateFile(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!h) {
        zerr(ZM_UTIL | L_ERR, "failed z_CreateFile %s: %m", path);
        privilege_restore(&save);
        return 255;
    }
    MINIDUMP_EXCEPTION_INFORMATION mei = {};
    mei.ThreadId = GetCurrentThreadId();
    mei.ExceptionPointers = ei;
    mei.ClientPointers = FALSE;
    int rv = 0;
    // Without an exception there is no exception stream to write.
    if (!dbghelp.MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h,
        (MINIDUMP_TYPE)minidump_type,
        ei ? &mei : nullptr, nullptr, nullptr)) {
        zerrno_sys();
        zerr(ZM_UTIL | L_ERR, "failed MiniDumpWriteDump %s: %m", path);
        rv = 1;
    }
    privilege_restore(&save);
    CloseHandle(h);
    return rv;
}
