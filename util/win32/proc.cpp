// Copyright Vimo. Processes, tokens and sessions over the Win32 process,
// security and shell APIs.
#include "util/win32/proc.h"

#include <windows.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <stdlib.h>
#include <string.h>

#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/win32/compat.h"
#include "util/win32/compat_sys.h"
#include "util/win32/dll.h"
#include "util/zerr.h"

// Finds, inspects, ends and starts processes, and answers questions about tokens, accounts,
// privileges and folders. Failures are put into the thread's error slot first and logged with %m
// later, so handles closed in between go through handle_drop, which keeps the slot. Killing by
// name runs from a snapshot to a pid to process_kill, which borrows SeDebugPrivilege for a single
// open. process_user goes from process to token to SID, and sid_account answers from a per-thread
// cache where it can.
static_assert(sizeof(privilege_save_t) == sizeof(TOKEN_PRIVILEGES),
    "privilege_save_t holds one TOKEN_PRIVILEGES entry");

is_wow64_process_fn pIsWow64Process;

namespace {

// Downloads has no CSIDL; callers ask for it with this code.
const int FOLDER_DOWNLOADS = 240;
// SHGetKnownFolderPath's KF_FLAG_CREATE.
const DWORD KNOWN_FOLDER_CREATE = 0x8000;
const GUID folder_id_downloads = {0x374de290, 0x123f, 0x4565,
    {0x91, 0x64, 0x39, 0xc4, 0x92, 0x5e, 0x46, 0x7b}};


// The static object's constructor fills pIsWow64Process during static initialisation. Static
// constructors in other source files may run earlier and still see null.
struct proc_start_up {
    proc_start_up()
    {
        pIsWow64Process = (is_wow64_process_fn)dll_sys(COMPAT_IsWow64Process, 0);
    }
} proc_start_up_run;

// One cached lookup. The row owns its three strings, which the cache's destructor frees.
struct account_t {
    char *sid;
    char *username;
    char *domain;
};

// Accounts already looked up by this thread, keyed by the SID's string form.
struct account_cache_t {
    account_t *rows;
    size_t count, cap;
    ~account_cache_t()
    {
        for (size_t i = 0; i < count; i++) {
            free(rows[i].sid);
            free(rows[i].username);
            free(rows[i].domain);
        }
        free(rows);
    }
};
// One cache per thread needs no lock. It starts zeroed, which is a valid empty cache, and is freed
// at thread exit. Rows are not refreshed, so an account renamed meanwhile keeps its old name here.
thread_local account_cache_t account_cache;

// The result points into the rows array and holds only until the next account_add, whose realloc
// may move it.
account_t *account_find(const char *sid)
{
    for (size_t i = 0; i < account_cache.count; i++) {
        if (!strcmp(account_cache.rows[i].sid, sid))
            return &account_cache.rows[i];
    }
    return NULL;
}

// Appends without looking for a duplicate, so call it only after account_find has missed, as
// sid_account does.
void account_add(const char *sid, const char *user, const char *domain)
{
    account_cache_t &c = account_cache;
    if (c.count == c.cap) {
        // The capacity runs 0, 8, 16, 32 and so on.
        size_t cap = c.cap ? c.cap * 2 : 8;
        account_t *rows = (account_t *)realloc(c.rows, cap * sizeof(*rows));
        // The row is then just not cached; sid_account has already given its caller the answer.
        if (!rows)
            return;
        c.rows = rows;
        c.cap = cap;
    }
    account_t *r = &c.rows[c.count++];
    r->sid = _strdup(sid);
    r->username = _strdup(user);
    r->domain = _strdup(domain);
}

// Executable names compare the way the file system does: ordinal, ignoring case.
bool name_eq(const wchar_t *a, const wchar_t *b)
{
    return compat_name_eq(a, -1, b, -1);
}

// Calls `found` with the pid of each process in a snapshot whose executable
// name is `name`, until it returns false. A snapshot names a process from its
// creation on, before its loader has run; its module list (process_name) can
// be read only after that. -1 (error slot set) when no snapshot can be taken.
template <class F> int snapshot_each(const char *name, F found)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return zerrno_sys();
    wchar_t *wname = utf8_to_utf16(name);
    PROCESSENTRY32W pe;
    // Process32FirstW fails unless dwSize is set beforehand.
    pe.dwSize = sizeof(pe);
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe))
        if (name_eq(pe.szExeFile, wname) && !found((uint32_t)pe.th32ProcessID))
            break;
    free(wname);
    CloseHandle(snap);
    // 0 says that the snapshot was walked, not that a name matched.
    return 0;
}

