// Copyright Vimo. Product control with real processes and services: the
// product's stand-ins from build-dir/product/ and the sleeper helper, copied
// into scratch app dirs (some with a blank in the path) and run in the
// suite's own Wine prefix.
#include "pkg/install/prodctl.h"

#include <windows.h>
#include <wininet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pkg/install/payload.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/prereq.h"
#include "pkg/install/proxy.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "pkg/install/updater.h"
#include "tests/testdata.h"
#include "util/file.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/zerr.h"

namespace {

struct logged_t {
    std::string msg;
    int flags;
};
std::vector<logged_t> logged;
// When set, the updater's new program is held open without delete sharing as
// soon as it has been extracted, so that it cannot be renamed.
bool extract_locks;
HANDLE extract_lock;

void capture(void *ctx, const char *msg, int flags)
{
    logged.push_back({msg, flags});
    // The sink runs on the logging thread, right after the extraction.
    if (extract_locks && !strcmp(msg, "extract vimo updater succeeded")) {
        wchar_t *w = utf8_to_utf16((std::string(paths.app_dir) + "\\vimo_updater.exe.tmp").c_str());
        extract_lock = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
            nullptr);
        free(w);
    }
}

std::string product_exe(const char *name)
{
    return test_exe_dir() + "/../product/" + name;
}

std::string sleeper_exe(void)
{
    return test_exe_dir() + "/helpers/sleeper.exe";
}

std::string win(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool copy(const std::string &from, const std::string &to)
{
    wchar_t *f = utf8_to_utf16(win(from).c_str()), *t = utf8_to_utf16(win(to).c_str());
    BOOL ok = CopyFileW(f, t, FALSE);
    free(f);
    free(t);
    return ok;
}

std::string read_file(const std::string &path)
{
    char *buf = nullptr;
    int64_t len = 0;
    if (!file_read_all(&buf, path.c_str(), "rbN", &len))
        return "";
    std::string s(buf, (size_t)len);
    str_free(&buf);
    return s;
}

// The first line of a file a started process writes, once it is there.
std::string first_line_when_written(const std::string &path)
{
    std::string s = test_read_when_renamed_here(path);
    return s.substr(0, s.find('\n'));
}

uint32_t reg_dword(const char *name, bool *present = nullptr)
{
    void *data = nullptr;
    DWORD type = 0;
    int rc = reg_query_value(nullptr, PRODUCT_REG_KEY, name, &type, &data, nullptr);
    uint32_t v = rc == 0 && type == REG_DWORD ? *(uint32_t *)data : 0;
    if (present)
        *present = rc == 0;
    free(data);
    return v;
}

} // namespace

namespace {

class Prodctl : public testing::Test {
  protected:
    test_thresholds_saved thresholds;
    prod_limits limits = prod_wait_limits;
    std::vector<HANDLE> procs;
    std::string dir;
    // For the tests where a program never ends by itself: the product's
    // waits are only its order of things there, a second each.
    void shorten_waits(void) { prod_wait_limits = {1000, 60000, 1000}; }

