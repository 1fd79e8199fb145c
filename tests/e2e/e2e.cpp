// Copyright Vimo. The end-to-end suites' shared steps (see e2e.h).
#include "e2e.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "pkg/product/prod.h"
#include "tests/testdata.h"

// --- text ------------------------------------------------------------------

static std::string narrow(const std::wstring &w)
{
    // WideCharToMultiByte treats a source length of 0 as an error, so the empty string is answered
    // before the call.
    if (w.empty())
        return "";
    // The first call only measures. The length is passed explicitly, so no terminating zero is
    // counted or written and zeros inside the text survive; reg_text needs that to split a
    // REG_MULTI_SZ.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

// Lowers for comparing program names. The cast to unsigned char matters: a UTF-8 byte above 0x7f
// would otherwise reach tolower as a negative number, which it does not accept.
static std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Drops every '\r', not just the one before a '\n', so that callers can compare and split the
// programs' output and logs by '\n' alone.
static std::string no_cr(const std::string &s)
{
    std::string r;
    for (char c : s)
        if (c != '\r')
            r += c;
    return r;
}

// --- where things are ------------------------------------------------------

const char *const E2E_SETUP = "C:\\setup.exe";

// Climbs from the running test program's own path until a folder holds setup.exe. For
// C:\out\tests\e2e\x.exe it looks in C:\out\tests\e2e, C:\out\tests, C:\out and C:, and the first
// hit wins. With no backslash left to cut, the answer is "".
std::string e2e_build_dir(void)
{
    wchar_t buf[MAX_PATH];
    std::string dir = narrow(std::wstring(buf, GetModuleFileNameW(nullptr, buf, MAX_PATH)));
    for (size_t cut; (cut = dir.rfind('\\')) != std::string::npos;) {
        dir.resize(cut);
        if (e2e_exists(dir + "\\setup.exe"))
            return dir;
    }
    return "";
}

// The path is only put together, not checked: a helper that was not built shows up as a failed
// start or copy in the caller.
std::string e2e_helper(const char *name)
{
    return e2e_build_dir() + "\\tests\\helpers\\" + name;
}

// Replaces an earlier copy. The suites run the installer from this fixed path, which e2e_setup
// uses and beside which e2e_product_remove looks for the "_extracted" folder, so this has to come
// before the first e2e_setup.
void e2e_setup_copy(void)
{
    e2e_copy(e2e_build_dir() + "\\setup.exe", E2E_SETUP);
}

static std::string folder(int csidl)
{
    wchar_t buf[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf)))
        return "";
    return narrow(buf);
}

std::string e2e_program_files(void) { return folder(CSIDL_PROGRAM_FILES); }
std::string e2e_common_programs(void) { return folder(CSIDL_COMMON_PROGRAMS); }
std::string e2e_local_appdata(void) { return folder(CSIDL_LOCAL_APPDATA); }

// GetTempPathW ends its answer with a backslash. It is cut off here because callers add "\\name"
// themselves, and log paths built from it are compared and watched as plain strings.
std::string e2e_temp(void)
{
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string t = narrow(std::wstring(buf, n));
    if (!t.empty() && t.back() == '\\')
        t.pop_back();
    return t;
}

// The product folder is the root of what e2e_product_state describes and e2e_product_remove
// deletes. The installer's log is looked for in two places, the product's log folder and the
// temporary folder, which is why e2e_kill_at follows both files.
std::string e2e_product_dir(void) { return e2e_program_files() + "\\Vimo"; }
std::string e2e_final_log(void) { return e2e_product_dir() + "\\log\\install.log"; }
std::string e2e_temp_log(void) { return e2e_temp() + "\\install.log"; }

// --- running programs ------------------------------------------------------

// A fresh file in the temporary folder for a child's output, inheritable.
static HANDLE output_file(std::string *path)
{
    // The process id keeps suites that run at the same time apart, the counter keeps the children
    // of one suite apart; it is atomic so that two threads cannot get the same name.
    static std::atomic<int> seq{0};
    *path = e2e_temp() + "\\e2e_out_" + std::to_string(GetCurrentProcessId()) + "_" +
        std::to_string(seq++) + ".txt";
    // The TRUE makes the handle inheritable. Without it the child would be given a handle value in
    // its STARTUPINFO that means nothing in its own process.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    // Full sharing lets e2e_read look at the output while the child still writes it, as
    // wait_output does, and lets the file be deleted even if some descendant still has it open.
    return CreateFileW(test_wide(*path).c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS, 0, nullptr);
}

// This process's environment with ENV's entries added or replacing theirs.
static std::wstring environment(const std::vector<std::string> &env)
{
    // Keyed by name so that an entry of ENV replaces the inherited one, whatever the case it is
    // written in: "Path=x" takes the place of "PATH=...". The map also yields the block sorted by
    // name, the order Windows expects.
    std::map<std::wstring, std::wstring> vars; // by upper-case name
    wchar_t *block = GetEnvironmentStringsW();
    for (wchar_t *p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // The search starts at 1 because Windows keeps hidden entries such as "=C:=C:\\dir", whose
        // name itself begins with '='. Searching from 0 would give them all the same empty name,
        // and only one would survive.
        size_t eq = entry.find(L'=', 1);
        std::wstring name = entry.substr(0, eq);
        CharUpperW(&name[0]);
        vars[name] = entry;
    }
    FreeEnvironmentStringsW(block);
    for (const std::string &e : env) {
        std::wstring entry = test_wide(e);
        std::wstring name = entry.substr(0, entry.find(L'='));
        CharUpperW(&name[0]);
        vars[name] = entry;
    }
    // The block is each entry followed by a zero and one more zero at the end: A=1 and B=2 become
    // "A=1\0B=2\0\0".
    std::wstring r;
    for (auto &v : vars)
        r += v.second + L'\0';
    return r + L'\0';
}

// Starts CMDLINE (suspended, for a caller that puts it in a job first), its
// standard output to OUT and error to ERR; fills PI.
static bool spawn(const std::string &cmdline, HANDLE out, HANDLE err,
    const std::vector<std::string> &env, PROCESS_INFORMATION *pi, bool suspended = false)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    // CreateProcessW may write into the command line it is given, so it gets a modifiable copy.
    // The environment block is a local too, because it has to live until the call returns.
    std::wstring cmd = test_wide(cmdline), envb = environment(env);
    // Handle inheritance is on, which is what carries OUT and ERR over; it also passes on whatever
    // other inheritable handles this process holds. With an empty ENV the block pointer is null
    // and the child simply gets this process's environment.
    return CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE,
        (suspended ? CREATE_SUSPENDED : 0) | CREATE_UNICODE_ENVIRONMENT,
        env.empty() ? nullptr : &envb[0], nullptr,
        &si, pi);
}

// Starts CMDLINE with its output going nowhere; its process handle in
// *PROCESS (the caller closes it). False when it cannot be started.
static bool spawn_quiet(const std::string &cmdline, HANDLE *process)
{
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
        nullptr);
    // The NUL handle was opened without security attributes and is therefore not inheritable yet;
    // the child could not use it as its output otherwise.
    SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi;
    bool ok = spawn(cmdline, nul, nul, {}, &pi);
    // Saved before CloseHandle can overwrite it and put back below, because e2e_fault_at reports
    // GetLastError after a false return.
    DWORD err = GetLastError();
    CloseHandle(nul); // the program has its own
    if (!ok) {
        SetLastError(err);
        return false;
    }
    CloseHandle(pi.hThread);
    *process = pi.hProcess;
    return true;
}

// Where the threads of a program that does not end are: each thread's
// instruction pointer and the return addresses its stack holds into the
// program's own image, as "MODULE+offset" (addr2line -e setup.debug reads
// the offsets of setup.exe, at 0x140000000 + offset). A scan, not a walk:
// a stale address may show up among them.
static std::string thread_stacks(DWORD pid)
{
    struct module_t {
        uintptr_t base, size;
        std::string name;
    };
    std::vector<module_t> mods;
    // The module list is taken once, before any thread is looked at; an address is then named by
    // the range it falls in. If the snapshot fails the list stays empty and the addresses show as
    // "?".
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    MODULEENTRY32W me = {sizeof(me)};
    for (BOOL ok = snap != INVALID_HANDLE_VALUE && Module32FirstW(snap, &me); ok;
         ok = Module32NextW(snap, &me))
        mods.push_back({(uintptr_t)me.modBaseAddr, me.modBaseSize, narrow(me.szModule)});
    if (snap != INVALID_HANDLE_VALUE)
        CloseHandle(snap);
    // Names an address by its module: base 0x140000000 and address 0x140001234 in setup.exe give
    // "setup.exe+0x1234". An address in no module, such as heap data or a plain number on the
    // stack, gives "".
    auto where = [&mods](uintptr_t a) -> std::string {
        for (auto &m : mods)
            if (a >= m.base && a < m.base + m.size) {
                char off[32];
                snprintf(off, sizeof off, "+0x%llx", (unsigned long long)(a - m.base));
                return m.name + off;
            }
        return "";
    };
    std::string r;
    HANDLE proc = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid);
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check at the top of the loop.
    snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te = {sizeof(te)};
    for (BOOL ok = proc && snap != INVALID_HANDLE_VALUE && Thread32First(snap, &te); ok;
         ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid)
            continue;
        HANDLE t = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
        if (!t)
            continue;
        CONTEXT c = {};
        c.ContextFlags = CONTEXT_CONTROL;
        // The registers of a running thread cannot be read reliably, so it is held for the moment
        // it takes to copy them. It runs again before its stack is read, so the stack words may
        // already have moved on. SuspendThread returns the count from before the call: 0 for a
        // thread that was running.
        DWORD held = SuspendThread(t); // a count left from its start shows here
        BOOL got = GetThreadContext(t, &c);
        ResumeThread(t);
        CloseHandle(t);
        char head[64];
        snprintf(head, sizeof head, "thread %lu (suspended %ld):", (unsigned long)te.th32ThreadID,
            (long)held);
        r += head;
        if (!got) {
            r += " no context\n";
            continue;
        }
        std::string rip = where(c.Rip);
        r += " at " + (rip.empty() ? "?" : rip) + "; stack:";
        // Up to 8192 words, 64 KB of stack from the stack pointer upwards.
        std::vector<uintptr_t> words(8192);
        MEMORY_BASIC_INFORMATION mi;
        SIZE_T n = 0;
        if (VirtualQueryEx(proc, (void *)c.Rsp, &mi, sizeof mi)) {
            uintptr_t end = (uintptr_t)mi.BaseAddress + mi.RegionSize;
            // The read is cut at the end of the memory region that holds the stack pointer, since
            // ReadProcessMemory fails as a whole when a part of the range is not readable. With
            // 0x2000 bytes left above Rsp, 8192 bytes or 1024 words are read.
            n = std::min<SIZE_T>(words.size() * sizeof(uintptr_t), end - c.Rsp);
            if (!ReadProcessMemory(proc, (void *)c.Rsp, words.data(), n, &n))
                n = 0;
        }
        int shown = 0;
        // Only addresses inside the program itself are shown: the module walk begins with the
        // executable, so mods[0] is its entry. At most 24 are printed to keep the message
        // readable.
        for (SIZE_T i = 0; i < n / sizeof(uintptr_t) && shown < 24; i++) {
            std::string w = where(words[i]);
            if (!w.empty() && !mods.empty() && w.compare(0, mods[0].name.size(), mods[0].name) == 0) {
                r += " " + w;
                shown++;
            }
        }
        r += "\n";
    }
    if (snap != INVALID_HANDLE_VALUE)
        CloseHandle(snap);
    if (proc)
        CloseHandle(proc);
    return r;
}