// Closes a handle without touching the thread's error slot.
void handle_drop(HANDLE h)
{
    if (!h)
        return;
    // Callers record a failure, close the handle and only then log with %m, so the recorded code
    // has to survive the close.
    int saved = zerrno_get();
    CloseHandle(h);
    zerrno_set(saved);
}

// Own process token with the given access; logs a refusal.
HANDLE own_token(DWORD access)
{
    HANDLE token = NULL;
    // GetCurrentProcess gives a pseudo handle that needs no close; the token is a real one, which
    // the caller must drop.
    if (!OpenProcessToken(GetCurrentProcess(), access, &token)) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed OpenProcessToken() %m");
        return NULL;
    }
    return token;
}

void set_err(char **err, const char *text)
{
    if (err)
        str_cpy(err, text);
}


} // namespace

// On Windows WTSQueryUserToken wants a LocalSystem caller with SeTcbPrivilege, and it fails when
// nobody is logged on to the session. The caller closes the token.
void *console_user_token(void)
{
    // wtsapi32 is not among the libraries every program links.
    compat_WTSQueryUserToken_fn query_user_token =
        (compat_WTSQueryUserToken_fn)dll_sys(COMPAT_WTSQueryUserToken, 0);
    if (!query_user_token) {
        zerrno_set(ERROR_PROC_NOT_FOUND);
        return NULL;
    }
    HANDLE token = NULL;
    if (!query_user_token(WTSGetActiveConsoleSessionId(), &token)) {
        zerrno_sys();
        return NULL;
    }
    return token;
}

// Reads the exit code instead of waiting, so query rights are enough. A process that ended with
// code 259 still counts as alive while its object can be opened. A refused open gives 0 as well,
// so 0 alone does not prove that the process has ended.
int process_is_alive(uint32_t pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!h) {
        zerrno_sys();
        return 0;
    }
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(h, &code);
    if (!ok)
        zerrno_sys();
    handle_drop(h);
    return ok && code == STILL_ACTIVE;
}

int process_wait(uint32_t pid, int ms)
{
    HANDLE h = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : NULL;
    if (!h) {
        // For pid 0 no open was tried and GetLastError would be stale, so pid is tested first.
        if (!pid || GetLastError() == ERROR_INVALID_PARAMETER) // no such process
            return 1;
        // Without a handle to wait on, nap and look once: ms of -5 sleeps 0, 7 sleeps 7 and 60000
        // sleeps 20. A result of 0 can therefore come long before ms has passed.
        Sleep(ms < 20 ? (ms < 0 ? 0 : (DWORD)ms) : 20);
        return !process_is_alive(pid);
    }
    // A negative ms must not reach the cast: -1 would become INFINITE.
    DWORD w = WaitForSingleObject(h, ms < 0 ? 0 : (DWORD)ms);
    handle_drop(h);
    return w == WAIT_OBJECT_0;
}

uint32_t process_pid_by_name(const char *name)
{
    DWORD self = GetCurrentProcessId();
    uint32_t pid = 0;
    if (snapshot_each(name, [&](uint32_t p) {
        // When the caller's own process comes up, pid stays 0 and the walk goes on. The first
        // other match sets pid, which makes the lambda return false and ends the walk.
        if (p != self)
            pid = p;
        return !pid;
    }) < 0) {
        // 0 already means that no process matched, so the result has no room for a failed
        // snapshot.
        zexit(ZM_UTIL, "CreateToolhelp32Snapshot failed");
    }
    return pid;
}