    void SetUp() override
    {
        // The engine's and the updater's quit ports.
        for (int port : {PRODUCT_SVC_QUIT_PORT, PRODUCT_UPDATER_QUIT_PORT})
            ASSERT_EQ(test_port_taken(port), "");
        zerr_level_set("DEBUG");
        logged.clear();
        zerr_sink_add(10, 7, capture, this);
        settings_reset(&settings);
        settings.silent = true;
        settings.no_analytics = true;
        step_reset();
        dir = scratch_dir();
        reg_delete_key(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, 1);
        // The updater comes out of the archive the build made for setup.exe.
        static std::string archive = read_file(test_exe_dir() + "/../payload/payload.tar");
        payload_carry(archive.data(), (int64_t)archive.size());
    }
    void TearDown() override
    {
        for (HANDLE h : procs) {
            TerminateProcess(h, 1);
            WaitForSingleObject(h, 5000);
            CloseHandle(h);
        }
        for (const char *s : {PRODUCT_SVC_NAME, PRODUCT_UPDATER_NAME}) {
            if (service_exists(s)) {
                service_stop(s, 0);
                service_remove(s);
            }
        }
        prod_sessions_forget();
        step_reset();
        if (extract_lock && extract_lock != INVALID_HANDLE_VALUE)
            CloseHandle(extract_lock);
        extract_lock = nullptr;
        extract_locks = false;
        zerr_sink_del(capture, this);
        settings_reset(&settings);
        prod_wait_limits = limits;
    }
    // Starts "exe args" (with the creation flags); the process is terminated
    // at the end of the test.
    HANDLE start(const std::string &exe, const char *args, uint32_t *pid = nullptr,
        DWORD flags = 0)
    {
        std::string cmd = "\"" + win(exe) + "\" " + args;
        wchar_t *w = utf8_to_utf16(cmd.c_str());
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        BOOL ok = CreateProcessW(nullptr, w, nullptr, nullptr, FALSE, flags, nullptr, nullptr,
            &si, &pi);
        free(w);
        EXPECT_TRUE(ok) << cmd;
        if (!ok)
            return nullptr;
        CloseHandle(pi.hThread);
        procs.push_back(pi.hProcess);
        if (pid)
            *pid = pi.dwProcessId;
        if (flags & CREATE_SUSPENDED)
            return pi.hProcess;
        // Let the process come up: its loader has run once its module list
        // names it.
        WaitForInputIdle(pi.hProcess, 2000);
        char *name = nullptr;
        for (int i = 0; i < 1500; i++) {
            if (process_is_alive(pi.dwProcessId) && *process_name(&name, pi.dwProcessId, 0))
                break;
            Sleep(20);
        }
        str_free(&name);
        return pi.hProcess;
    }
    // A fresh app dir below the scratch dir; the name may hold blanks.
    std::string app_dir(const char *name = "Program Files/Vimo/app")
    {
        std::string app = dir + "/" + name;
        mkdir_p(app.c_str(), 0777);
        return app;
    }
    void paths_set(const std::string &app)
    {
        str_cpy(&paths.app_dir, win(app).c_str());
        str_cpy(&paths.ui_path, win(app + "/vimo.exe").c_str());
        str_cpy(&paths.db_dir, win(dir + "/db").c_str());
    }
    // The installer's and the runtime's lines; the HTTP client's are left
    // out (a quit request may lose its answer to the program that quits).
    std::vector<std::string> messages(int level)
    {
        std::vector<std::string> m;
        for (auto &l : logged) {
            // Wine has no per-connection TCP statistics (Windows has them
            // from Vista on): the descriptor layer says so once at start.
            if ((l.flags & L_MASK) == level && ZM_INDEX(l.flags) != ZM_INDEX(ZM_HTTPD) &&
                l.msg != "no tcp statistics")
                m.push_back(l.msg);
        }
        return m;
    }
    bool has(int level, const std::string &msg)
    {
        auto m = messages(level);
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    // The first DEBUG line that contains `part`.
    std::string debug_line(const std::string &part)
    {
        for (auto &m : messages(L_DEBUG)) {
            if (m.find(part) != std::string::npos)
                return m;
        }
        return "";
    }
    // The names of the steps that ended well, in order.
    std::vector<std::string> steps_ok(void)
    {
        std::vector<std::string> s;
        for (auto &m : messages(L_NOTICE)) {
            if (m.size() > 4 && m.compare(m.size() - 4, 4, " ok.") == 0)
                s.push_back(m.substr(0, m.size() - 4));
        }
        return s;
    }
};

bool ended(HANDLE h)
{
    return WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
}

TEST_F(Prodctl, WaitExitStopsAtTenSecondsWhenNotFar)
{
    EXPECT_EQ(prod_wait_exit("sleeper.exe", PRODUCT_REG_UI_STEP), 0u);
    EXPECT_TRUE(has(L_NOTICE, "waiting for sleeper.exe to die"));
    logged.clear();

    uint32_t pid = 0;
    HANDLE h = start(sleeper_exe(), "sleep", &pid);
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UI_STEP, 3);
    // The sleeper would go after 60 s (the long wait's end); at 3 the wait
    // gives up at 10 s, and the sleeper goes then.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread killer([h, done] {
        WaitForSingleObject(done, 60000);
        TerminateProcess(h, 1);
    });
    int64_t start = time_ms();
    EXPECT_EQ(prod_wait_exit("sleeper.exe", PRODUCT_REG_UI_STEP), pid);
    EXPECT_GE(time_ms() - start, 10000);
    SetEvent(done);
    killer.join();
    CloseHandle(done);
    EXPECT_TRUE(has(L_NOTICE, "waiting for sleeper.exe to die"));
    EXPECT_TRUE(has(L_ERR, "sleeper.exe is still alive"));
}