// Runs CMDLINE to its end and gathers its exit code and output. The output goes to files rather
// than pipes, so a talkative child cannot block on a full pipe and no reader thread is needed; the
// files are read once it has ended and then removed.
e2e_run_t e2e_run(const std::string &cmdline, int limit_s, const std::vector<std::string> &env)
{
    e2e_run_t r;
    std::string op, ep;
    HANDLE o = output_file(&op), e = output_file(&ep);
    PROCESS_INFORMATION pi;
    if (spawn(cmdline, o, e, env, &pi)) {
        // Stays -1 when the time limit is hit. The installer's own failure exit is -1 as well, so
        // r.killed is what tells the two apart.
        DWORD code = (DWORD)-1;
        if (WaitForSingleObject(pi.hProcess, (DWORD)limit_s * 1000) != WAIT_OBJECT_0) {
            // The stacks have to be collected before TerminateProcess: afterwards there are no
            // threads left to look at.
            fprintf(stderr, "e2e_run: still running after %d s, killed: %s\n%s", limit_s,
                cmdline.c_str(), thread_stacks(pi.dwProcessId).c_str());
            r.killed = true;
            TerminateProcess(pi.hProcess, (UINT)-1);
            // TerminateProcess only asks for the end. Waiting for it makes sure that the program
            // writes no more output and holds no files when the caller goes on.
            WaitForSingleObject(pi.hProcess, INFINITE);
        } else {
            GetExitCodeProcess(pi.hProcess, &code);
        }
        // The exit code arrives unsigned: 0xffffffff becomes the -1 that the tests compare with.
        r.rc = (int)code;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        // Said in the program's error output, where every caller looks.
        r.start_error = GetLastError();
    }
    CloseHandle(o);
    CloseHandle(e);
    r.out = no_cr(e2e_read(op));
    r.err = no_cr(e2e_read(ep));
    if (r.start_error)
        r.err += "e2e_run: cannot start (error " + std::to_string(r.start_error) + "): " +
            cmdline + "\n";
    e2e_remove(op);
    e2e_remove(ep);
    return r;
}

// Runs the copy at E2E_SETUP, so e2e_setup_copy must have been called first. ARGS is appended
// unquoted; an argument with spaces needs its own quotes.
e2e_run_t e2e_setup(const std::string &args)
{
    return e2e_run(std::string(E2E_SETUP) + " " + args);
}

// Ends whatever the object ran before, so one object can be started again and again. When the
// start fails, the output file stays with the object until the next start, kill or the destructor
// removes it.
bool e2e_proc_t::start(const std::string &cmdline)
{
    kill();
    out = output_file(&out_path);
    PROCESS_INFORMATION pi;
    // Started suspended so that it cannot launch a child before it is in the job; such a child
    // would outlive kill. Both output streams share one file, which is what wait_output searches.
    if (!spawn(cmdline, out, out, {}, &pi, true))
        return false;
    // Everything it starts ends with the job (where jobs can nest).
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim = {};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);
    // The assignment is refused where the process is already in a job and jobs cannot nest. The
    // program then runs without one, and kill ends only the program itself, not what it started.
    if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    // Needed with or without a job: the process was created suspended and would otherwise never
    // run.
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
}

bool e2e_proc_t::wait_output(const char *text, int limit_s)
{
    // A program that has ended will write nothing more.
    e2e_wait([&] {
        // The wait gives up early when the program is gone, so that a helper that failed at once
        // does not cost the whole time limit.
        return !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ||
            e2e_has(out_path, text);
    }, limit_s);
    // Looked up once more instead of using the wait's result: the wait also ends when the program
    // has, and a text written just before its exit still counts.
    return e2e_has(out_path, text);
}

// The order matters: first the program, then the job, whose closing ends the descendants, and last
// the output file, which they may have held. Each handle is cleared after closing, so a second
// call, or the destructor after an explicit kill, does nothing.
void e2e_proc_t::kill(void)
{
    if (process) {
        TerminateProcess(process, 1);
        // Bounded, so that a process that cannot be ended delays the suite by 30 s at most instead
        // of hanging it.
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
        process = nullptr;
    }
    if (job) {
        CloseHandle(job);
        job = nullptr;
    }
    if (out) {
        CloseHandle(out);
        out = nullptr;
        e2e_remove(out_path);
    }
}

e2e_proc_t::~e2e_proc_t()
{
    kill();
}

// Calls EACH with the entry of every running program named NAME
// (case-insensitive).
static void processes_named(const char *name,
    const std::function<void(const PROCESSENTRY32W &)> &each)
{
    // A snapshot shows the processes of one moment: by the time EACH is called, a process may have
    // ended, or another of the same name may have started.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W pe = {};
    pe.dwSize = sizeof pe;
    std::string want = lower(name);
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
        if (lower(narrow(pe.szExeFile)) == want)
            each(pe);
    CloseHandle(snap);
}

std::vector<uint32_t> e2e_pids(const char *name)
{
    std::vector<uint32_t> r;
    processes_named(name, [&](const PROCESSENTRY32W &pe) { r.push_back(pe.th32ProcessID); });
    return r;
}

std::string e2e_processes(const char *name)
{
    std::string r;
    processes_named(name, [&](const PROCESSENTRY32W &pe) {
        // Remains "?" when the process cannot be opened, for instance because it ended after the
        // snapshot. The parent's id is the one noted when the process was created; that parent may
        // be long gone.
        std::string started = "?";
        FILETIME created, ended, kernel, user;
        SYSTEMTIME st;
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
        if (p && GetProcessTimes(p, &created, &ended, &kernel, &user) &&
            FileTimeToSystemTime(&created, &st)) {
            char buf[32];
            snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", st.wHour, st.wMinute, st.wSecond,
                st.wMilliseconds);
            started = buf;
        }
        if (p)
            CloseHandle(p);
        r += name + std::string(" ") + std::to_string(pe.th32ProcessID) + " (started by " +
            std::to_string(pe.th32ParentProcessID) + " at " + started + " UTC)\n";
    });
    return r;
}

// Ends the programs running at the time of the call, not one that starts a moment later. Callers
// therefore kill the programs that start others first, as e2e_product_remove does with the user
// interface before the engine.
void e2e_kill_all(const char *name)
{
    for (uint32_t pid : e2e_pids(name)) {
        HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!p)
            continue;
        TerminateProcess(p, 1);
        // A program's file stays in use until its process is really gone, and callers replace or
        // delete that file next.
        WaitForSingleObject(p, 30000);
        CloseHandle(p);
    }
}

// --- waiting ---------------------------------------------------------------

bool e2e_wait(const std::function<bool()> &cond, int limit_s)
{
    // The condition is tested before the clock, so it is looked at once even with a limit of 0,
    // and once more after the last sleep. The limit does not interrupt a condition that is itself
    // slow, such as reading the product's whole state.
    ULONGLONG start = GetTickCount64(), end = start + (ULONGLONG)limit_s * 1000;
    for (;;) {
        if (cond())
            return true;
        ULONGLONG now = GetTickCount64();
        if (now > end)
            return false;
        // Most conditions hold within the first second; a longer wait looks
        // less often, since a look (a process snapshot, a service query) is
        // dear under Wine and the suites share the cores.
        Sleep(now - start < 1000 ? 20 : 100);
    }
}

// --- files and logs --------------------------------------------------------