// Opens the process for termination only, ends it, then polls process_is_alive until it says no or
// wait_sec is used up.
int process_kill(uint32_t pid, int debug, int wait_sec)
{
    // process_pid_by_name gives 0 when nothing matched, so having nothing to kill counts as
    // success.
    if (!pid || !process_is_alive(pid))
        return 0;
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!h) {
        zerrno_sys();
        // The privilege can help only against a refusal of rights; after another error a second
        // try would be pointless.
        if (!debug || zerrno_get() != ERROR_ACCESS_DENIED)
            return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed OpenProcess: %m");
        privilege_save_t save;
        if (privilege_enable("SeDebugPrivilege", &save))
            return -1;
        h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        // Read before privilege_restore, whose own system calls may replace the last error.
        int err = h ? 0 : GetLastError();
        // Rights are checked when the handle is opened, so the privilege can be given back before
        // TerminateProcess.
        privilege_restore(&save);
        if (!h) {
            zerrno_set(err);
            return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed OpenProcess: %m");
        }
    }
    // The exit code must not be 259, or process_is_alive would take the ended process for a
    // running one.
    BOOL ok = TerminateProcess(h, (UINT)-1);
    if (!ok)
        zerrno_sys();
    handle_drop(h);
    if (!ok)
        return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed TerminateProcess: %m");
    if (!wait_sec)
        return 0;
    // Termination completes asynchronously; poll quickly at first, since it
    // usually takes a few milliseconds, then back off.
    ULONGLONG start = compat_tick64();
    for (int polls = 0;; polls++) {
        if (!process_is_alive(pid))
            return 0;
        ULONGLONG spent = compat_tick64() - start;
        // A negative wait_sec skips this test and polls without limit. With 2, the first poll at
        // 2000 ms or later gives up.
        if (wait_sec > 0 && spent >= (ULONGLONG)wait_sec * 1000) {
            zerr(ZM_UTIL_WIN32_PROC | L_ERR, "pid %d still running after TerminateProcess",
                (int)pid);
            return 1;
        }
        // Ten sleeps of 1 ms, then 10 ms each until 100 ms have passed, then 50 ms each. The limit
        // is tested between sleeps and so can be overrun by about one of them.
        Sleep(polls < 10 ? 1 : spent < 100 ? 10 : 50);
    }
}

// Ends only the first match; further processes of that name stay. No match gives pid 0, for which
// process_kill returns 0.
int process_kill_by_name(const char *name, int debug, int wait_sec)
{
    return process_kill(process_pid_by_name(name), debug, wait_sec);
}

int process_list(uint32_t **out)
{
    // *out must be null or a malloc'ed block on entry, since it is freed unread.
    free(*out);
    *out = NULL;
    DWORD n = 128;
    DWORD *pids = NULL;
    DWORD got = 0;
    for (;;) {
        // EnumProcesses is told of n slots; the extra one keeps room for the end mark.
        DWORD *p = (DWORD *)realloc(pids, (n + 1) * sizeof(DWORD));
        if (!p) {
            // A failed realloc leaves the old block allocated, so it is freed here.
            free(pids);
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "EnumProcesses(%d) failed %m", (int)n);
        }
        pids = p;
        if (!EnumProcesses(pids, n * sizeof(DWORD), &got)) {
            zerrno_sys();
            free(pids);
            return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "EnumProcesses(%d) failed %m", (int)n);
        }
        // A full array may have cut the list short.
        if (got < n * sizeof(DWORD))
            break;
        // EnumProcesses does not tell how much room it needed. With 300 processes, 128 and 256
        // slots come back full, and 512 give 1200 bytes, a count of 300.
        n *= 2;
    }
    DWORD count = got / sizeof(DWORD);
    pids[count] = PROC_PID_END;
    *out = (uint32_t *)pids;
    return (int)count;
}

// Collects matches from snapshot_each into a growing array, which reaches *out only when the whole
// walk has succeeded.
int process_pids_by_name(const char *name, uint32_t **out)
{
    free(*out);
    *out = NULL;
    size_t n = 0, size = 16;
    uint32_t *pids = (uint32_t *)malloc(size * sizeof(*pids));
    bool full = !pids;
    int rc = full ? -1 : snapshot_each(name, [&](uint32_t pid) {
        if (n + 1 == size) { // room for the end mark
            // Grows when 15 of 16 slots are used: the new pid goes to index 15 and the end mark
            // still fits at 16.
            uint32_t *more = (uint32_t *)realloc(pids, 2 * size * sizeof(*pids));
            if (!more) {
                // Returning false only stops the walk, and snapshot_each still returns 0, so this
                // flag carries the failure out.
                full = true;
                return false;
            }
            pids = more;
            size *= 2;
        }
        pids[n++] = pid;
        return true;
    });
    if (rc < 0 || full) {
        free(pids);
        // A failed snapshot has already set the error slot; only the memory case needs a code of
        // its own.
        if (full)
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "listing processes named %s failed: %m", name);
    }
    // Without a match n is 0 and the list is just the end mark.
    pids[n] = PROC_PID_END;
    *out = pids;
    return 0;
}