TEST_F(Prodctl, WaitExitGoesOnWhenFarInShutdown)
{
    // Ended at three times the short wait, unless the wait has already
    // returned (then the test fails and nothing is left running): only the
    // long wait sees it go.
    shorten_waits();
    HANDLE h = start(sleeper_exe(), "sleep");
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UI_STEP, 7);
    HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread killer([h, returned] {
        WaitForSingleObject(returned, 3 * (DWORD)prod_wait_limits.exit_ms);
        TerminateProcess(h, 1);
    });
    int64_t start_ms = time_ms();
    EXPECT_EQ(prod_wait_exit("sleeper.exe", PRODUCT_REG_UI_STEP), 0u);
    EXPECT_GE(time_ms() - start_ms, prod_wait_limits.exit_ms);
    SetEvent(returned);
    killer.join();
    CloseHandle(returned);
    EXPECT_TRUE(messages(L_ERR).empty());
}

TEST_F(Prodctl, KillAllTerminatesEveryProcess)
{
    std::vector<HANDLE> hs;
    std::vector<uint32_t> pids(3);
    for (uint32_t &pid : pids)
        hs.push_back(start(sleeper_exe(), "sleep", &pid));
    EXPECT_EQ(prod_kill_all("sleeper.exe"), 0);
    for (HANDLE h : hs)
        EXPECT_TRUE(ended(h));
    for (uint32_t pid : pids) {
        EXPECT_TRUE(has(L_NOTICE, "terminating process: sleeper.exe:" + std::to_string(pid)))
            << pid;
    }
    logged.clear();
    EXPECT_EQ(prod_kill_all("sleeper.exe"), 0);
    EXPECT_TRUE(messages(L_NOTICE).empty());
}

TEST_F(Prodctl, BrowserStopsOnCloseCommand)
{
    std::string app = app_dir();
    ASSERT_TRUE(copy(product_exe("vimo_br.exe"), app + "/vimo_br.exe"));
    EXPECT_EQ(prod_stop_browser(win(app).c_str(), PRODUCT_BROWSER_EXE, false), 0);

    HANDLE h = start(app + "/vimo_br.exe", "--single");
    EXPECT_EQ(prod_stop_browser(win(app).c_str(), PRODUCT_BROWSER_EXE, false), 0);
    EXPECT_TRUE(ended(h));
    EXPECT_TRUE(messages(L_ERR).empty());
}

TEST_F(Prodctl, BrowserIgnoringCloseIsTerminatedOnlyWithForce)
{
    // The sleeper under the browser's name ignores the close command and
    // records the command line it was started with.
    std::string app = app_dir();
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo_br.exe"));
    HANDLE h = start(app + "/vimo_br.exe", "sleep");
    EXPECT_EQ(prod_stop_browser(win(app).c_str(), PRODUCT_BROWSER_EXE, false), -1);
    EXPECT_TRUE(has(L_ERR, "failed stopping vimo_br soft"));
    EXPECT_EQ(first_line_when_written(app + "/started.txt"),
        "\"" + win(app) + "\\vimo_br.exe\" --single --close");
    EXPECT_TRUE(process_is_alive(GetProcessId(h)));

    logged.clear();
    EXPECT_EQ(prod_stop_browser(win(app).c_str(), PRODUCT_BROWSER_EXE, true), 0);
    EXPECT_TRUE(ended(h));
    EXPECT_FALSE(has(L_ERR, "failed stopping vimo_br"));
}