bool e2e_exists(const std::string &path)
{
    return GetFileAttributesW(test_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool e2e_is_dir(const std::string &path)
{
    DWORD a = GetFileAttributesW(test_wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Opens with full sharing, so a log can be read while the installer writes it and the read does
// not stop anyone from deleting or renaming it. A missing file and an empty one both give "".
std::string e2e_read(const std::string &path)
{
    HANDLE f = CreateFileW(test_wide(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return "";
    std::string r;
    char buf[65536];
    DWORD n;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n)
        r.append(buf, n);
    CloseHandle(f);
    return r;
}

// Replaces the file's contents. It shares nothing, so it fails while someone else has the file
// open. A partial write counts as failure. The size goes through a DWORD, so DATA has to stay
// below 4 GB.
bool e2e_write(const std::string &path, const std::string &data)
{
    HANDLE f = CreateFileW(test_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
        nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    bool ok = WriteFile(f, data.data(), (DWORD)data.size(), &n, nullptr) && n == data.size();
    CloseHandle(f);
    return ok;
}

// The FALSE allows an existing target to be replaced. It still fails when the target is read-only
// or is the file of a running program, which is why stubborn_engine stops the service first.
bool e2e_copy(const std::string &from, const std::string &to)
{
    return CopyFileW(test_wide(from).c_str(), test_wide(to).c_str(), FALSE);
}

// Removes a file, or a folder with all it holds. A path that is not there counts as removed, so
// cleaning up twice is no error.
bool e2e_remove(const std::string &path)
{
    std::wstring w = test_wide(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return true;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first; the tests make some
    // files read-only on purpose.
    SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteFileW(w.c_str());
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // "." and ".." are left out, or the recursion would run into the folder itself and its
            // parent.
            if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
                e2e_remove(path + "\\" + narrow(fd.cFileName));
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    // The results for the entries are not gathered: if one of them could not be deleted, the
    // folder is not empty and this call fails, which reports it.
    return RemoveDirectoryW(w.c_str());
}

// Searches the raw bytes, '\r' included, so TEXT should lie within one line.
bool e2e_has(const std::string &path, const std::string &text)
{
    return e2e_read(path).find(text) != std::string::npos;
}

// The lines without their ends. A last piece without a '\n' counts as a line too, so a log read
// while it is being written may end in half a line.
std::vector<std::string> e2e_lines(const std::string &path)
{
    std::vector<std::string> r;
    std::istringstream in(no_cr(e2e_read(path)));
    for (std::string line; std::getline(in, line);)
        r.push_back(line);
    return r;
}

// The number of lines now, which is also the index of the first line still to come; 0 when there
// is no log yet. It is meant to be taken before the run whose lines e2e_log_since shall return.
size_t e2e_log_mark(void)
{
    return e2e_lines(e2e_final_log()).size();
}

std::vector<std::string> e2e_log_since(size_t mark)
{
    std::vector<std::string> lines = e2e_lines(e2e_final_log());
    // Nothing new, or the log was replaced by a shorter one. Otherwise mark 10 in a log of 12
    // lines gives the lines with index 10 and 11.
    if (mark >= lines.size())
        return {};
    return std::vector<std::string>(lines.begin() + (ptrdiff_t)mark, lines.end());
}

std::string e2e_log_text_since(size_t mark)
{
    std::string r;
    for (const std::string &l : e2e_log_since(mark))
        r += l + "\n";
    return r;
}

// --- registry --------------------------------------------------------------

// The root and the path below it of "HKLM\...".
static HKEY reg_root(const std::string &key, std::wstring *sub)
{
    static const struct { const char *name; HKEY root; } roots[] = {
        {"HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", HKEY_CURRENT_USER}, {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    };
    // "HKLM\\SOFTWARE\\Vimo" splits into the root "HKLM" and the path "SOFTWARE\\Vimo". The root's
    // name has to match one of the table exactly, case included; for any other the answer is null,
    // which callers treat as a failure to open.
    size_t cut = key.find('\\');
    std::string head = key.substr(0, cut);
    *sub = cut == std::string::npos ? L"" : test_wide(key.substr(cut + 1));
    for (auto &r : roots)
        if (head == r.name)
            return r.root;
    return nullptr;
}

static HKEY reg_open(const std::string &key, REGSAM access)
{
    // Asks for the 64-bit view whatever this program's own bitness. Keys of the 32-bit view have
    // to be named through Wow6432Node, as FEATURE_KEY does. Null stands for a missing key and for
    // one that may not be opened.
    std::wstring sub;
    HKEY root = reg_root(key, &sub), k = nullptr;
    if (!root || RegOpenKeyExW(root, sub.c_str(), 0, access | KEY_WOW64_64KEY, &k))
        return nullptr;
    return k;
}

// A value's data as text (see e2e_reg_get).
static std::string reg_text(DWORD type, const std::vector<BYTE> &data)
{
    char buf[32];
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
        std::wstring w((const wchar_t *)data.data(), data.size() / 2);
        // The stored string may carry a terminating zero, several or none, so they are stripped.
        // The zeros left over separate the strings of a REG_MULTI_SZ and become '|': "a\0b\0\0"
        // reads as "a|b".
        while (!w.empty() && !w.back())
            w.pop_back();
        std::string s = narrow(w);
        std::replace(s.begin(), s.end(), '\0', '|');
        return s;
    }
    case REG_DWORD:
        // A start type of 2 reads as "0x2", the form the tests compare with. Data shorter than
        // four bytes reads as "0x0" instead of running past the buffer.
        snprintf(buf, sizeof buf, "0x%lx", data.size() >= 4 ? *(const DWORD *)data.data() : 0ul);
        return buf;
    default: {
        std::string s;
        // Any other type is written as hexadecimal bytes: 01 AB gives "01ab".
        for (BYTE b : data) {
            snprintf(buf, sizeof buf, "%02x", b);
            s += buf;
        }
        return s;
    }
    }
}

static bool reg_value(HKEY k, const wchar_t *name, DWORD *type, std::vector<BYTE> *data)
{
    DWORD size = 0;
    // The registry functions return 0 for success. This first call only asks for the size; should
    // the value grow before the second call, that one fails and the value counts as unreadable.
    if (RegQueryValueExW(k, name, nullptr, type, nullptr, &size))
        return false;
    data->resize(size);
    return !RegQueryValueExW(k, name, nullptr, type, data->data(), &size);
}

// A missing key, a missing value and an empty string all give "". Use e2e_reg_has where the
// presence of a key matters.
std::string e2e_reg_get(const std::string &key, const std::string &name)
{
    HKEY k = reg_open(key, KEY_READ);
    if (!k)
        return "";
    DWORD type;
    std::vector<BYTE> data;
    std::string r = reg_value(k, test_wide(name).c_str(), &type, &data) ? reg_text(type, data) : "";
    RegCloseKey(k);
    return r;
}

bool e2e_reg_has(const std::string &key)
{
    HKEY k = reg_open(key, KEY_READ);
    if (k)
        RegCloseKey(k);
    return k;
}

// Writes a REG_SZ and creates the key, with its parents, when it is not there.
bool e2e_reg_set(const std::string &key, const std::string &name, const std::string &data)
{
    std::wstring sub;
    HKEY root = reg_root(key, &sub), k;
    if (!root || RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                     nullptr, &k, nullptr))
        return false;
    std::wstring w = test_wide(data);
    // The size is in bytes and includes the terminating zero: "ok" is written as (2 + 1) * 2 = 6
    // bytes.
    bool ok = !RegSetValueExW(k, test_wide(name).c_str(), 0, REG_SZ, (const BYTE *)w.c_str(),
        (DWORD)(w.size() + 1) * 2);
    RegCloseKey(k);
    return ok;
}

// Succeeds when the value was not there to begin with, or when its key cannot be opened, so
// clean-up code can call it without asking first.
bool e2e_reg_delete(const std::string &key, const std::string &name)
{
    HKEY k = reg_open(key, KEY_SET_VALUE);
    if (!k)
        return true;
    LSTATUS st = RegDeleteValueW(k, test_wide(name).c_str());
    RegCloseKey(k);
    return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND;
}

// Writes a key as a "[path]" heading and its "name=type:data" lines, then does the same for its
// subkeys. Values and subkeys are sorted, since the registry promises no order and the dumps are
// compared as text. Names in SKIP are left out at every level.
static void reg_dump(HKEY k, const std::string &rel, const std::vector<std::string> &skip,
    std::string *out)
{
    std::vector<std::string> values;
    // Room for the longest value name, 16383 characters and a zero. At two bytes each that is 32
    // KB of stack for every level of the recursion.
    wchar_t name[16384];
    for (DWORD i = 0;; i++) {
        DWORD len = 16384;
        if (RegEnumValueW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr))
            break;
        std::string n = narrow(std::wstring(name, len));
        if (std::find(skip.begin(), skip.end(), n) != skip.end())
            continue;
        DWORD type;
        std::vector<BYTE> data;
        // The type is part of the line, so a value rewritten with another type shows as a
        // difference: the string "ok" gives "install_step=1:ok", a start type of 2 gives
        // "Start=4:0x2".
        if (reg_value(k, name, &type, &data))
            values.push_back(n + "=" + std::to_string(type) + ":" + reg_text(type, data));
    }
    std::sort(values.begin(), values.end());
    *out += "[" + rel + "]\n";
    for (auto &v : values)
        *out += v + "\n";
    std::vector<std::string> subs;
    for (DWORD i = 0;; i++) {
        // A key's name has at most 255 characters, plus the zero.
        DWORD len = 256;
        if (RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr))
            break;
        subs.push_back(narrow(std::wstring(name, len)));
    }
    std::sort(subs.begin(), subs.end());
    for (auto &s : subs) {
        HKEY c;
        if (RegOpenKeyExW(k, test_wide(s).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &c))
            continue;
        reg_dump(c, rel.empty() ? s : rel + "\\" + s, skip, out);
        RegCloseKey(c);
    }
}

// A missing key gives "", while one that exists without values or subkeys gives "[]" and a line
// end, so a comparison tells them apart.
std::string e2e_reg_dump(const std::string &key, const std::vector<std::string> &skip)
{
    HKEY k = reg_open(key, KEY_READ);
    if (!k)
        return "";
    std::string out;
    reg_dump(k, "", skip, &out);
    RegCloseKey(k);
    return out;
}

// --- services --------------------------------------------------------------

// The service NAME opened with ACCESS (null when there is none).
static SC_HANDLE svc_open(const char *name, DWORD access, SC_HANDLE *scm)
{
    *scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // On success the caller has two handles to close, the service's and the manager's. On null
    // nothing is left open, so callers can return at once.
    if (!*scm)
        return nullptr;
    SC_HANDLE s = OpenServiceW(*scm, test_wide(name).c_str(), access);
    if (!s)
        CloseServiceHandle(*scm);
    return s;
}

// A service's status: false when there is no such service; the state "?"
// (0) when it cannot be read.
static bool svc_status(const char *name, SERVICE_STATUS *st)
{
    *st = {};
    SC_HANDLE scm, s = svc_open(name, SERVICE_QUERY_STATUS, &scm);
    if (!s)
        return false;
    if (!QueryServiceStatus(s, st))
        *st = {};
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return true;
}

static const char *svc_state_name(const SERVICE_STATUS &st)
{
    // Indexed by the SERVICE_ state constants, which run from 1 (stopped) to 7 (paused); 0 is what
    // svc_status leaves when the state could not be read.
    static const char *const names[] = {"?", "STOPPED", "START_PENDING", "STOP_PENDING",
        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return st.dwCurrentState < 8 ? names[st.dwCurrentState] : "?";
}

// "" means that there is no such service; product_installed and svc_delete rely on that to tell
// whether it is gone.
std::string e2e_svc_state(const char *name)
{
    SERVICE_STATUS st;
    return svc_status(name, &st) ? svc_state_name(st) : "";
}

// Waits until neither service is between two states. A service that is not installed contributes
// "" and counts as settled. Nothing is returned, so a service that stays pending only costs the
// time limit.
void e2e_svc_settle(void)
{
    e2e_wait([] {
        return (e2e_svc_state("vimo_svc") + e2e_svc_state("vimo_updater")).find("PENDING") ==
            std::string::npos;
    });
}

// Succeeds once the service is stopped and its program has ended, so that the program's file can
// be replaced or deleted right after. A service already stopped succeeds too; one that does not
// exist gives false.
bool e2e_svc_stop(const char *name)
{
    SC_HANDLE scm, s = svc_open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &scm);
    if (!s)
        return false;
    // A service still starting refuses the control: asked again once it runs.
    // The service manager shows the service stopped as soon as the service
    // says so; its program ends a moment later, and holds its file until then.
    HANDLE program = nullptr;
    bool stopped = e2e_wait([&] {
        SERVICE_STATUS_PROCESS st = {};
        DWORD n = 0;
        if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, (BYTE *)&st, sizeof st, &n))
            return false;
        // The process has to be opened while the service still has one: once it is stopped, the
        // service manager reports process id 0 and there would be nothing left to wait for.
        if (!program && st.dwProcessId)
            program = OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId);
        // Sent again in each round while the service runs, in case an earlier request was refused.
        // The answer is written over the first fields of st, which are laid out like a
        // SERVICE_STATUS, so the test below sees the state after the request.
        if (st.dwCurrentState == SERVICE_RUNNING || st.dwCurrentState == SERVICE_PAUSED)
            ControlService(s, SERVICE_CONTROL_STOP, (SERVICE_STATUS *)&st);
        return st.dwCurrentState == SERVICE_STOPPED;
    });
    // The wait for the program is skipped when the service did not stop, since the result is false
    // anyway, and when no program was ever seen, as for a service that was stopped from the start.
    bool ended = !stopped || !program || WaitForSingleObject(program, 30000) == WAIT_OBJECT_0;
    if (program)
        CloseHandle(program);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return stopped && ended;
}

