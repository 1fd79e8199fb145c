// Copyright Vimo. Upgrades that meet what they cannot simply remove: a
// program file held open without delete sharing, read-only files in the
// application folder, an engine service that will not stop. Each either ends
// in the failure path (exit -1, the step in the log, the record, the engine
// left on on-demand start, the install-failed report) and succeeds once the
// cause is gone, or is coped with; either way the product ends as a clean
// installation leaves it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string ENGINE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vimo_svc";
const std::string ARGS = "--silent --no-rmt-conf";

std::string app_dir(void)
{
    return e2e_product_dir() + "\\app";
}

std::string log_dir(void)
{
    return e2e_product_dir() + "\\log";
}

std::string record(void)
{
    return e2e_reg_get(KEY, "install_step");
}

std::string engine_start_type(void)
{
    return e2e_reg_get(ENGINE_KEY, "Start");
}

std::vector<std::string> reports(void)
{
    return test_list(log_dir(), "*_install_failed.log");
}

// Whether the installer log holds TEXT from line MARK on.
bool log_since(size_t mark, const std::string &text)
{
    for (const std::string &l : e2e_log_since(mark))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

bool read_only(const std::string &path)
{
    DWORD a = GetFileAttributesW(test_wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// A program file held open without delete sharing, the step that fails, the
// record after the failure and the engine's start type after it. The updater
// is replaced before the product is stopped, so its failure is not recorded
// and leaves the engine alone.
struct held_case {
    const char *file, *step, *record, *start;
};

const held_case HELD[] = {
    {"vimo.exe", "svc->delete_old_files", "UPGRADE->svc->delete_old_files", "0x3"},
    {"vimo_svc.exe", "svc->delete_old_files", "UPGRADE->svc->delete_old_files", "0x3"},
    {"vimo_updater.exe", "updater->delete", "ok", "0x2"},
};

void held_open(const std::string &clean)
{
    for (const held_case &c : HELD) {
        SCOPED_TRACE(std::string(c.file) + " held open");
        const std::string failed = std::string("UPGRADE->") + c.step + " failed!";
        e2e_proc_t locker;
        ASSERT_TRUE(locker.start("\"" + e2e_helper("sleeper.exe") + "\" lock \"" + app_dir() +
            "\\" + c.file + "\""));
        ASSERT_TRUE(locker.wait_output("ready")) << c.file << " could not be locked: "
                                                 << e2e_read(locker.out_path);
        size_t mark = e2e_log_mark();
        std::vector<std::string> before = reports();
        e2e_run_t r = e2e_setup(ARGS);
        EXPECT_EQ(r.rc, -1) << r.err;
        EXPECT_TRUE(log_since(mark, "install ERROR: " + failed)) << c.step << " did not fail";
        EXPECT_EQ(record(), c.record);
        EXPECT_EQ(engine_start_type(), c.start);
        std::vector<std::string> after = reports(), added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
            std::back_inserter(added));
        EXPECT_EQ(after.size(), before.size() + 1) << "install-failed reports";
        if (added.size() == 1) {
            EXPECT_TRUE(e2e_has(log_dir() + "\\" + added[0], failed))
                << "the report lacks the failed step";
        }
        locker.kill();

        r = e2e_setup(ARGS);
        EXPECT_EQ(r.rc, 0) << "released\n" << r.err;
        EXPECT_EQ(record(), "ok");
        EXPECT_EQ(e2e_state_settled(clean), "") << "(< clean, > now)";
    }
}

// A read-only program cannot be deleted, but it can be moved aside like a
// busy one; read-only files of the payload and the installer's own copies
// are replaced the same way. The upgrade succeeds.
void read_only_files(const std::string &clean)
{
    for (const std::string &n : test_list(e2e_temp(), "*.del*"))
        e2e_remove(e2e_temp() + "\\" + n);
    for (const char *f : {"vimo.exe", "vimo_cert.spc", "vimo_setup.exe",
             "image\\Vimo-Setup-x64-" VIMO_VERSION ".exe"}) {
        std::string path = app_dir() + "\\" + f;
        std::wstring w = test_wide(path);
        SetFileAttributesW(w.c_str(), GetFileAttributesW(w.c_str()) | FILE_ATTRIBUTE_READONLY);
        EXPECT_TRUE(read_only(path)) << f << " was not made read-only";
    }
    e2e_run_t r = e2e_setup(ARGS);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(record(), "ok");
    EXPECT_TRUE(e2e_exists(e2e_temp() + "\\vimo.exe.del"));
    // The extracted files are new ones. (The installer's own copies are
    // copied over the read-only ones: under Wine, run as root, the copy
    // rewrites them in place and they stay read-only, where Windows refuses
    // and the installer moves them aside first; the state compares their
    // contents either way.)
    for (const char *f : {"vimo.exe", "vimo_cert.spc"})
        EXPECT_FALSE(read_only(app_dir() + "\\" + f)) << f << " is still the read-only one";
    EXPECT_EQ(e2e_state_settled(clean), "") << "(< clean, > now)";
}

// Whether the engine service runs, with its program alive: Wine's service
// manager keeps showing a killed service program as running until a start
// replaces it.
bool engine_runs(void)
{
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = scm ? OpenServiceW(scm, L"vimo_svc", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS_PROCESS st = {};
    DWORD n = 0;
    bool ok = s && QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, (BYTE *)&st, sizeof st, &n);
    if (s)
        CloseServiceHandle(s);
    if (scm)
        CloseServiceHandle(scm);
    std::vector<uint32_t> live = e2e_pids("vimo_svc.exe");
    return ok && st.dwCurrentState == SERVICE_RUNNING &&
        std::find(live.begin(), live.end(), st.dwProcessId) != live.end();
}

// The engine service runs a program that refuses the stop request and
// answers no quit request. The user interface is closed first: as it starts
// it starts the engine, which would race with the stop here.
void stubborn_engine(void)
{
    e2e_kill_all("vimo.exe");
    e2e_svc_settle();
    ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
    ASSERT_TRUE(e2e_copy(e2e_helper("sleeper.exe"), app_dir() + "\\vimo_svc.exe"));
    ASSERT_TRUE(e2e_svc_start("vimo_svc")) << "the stubborn engine does not run";
    // A starting engine resets its shutdown progress, or the installer would
    // wait a minute for one that looks far into its shutdown.
    ASSERT_TRUE(e2e_reg_set_dword(KEY, "svc_step", 0));
}

// A local upgrade terminates what will not stop (with the user interface
// running again, as it was).
void stubborn_local(const std::string &clean)
{
    ASSERT_NO_FATAL_FAILURE(stubborn_engine());
    e2e_proc_t ui;
    ASSERT_TRUE(ui.start("\"" + app_dir() + "\\vimo.exe\" --silent"));
    size_t mark = e2e_log_mark();
    e2e_run_t r = e2e_setup(ARGS);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(log_since(mark, "install NOTICE: killing svc")) << "not terminated";
    EXPECT_EQ(e2e_state_settled(clean), "") << "(< clean, > now)";
}

// A remote upgrade without --force-kill does not terminate it: the stop step
// fails before anything of the product was touched, so nothing is recorded
// and the engine keeps its start type. (The user interface stays closed:
// without force it could not be stopped either; the updater is left out.)
// Once it is gone, the same remote upgrade succeeds, and a local one brings
// the product back as it was.
void stubborn_remote(const std::string &clean)
{
    ASSERT_NO_FATAL_FAILURE(stubborn_engine());
    size_t mark = e2e_log_mark();
    std::vector<std::string> before = reports();
    e2e_run_t r = e2e_setup("--remote-install --svc-running --no-updater --no-rmt-conf");
    EXPECT_EQ(r.rc, -1) << r.err;
    EXPECT_TRUE(log_since(mark, "install ERROR: UPGRADE->svc->stop_svc failed!"))
        << "stop_svc did not fail";
    EXPECT_FALSE(log_since(mark, "killing svc")) << "terminated without --force-kill";
    EXPECT_EQ(record(), "ok");
    EXPECT_EQ(engine_start_type(), "0x2");
    EXPECT_EQ(reports(), before) << "install-failed reports";
    EXPECT_TRUE(engine_runs()) << "the stubborn engine does not run any more";

    // (Windows' service manager sees the program end and stops the service;
    // Wine's shows it running: the upgrades cope with either.)
    e2e_kill_all("vimo_svc.exe");
    r = e2e_setup("--remote-install --no-updater --no-rmt-conf");
    EXPECT_EQ(r.rc, 0) << "gone, remote\n" << r.err;
    EXPECT_EQ(record(), "ok");
    r = e2e_setup(ARGS);
    EXPECT_EQ(r.rc, 0) << "gone, local\n" << r.err;
    // Where the service manager still showed the killed program, the
    // installer's start was refused, and the user interface's start as it
    // comes up is the one that replaces it.
    EXPECT_TRUE(e2e_wait(engine_runs)) << "the engine does not run";
    EXPECT_EQ(e2e_state_settled(clean), "") << "(< clean, > now)";
}

// The cases above lock or replace the engine's program as soon as the
// product's state has settled after an upgrade. The user interface the
// upgrade started starts the engine as it comes up, and while the engine
// starts the service manager holds its program open: the state is read only
// once the user interface has done that.
void state_waits_for_the_ui(void)
{
    e2e_kill_all("vimo.exe");
    e2e_svc_settle();
    ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
    e2e_proc_t ui;
    ASSERT_TRUE(ui.start("\"" + app_dir() + "\\vimo.exe\" --silent"));
    e2e_product_state();
    EXPECT_TRUE(engine_runs()) << "the state was read while the engine was " <<
        e2e_svc_state("vimo_svc");
}

void blocked_upgrades(void)
{
    e2e_setup_copy();
    e2e_run_t r = e2e_setup(ARGS);
    ASSERT_EQ(r.rc, 0) << "clean install\n" << r.err;
    const std::string clean = e2e_product_state();
    {
        SCOPED_TRACE("a program file held open without delete sharing");
        held_open(clean);
    }
    {
        SCOPED_TRACE("read-only files");
        read_only_files(clean);
    }
    {
        SCOPED_TRACE("a stubborn engine, local upgrade");
        stubborn_local(clean);
    }
    {
        SCOPED_TRACE("a stubborn engine, remote upgrade");
        stubborn_remote(clean);
    }
    {
        SCOPED_TRACE("a user interface just started");
        state_waits_for_the_ui();
    }
}

TEST(Blocked, UpgradesMeetWhatTheyCannotSimplyRemove)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    blocked_upgrades();
}

} // namespace