TEST_F(Prodctl, UiStopWithoutAnIpcListener)
{
    std::string app = app_dir();
    // Nothing runs: success, and the quit mark is gone afterwards.
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_QUIT, 5);
    EXPECT_EQ(prod_stop_ui(PRODUCT_UI_EXE, false), 0);
    bool present = true;
    reg_dword(PRODUCT_REG_INSTALL_QUIT, &present);
    EXPECT_FALSE(present);

    // The sleeper under the user interface's name listens on no channel: the
    // polite request fails and only force ends it, also while it is still
    // starting (created suspended, before its loader has run).
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo.exe"));
    struct {
        const char *version; // null: no installed version
        bool force;
        const char *words;
        DWORD flags;
    } cases[] = {
        {nullptr, false, "\"quit --silent\"", 0},
        {"1.0.22", true, "\"quit --silent\"", 0},
        {"1.0.23", false, "\"quit --silent --only-ui\"", 0},
        {"1.7.697", true, "\"quit --silent --only-ui\"", 0},
        {"1.7.697", true, "\"quit --silent --only-ui\"", CREATE_SUSPENDED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "none") + (c.force ? " force" : "") +
            (c.flags ? " starting" : ""));
        logged.clear();
        if (c.version)
            reg_set_str(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_VERSION, c.version);
        else
            reg_delete_value(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_VERSION);
        uint32_t pid = 0;
        HANDLE h = start(app + "/vimo.exe", "sleep", &pid, c.flags);
        int rc = prod_stop_ui(PRODUCT_UI_EXE, c.force);
        EXPECT_TRUE(has(L_NOTICE, "asking vimo.exe to quit: ipc UI_IPC_" + std::to_string(pid) +
            " " + c.words));
        reg_dword(PRODUCT_REG_INSTALL_QUIT, &present);
        EXPECT_FALSE(present);
        if (c.force) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(ended(h));
            EXPECT_TRUE(has(L_NOTICE, "terminating process: vimo.exe:" + std::to_string(pid)));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(has(L_ERR, "failed stopping ui soft"));
            EXPECT_TRUE(process_is_alive(pid));
            TerminateProcess(h, 1);
            ended(h);
        }
    }
}

// The engine stand-in, started as the service with the start arguments
// args (null for none), runs; its process id.
uint32_t engine_start(const std::string &app, char *const *args)
{
    std::string cmd = "\"" + win(app) + "\\vimo_svc.exe\" --service";
    if (!copy(product_exe("vimo_svc.exe"), app + "/vimo_svc.exe") ||
        service_install(PRODUCT_SVC_NAME, "Vimo", "test", cmd.c_str(), 0, 0) ||
        service_start(PRODUCT_SVC_NAME, args))
        return 0;
    return process_pid_by_name(PRODUCT_SVC_EXE);
}

// The engine answers the IPC quit and ends by itself: no other request.
TEST_F(Prodctl, ServiceQuitsOverIpc)
{
    EXPECT_EQ(prod_stop_service(PRODUCT_SVC_EXE, PRODUCT_SVC_NAME, false, false, 0), 0);
    ASSERT_NE(engine_start(app_dir(), nullptr), 0u);
    logged.clear();

    EXPECT_EQ(prod_stop_service(PRODUCT_SVC_EXE, PRODUCT_SVC_NAME, false, false, 0), 0);
    EXPECT_EQ(process_pid_by_name(PRODUCT_SVC_EXE), 0u);
    EXPECT_TRUE(has(L_NOTICE, "asking vimo_svc.exe to quit: ipc vimo_svc \"quit --install\""));
    EXPECT_TRUE(has(L_NOTICE, "waiting for vimo_svc.exe to die"));
    EXPECT_EQ(debug_line("http://127.0.0.1:6853/quit.json"), "");
    EXPECT_TRUE(messages(L_ERR).empty());
}

// An engine that refuses the IPC quit and ignores the local one is stopped
// through the service manager after the wait.
TEST_F(Prodctl, ServiceStopThroughServiceManager)
{
    const char *args[] = {"--ipc-fault", "refuse", "--http-quit-ignore", nullptr};
    ASSERT_NE(engine_start(app_dir(), (char *const *)args), 0u);
    logged.clear();

    EXPECT_EQ(prod_stop_service(PRODUCT_SVC_EXE, PRODUCT_SVC_NAME, false, false, 0), 0);
    EXPECT_EQ(process_pid_by_name(PRODUCT_SVC_EXE), 0u);
    EXPECT_EQ(service_query_state(PRODUCT_SVC_NAME), SERVICE_STOPPED);
    // The polite requests were tried first, in order.
    EXPECT_TRUE(has(L_NOTICE, "asking vimo_svc.exe to quit: ipc vimo_svc \"quit --install\""));
    EXPECT_TRUE(has(L_NOTICE, "vimo_svc.exe refused to quit: status 1"));
    EXPECT_NE(debug_line("http://127.0.0.1:6853/quit.json"), "");
    EXPECT_TRUE(has(L_ERR, "vimo_svc.exe is still alive"));
    EXPECT_FALSE(has(L_NOTICE, "service_stop failed"));
}