bool e2e_svc_start(const char *name, const std::vector<std::string> &args)
{
    SC_HANDLE scm, s = svc_open(name, SERVICE_START, &scm);
    if (!s)
        return false;
    std::vector<std::wstring> wide;
    for (auto &a : args)
        wide.push_back(test_wide(a));
    // Filled only after `wide` is complete: the pointers lead into its strings, and a vector that
    // still grows could move them.
    std::vector<const wchar_t *> argv;
    for (auto &w : wide)
        argv.push_back(w.c_str());
    bool ok = StartServiceW(s, (DWORD)argv.size(), argv.empty() ? nullptr : argv.data());
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    std::string state;
    // STOPPED ends the wait as well, so a service that starts and gives up at once is reported as
    // a failure without using up the time limit.
    return ok && e2e_wait([&] {
        state = e2e_svc_state(name);
        return state == "RUNNING" || state == "STOPPED";
    }) && state == "RUNNING";
}

// --- shortcuts -------------------------------------------------------------

std::string e2e_link_target(const std::string &lnk)
{
    // Initialising fails when the thread already uses COM with another threading model. COM works
    // all the same then, but that initialisation is not ours to undo, which is why CoUninitialize
    // below depends on this result.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string r;
    IShellLinkW *link = nullptr;
    IPersistFile *file = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
            IID_IShellLinkW, (void **)&link)) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file)) &&
        SUCCEEDED(file->Load(test_wide(lnk).c_str(), STGM_READ))) {
        wchar_t path[MAX_PATH] = L"", args[1024] = L"";
        // SLGP_RAWPATH returns the path as it is stored, with environment variables not expanded.
        // The result is the path and, if there are any, a space and the arguments; "" when the
        // shortcut cannot be read.
        link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetArguments(args, 1024);
        r = narrow(path);
        if (*args)
            r += " " + narrow(args);
    }
    // The interfaces have to be released before CoUninitialize, after which they may no longer be
    // called.
    if (file)
        file->Release();
    if (link)
        link->Release();
    if (SUCCEEDED(init))
        CoUninitialize();
    return r;
}

// --- the product's state ---------------------------------------------------

static const char *const UNINSTALL_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vimo";
static const char *const RUN_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The registry form of the machine's trusted publisher store, with one subkey per certificate
// named after its SHA-1 hash. The state dumps it, and certs_delete builds key names below it.
static const char *const CERT_KEY =
    "HKLM\\Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates";
static const char *const FEATURE_KEY =
    "HKLM\\Software\\Wow6432Node\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl";

// The 64-bit FNV-1a hash; the multiplication is meant to wrap around. It shows whether a file's
// bytes changed without keeping them in the state text.
static uint64_t fnv1a(const std::string &data)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

static bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test comes first because the subtraction would wrap around for a string shorter
    // than TAIL.
    return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

