// Copyright Vimo. A crash on a thread other than the installer's main one (a
// thread started from outside, as anything injected into the process could)
// ends the run as a crash: exit code 1, the crash event at the report server
// and, once the product's log folder is known, a complete install-failed
// report with the log's tail and a minidump a debugger can read, counted in
// "perr_seq". The main thread stands still meanwhile, and the next run
// finishes what the crashed one left.
#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";

std::string log_dir(void)
{
    return e2e_product_dir() + "\\log";
}

// The crash events (step error "exception sig 11") of the runs with download
// identifier DL whose information holds STEP.
size_t crash_events(const e2e_server_t &srv, const std::string &dl, const std::string &step)
{
    size_t n = 0;
    for (const e2e_event_t &e : srv.events(dl))
        if (e.id == "www_dl_win_install_step_err" &&
            e.info.find("exception sig 11") != std::string::npos &&
            e.info.find(step) != std::string::npos)
            n++;
    return n;
}

// Waits until the crash event of STEP arrived, then checks it came once.
void expect_one_crash_event(const e2e_server_t &srv, const std::string &dl,
    const std::string &step)
{
    e2e_wait([&] { return crash_events(srv, dl, step) > 0; });
    EXPECT_EQ(crash_events(srv, dl, step), 1u) << "crash events of " << step;
}

// SIZE bytes of the file F from AT ("" when it has fewer).
std::string read_at(HANDLE f, uint64_t at, size_t size)
{
    std::string r(size, '\0');
    LARGE_INTEGER pos;
    pos.QuadPart = (LONGLONG)at;
    DWORD n = 0;
    if (!SetFilePointerEx(f, pos, nullptr, FILE_BEGIN) || !ReadFile(f, &r[0], (DWORD)size, &n,
            nullptr) || n != size)
        return "";
    return r;
}

