// Copyright Vimo. Installer runs other than the plain local one: a second
// installer while one is running, plug-in mode, and remote upgrades as the
// product's updater starts them.
#include <windows.h>
#include <gtest/gtest.h>

#include <sstream>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

// Checks the installer where it must give way, install for one user only, or obey the updater's
// view of what is running. Each test starts from its own fresh state, but the sections of the
// remote test share one installation and build on the record the previous one left. Those sections
// go through setup_logged, which cuts the shared, growing log down to one run's lines, so a
// message from an earlier run cannot satisfy a later check.
const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string UNINST = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vimo";

// Runs C:\setup.exe ARGS; its exit code and what it added to the installer
// log.
struct logged_run_t {
    int rc;
    // Holds a note in parentheses instead when the run added nothing.
    std::string log;
};
logged_run_t setup_logged(const std::string &args)
{
    // The mark counts the log's lines and must be taken before the run: with 40 lines before and
    // 52 after, the result holds the last 12.
    size_t mark = e2e_log_mark();
    e2e_run_t run = e2e_setup(args);
    std::string log = e2e_log_text_since(mark);
    // An empty log is not a failure by itself. The note matches none of the texts looked for, so
    // EXPECT_LOGGED fails and prints it as the explanation.
    if (log.empty()) { // what a failure then shows instead
        // Opened only to learn whether it can be. Sharing read, write and delete keeps this open
        // from failing merely because another process has the log open for writing.
        HANDLE f = CreateFileW(test_wide(e2e_final_log()).c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
            nullptr);
        log = "(nothing after line " + std::to_string(mark) + "; the log now has " +
            std::to_string(e2e_log_mark()) + " lines" +
            (f == INVALID_HANDLE_VALUE ? ", and opening it fails with error " +
                std::to_string(GetLastError()) : std::string()) + ")";
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
        if (run.start_error)
            log += "\n" + run.err;
    }
    return {run.rc, log};
}

// Whether DUMP (e2e_reg_dump) has a line "NAME=TYPE:...TAIL" (HEAD is "NAME=TYPE:").
bool has_value_ending(const std::string &dump, const std::string &head, const std::string &tail)
{
    std::istringstream in(dump);
    // The length condition stops head and tail from overlapping and keeps the subtraction from
    // wrapping below zero: "Path=1:" (7) with "\Vimo\web\app\vlc" (17) needs a line of at least 24
    // characters.
    for (std::string l; std::getline(in, l);)
        if (!l.compare(0, head.size(), head) && l.size() >= head.size() + tail.size() &&
            !l.compare(l.size() - tail.size(), tail.size(), tail))
            return true;
    return false;
}

// As a macro it reports the caller's line on failure. It names its first argument twice, so pass a
// variable and not a call that runs setup.
#define EXPECT_LOGGED(run, text) \
    EXPECT_NE((run).log.find(text), std::string::npos) << "not in the run's log:\n" << (run).log

TEST(Modes, SilentInstallerGivesWayToARunningOne)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t guard;
    e2e_setup_copy();
    e2e_proc_t holder;
    // The helper stands in for a running installer by holding the mutex; the Global prefix makes
    // the name visible in all sessions.
    ASSERT_TRUE(holder.start("\"" + e2e_helper("sleeper.exe") + "\" hold Global\\VimoInstallMutex"));
    // Without this wait setup could start before the mutex is held, and would install.
    ASSERT_TRUE(holder.wait_output("ready")) << "the mutex holder did not start";
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("install ERROR: The Vimo installer is already running"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("msg_box"), std::string::npos) << "a dialog was asked in silent mode";
    EXPECT_FALSE(e2e_exists(e2e_product_dir() + "\\app")) << "the blocked installer made the folders";
}

TEST(Modes, PluginModeInstallsForTheUserOnly)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t guard;
    e2e_setup_copy();
    e2e_run_t r = e2e_setup("--plugin web --silent --no-rmt-conf");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The name given to --plugin becomes the folder under the user's local application data.
    std::string app = e2e_local_appdata() + "\\Vimo\\web\\app";
    EXPECT_TRUE(e2e_exists(app + "\\vimo_plugin.exe"));
    EXPECT_FALSE(e2e_exists(app + "\\vimo.exe"));
    EXPECT_FALSE(e2e_exists(app + "\\vimo_setup.exe"));
    EXPECT_FALSE(e2e_reg_has(UNINST)) << "plug-in mode wrote the uninstall entry";
    // The machine-wide record must stay untouched, as must the services.
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "");
    EXPECT_EQ(e2e_svc_state("vimo_svc"), "");
    std::string plugins = e2e_reg_dump("HKCU\\Software\\MozillaPlugins");
    // Type 1 is REG_SZ. Only the end of the path is compared, since its start depends on the
    // user's profile.
    EXPECT_TRUE(has_value_ending(plugins, "Path=1:", "\\Vimo\\web\\app\\vlc"))
        << "no Firefox-family plug-in path:\n" << plugins;
}

TEST(Modes, RemoteUpgrades)
{
    E2E_FRESH_INSTALL(guard);
    // The user interface starts the engine service as it comes up.
    ASSERT_TRUE(e2e_wait([] {
        return !e2e_pids("vimo.exe").empty() && e2e_svc_state("vimo_svc") == "RUNNING";
    })) << "the user interface and the engine do not run";
    {
        SCOPED_TRACE("the updater says nothing runs, but the user interface does: refused");
        // The flags state what the caller believes is running. Leaving out --ui-running while
        // vimo.exe is up makes the contradiction.
        logged_run_t run = setup_logged("--remote-install --updater-running --no-rmt-conf");
        EXPECT_EQ(run.rc, -1);
        EXPECT_LOGGED(run, "expected vimo.exe to be down, but it's running at pid");
    }
    {
        SCOPED_TRACE("an unfinished earlier installation is not upgraded remotely");
        // Imitates an installation that stopped at this step; the files themselves are complete.
        ASSERT_TRUE(e2e_reg_set(KEY, "install_step", "INSTALL->svc->extract_svc"));
        // All three running flags are given, so the refusal of the section above cannot occur and
        // the recorded step is what is left to refuse on.
        logged_run_t run = setup_logged("--remote-install --ui-running --svc-running "
                                        "--updater-running --force-kill --no-rmt-conf");
        EXPECT_EQ(run.rc, -1);
        EXPECT_LOGGED(run, "cannot update unfinished installation. failed step "
                           "INSTALL->svc->extract_svc");
    }
    {
        SCOPED_TRACE("...unless forced: it upgrades and restarts the product remotely");
        // The step set above is still recorded. The command differs from the refused one only in
        // --force-install-unfinished.
        logged_run_t run = setup_logged("--remote-install --ui-running --svc-running "
            "--updater-running --force-kill --force-install-unfinished --no-rmt-conf");
        EXPECT_EQ(run.rc, 0);
        for (const char *line : {"install NOTICE: START UPGRADE",
                 "install NOTICE: doing updater upgrade", "install NOTICE: svc started with pid",
                 "install NOTICE: starting new ui from pid"})
            EXPECT_LOGGED(run, line);
        // The forced run must also clear the unfinished step, or later remote upgrades would be
        // refused again.
        EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
        e2e_svc_settle();
        EXPECT_EQ(e2e_svc_state("vimo_svc"), "RUNNING");
    }
}

} // namespace