char *process_name(char **out, uint32_t pid, int full)
{
    // Set first, so that the early returns below hand back an empty string instead of the previous
    // name.
    str_cpy(out, "");
    // GetModuleFileNameExW reads the module list out of the other process's memory, hence
    // PROCESS_VM_READ.
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32_PROC | L_INFO, "OpenProcess failed for get name from pid: %m");
        return *out;
    }
    wchar_t w[MAX_PATH + 1];
    DWORD n = GetModuleFileNameExW(h, NULL, w, MAX_PATH);
    if (!n)
        zerrno_sys();
    handle_drop(h);
    if (!n) {
        zerr(ZM_UTIL_WIN32_PROC | L_INFO, "failed GetModuleFileNameEx: %m");
        return *out;
    }
    // Ends the text even if a cut name came back without a terminator. The array's extra element
    // makes index MAX_PATH valid.
    w[n < MAX_PATH ? n : MAX_PATH] = 0;
    CharLowerBuffW(w, (DWORD)wcslen(w));
    char *path = utf16_to_utf8(w);
    if (full) {
        str_cpy(out, path);
    } else {
        // With one kind of separator a single strrchr finds the last part: c:\tools\app.exe
        // becomes c:/tools/app.exe and gives app.exe. The full path above keeps the system's
        // separators.
        path_to_slash(path);
        const char *base = strrchr(path, '/');
        str_cpy(out, base ? base + 1 : path);
    }
    free(path);
    return *out;
}

char *process_own_path(char **out)
{
    DWORD size = 80;
    wchar_t *w = NULL;
    DWORD n = 0;
    // A result that fills the buffer exactly may have been cut.
    for (;;) {
        // The extra element leaves room for the terminator written at w[n] below.
        wchar_t *p = (wchar_t *)realloc(w, (size + 1) * sizeof(wchar_t));
        if (!p) {
            zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
            // Drops the cut text of an earlier round, so the result is empty instead of a partial
            // path.
            n = 0;
            break;
        }
        w = p;
        n = GetModuleFileNameW(NULL, w, size);
        if (n < size)
            break;
        // A path of 100 characters returns 80 at size 80, then 100 at size 160, which ends the
        // loop.
        size *= 2;
    }
    if (!n && w)
        zerrno_sys();
    char *path = NULL;
    if (w) {
        w[n] = 0;
        path = utf16_to_utf8(w);
    }
    str_cpy(out, path ? path : "");
    free(path);
    free(w);
    return *out;
}

int64_t process_start_time(uint32_t pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) {
        zerrno_sys();
        return 0;
    }
    FILETIME created, exited, kernel, user;
    BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
    if (!ok)
        zerrno_sys();
    handle_drop(h);
    if (!ok) {
        zerr(ZM_UTIL_WIN32_PROC | L_INFO, "GetProcessTimes failed: %m");
        return -1;
    }
    // 100 ns units since 1601 -> seconds since 1970.
    int64_t t = (int64_t)(((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime);
    // The division drops fractions: a time 25000000 units past the offset gives 2 seconds.
    return (t - 116444736000000000LL) / 10000000;
}

int process_session_id(uint32_t pid)
{
    DWORD session = 0;
    if (ProcessIdToSessionId(pid, &session))
        return (int)session;
    zerrno_sys();
    // For pid 0 a failed query is answered with session 0 and not logged, though the error slot
    // has been set.
    if (!pid)
        return 0;
    zerr(ZM_UTIL_WIN32_PROC | L_NOTICE, "failed getting sessionid from pid %d: %m", (int)pid);
    return -1;
}

// Goes from process to token to a copy of the token; only the copy outlives the call, and the
// caller owns it.
void *process_token_dup(uint32_t pid)
{
    // Lets a caller pass the first entry of an empty pid list: the end mark gives null with
    // nothing logged.
    if (pid == PROC_PID_END)
        return NULL;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!h) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed opening pid %d", (int)pid);
        return NULL;
    }
    HANDLE token = NULL, dup = NULL;
    if (!OpenProcessToken(h, TOKEN_DUPLICATE, &token)) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed opening token of pid %d: %m", (int)pid);
        goto out;
    }
    // CreateProcessAsUserW needs a primary token, hence TokenPrimary. MAXIMUM_ALLOWED asks for
    // whatever access the token's security grants this caller.
    if (!DuplicateTokenEx(token, MAXIMUM_ALLOWED, NULL, SecurityIdentification,
        TokenPrimary, &dup)) {
        zerrno_sys();
        dup = NULL;
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed duplicating token of pid %d: %m", (int)pid);
    }
