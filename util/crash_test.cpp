// Copyright Vimo. Tests of the crash handling and of minidumps. The crashes
// happen in a child: this program started again with one test selected and
// $CRASH_TEST_MODE telling it how to crash.
#include "util/crash.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <dbghelp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/win32/handle.h"
#include "util/zerr.h"

namespace {

// The exception code in a minidump's exception stream; 0 when it has none.
uint32_t dump_exception_code(const std::string &d)
{
    auto u32 = [&](size_t off) -> uint32_t {
        uint32_t v = 0;
        if (off + 4 <= d.size())
            memcpy(&v, d.data() + off, 4);
        return v;
    };
    uint32_t count = u32(8), dir = u32(12);
    for (uint32_t i = 0; i < count; i++) {
        if (u32(dir + 12 * i) == 6) // ExceptionStream: thread id, alignment, record
            return u32(u32(dir + 12 * i + 8) + 8);
    }
    return 0;
}

// The shared test sink, under this file's names.
using captured = test_line;
std::vector<test_line> &lines = test_lines;
const zerr_sink_fn capture = test_capture;

std::string dump_log(void)
{
    std::string s;
    for (auto &l : lines)
        s += sv_fmt("%x %s\n", l.flags, l.msg.c_str());
    return s;
}

TEST(Crash, MinidumpFileThatCannotBeCreated)
{
    std::string path = scratch_dir() + "/missing/x.dmp";
    lines.clear();
    zerr_sink_add(10, 7, capture, nullptr);
    EXPECT_EQ(minidump_write(nullptr, path.c_str()), 255);
    zerr_sink_del(capture, nullptr);
    bool found = false;
    for (auto &l : lines) {
        found |= l.msg.rfind("failed z_CreateFile " + path + ": 3 ", 0) == 0 &&
            (l.flags & (0xff0000 | L_MASK)) == (ZM_UTIL | L_ERR);
    }
    EXPECT_TRUE(found) << dump_log();
}

// What a full-memory dump of this process can hold: its committed memory
// that can be read.
uint64_t readable_memory(void)
{
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION m;
    for (const char *a = nullptr; VirtualQuery(a, &m, sizeof m) == sizeof m;
         a = (const char *)m.BaseAddress + m.RegionSize) {
        if (m.State == MEM_COMMIT && !(m.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
            total += m.RegionSize;
    }
    return total;
}

// A full-memory dump holds the process as it was when the dump was asked
// for, not what the debugging library read into it while writing (every
// module's symbols, were it to start its symbol handler that way).
TEST(Crash, AFullMemoryDumpHoldsTheProcessAsItWas)
{
    const unsigned type = minidump_type;
    minidump_type = MiniDumpWithDataSegs | MiniDumpWithFullMemory | MiniDumpWithHandleData;
    std::string path = scratch_dir() + "/full.dmp";
    uint64_t held = readable_memory();
    int rc = minidump_write(nullptr, path.c_str());
    minidump_type = type;
    uint64_t size = test_read_file(path).size();
    DeleteFileW(test_wide(path).c_str());
    ASSERT_EQ(rc, 0);
    EXPECT_GT(size, held / 2) << "the dump holds too little to be a full one";
    EXPECT_LT(size, held + held / 2) << "the process held " << held / 1024 << " kB";
}

// The child's side: set up as the installer does, then crash as told.
std::string child_dir;
const char *child_log(void)
{
    static std::string log;
    log = child_dir + "/install.log";
    return log.c_str();
}

int *volatile bad_ptr;
HANDLE second_go; // two_threads: lets the second thread fault

void child_crash_cb(int sig)
{
    const char *mode = getenv("CRASH_TEST_MODE");
    EXCEPTION_POINTERS *ei = crash_exception_info();
    std::string note = sv_fmt("sig %d code %x\n", sig,
        ei ? (unsigned)ei->ExceptionRecord->ExceptionCode : 0u);
    // Appended: a second call would show.
    file_write_all((child_dir + "/callback.txt").c_str(), note.data(), (int64_t)note.size(),
        "ab");
    // A full dump takes Wine long: one crash kind writes one.
    report_write(ZM_OTHER, child_dir.c_str(), "install_failed", "install failed report", 1,
        !strcmp(mode, "segv"));
    if (!strcmp(mode, "two_threads")) {
        // the other thread faults while this callback still runs
        SetEvent(second_go);
        Sleep(1000);
    } else if (!strcmp(mode, "callback_fault")) {
        *bad_ptr = 2;
    } else if (!strcmp(mode, "stall")) {
        Sleep(INFINITE);
    }
}

// main_goes_on: the main thread carries on while another thread crashes,
// and would end the run with 0 the moment it saw the report begin.
void main_carries_on(void)
{
    std::string started = child_dir + "/callback.txt";
    for (int i = 0; i < 600000; i++) {
        if (GetFileAttributesA(started.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::string note = "the main thread ran during the report\n";
            file_write_all((child_dir + "/main.txt").c_str(), note.data(),
                (int64_t)note.size(), "wb");
            ExitProcess(0);
        }
        Sleep(1);
    }
}

DWORD WINAPI thread_fault(void *go)
{
    if (go)
        WaitForSingleObject(go, INFINITE);
    *bad_ptr = 1;
    return 0;
}

LONG WINAPI other_filter(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST(CrashChild, Crash)
{
    const char *mode = getenv("CRASH_TEST_MODE");
    const char *dir = getenv("CRASH_TEST_DIR");
    if (!mode || !dir)
        GTEST_SKIP() << "runs as a child of Crash.*";
    child_dir = dir;
    std::string log = "first line\nsecond line\n";
    file_write_all(child_log(), log.data(), (int64_t)log.size(), "wb");
    perr_hooks.log_path = child_log;
    // Only the exception stream of the dump is looked at: a small dump will do.
    minidump_type = MiniDumpNormal;
    crash_handler_install(child_crash_cb, 0);
    // Later filters neither replace the crash filter nor fail.
    if (SetUnhandledExceptionFilter(other_filter) != nullptr)
        _exit(3);
    if (!strcmp(mode, "segv")) {
        *bad_ptr = 1;
    } else if (!strcmp(mode, "thread") || !strcmp(mode, "callback_fault") ||
        !strcmp(mode, "two_threads")) {
        // on threads the runtime never saw
        if (!strcmp(mode, "two_threads")) {
            second_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CloseHandle(CreateThread(nullptr, 0, thread_fault, second_go, 0, nullptr));
        }
        WaitForSingleObject(CreateThread(nullptr, 0, thread_fault, nullptr, 0, nullptr),
            INFINITE);
    } else if (!strcmp(mode, "main_goes_on")) {
        second_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, thread_fault, second_go, 0, nullptr));
        SetEvent(second_go);
        main_carries_on();
    } else if (!strcmp(mode, "stall")) {
        // A report that never ends: the process ends all the same.
        crash_report_limit_set(2000);
        WaitForSingleObject(CreateThread(nullptr, 0, thread_fault, nullptr, 0, nullptr),
            INFINITE);
    } else if (!strcmp(mode, "pool")) {
        // a work item of the system's thread pool, where WinHTTP's callbacks run
        QueueUserWorkItem(thread_fault, nullptr, WT_EXECUTEDEFAULT);
        Sleep(INFINITE);
    } else if (!strcmp(mode, "abort")) {
        abort();
    } else if (!strcmp(mode, "breakpoint")) {
        DebugBreak();
    } else if (!strcmp(mode, "second_fatal")) {
        // The first fatal message runs the handler (which returns here); the
        // second finds it used and stops on the breakpoint.
        zerr_fatal_handler_set([] {});
        zerr(ZM_UTIL | L_CRIT | L_FATAL, "first fatal");
        zexit(ZM_UTIL, "second fatal");
    }
    _exit(4);
}

// Runs this program as a crashing child; its exit code (-1: did not end).
int child_run(const std::string &dir, const char *mode)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = std::wstring(L"\"") + exe + L"\" --gtest_filter=CrashChild.Crash";
    SetEnvironmentVariableA("CRASH_TEST_MODE", mode);
    wchar_t *wdir = utf8_to_utf16(dir.c_str());
    SetEnvironmentVariableW(L"CRASH_TEST_DIR", wdir);
    free(wdir);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
        &si, &pi);
    SetEnvironmentVariableA("CRASH_TEST_MODE", nullptr);
    SetEnvironmentVariableA("CRASH_TEST_DIR", nullptr);
    if (!ok)
        return -2;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return (int)code;
}

TEST(Crash, ChildCrashWritesReportAndDump)
{
    struct {
        const char *mode;
        const char *note;
        bool dump;
    } cases[] = {
        {"segv", "sig 11 code c0000005\n", true},
        {"abort", "sig 11 code e1212012\n", false},
        // A breakpoint is passed on as a non-continuable exception, which
        // comes back as the crash.
        {"breakpoint", "sig 11 code ffffffff\n", false},
        // The same for the breakpoint after a second fatal message.
        {"second_fatal", "sig 11 code ffffffff\n", false},
        // Crashes on threads the runtime did not start.
        {"thread", "sig 11 code c0000005\n", false},
        {"pool", "sig 11 code c0000005\n", false},
        // A fault inside the callback ends the run where the report got to,
        // and a crash on another thread while the callback runs waits for
        // it: neither reaches the system's debugger, which would keep the
        // process from ending (Wine's crash dialog waits for a click).
        {"callback_fault", "sig 11 code c0000005\n", false},
        {"two_threads", "sig 11 code c0000005\n", false},
        // The main thread, which does the work, stands still from the
        // moment another thread crashed: it neither changes anything nor
        // ends the process while the report is written.
        {"main_goes_on", "sig 11 code c0000005\n", false},
        // A report that stalls still ends the process with 1.
        {"stall", "sig 11 code c0000005\n", false},
    };
    std::string base_dir = scratch_dir();
    for (auto &c : cases) {
        std::string dir = base_dir + "/" + c.mode;
        mkdir_p(dir.c_str(), 0777);
        EXPECT_EQ(child_run(dir, c.mode), 1) << c.mode << " (-1: did not end)";
        EXPECT_EQ(test_read_file(dir + "/callback.txt"), c.note) << c.mode;
        std::vector<std::string> logs = test_list(dir, "*_install_failed.log");
        std::vector<std::string> dumps = test_list(dir, "*_install_failed.dmp");
        ASSERT_EQ(logs.size(), 1u) << c.mode;
        ASSERT_EQ(dumps.size(), c.dump ? 1u : 0u) << c.mode;
        EXPECT_FALSE(file_exists((dir + "/main.txt").c_str())) << c.mode;
        std::string report = test_read_file(dir + "/" + logs[0]);
        EXPECT_EQ(report.rfind("install_failed install failed report\n", 0), 0u) << report;
        EXPECT_NE(report.find("last 128KB of log file:\nfirst line\nsecond line\n\n"),
            std::string::npos) << report;
        if (c.dump) {
            EXPECT_EQ(dumps[0], logs[0].substr(0, logs[0].size() - 4) + ".dmp");
            std::string dump = test_read_file(dir + "/" + dumps[0]);
            EXPECT_EQ(dump.substr(0, 4), "MDMP");
            EXPECT_EQ(dump_exception_code(dump), 0xc0000005u);
        }
    }
}

} // namespace