TEST_F(Prodctl, ServiceProcessThatStaysIsTerminatedWithForce)
{
    // A process under the engine's name that no service manager controls:
    // the stop of a missing service succeeds, the wait ends at its limit.
    shorten_waits();
    std::string app = app_dir();
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo_svc.exe"));
    HANDLE h = start(app + "/vimo_svc.exe", "sleep");
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_SVC_STEP, 3);
    EXPECT_EQ(prod_stop_service(PRODUCT_SVC_EXE, "vimo_missing", true, false, 0), 0);
    EXPECT_TRUE(ended(h));
    EXPECT_TRUE(has(L_ERR, "vimo_svc.exe is still alive"));
}

TEST_F(Prodctl, PluginThatStaysIsTerminatedAtTheLimitWithForce)
{
    shorten_waits();
    EXPECT_EQ(prod_stop_plugin(PRODUCT_PLUGIN_EXE, false), 0);
    // The sleeper under the plug-in's name does not answer the quit request.
    std::string app = app_dir();
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo_plugin.exe"));
    HANDLE h = start(app + "/vimo_plugin.exe", "sleep");
    EXPECT_EQ(prod_stop_plugin(PRODUCT_PLUGIN_EXE, true), 0);
    EXPECT_TRUE(ended(h));
    EXPECT_NE(debug_line("http://127.0.0.1:6853/quit.json"), "");
}

TEST_F(Prodctl, ExpectedState)
{
    start(sleeper_exe(), "sleep");
    uint32_t pid = process_pid_by_name("sleeper.exe");
    struct {
        bool running;
        const char *program;
        int rv;
        std::string msg;
    } cases[] = {
        {true, "sleeper.exe", 0, ""},
        {false, "nosuch.exe", 0, ""},
        {true, "nosuch.exe", -1, "expected nosuch.exe to be running, no pid found"},
        {false, "sleeper.exe", -1,
            "expected sleeper.exe to be down, but it's running at pid " + std::to_string(pid)},
    };
    for (auto &c : cases) {
        logged.clear();
        EXPECT_EQ(prod_expected_state(c.running, c.program), c.rv) << c.program;
        if (c.msg.empty()) {
            EXPECT_TRUE(messages(L_NOTICE).empty()) << c.program;
        } else {
            EXPECT_TRUE(has(L_NOTICE, c.msg)) << c.msg;
        }
    }
}

TEST_F(Prodctl, StartLocalOpensUiWithArguments)
{
    // The sleeper under the user interface's name records its command line.
    std::string app = app_dir();
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo.exe"));
    paths_set(app);
    const char *ui1[] = {"--from", "a b", nullptr};
    const char *sv1[] = {"--port", "1", nullptr};
    const char *sv2[] = {"--one", nullptr};
    struct {
        const char *const *ui, *const *sv;
        bool silent, post_non_silent;
        const char *args;
    } cases[] = {
        {ui1, sv1, true, false, "--install --from \"a b\" --svc-cmd-line \"--port 1\""},
        {nullptr, nullptr, true, false, "--install --silent"},
        {nullptr, nullptr, true, true, "--install"},
        {nullptr, sv2, false, false, "--install --svc-cmd-line \"--one\""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        settings.silent = c.silent;
        settings.post_non_silent = c.post_non_silent;
        std::string rec = app + "/started.txt";
        remove(rec.c_str());
        EXPECT_EQ(prod_start((char *const *)c.ui, (char *const *)c.sv), 0);
        std::string line = first_line_when_written(rec);
        // The program as the shell puts it first, then the arguments.
        EXPECT_NE(line.find(win(app) + "\\vimo.exe"), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.find(".exe") + 4), std::string("\" ") + c.args) << line;
    }
}