out:
    // token is null here when it could not be opened; handle_drop skips null.
    handle_drop(token);
    handle_drop(h);
    return dup;
}

int process_create_as_user(void *token, const char *program, const char *args)
{
    // userenv is not among the libraries every program links; it is loaded
    // on first use.
    compat_DestroyEnvironmentBlock_fn destroy_env =
        (compat_DestroyEnvironmentBlock_fn)dll_sys(COMPAT_DestroyEnvironmentBlock, 0);
    compat_CreateEnvironmentBlock_fn create_env =
        (compat_CreateEnvironmentBlock_fn)dll_sys(COMPAT_CreateEnvironmentBlock, 0);
    // Stays null when no block can be made. That is logged but does not stop the start:
    // CreateProcessAsUserW then passes on the caller's environment.
    void *env = NULL;
    if (!create_env) {
        zerrno_set(ERROR_PROC_NOT_FOUND);
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed getting env: %m");
    } else if (!create_env(&env, (HANDLE)token, FALSE)) {
        zerrno_sys();
        env = NULL;
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed getting env: %m");
    }
    // The program is quoted: a path with blanks left bare would let Windows
    // try "C:\Program.exe" first.
    char *cmd = NULL;
    // C:\My App\run.exe with -q gives "C:\My App\run.exe" -q. Null arguments leave one blank after
    // the closing quote.
    str_fmt(&cmd, "\"%s\" %s", program, args ? args : "");
    // CreateProcessAsUserW may write into its command line, so it gets this private, writable
    // copy.
    wchar_t *wcmd = utf8_to_utf16(cmd);
    str_free(&cmd);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    // Names the interactive desktop, since a caller such as a service may itself run on one that
    // the user cannot see. The field is not const, hence an array.
    wchar_t desktop[] = L"winsta0\\default";
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi = {};
    // CreateEnvironmentBlock makes a UTF-16 block, which is misread without
    // CREATE_UNICODE_ENVIRONMENT. No handles are inherited.
    BOOL ok = CreateProcessAsUserW((HANDLE)token, NULL, wcmd, NULL, NULL, FALSE,
        CREATE_UNICODE_ENVIRONMENT, env, NULL, &si, &pi);
    if (!ok)
        zerrno_sys();
    free(wcmd);
    if (env && destroy_env) {
        // After a failed start the slot holds the error that the log line below prints, so it is
        // kept across the call.
        int saved = zerrno_get();
        destroy_env(env);
        zerrno_set(saved);
    }
    if (!ok)
        return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed creating proc as user: %m");
    // Closing these handles does not end the program; it only gives up this process's hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int process_user(uint32_t pid, char **user, char **domain)
{
    // Turns away a pid without a session before anything is opened; process_session_id has logged
    // the reason.
    if (process_session_id(pid) < 0)
        return -1;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!h) {
        zerrno_sys();
        return zerr(ZM_UTIL_WIN32_PROC | L_INFO, "OpenProcess failed for get exe path: %m");
    }
    HANDLE token = NULL;
    void *info = NULL;
    uint32_t len = 0;
    int ret = -1;
    if (!OpenProcessToken(h, TOKEN_QUERY, &token)) {
        zerrno_sys();
        token = NULL;
        zerr(ZM_UTIL_WIN32_PROC | L_NOTICE, "failed opening token of pid %d: %m", (int)pid);
    } else if (!token_info(token, TokenUser, &info, &len)) {
        // The SID lies inside info, so info may be freed only after sid_account has returned.
        ret = sid_account(((TOKEN_USER *)info)->User.Sid, user, domain);
    }
    free(info);
    handle_drop(token);
    handle_drop(h);
    return ret;
}