// A minidump whose stream directory is whole and holds the streams a
// debugger needs to open it, with the access violation as its exception.
// (Wine's dbghelp writes no handle data, stream 12, which Windows' does.)
// Only the header, the directory and the exception are read: a dump of all
// memory is hundreds of megabytes.
void check_dump(const std::string &path)
{
    HANDLE f = CreateFileW(test_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    LARGE_INTEGER size = {};
    GetFileSizeEx(f, &size);
    uint64_t end = (uint64_t)size.QuadPart;
    MINIDUMP_HEADER h = {};
    std::string head = read_at(f, 0, sizeof h);
    memcpy(&h, head.data(), head.size());
    std::string dir = read_at(f, h.StreamDirectoryRva,
        h.NumberOfStreams * sizeof(MINIDUMP_DIRECTORY));
    std::set<ULONG32> types;
    MINIDUMP_EXCEPTION_STREAM ex = {};
    std::string listed;
    for (size_t at = 0; at < dir.size(); at += sizeof(MINIDUMP_DIRECTORY)) {
        MINIDUMP_DIRECTORY s;
        memcpy(&s, dir.data() + at, sizeof s);
        EXPECT_LE((uint64_t)s.Location.Rva + s.Location.DataSize, end)
            << "stream " << s.StreamType << " ends past the file";
        types.insert(s.StreamType);
        listed += " " + std::to_string(s.StreamType);
        std::string e =
            s.StreamType == ExceptionStream ? read_at(f, s.Location.Rva, sizeof ex) : "";
        if (e.size() == sizeof ex)
            memcpy(&ex, e.data(), sizeof ex);
    }
    CloseHandle(f);
    ASSERT_EQ(head.compare(0, 4, "MDMP"), 0) << "no MDMP signature";
    ASSERT_FALSE(dir.empty()) << "no stream directory, or it ends past the file";
    for (ULONG32 t : {ThreadListStream, ModuleListStream, ExceptionStream, SystemInfoStream,
             Memory64ListStream})
        EXPECT_TRUE(types.count(t)) << "stream " << t << " missing; streams:" << listed;
    EXPECT_EQ(ex.ExceptionRecord.ExceptionCode, (ULONG32)EXCEPTION_ACCESS_VIOLATION);
    printf("minidump: streams%s, %llu bytes\n", listed.c_str(), (unsigned long long)end);
}

// The time column of the last line of LINES that holds TEXT.
std::string time_of(const std::vector<std::string> &lines, const char *text)
{
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
        if (l->find(text) != std::string::npos)
            return l->substr(11 < l->size() ? 11 : l->size(), 12);
    return "";
}

// The install-failed report of the crash: the log's tail in the report, the
// minidump beside it, and nothing the main thread logs after the dump.
void check_report(void)
{
    std::vector<std::string> reports = test_list(log_dir(), "*_install_failed.log");
    ASSERT_EQ(reports.size(), 1u) << "install-failed reports";
    std::string base = log_dir() + "\\" + reports[0].substr(0, reports[0].size() - 4);
    std::string report;
    for (const std::string &l : e2e_lines(base + ".log"))
        report += l + "\n";
    for (const char *text : {"install_failed install failed report", "last 128KB of log file:",
             "asking vimo_svc.exe to quit"})
        EXPECT_NE(report.find(text), std::string::npos) << "[" << text << "] not in the report";
    ASSERT_TRUE(e2e_exists(base + ".dmp")) << "no minidump beside the report";
    check_dump(base + ".dmp");
    std::vector<std::string> log = e2e_lines(e2e_final_log());
    bool finished = false;
    for (size_t i = log.size() > 3 ? log.size() - 3 : 0; i < log.size(); i++)
        finished = finished || log[i].find("Finished minidump") != std::string::npos;
    EXPECT_TRUE(finished) << "the log goes on after the crash report: " <<
        (log.empty() ? "" : log.back());
    printf("minidump written from %s to %s\n", time_of(log, "Starting minidump").c_str(),
        time_of(log, "Finished minidump").c_str());
}

long long perr_seq(void)
{
    return strtoll(e2e_reg_get(KEY, "perr_seq").c_str(), nullptr, 0);
}

// A first install waits in its prerequisites for the user interface's
// do-not-run mutex, which a helper holds; the fault comes while it waits.
void crash_before_the_log_folder(const e2e_server_t &srv, const std::string &dl)
{
    e2e_proc_t hold;
    ASSERT_TRUE(hold.start("\"" + e2e_helper("sleeper.exe") +
        "\" hold Global\\vimo_ui_dont_run_mutex"));
    ASSERT_TRUE(hold.wait_output("ready")) << "the helper did not take the mutex";
    e2e_fault_t f = e2e_fault_at(e2e_temp_log(), "INSTALL->prerequisites",
        std::string(E2E_SETUP) + " --silent");
    hold.kill();
    ASSERT_TRUE(f.faulted) << "no faulting thread was started: " << f.why;
    EXPECT_EQ(f.rc, 1u);
    expect_one_crash_event(srv, dl, "INSTALL->prerequisites");
    EXPECT_TRUE(!e2e_is_dir(log_dir()) || test_list(log_dir(), "*_install_failed.*").empty())
        << "a report file was written before the log folder was known";
}

// The engine holds its IPC quit for a while; the fault comes while the
// installer waits for the reply.
void crash_during_an_upgrade(const e2e_server_t &srv, const std::string &dl)
{
    long long seq_before = perr_seq();
    ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
    ASSERT_TRUE(e2e_svc_start("vimo_svc", {"--ipc-fault", "slow:60000"}));
    e2e_fault_t f = e2e_fault_at(e2e_final_log(), "asking vimo_svc.exe to quit",
        std::string(E2E_SETUP) + " --silent");
    ASSERT_TRUE(f.faulted) << "no faulting thread was started: " << f.why;
    EXPECT_EQ(f.rc, 1u);
    EXPECT_TRUE(e2e_pids("setup.exe").empty()) << "setup.exe processes left";
    expect_one_crash_event(srv, dl, "UPGRADE->");
    check_report();
    long long seq_after = perr_seq();
    EXPECT_GT(seq_after, seq_before) << "perr_seq not incremented";
}

TEST(Crash, OnAnotherThreadBeforeTheLogFolderAndDuringAnUpgrade)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    e2e_setup_copy();
    std::string dl = "e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
        std::to_string(GetTickCount64());
    e2e_server_t srv(CONF_OK, "{\"track_download_id\": \"" + dl + "\"}");
    ASSERT_TRUE(srv.ok()) << "the stand-in servers cannot listen";
    {
        SCOPED_TRACE("a crash before the log folder is known");
        crash_before_the_log_folder(srv, dl);
    }
    std::string installed;
    {
        SCOPED_TRACE("a crash during an upgrade");
        ASSERT_EQ(e2e_setup("--silent").rc, 0) << "the install";
        installed = e2e_product_state();
        crash_during_an_upgrade(srv, dl);
    }
    {
        SCOPED_TRACE("the next run finishes the upgrade");
        ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
        ASSERT_TRUE(e2e_svc_start("vimo_svc"));
        EXPECT_EQ(e2e_setup("--silent").rc, 0);
        EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
        EXPECT_EQ(e2e_state_diff(installed, e2e_product_state()), "")
            << "the product differs from a clean install (< clean, > now)";
    }
}

} // namespace