// The entries of DIR as sorted names.
static std::vector<std::string> names_in(const std::string &dir, const char *pattern = "*")
{
    // A folder that does not exist gives an empty list, the same as one without a match, so
    // callers need not test for it. Sorting makes two listings comparable, since FindFirstFileW
    // promises no order.
    std::vector<std::string> r;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_wide(dir + "\\" + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return r;
    do {
        if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
            r.push_back(narrow(fd.cFileName));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(r.begin(), r.end());
    return r;
}

// Adds one line per entry below DIR: a folder as "./app/", a file as its path and the hash of its
// contents. A ".cid" file is listed by name alone, so its contents may differ between two states
// that count as equal.
static void files_state(const std::string &dir, const std::string &rel, std::string *out)
{
    for (const std::string &n : names_in(dir)) {
        std::string path = dir + "\\" + n, r = rel + "/" + n;
        // Just the log folder at the top is left out, since its files grow with every run. A
        // folder of that name further down would be "./app/log" and is compared like any other.
        if (r == "./log")
            continue;
        if (e2e_is_dir(path)) {
            *out += r + "/\n";
            files_state(path, r, out);
        } else if (ends_with(n, ".cid")) {
            *out += r + "\n";
        } else {
            char h[24];
            snprintf(h, sizeof h, " %016llx", (unsigned long long)fnv1a(e2e_read(path)));
            *out += r + h + "\n";
        }
    }
}

// Describes the installed product as lines of text under "# name" headings, made to be compared by
// e2e_state_diff. It waits for nothing; e2e_product_state does the waiting first.
static std::string product_state_now(void)
{
    // Values left out of the registry dumps because they can differ between equally installed
    // products: perr_seq, for one, goes up with a crash report, and svc_step changes when the
    // engine starts or shuts down.
    static const std::vector<std::string> own = {"svc_step", "ui_step", "updater_step",
        "updater_connected", "perr_seq"};
    static const struct { const char *name, *key; } keys[] = {
        {"vimo", "HKLM\\SOFTWARE\\Vimo"}, {"uninstall", UNINSTALL_KEY},
        {"feature", FEATURE_KEY},
        {"vimo_svc", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vimo_svc"},
        {"vimo_updater", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vimo_updater"},
    };
    std::string s = "# files\n";
    files_state(e2e_product_dir(), ".", &s);
    for (auto &k : keys)
        s += std::string("# ") + k.name + "\n" + e2e_reg_dump(k.key, own);
    s += "# run\n" + e2e_reg_get(RUN_KEY, "vimo") + "\n";
    // Only whether the service exists is noted, not whether it runs, so a start or stop that
    // happens while the state is read makes no difference.
    for (const char *svc : {"vimo_svc", "vimo_updater"})
        s += std::string("# ") + svc + " present " + (e2e_svc_state(svc).empty() ? "0" : "1") + "\n";
    s += "# certificates\n" + e2e_reg_dump(CERT_KEY);
    s += "# shortcuts\n";
    for (const std::string &dir : {e2e_common_programs(), folder(CSIDL_COMMON_DESKTOPDIRECTORY)})
        for (const std::string &n : names_in(dir, "Vimo*"))
            s += n + " -> " + e2e_link_target(dir + "\\" + n) + "\n";
    s += "# processes\n";
    // Only programs that run get a line, with their number: two processes of vimo.exe show as "2
    // vimo.exe". The services' own programs are not counted here.
    for (const char *p : {"vimo.exe", "vimo_br.exe", "vimo_plugin.exe", "vimo_setup.exe"})
        if (size_t n = e2e_pids(p).size())
            s += std::to_string(n) + " " + p + "\n";
    return s;
}

// Whether every running user interface of this session has come up. As it
// starts, it starts the engine service and waits for it, and only then makes
// its window; until then the engine may start at any moment, and while it
// starts the service manager holds its program file open. (The windows of
// another session's user interfaces are out of sight.)
static bool uis_up(void)
{
    DWORD session = 0, its = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::set<uint32_t> up;
    // Two rounds, because a search below the desktop (null) does not find message-only windows;
    // those are children of HWND_MESSAGE.
    for (HWND parent : {(HWND)nullptr, HWND_MESSAGE}) {
        // Each found window is passed back as the place to go on from, so the loop visits all
        // windows of the class; null ends it.
        for (HWND w = nullptr; (w = FindWindowExW(parent, w, PROD_UI_WINDOW_CLASS, nullptr));) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            up.insert(pid);
        }
    }
    // A user interface without such a window has not come up yet. With none running the answer is
    // true at once. A process that ended since the snapshot has no session any more and is passed
    // over.
    for (uint32_t pid : e2e_pids("vimo.exe"))
        if (!up.count(pid) && ProcessIdToSessionId(pid, &its) && its == session)
            return false;
    return true;
}

// The order counts: a user interface that is coming up may still start the engine, so the services
// are waited for after it. Either wait may run out, and the state is read all the same; the
// difference then shows in the comparison.
std::string e2e_product_state(void)
{
    e2e_wait(uis_up);
    e2e_svc_settle();
    return product_state_now();
}

// Compares by lines and how often each occurs, not by their order. A changed file gives two lines,
// "< " with its old hash and "> " with its new one; equal states give "".
std::string e2e_state_diff(const std::string &expected, const std::string &actual)
{
    std::multiset<std::string> a, b;
    std::istringstream ia(expected), ib(actual);
    for (std::string l; std::getline(ia, l);)
        a.insert(l);
    for (std::string l; std::getline(ib, l);)
        b.insert(l);
    std::string r;
    // A line is reported when it occurs more often on this side, and just once however many copies
    // are involved: twice in EXPECTED and once in ACTUAL gives a single "< " line.
    for (auto &l : a)
        if (b.count(l) < a.count(l) && r.find("< " + l + "\n") == std::string::npos)
            r += "< " + l + "\n";
    for (auto &l : b)
        if (a.count(l) < b.count(l) && r.find("> " + l + "\n") == std::string::npos)
            r += "> " + l + "\n";
    return r;
}

// Text for a failure message about services that did not stop: the log lines that speak of
// stopping, then the state and exit codes of both services, then the processes still alive. MARK
// counts from 0, the heading from 1.
std::string e2e_stop_lines_since(size_t mark)
{
    std::string r = "log from line " + std::to_string(mark + 1) + ":\n";
    for (const std::string &l : e2e_log_since(mark)) {
        bool shown = false;
        for (const char *s : {" ERROR: ", "updater", "svc->stop", "svc->svc", "vimo.exe"})
            shown = shown || l.find(s) != std::string::npos;
        if (shown && l.find("perr http") == std::string::npos &&
            l.find("httpd ERROR") == std::string::npos)
            r += l + "\n";
    }
    for (const char *svc : {"vimo_svc", "vimo_updater"}) {
        SERVICE_STATUS st;
        if (svc_status(svc, &st)) {
            r += std::string("service ") + svc + ": " + svc_state_name(st) + ", exit " +
                std::to_string(st.dwWin32ExitCode) + " (its own " +
                std::to_string(st.dwServiceSpecificExitCode) + ")\n";
        }
    }
    return r + e2e_processes("vimo.exe") + e2e_processes("vimo_svc.exe");
}

// Reads the whole state again in each round until it equals EXPECTED. The difference is kept
// outside the condition, so what comes back is that of the last look: "" on success, otherwise
// what was still different when the time ran out.
std::string e2e_state_settled(const std::string &expected, int limit_s)
{
    std::string diff;
    e2e_wait([&] { return (diff = e2e_state_diff(expected, e2e_product_state())).empty(); },
        limit_s);
    return diff;
}

// --- killing at a step -----------------------------------------------------

namespace {
// New lines of one log file, across its replacement by a new file: only
// lines written after the follower was made count.
struct follower_t {
    // The file is named by its path, but `id` says which file that was at the last look and
    // `offset` how far it was read. Both stay 0 while there has been no file, so a log that
    // appears later is read from its start.
    std::wstring path;
    uint64_t id = 0, offset = 0;
    // The bytes just before `offset` as last read: a file deleted and made
    // again (the installer does that to its temporary log) may get the same
    // file id and grow past the offset before it is looked at again, with
    // other bytes there.
    std::string before;
    // Bytes after the last line end read so far. They wait here until the rest of the line is
    // written, so callers never see half a line.
    std::string pending;
    static const size_t BEFORE = 256;

    explicit follower_t(const std::string &p) : path(test_wide(p))
    {
        if (identity(&id, &offset) && offset) {
            // The file may have grown since its size was taken, so the bytes read are cut to the
            // ones before `offset`. If fewer came back, the file was replaced or cut short in
            // between, and following starts at its beginning.
            uint64_t keep = std::min<uint64_t>(offset, BEFORE);
            if (read_from(offset - keep, &before) && before.size() >= keep)
                before.resize(keep);
            else
                offset = 0, before.clear();
        }
    }

    bool identity(uint64_t *file_id, uint64_t *size)
    {
        // Opened with no access rights at all: that is enough to ask for the file's index and
        // size, and it does not get in the way of the installer writing, renaming or deleting the
        // file.
        HANDLE f = CreateFileW(path.c_str(), 0,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
            nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION fi;
        bool ok = GetFileInformationByHandle(f, &fi);
        CloseHandle(f);
        *file_id = ((uint64_t)fi.nFileIndexHigh << 32) | fi.nFileIndexLow;
        *size = ((uint64_t)fi.nFileSizeHigh << 32) | fi.nFileSizeLow;
        return ok;
    }

    // The file from byte `from` to its end.
    bool read_from(uint64_t from, std::string *out)
    {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
            nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        LARGE_INTEGER at;
        at.QuadPart = (LONGLONG)from;
        SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
        char buf[65536];
        DWORD n;
        out->clear();
        while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n)
            out->append(buf, n);
        CloseHandle(f);
        return true;
    }

    // The lines completed since the last call. The file is opened anew each time, so a replacement
    // under the same path is noticed by its id, by a smaller size, or by other bytes before
    // `offset`.
    std::vector<std::string> lines(void)
    {
        uint64_t now_id, size;
        if (!identity(&now_id, &size))
            return {};
        // Another file now, or the same one made shorter: it is read from the start, and the
        // unfinished line of the old file is dropped, since its end will not come.
        if (now_id != id || size < offset) {
            id = now_id;
            offset = 0;
            before.clear();
            pending.clear();
        }
        if (size == offset)
            return {};
        std::string got;
        // Reading begins at the remembered bytes, not at `offset`, so that they can be compared
        // with what the file holds there now.
        uint64_t from = offset - before.size();
        if (!read_from(from, &got))
            return {};
        if (got.compare(0, before.size(), before)) {
            // Another file under the same id: all of it is new.
            pending.clear();
            if (!read_from(0, &got))
                return {};
            from = 0;
            before.clear();
        }
        pending.append(got, before.size(), std::string::npos);
        // Counted from what was read, not from `size`, as the file may have grown in between. With
        // offset 1000 and 256 remembered bytes, reading starts at 744; 300 bytes read means 44 new
        // ones, offset 1044, and the last 256 bytes are remembered for the next call.
        offset = from + got.size();
        size_t keep = (size_t)std::min<uint64_t>(offset, BEFORE);
        before = got.size() >= keep ? got.substr(got.size() - keep) :
            before.substr(before.size() - (keep - got.size())) + got;
        std::vector<std::string> r;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            r.push_back(no_cr(pending.substr(0, nl)));
            pending.erase(0, nl + 1);
        }
        return r;
    }
};
} // namespace

// The step path a line announces ("INSTALL->svc->extract_svc"), or "".
static std::string step_of(const std::string &line)
{
    static const std::string tag = "install NOTICE: ";
    size_t at = line.find(tag);
    if (at == std::string::npos)
        return "";
    std::string rest = line.substr(at + tag.size());
    // A step path is one word. Other notices, such as "killing svc", contain a space and are not
    // steps.
    if (rest.find(' ') != std::string::npos)
        return "";
    for (const char *word : {"INSTALL", "UPGRADE", "uninstall"}) {
        std::string w = word;
        // The word must be followed by the end or by "->", so "UPGRADE" and "UPGRADE->svc" count,
        // while a longer word that merely begins the same way does not.
        if (!rest.compare(0, w.size(), w) &&
            (rest.size() == w.size() || !rest.compare(w.size(), 2, "->")))
            return rest;
    }
    return "";
}

// Runs CMDLINE and ends it as soon as a log line ends with NEEDLE, then works out from the log
// which step it was in and which came before. When it ends by itself or the limit runs out,
// r.killed keeps its initial value; the transcript is filled in either case.
e2e_kill_t e2e_kill_at(const std::string &needle, const std::string &cmdline, int limit_s)
{
    e2e_kill_t r;
    // Made before the program starts, so lines left in the logs by earlier runs cannot match.
    std::vector<follower_t> logs = {follower_t(e2e_temp_log()), follower_t(e2e_final_log())};
    // The leading space makes NEEDLE stand for the whole end of a line: "svc->stop" does not match
    // a line that ends in "UPGRADE->svc->stop".
    std::string tail = " " + needle;
    HANDLE process = nullptr;
    if (!spawn_quiet(cmdline, &process))
        return r;
    r.pid = GetProcessId(process);
    // The logs are read again when their folders change, and at least every
    // 50 ms: reading them without a pause took the CPU the installer needs
    // to get to the step.
    std::vector<HANDLE> wakes = {process};
    for (const std::string &log : {e2e_temp_log(), e2e_final_log()})
        if (HANDLE n = test_folder_watch(log))
            wakes.push_back(n);
    ULONGLONG end = GetTickCount64() + (ULONGLONG)limit_s * 1000;
    for (bool done = false; !done;) {
        // Asked before the logs are read: once the program is known to have ended, this round
        // still picks up its last lines before the loop gives up. A match found in them is not
        // counted as a kill, as there was nothing left to kill.
        bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        for (auto &f : logs)
            for (auto &line : f.lines()) {
                r.transcript.push_back(line);
                // Only the first match kills, but the remaining lines of the round still go into
                // the transcript, because they show how far the program really got.
                if (!done && !ended && ends_with(line, tail)) {
                    TerminateProcess(process, 1);
                    r.killed = done = true;
                }
            }
        if (!done && (ended || GetTickCount64() > end)) {
            TerminateProcess(process, 1);
            done = true;
        } else if (!done) {
            // Index 0 is the process, the others are folder watches. A watch that fired has to be
            // armed again, or it would stay signalled and the loop would spin. A timeout returns a
            // value far above the handful of handles, so it is not taken for one.
            DWORD w = WaitForMultipleObjects((DWORD)wakes.size(), wakes.data(), FALSE, 50);
            if (w > WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + wakes.size())
                FindNextChangeNotification(wakes[w - WAIT_OBJECT_0]);
        }
    }
    // Starts at 1 because wakes[0] is the process, which is still waited for and closed below.
    for (size_t i = 1; i < wakes.size(); i++)
        FindCloseChangeNotification(wakes[i]);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    for (auto &f : logs) // what it wrote between the match and its end
        for (auto &line : f.lines())
            r.transcript.push_back(line);
    // The last step announced is the one it was killed in, the one before it the step it was
    // killed after: with steps a, b and c in the log, killed_in is c and killed_after is b.
    for (auto &line : r.transcript) {
        std::string step = step_of(line);
        if (!step.empty()) {
            r.killed_after = r.killed_in;
            r.killed_in = step;
        }
    }
    return r;
}

// --- the maker's servers, stood in for on loopback ---------------------------

struct e2e_server_impl {
    // Shared by the test's thread, one accepting thread per listener and one worker per
    // connection. The mode and the configuration text are set before the threads start and only
    // read afterwards, so they need no lock.
    e2e_conf_mode mode;
    std::string conf;
    // Index 0 answers configuration requests, index 1 takes the reports; accept_loop passes the
    // distinction on to its workers.
    SOCKET listeners[2] = {INVALID_SOCKET, INVALID_SOCKET};
    // A manual-reset event: once set it stays set, so it releases every worker that is holding
    // back an answer, however many there are.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> accepters;
    // Guards the lists below, which the accepting threads and the workers fill while the test
    // reads them. It is mutable because the reading methods are const.
    mutable std::mutex m;
    std::vector<std::thread> workers;
    // The sockets stay in this list, open, until the destructor closes them. A worker only shuts
    // its own down, so a socket number cannot be reused for something else while the destructor
    // still goes through the list.
    std::vector<SOCKET> clients;
    std::vector<e2e_event_t> events;
    std::vector<std::string> confs;
    // Filled together with `confs` under one lock, so entry i of either belongs to the same
    // request.
    std::vector<uint64_t> conf_ms;
    // An auto-reset event: a signal that comes while nobody waits is kept for the next wait, which
    // wait_events depends on.
    HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

// The port of a "host:port" build setting (0 when it names none).
static int port_of(const char *host)
{
    // The last colon counts: "localhost:8080" gives 8080.
    const char *colon = strrchr(host, ':');
    return colon ? atoi(colon + 1) : 0;
}

static SOCKET listen_on(int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    BOOL on = TRUE; // a port held by anyone else is an error, not shared
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 is refused here because bind would take it as a request for any free port, which the
    // installer would not know of.
    if (!port || bind(s, (sockaddr *)&a, sizeof a) || listen(s, 64)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

static void send_all(SOCKET c, const std::string &data)
{
    // send may take only a part of the data. An error ends it quietly: a client that hangs up
    // early is an ordinary event in these tests.
    for (size_t done = 0; done < data.size();) {
        int n = send(c, data.data() + done, (int)(data.size() - done), 0);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

static void reply(SOCKET c, int code, const std::string &body)
{
    // "Connection: close" announces one answer per connection, which fits serve: it reads a single
    // request.
    send_all(c, std::string("HTTP/1.1 ") + std::to_string(code) +
        (code == 200 ? " OK" : " Not Found") + "\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

static std::string url_decode(const std::string &s)
{
    std::string r;
    // "a%20b+c" gives "a b c". A '%' not followed by two hexadecimal digits is kept as it is, and
    // the length test keeps the look ahead inside the string.
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+')
            r += ' ';
        else if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit((unsigned char)s[i + 1]) &&
                 isxdigit((unsigned char)s[i + 2])) {
            r += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else
            r += s[i];
    }
    return r;
}

static void serve_api(e2e_server_impl *srv, SOCKET c, const std::string &path)
{
    {
        // The request is noted before it is answered, so the modes that answer late or not at all
        // are counted as well, and so are requests for another path.
        std::lock_guard<std::mutex> l(srv->m);
        srv->confs.push_back(path);
        srv->conf_ms.push_back(GetTickCount64());
    }
    SetEvent(srv->arrived);
    std::string body = srv->conf;
    if (path != "/client_cgi/win_install_init.json")
        return reply(c, 404, "");
    switch (srv->mode) {
    case CONF_404:
        return reply(c, 404, "");
    case CONF_SLOW:
        // Waits on the stop event instead of sleeping, so the destructor is not held up; if the
        // server ends first, no answer is sent.
        if (WaitForSingleObject(srv->stop, 3000) == WAIT_TIMEOUT)
            reply(c, 200, body);
        return;
    case CONF_CLOSE:
        return;
    case CONF_HANG:
        // The connection stays open without a byte until the server object is destroyed.
        WaitForSingleObject(srv->stop, INFINITE);
        return;
    case CONF_TRICKLE:
        // An answer that begins but never ends: the headers, an opening brace and then a space
        // every 1.5 s, which is still the start of correct JSON. A client that gives up only after
        // a silence would wait on.
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\n\r\n{");
        while (WaitForSingleObject(srv->stop, 1500) == WAIT_TIMEOUT)
            if (send(c, " ", 1, 0) != 1)
                return;
        return;
    case CONF_GARBAGE:
        return reply(c, 200, "<html>this is not json</html>");
    case CONF_STATUS_ONLY:
        // Neither a length nor a body: the client learns that the answer is over when serve shuts
        // the connection down.
        return send_all(c, "HTTP/1.1 200 OK\r\n\r\n");
    case CONF_OK:
        return reply(c, 200, body);
    }
}

static void serve_report(e2e_server_impl *srv, SOCKET c, const std::string &target)
{
    e2e_event_t e;
    size_t q = target.find('?');
    e.path = target.substr(0, q);
    e.ms = GetTickCount64();
    std::istringstream query(q == std::string::npos ? "" : target.substr(q + 1));
    // The query is split at '&' before anything is decoded, so an encoded '&' (%26) inside a value
    // stays part of it.
    for (std::string pair; std::getline(query, pair, '&');) {
        size_t eq = pair.find('=');
        std::string k = url_decode(pair.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
        // Parameters not listed here are ignored. has_info tells an empty "info" from a missing
        // one, and of "build" only the first line is kept.
        if (k == "id")
            e.id = v;
        else if (k == "info")
            e.info = v, e.has_info = true;
        else if (k == "track_download_id")
            e.dl = v;
        else if (k == "cid")
            e.cid = v;
        else if (k == "ver")
            e.ver = v;
        else if (k == "build")
            e.build = v.substr(0, v.find('\n'));
    }
    {
        // Stored and signalled before the reply goes out, so once the installer has its answer the
        // test is sure to find the event.
        std::lock_guard<std::mutex> l(srv->m);
        srv->events.push_back(e);
    }
    SetEvent(srv->arrived);
    reply(c, 200, "{}");
}

static void serve(e2e_server_impl *srv, SOCKET c, bool api)
{
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a body is not looked at. The 64 KB limit
    // stops a client that never sends that line.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        req.append(buf, (size_t)n);
    }
    // "GET TARGET HTTP/1.1"
    size_t a = req.find(' '), b = a == std::string::npos ? a : req.find(' ', a + 1);
    // Without two spaces there is no target, and the connection ends without an answer.
    if (b != std::string::npos) {
        std::string target = req.substr(a + 1, b - a - 1);
        if (api)
            serve_api(srv, c, target.substr(0, target.find('?')));
        else
            serve_report(srv, c, target);
    }
    // Tells the client that nothing more will come. The socket is closed later, by the destructor.
    shutdown(c, SD_SEND);
}

static void accept_loop(e2e_server_impl *srv, int which)
{
    for (;;) {
        SOCKET c = accept(srv->listeners[which], nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return; // the listener was closed: the server stops
        // Socket and worker are added under one lock. The new worker may start at once, but it has
        // to wait for the lock before it can record anything.
        std::lock_guard<std::mutex> l(srv->m);
        srv->clients.push_back(c);
        srv->workers.emplace_back(serve, srv, c, which == 0);
    }
}

e2e_server_t::e2e_server_t(e2e_conf_mode mode, const std::string &conf) : impl(new e2e_server_impl)
{
    static WSADATA wsa;
    // A static initialiser, so Winsock is started once for the whole process, by the first server
    // made, and stays up for the ones after it.
    static int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    (void)started;
    impl->mode = mode;
    impl->conf = conf;
    impl->listeners[0] = listen_on(port_of(VIMO_API_HOST));
    impl->listeners[1] = listen_on(port_of(VIMO_REPORT_HOST));
    // A port that could not be had gets no thread; ok() then answers false, and the destructor
    // still works.
    for (int i = 0; i < 2; i++)
        if (impl->listeners[i] != INVALID_SOCKET)
            impl->accepters.emplace_back(accept_loop, impl, i);
}

e2e_server_t::~e2e_server_t()
{
    // The order of this shutdown matters. The event frees workers that hold back an answer;
    // closing the listeners ends the accepting threads; only when those are joined can no further
    // client or worker be added.
    SetEvent(impl->stop);
    for (SOCKET &s : impl->listeners)
        if (s != INVALID_SOCKET)
            closesocket(s);
    for (auto &t : impl->accepters)
        t.join();
    {
        std::lock_guard<std::mutex> l(impl->m);
        // Wakes workers that still wait in recv or send.
        for (SOCKET c : impl->clients)
            shutdown(c, SD_BOTH);
    }
    // Joined without the lock: a worker may still need it to record its request, and would wait
    // for ever if it were held here. The accepting threads are gone, so the list no longer
    // changes.
    for (auto &t : impl->workers)
        t.join();
    for (SOCKET c : impl->clients)
        closesocket(c);
    CloseHandle(impl->stop);
    CloseHandle(impl->arrived);
    delete impl;
}

bool e2e_server_t::ok(void) const
{
    return impl->listeners[0] != INVALID_SOCKET && impl->listeners[1] != INVALID_SOCKET;
}

// Returns a copy, so the caller can go through it while new events arrive. An empty DL selects all
// events.
std::vector<e2e_event_t> e2e_server_t::events(const std::string &dl) const
{
    std::lock_guard<std::mutex> l(impl->m);
    std::vector<e2e_event_t> r;
    for (auto &e : impl->events)
        if (dl.empty() || e.dl == dl)
            r.push_back(e);
    return r;
}

std::vector<std::string> e2e_server_t::conf_requests(void) const
{
    std::lock_guard<std::mutex> l(impl->m);
    return impl->confs;
}

std::vector<uint64_t> e2e_server_t::conf_times(void) const
{
    std::lock_guard<std::mutex> l(impl->m);
    return impl->conf_ms;
}

bool e2e_server_t::wait_events(size_t count, const std::string &dl, int limit_s) const
{
    ULONGLONG end = GetTickCount64() + (ULONGLONG)limit_s * 1000;
    // Counted anew after each wake-up, because the signal is also given for configuration requests
    // and for events of other downloads. An event that arrives between the count and the wait
    // leaves the signal set, so it is not missed.
    while (events(dl).size() < count) {
        ULONGLONG now = GetTickCount64();
        if (now > end)
            return false;
        WaitForSingleObject(impl->arrived, (DWORD)(end - now));
    }
    return true;
}

// --- a clean machine ---------------------------------------------------------

// What of the product is installed (its key, services and folder), each
// followed by "; ".
static std::string product_installed(void)
{
    std::string left;
    if (e2e_reg_has("HKLM\\SOFTWARE\\Vimo"))
        left += "HKLM\\SOFTWARE\\Vimo; ";
    for (const char *name : {"vimo_svc", "vimo_updater"}) {
        std::string state = e2e_svc_state(name);
        if (!state.empty())
            left += std::string("service ") + name + " " + state + "; ";
    }
    if (e2e_exists(e2e_product_dir()))
        left += e2e_product_dir() + "; ";
    return left;
}

// What is installed plus the product's programs that still run. e2e_machine_fresh leaves the
// programs out and asks only about the key, the services and the folder.
std::string e2e_product_left(void)
{
    std::string left = product_installed();
    for (const char *p : {"vimo.exe", "vimo_svc.exe", "vimo_updater.exe"})
        if (!e2e_pids(p).empty())
            left += std::string(p) + " runs; ";
    return left;
}

void e2e_install_silently(void)
{
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    // An ASSERT only leaves this function; a caller that must not go on after a failed install has
    // to check for it, for instance with ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(r.rc, 0) << r.err;
}

bool e2e_machine_fresh(void)
{
    return product_installed().empty();
}

static void svc_delete(const char *name)
{
    // A service marked for deletion goes away only when it is stopped and the last handle to it is
    // closed. That is why it is stopped first, and why the wait below comes after the handles are
    // closed.
    e2e_svc_stop(name);
    SC_HANDLE scm, s = svc_open(name, DELETE, &scm);
    if (!s)
        return;
    DeleteService(s);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    e2e_wait([&] { return e2e_svc_state(name).empty(); });
}

static void reg_delete_tree(const std::string &key)
{
    std::wstring sub;
    HKEY root = reg_root(key, &sub);
    if (root)
        RegDeleteTreeW(root, sub.c_str());
    HKEY parent;
    size_t cut = sub.rfind(L'\\');
    // The key itself is deleted through its parent, in case the tree delete left it empty:
    // "SOFTWARE\\Vimo" is cut into the parent "SOFTWARE" and the name "Vimo". A key that is
    // already gone makes this fail without consequence.
    if (root && cut != std::wstring::npos &&
        !RegOpenKeyExW(root, sub.substr(0, cut).c_str(), 0, KEY_WRITE | KEY_WOW64_64KEY, &parent)) {
        RegDeleteKeyW(parent, sub.substr(cut + 1).c_str());
        RegCloseKey(parent);
    }
}

// The publisher certificates of the product in the machine's store.
static void certs_delete(void)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPublisher");
    if (!store)
        return;
    std::wstring publisher = test_wide(VIMO_PUBLISHER);
    std::vector<PCCERT_CONTEXT> found; // deleted after the walk: Wine's walk never ends otherwise
    std::vector<std::string> keys;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) {
        wchar_t name[512]; // the subject's organisation: the publisher
        CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, (void *)szOID_ORGANIZATION_NAME, name, 512);
        BYTE hash[20];
        DWORD n = sizeof hash;
        // The organisation only has to contain the publisher's name. A SHA-1 hash is 20 bytes,
        // which is what the buffer holds.
        if (!wcsstr(name, publisher.c_str()) ||
            !CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n))
            continue;
        // The walk frees each certificate when it moves on to the next, so one that is kept needs
        // a reference of its own. CertDeleteCertificateFromStore below gives that reference back.
        found.push_back(CertDuplicateCertificateContext(c));
        std::string key = std::string(CERT_KEY) + "\\";
        // Spells the key's name as the store does, two upper-case digits per byte, 40 for the
        // whole hash.
        for (DWORD i = 0; i < n; i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02X", hash[i]);
            key += hex;
        }
        keys.push_back(key);
    }
    for (PCCERT_CONTEXT c : found)
        CertDeleteCertificateFromStore(c);
    CertCloseStore(store, 0);
    // Wine answers the delete with success and keeps the certificate in its
    // registry key (named after the hash) all the same.
    for (const std::string &k : keys)
        reg_delete_tree(k);
}

std::string e2e_product_remove(void)
{
    // The programs that start the services go first (the user interface
    // starts the engine as it comes up). The services are stopped while their
    // programs run: Wine's service manager does not see a killed service
    // program end, and would wait for it.
    for (const char *p : {"vimo_setup.exe", "vimo.exe", "vimo_br.exe", "vimo_plugin.exe"})
        e2e_kill_all(p);
    e2e_svc_stop("vimo_svc");
    e2e_svc_stop("vimo_updater");
    for (const char *p : {"vimo_svc.exe", "vimo_updater.exe"})
        e2e_kill_all(p);
    svc_delete("vimo_svc");
    svc_delete("vimo_updater");
    // The files come after the programs and services, since the file of a running program cannot
    // be deleted.
    e2e_remove(e2e_product_dir());
    e2e_remove(e2e_local_appdata() + "\\Vimo");
    e2e_remove(e2e_temp_log());
    e2e_remove(std::string(E2E_SETUP) + "_extracted");
    for (const std::string &dir : {e2e_common_programs(), folder(CSIDL_COMMON_DESKTOPDIRECTORY)})
        for (const std::string &n : names_in(dir, "Vimo*"))
            e2e_remove(dir + "\\" + n);
    reg_delete_tree("HKLM\\SOFTWARE\\Vimo");
    reg_delete_tree(UNINSTALL_KEY);
    reg_delete_tree("HKCU\\Software\\MozillaPlugins");
    e2e_reg_delete(RUN_KEY, "vimo");
    // The names of the subkeys are collected first and the values deleted in a second pass. Only
    // the product's own values go; the keys themselves belong to Windows and stay.
    HKEY features = reg_open(FEATURE_KEY, KEY_READ);
    std::vector<std::string> feature_keys;
    if (features) {
        wchar_t name[256];
        for (DWORD i = 0;; i++) {
            DWORD len = 256;
            if (RegEnumKeyExW(features, i, name, &len, nullptr, nullptr, nullptr, nullptr))
                break;
            feature_keys.push_back(std::string(FEATURE_KEY) + "\\" + narrow(name));
        }
        RegCloseKey(features);
    }
    for (const std::string &k : feature_keys) {
        e2e_reg_delete(k, "vimo_br.exe");
        e2e_reg_delete(k, "vimo_br.vshost.exe");
    }
    certs_delete();
    // The results of the single steps are not looked at; this check decides. "" means removed,
    // anything else names what is still there.
    return e2e_product_left();
}

// --- a background program's end, a fault from outside, archives ---------------

bool e2e_proc_exit(e2e_proc_t &p, uint32_t *code, int limit_s)
{
    // Waits without ending anything: on a timeout the program goes on running and *CODE is left
    // alone. The handle stays with P, whose kill still closes it.
    DWORD c;
    if (!p.process || WaitForSingleObject(p.process, (DWORD)limit_s * 1000) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(p.process, &c))
        return false;
    *code = c;
    return true;
}

e2e_fault_t e2e_fault_at(const std::string &log, const std::string &needle,
    const std::string &cmdline, int limit_s)
{
    // Starts CMDLINE, waits for a log line that contains NEEDLE, starts a faulting thread in the
    // program and waits for its end. `why` is filled when no such thread could be started; both
    // outcomes end the loop.
    e2e_fault_t r;
    follower_t follower(log);
    HANDLE process = nullptr;
    if (!spawn_quiet(cmdline, &process)) {
        r.why = "cannot start " + cmdline + ": error " + std::to_string(GetLastError());
        return r;
    }
    ULONGLONG end = GetTickCount64() + (ULONGLONG)limit_s * 1000;
    while (!r.faulted && r.why.empty()) {
        // The 20 ms wait is also the pause between two looks at the log. As in e2e_kill_at, the
        // end is asked for before the lines are read.
        bool ended = WaitForSingleObject(process, 20) == WAIT_OBJECT_0;
        bool seen = false;
        for (auto &line : follower.lines())
            seen = seen || line.find(needle) != std::string::npos;
        if (seen && !ended) {
            // Address 8 is never mapped: the thread faults on its first instruction.
            HANDLE t = CreateRemoteThread(process, nullptr, 0,
                (LPTHREAD_START_ROUTINE)(ULONG_PTR)8, nullptr, 0, nullptr);
            r.faulted = t;
            if (t)
                CloseHandle(t);
            else
                r.why = "CreateRemoteThread failed: " + std::to_string(GetLastError());
        } else if (ended) {
            r.why = "it ended before " + log + " showed [" + needle + "]";
        } else if (GetTickCount64() > end) {
            r.why = log + " did not show [" + needle + "]";
        }
    }
    // LIMIT_S covers both the wait for the line and the program's end, so only the rest is left
    // here; when it is used up, the program is looked at once without waiting.
    ULONGLONG now = GetTickCount64();
    r.ended = WaitForSingleObject(process, now < end ? (DWORD)(end - now) : 0) ==
        WAIT_OBJECT_0;
    DWORD code = 0;
    // It survived the fault or never got one: it is ended here so that nothing keeps running, and
    // `ended` stays false so the caller can tell this from an end of its own.
    if (!r.ended) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    } else if (GetExitCodeProcess(process, &code)) {
        r.rc = code;
    }
    CloseHandle(process);
    return r;
}

// Runs however the test is left, also after a failed ASSERT. Declared at the start of a test, it
// is destroyed after the helpers and servers declared later, so those are gone when the product is
// removed.
e2e_product_guard_t::~e2e_product_guard_t()
{
    EXPECT_EQ(e2e_product_remove(), "") << "the product is still on the machine";
}

bool e2e_wine(void)
{
    // Wine's ntdll exports this function and Windows' does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
}

static uint64_t tar_octal(const char *p, size_t n)
{
    uint64_t v = 0;
    // A tar number is octal text that ends in a space or a zero, where this stops: "00000001750"
    // is 1000. A field without digits gives 0.
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; i++)
        v = v * 8 + (uint64_t)(p[i] - '0');
    return v;
}

// The "path" record of a pax extended header, or "".
static std::string pax_path(const std::string &block)
{
    // A record is "LEN key=value" and a line end, and LEN counts all of it, its own digits
    // included. In "18 path=app/a.txt" the space is at 2, so 18 - 2 - 2 = 14 characters follow it:
    // "path=app/a.txt". A record that does not fit the block ends the search.
    for (size_t at = 0; at < block.size();) {
        size_t len = (size_t)atoi(block.c_str() + at), sp = block.find(' ', at);
        if (!len || sp == std::string::npos || at + len > block.size())
            break;
        std::string rec = block.substr(sp + 1, at + len - sp - 2); // without the '\n'
        if (!rec.compare(0, 5, "path="))
            return rec.substr(5);
        at += len;
    }
    return "";
}

// Reads a tar archive into a map from path to member. A header block of 512 bytes is followed by
// the data, filled up to whole blocks. Where a path occurs twice, the later member wins, as it
// would when unpacking.
std::map<std::string, e2e_tar_member_t> e2e_tar_members(const std::string &archive)
{
    std::map<std::string, e2e_tar_member_t> t;
    std::string long_name;
    for (size_t at = 0; at + 512 <= archive.size();) {
        const char *h = archive.data() + at;
        if (!h[0])
            break; // the end-of-archive blocks
        uint64_t size = tar_octal(h + 124, 12);
        char type = h[156];
        std::string data = archive.substr(at + 512, size);
        // Rounds the data up to whole blocks: 700 bytes take (700 + 511) / 512 = 2 of them, so the
        // next header is 512 + 1024 = 1536 bytes further on.
        at += 512 + (size + 511) / 512 * 512;
        // Both kinds carry a name too long for the header of the member that follows: 'L' as plain
        // text ended by a zero, 'x' as a pax record. The name is kept for that one member and then
        // cleared.
        if (type == 'L' || type == 'x') {
            long_name = type == 'L' ? std::string(data.c_str()) : pax_path(data);
            continue;
        }
        if (type == 'g')
            continue; // global pax records name no member
        // The name and prefix fields have no terminating zero when they are full, hence strnlen
        // with the size of the field.
        std::string name(h, strnlen(h, 100)), prefix(h + 345, strnlen(h + 345, 155));
        std::string path = !long_name.empty() ? long_name :
            prefix.empty() ? name : prefix + "/" + name;
        long_name.clear();
        // Folders are stored with a '/' at the end; without it their names equal the ones
        // tree_members makes.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        // Adds the folders that a path implies, since an archive need not list them: "image/a/b"
        // also yields "image" and "image/a". Without them e2e_tar_diff would find these folders
        // only on the disk.
        for (size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
            t[path.substr(0, cut)].type = '5';
        e2e_tar_member_t &e = t[path];
        // Old archives mark a plain file with a zero byte instead of '0'.
        e.type = type ? type : '0';
        e.data = data;
        e.mtime = (int64_t)tar_octal(h + 136, 12);
    }
    return t;
}

// Folders ('5') and files ('0', with their bytes) under DIR by their names
// with '/'.
static void tree_members(const std::string &dir, const std::string &rel,
    std::map<std::string, e2e_tar_member_t> *t)
{
    for (const std::string &n : names_in(dir)) {
        std::string path = rel.empty() ? n : rel + "/" + n;
        // The reference stays good while the recursion adds entries, because a std::map does not
        // move its elements.
        e2e_tar_member_t &e = (*t)[path];
        e.type = e2e_is_dir(dir + "\\" + n) ? '5' : '0';
        if (e.type == '5')
            tree_members(dir + "\\" + n, path, t);
        else
            e.data = e2e_read(dir + "\\" + n);
    }
}

std::string e2e_tar_diff(const std::string &tar, const std::string &dir)
{
    std::map<std::string, e2e_tar_member_t> want = e2e_tar_members(e2e_read(tar)), have;
    // An archive that is missing or cannot be read has no members; without this test it would
    // count as equal to an empty folder.
    if (want.empty())
        return "no members in " + tar + "\n";
    tree_members(dir, "", &have);
    std::string r;
    for (auto &w : want) {
        auto h = have.find(w.first);
        // Links and other special members have no counterpart in what tree_members builds, so they
        // are reported before anything is compared. Times are not compared.
        if (w.second.type != '0' && w.second.type != '5')
            r += std::string("a member of type '") + w.second.type + "': " + w.first + "\n";
        else if (h == have.end())
            r += "only in the archive: " + w.first + "\n";
        else if (h->second.type != w.second.type || h->second.data != w.second.data)
            r += "differs: " + w.first + "\n";
    }
    for (auto &h : have)
        if (!want.count(h.first))
            r += "only in the folder: " + h.first + "\n";
    return r;
}

// --- installers with other payloads --------------------------------------------

bool e2e_payload_swap(const std::string &from, const std::string &to, const std::string &payload)
{
    // The helper takes the payload as a file, so it is written beside TO for the duration of the
    // call and removed whether the helper succeeded or not.
    std::string tar = to + ".payload.tar";
    bool ok = e2e_write(tar, payload) &&
        e2e_run("\"" + e2e_helper("payload_swap.exe") + "\" \"" + from + "\" \"" + to + "\" \"" +
            tar + "\"").rc == 0;
    e2e_remove(tar);
    return ok;
}

// --- kill tables: the step record; DWORD values ------------------------------

std::string e2e_kill_record_check(const e2e_kill_t &k, const std::string &expected,
    const char *before)
{
    std::string rec = e2e_reg_get("HKLM\\SOFTWARE\\Vimo", "install_step");
    // BEFORE gives the record to expect from before the killed step, for the cases where it is not
    // the step the log showed last.
    std::string prev = before ? before : k.killed_after;
    // For "killed" two records are right, because the kill may land just before or just after the
    // step is recorded: killed in UPGRADE->b after UPGRADE->a, either of them passes. Any other
    // EXPECTED has to match exactly.
    if (expected == "killed" ? rec == k.killed_in || rec == prev : rec == expected)
        return "";
    return "record [" + rec + "], expected [" + expected + "], killed in [" + k.killed_in +
        "] after [" + k.killed_after + "]";
}

// Creates the key when it is missing, like e2e_reg_set. A value set to 3 here reads back through
// e2e_reg_get as "0x3".
bool e2e_reg_set_dword(const std::string &key, const std::string &name, uint32_t data)
{
    std::wstring sub;
    HKEY root = reg_root(key, &sub), k;
    if (!root || RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                     nullptr, &k, nullptr))
        return false;
    DWORD d = data;
    bool ok = !RegSetValueExW(k, test_wide(name).c_str(), 0, REG_DWORD, (const BYTE *)&d, sizeof d);
    RegCloseKey(k);
    return ok;
}