char *sid_to_string(char **out, void *sid)
{
    wchar_t *w = NULL;
    if (!ConvertSidToStringSidW((PSID)sid, &w)) {
        zerrno_sys();
        // The old text comes back, so a caller that must notice a failure puts "" there first, as
        // sid_account does.
        return *out;
    }
    char *s = utf16_to_utf8(w);
    // ConvertSidToStringSidW allocates with LocalAlloc, so free would be the wrong call for this
    // string.
    LocalFree(w);
    str_cpy(out, s);
    free(s);
    return *out;
}

// Looks the SID's text up in the cache and asks the system on a miss. A SID that has no text form
// is still looked up, but its answer is not cached.
int sid_account(void *sid, char **user, char **domain)
{
    char *key = NULL;
    str_cpy(&key, "");
    if (!*sid_to_string(&key, sid))
        zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed getting string sid: %m");
    if (*key) {
        if (account_t *row = account_find(key)) {
            str_cpy(user, row->username);
            str_cpy(domain, row->domain);
            str_free(&key);
            return 0;
        }
    }
    wchar_t wuser[MAX_PATH], wdomain[MAX_PATH];
    DWORD nuser = MAX_PATH, ndomain = MAX_PATH;
    SID_NAME_USE use;
    // This may ask a domain controller over the network, which is the cost the cache saves.
    // Failures are not cached, so an unknown SID is asked for again on the next call.
    if (!LookupAccountSidW(NULL, (PSID)sid, wuser, &nuser, wdomain, &ndomain, &use)) {
        zerrno_sys();
        str_free(&key);
        return zerr(ZM_UTIL_WIN32 | L_ERR, "failed LookupAccountSid(): %m");
    }
    char *u = utf16_to_utf8(wuser);
    char *d = utf16_to_utf8(wdomain);
    str_cpy(user, u);
    str_cpy(domain, d);
    if (*key)
        account_add(key, u, d);
    free(u);
    free(d);
    str_free(&key);
    return 0;
}

int token_info(void *token, int info_class, void **buf, uint32_t *len)
{
    DWORD need = 0;
    // Without a buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and to leave
    // the size in need. Only another error counts as a failure.
    if (!GetTokenInformation((HANDLE)token, (TOKEN_INFORMATION_CLASS)info_class, NULL, 0,
        &need) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        zerrno_sys();
        zexit(ZM_UTIL_WIN32_PROC, "failed GetTokenInformation() %m");
    }
    // realloc to 0 bytes may free the block and return null, which would look like lack of memory,
    // so at least 1 is asked for.
    void *p = realloc(*buf, need ? need : 1);
    if (!p) {
        zerrno_set(ERROR_NOT_ENOUGH_MEMORY);
        return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed GetTokenInformation() %m");
    }
    *buf = p;
    // Fails if the answer has outgrown the size just queried. *buf is then already the new block,
    // and the caller still frees it.
    if (!GetTokenInformation((HANDLE)token, (TOKEN_INFORMATION_CLASS)info_class, p, need,
        &need)) {
        zerrno_sys();
        return zerr(ZM_UTIL_WIN32_PROC | L_ERR, "failed GetTokenInformation() %m");
    }
    if (len)
        *len = need;
    return 0;
}

// The change applies to the process's token and so reaches its other threads too, until
// privilege_restore undoes it.
int privilege_enable(const char *name, privilege_save_t *save)
{
    TOKEN_PRIVILEGES tp = {};
    wchar_t *wname = utf8_to_utf16(name);
    BOOL found = LookupPrivilegeValueW(NULL, wname, &tp.Privileges[0].Luid);
    if (!found)
        zerrno_sys();
    free(wname);
    if (!found)
        return zerr(ZM_UTIL_WIN32 | L_ERR, "failed LookupPrivilegeValue() %m");
    // TOKEN_QUERY is needed as well because the previous state is asked for.
    HANDLE token = own_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    if (!token)
        return -1;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD got = 0;
    // The system records only privileges it changed. One that was already enabled leaves a count
    // of 0, and privilege_restore then leaves it enabled.
    memset(save, 0, sizeof(*save));
    // Exactly one privilege is adjusted, so its previous state fits the one entry that save holds.
    BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, sizeof(*save),
        (TOKEN_PRIVILEGES *)save, &got);
    if (!ok)
        zerrno_sys();
    handle_drop(token);
    if (!ok)
        return zerr(ZM_UTIL_WIN32 | L_ERR, "failed AdjustTokenPrivileges() %m");
    return 0;
}