TEST_F(Prodctl, SessionsOfRunningUi)
{
    std::string app = app_dir();
    ASSERT_TRUE(copy(product_exe("vimo.exe"), app + "/vimo.exe"));
    uint32_t pid = 0;
    start(app + "/vimo.exe", "", &pid);
    prod_sessions_remember();
    const prod_session *s = prod_sessions();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0].pid, pid);
    EXPECT_EQ(s[0].session, process_session_id(pid));
    EXPECT_NE(s[0].token, nullptr);
    EXPECT_STRNE(s[0].user, "");
    EXPECT_EQ(s[1].session, -1);
    // Once per run: a second call keeps the list.
    start(app + "/vimo.exe", "");
    prod_sessions_remember();
    EXPECT_EQ(prod_sessions(), s);
    EXPECT_EQ(s[1].session, -1);
}

TEST_F(Prodctl, SessionsWithoutUiTakeTheConsoleShell)
{
    prod_sessions_remember();
    const prod_session *s = prod_sessions();
    uint32_t *pids = nullptr;
    process_pids_by_name("explorer.exe", &pids);
    DWORD console = WTSGetActiveConsoleSessionId();
    uint32_t shell = 0;
    for (uint32_t *p = pids; p && *p != PROC_PID_END; p++) {
        if (!shell && process_session_id(*p) == (int)console)
            shell = *p;
    }
    free(pids);
    printf("console session %d, explorer.exe in it: %u\n", (int)console, shell);
    if (!shell) {
        EXPECT_EQ(s, nullptr);
        EXPECT_TRUE(has(L_ERR, "no active console to open ui on"));
        return;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0].pid, shell);
    EXPECT_EQ(s[0].session, (int)console);
    EXPECT_STRNE(s[0].user, "");
    EXPECT_EQ(s[1].session, -1);
}

TEST_F(Prodctl, StartRemoteStartsServiceThenUiInRememberedSessions)
{
    settings.remote = true;
    settings.silent = true;
    std::string app = app_dir();
    ASSERT_TRUE(copy(product_exe("vimo_svc.exe"), app + "/vimo_svc.exe"));
    ASSERT_TRUE(copy(sleeper_exe(), app + "/vimo.exe"));
    paths_set(app);
    const char *sv[] = {"--port", "1", nullptr};

    // No engine service: an error report, and no user interface.
    EXPECT_EQ(prod_start(nullptr, (char *const *)sv), -1);
    EXPECT_TRUE(has(L_ERR, "perr svc_start_vimo failed to start vimo svc"));

    std::string cmd = "\"" + win(app) + "\\vimo_svc.exe\" --service";
    ASSERT_EQ(service_install(PRODUCT_SVC_NAME, "Vimo", "test", cmd.c_str(), 0, 0), 0);
    uint32_t old = 0;
    HANDLE h = start(app + "/vimo.exe", "sleep", &old);
    prod_sessions_remember();
    TerminateProcess(h, 1);
    ended(h);
    logged.clear();
    EXPECT_EQ(prod_start(nullptr, (char *const *)sv), 0);
    uint32_t svc = process_pid_by_name(PRODUCT_SVC_EXE);
    EXPECT_NE(svc, 0u);
    EXPECT_TRUE(has(L_NOTICE, "svc started with pid " + std::to_string(svc)));
    const prod_session *s = prod_sessions();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(has(L_NOTICE, "starting new ui from pid " + std::to_string(old) + " with " +
        s[0].domain + "\\" + s[0].user));
    EXPECT_EQ(first_line_when_written(app + "/started.txt"),
        "\"" + win(app) + "\\vimo.exe\" --install --silent --svc-cmd-line \"--port 1\"");
}