// Applies *save as it stands, so it must come from a successful privilege_enable.
int privilege_restore(privilege_save_t *save)
{
    HANDLE token = own_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    if (!token)
        return -1;
    BOOL ok = AdjustTokenPrivileges(token, FALSE, (TOKEN_PRIVILEGES *)save, 0, NULL, NULL);
    if (!ok)
        zerrno_sys();
    handle_drop(token);
    if (!ok)
        return zerr(ZM_UTIL_WIN32 | L_ERR, "failed AdjustTokenPrivileges() %m");
    return 0;
}

int is_admin(void)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = NULL;
    // Builds S-1-5-32-544: authority 5 followed by two parts, the builtin domain and its
    // administrators group.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
        DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
        zerrno_sys();
        return 0;
    }
    BOOL member = FALSE;
    // A null token means the calling thread's effective identity. The group must be enabled in it,
    // so an administrator running with a UAC-filtered token gets 0.
    if (!CheckTokenMembership(NULL, admins, &member)) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed CheckTokenMembership(): %m");
        member = FALSE;
    }
    FreeSid(admins);
    return member ? 1 : 0;
}

char *computer_name(char **out)
{
    str_cpy(out, "");
    DWORD n = 0;
    // The size query should fail with ERROR_MORE_DATA and leave the length, terminator included,
    // in n. Success without a buffer is as unexpected as another error and ends here too.
    if (GetComputerNameExW(ComputerNameDnsHostname, NULL, &n) ||
        GetLastError() != ERROR_MORE_DATA) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed GetComputerName: %m");
        return *out;
    }
    wchar_t *w = (wchar_t *)calloc(n + 1, sizeof(wchar_t));
    if (!GetComputerNameExW(ComputerNameDnsHostname, w, &n)) {
        zerrno_sys();
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed GetComputerName: %m");
    } else {
        char *s = utf16_to_utf8(w);
        str_cpy(out, s);
        free(s);
    }
    free(w);
    return *out;
}

int folder_path(char **out, int code, int active_user, char **err)
{
    str_cpy(out, "");
    // A null token asks the shell for the calling account's folders; with active_user the console
    // user's token takes its place.
    HANDLE token = NULL;
    int ret = 0;
    if (active_user) {
        token = console_user_token();
        if (!token) {
            set_err(err, "failed get token for active user");
            return zerr(ZM_UTIL_WIN32 | L_ERR, "failed get token for active user");
        }
    }
    if (code == FOLDER_DOWNLOADS) {
        compat_SHGetKnownFolderPath_fn known = COMPAT_SYS(SHGetKnownFolderPath);
        if (!known) {
            // Systems without SHGetKnownFolderPath get the temporary folder, and the result is
            // still 0.
            str_cpy(out, tmpdir_get());
        } else {
            wchar_t *w = NULL;
            HRESULT hr = known(folder_id_downloads, KNOWN_FOLDER_CREATE, token, &w);
            if (SUCCEEDED(hr)) {
                char *s = utf16_to_utf8(w);
                str_cpy(out, s);
                free(s);
            } else {
                zerrno_set(hr);
                ret = -1;
            }
            // Reached on failure too; CoTaskMemFree accepts null.
            CoTaskMemFree(w);
        }
    } else {
        // SHGetFolderPathW takes no buffer size and expects room for MAX_PATH characters.
        wchar_t w[MAX_PATH + 1] = {};
        HRESULT hr = SHGetFolderPathW(NULL, code, token, SHGFP_TYPE_CURRENT, w);
        if (SUCCEEDED(hr)) {
            size_t n = wcslen(w);
            if (n && w[n - 1] == L'\\')
                w[n - 1] = 0;
            char *s = utf16_to_utf8(w);
            str_cpy(out, s);
            free(s);
        } else {
            zerrno_set(hr);
            ret = -1;
        }
    }
    if (ret) {
        str_cpy(out, "");
        if (err)
            str_fmt(err, "failed get path for cid %d", code);
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed get path for cid %d", code);
    } else if (!**out) {
        // The shell call can succeed without giving a path. ret stays 0 then, so a caller that
        // needs a folder must also check that *out is not empty.
        if (err)
            str_fmt(err, "got empty path for %d", code);
        zerr(ZM_UTIL_WIN32 | L_ERR, "got empty path for %d", code);
    }
    handle_drop(token);
    return ret;
}