TEST_F(Prodctl, UpdaterInstallThenUninstall)
{
    std::string app = app_dir();
    paths_set(app);
    mkdir_p((dir + "/db").c_str(), 0777);
    ASSERT_EQ(file_write_all((dir + "/db/updater.conf").c_str(), "x", -1, nullptr), 0);
    ASSERT_EQ(file_write_all((app + "/vimo_updater.exe").c_str(), "old", -1, nullptr), 0);
    std::string program = win(app) + "\\vimo_updater.exe";

    ASSERT_EQ(updater_run(MODE_INSTALL), 0);
    EXPECT_TRUE(has(L_NOTICE, "doing updater install"));
    EXPECT_EQ(steps_ok(), (std::vector<std::string>{"stop", "conf_delete", "delete", "extract",
        "install", "firewall", "start", "test_running"}));
    EXPECT_FALSE(file_exists((dir + "/db/updater.conf").c_str()));
    EXPECT_EQ(service_query_state(PRODUCT_UPDATER_NAME), SERVICE_RUNNING);
    EXPECT_NE(process_pid_by_name(PRODUCT_UPDATER_EXE), 0u);
    EXPECT_NE(reg_dword(PRODUCT_REG_UPDATER_CONNECTED), 0u);
    char *version = nullptr;
    EXPECT_STREQ(reg_query_str(&version, nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_VERSION),
        PRODUCT_VERSION);
    str_free(&version);
    EXPECT_TRUE(settings.no_updater);
    // The service runs the program with its quoted path.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = OpenServiceW(scm, L"vimo_updater", SERVICE_QUERY_CONFIG);
    std::vector<BYTE> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfigW(svc, (QUERY_SERVICE_CONFIGW *)buf.data(),
        (DWORD)buf.size(), &need));
    char *bin = utf16_to_utf8(((QUERY_SERVICE_CONFIGW *)buf.data())->lpBinaryPathName);
    EXPECT_EQ(std::string(bin), "\"" + program + "\" --service --run-as vimo_updater");
    free(bin);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);

    // Done for this run.
    logged.clear();
    EXPECT_EQ(updater_run(MODE_INSTALL), 0);
    EXPECT_TRUE(logged.empty());

    settings.no_updater = false;
    EXPECT_EQ(updater_run(MODE_UNINSTALL), 0);
    EXPECT_TRUE(has(L_NOTICE, "doing updater uninstall"));
    EXPECT_EQ(steps_ok(), (std::vector<std::string>{"stop", "conf_delete", "delete",
        "svc_delete"}));
    EXPECT_EQ(process_pid_by_name(PRODUCT_UPDATER_EXE), 0u);
    EXPECT_FALSE(file_exists((app + "/vimo_updater.exe").c_str()));
    EXPECT_EQ(reg_dword(PRODUCT_REG_UPDATER_CONNECTED), 0u);
    for (int i = 0; i < 50 && service_exists(PRODUCT_UPDATER_NAME); i++)
        Sleep(100);
    EXPECT_FALSE(service_exists(PRODUCT_UPDATER_NAME));
}

TEST_F(Prodctl, UpdaterRemoteSelfUpdate)
{
    std::string app = app_dir();
    paths_set(app);
    mkdir_p((dir + "/db").c_str(), 0777);
    ASSERT_EQ(updater_run(MODE_INSTALL), 0);
    uint32_t first = process_pid_by_name(PRODUCT_UPDATER_EXE);
    ASSERT_NE(first, 0u);
    std::string cur = win(app) + "/vimo_updater.exe";
    std::string tmp = cur + ".tmp", old = cur + ".old";

    // The updater says it is not running, but it is.
    settings_reset(&settings);
    settings.silent = settings.no_analytics = settings.remote = true;
    logged.clear();
    EXPECT_EQ(updater_run(MODE_UPGRADE), -1);
    EXPECT_TRUE(has(L_NOTICE, "expected vimo_updater.exe to be down, but it's running at pid " +
        std::to_string(first)));

    // Replaced while running, then restarted.
    settings.updater_running = true;
    logged.clear();
    reg_delete_value(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_VERSION);
    EXPECT_EQ(updater_run(MODE_UPGRADE), 0);
    EXPECT_TRUE(has(L_NOTICE, "doing updater upgrade"));
    EXPECT_EQ(steps_ok(), (std::vector<std::string>{"post_config", "delete tmp " + tmp,
        "delete old " + old, "extract", "rename " + cur + " to " + old,
        "rename " + tmp + " to " + cur, "stop", "start", "test_running"}));
    uint32_t second = process_pid_by_name(PRODUCT_UPDATER_EXE);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(file_exists(cur.c_str()));
    EXPECT_FALSE(file_exists(old.c_str()));
    EXPECT_FALSE(file_exists(tmp.c_str()));
    char *version = nullptr;
    EXPECT_STREQ(reg_query_str(&version, nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_VERSION),
        PRODUCT_VERSION);
    str_free(&version);

    // Only the restart.
    settings.updater_only_restart = true;
    logged.clear();
    EXPECT_EQ(updater_run(MODE_UPGRADE), 0);
    EXPECT_EQ(steps_ok(), (std::vector<std::string>{"post_config", "stop", "start",
        "test_running"}));
    uint32_t third = process_pid_by_name(PRODUCT_UPDATER_EXE);
    EXPECT_NE(third, 0u);
    EXPECT_NE(third, second);

    // The new program cannot be moved into place: the old one goes back.
    settings.updater_only_restart = false;
    extract_locks = true;
    logged.clear();
    EXPECT_EQ(updater_run(MODE_UPGRADE), -1);
    EXPECT_TRUE(has(L_ERR, "rename " + tmp + " to " + cur + " failed!"));
    EXPECT_TRUE(file_exists(cur.c_str()));
    EXPECT_FALSE(file_exists(old.c_str()));
    EXPECT_EQ(process_pid_by_name(PRODUCT_UPDATER_EXE), third);
}

// Sets the LAN connection's automatic configuration address (and the flag
// that uses it).
bool autoconfig_set(const wchar_t *url)
{
    INTERNET_PER_CONN_OPTIONW o[2] = {};
    o[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    o[0].Value.pszValue = (wchar_t *)url;
    o[1].dwOption = INTERNET_PER_CONN_FLAGS;
    o[1].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 2;
    list.pOptions = o;
    return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list,
        sizeof(list));
}

// The LAN connection's option `option` (a string option's text in *text).
DWORD conn_option(DWORD option, std::string *text = nullptr)
{
    INTERNET_PER_CONN_OPTIONW o = {};
    o.dwOption = option;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 1;
    list.pOptions = &o;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return (DWORD)-1;
    if (text) {
        char *t = o.Value.pszValue ? utf16_to_utf8(o.Value.pszValue) : nullptr;
        *text = t ? t : "";
        free(t);
        GlobalFree(o.Value.pszValue);
        return 0;
    }
    return o.Value.dwValue;
}

TEST_F(Prodctl, ProxyCheckAndReset)
{
    ASSERT_TRUE(autoconfig_set(L"http://127.0.0.1:1/other.pac")) << GetLastError();
    EXPECT_FALSE(proxy_autoconfig_is_ours());

    ASSERT_TRUE(autoconfig_set(L"http://127.0.0.1:1/wpad.pac?stamp=12345"));
    std::string url;
    conn_option(INTERNET_PER_CONN_AUTOCONFIG_URL, &url);
    // Wine accepts the address but does not keep it: the check can only be
    // seen to say no there.
    bool kept = url == "http://127.0.0.1:1/wpad.pac?stamp=12345";
    if (!kept)
        printf("the system did not keep the address (it reads back \"%s\")\n", url.c_str());
    EXPECT_EQ(proxy_autoconfig_is_ours(), kept);
    EXPECT_EQ(proxy_reset(), 0);
    EXPECT_FALSE(proxy_autoconfig_is_ours());
    EXPECT_TRUE(has(L_INFO, "pac_url set "));
    conn_option(INTERNET_PER_CONN_AUTOCONFIG_URL, &url);
    EXPECT_EQ(url, "");
    DWORD flags = conn_option(INTERNET_PER_CONN_FLAGS);
    printf("connection flags after the reset: %#lx\n", flags);
    // Wine keeps only whether a proxy server is used.
    EXPECT_EQ(flags & ~(DWORD)PROXY_TYPE_AUTO_DETECT, (DWORD)PROXY_TYPE_DIRECT);
    if (kept) {
        EXPECT_EQ(flags, (DWORD)(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT));
    }

    // Stopping the user interface resets our configuration, even when
    // nothing ran.
    ASSERT_TRUE(autoconfig_set(L"http://127.0.0.1:1/wpad.pac?stamp=1"));
    logged.clear();
    EXPECT_EQ(prod_stop_ui(PRODUCT_UI_EXE, false), 0);
    EXPECT_FALSE(proxy_autoconfig_is_ours());
    EXPECT_EQ(has(L_INFO, "pac_url set "), kept);
}

} // namespace

