// Copyright Vimo. Stopping and starting the product's processes and services.
#include "pkg/install/prodctl.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/prereq.h"
#include "pkg/install/proxy.h"
#include "pkg/install/product.h"
#include "pkg/install/version.h"
#include "svc/ipc/ipc.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/thread.h"
#include "util/wget.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/win32/tray.h"
#include "util/zerr.h"

namespace {

// WTSGetActiveConsoleSessionId's answer while no session is attached to the
// console (during a session switch).
const DWORD NO_CONSOLE_SESSION = 0xFFFFFFFF;
// Termination: with the debug privilege when plain rights are not enough,
// then a wait for the process to go.
const int KILL_WITH_DEBUG = 1;
// In seconds. Used by the last-resort kills of prod_stop_service and prod_stop_plugin;
// prod_kill_all passes 0 and looks at the process list again instead.
const int KILL_WAIT_S = 30;

// Remembered user-interface sessions; the array ends with session -1.
prod_session *sessions;
// Does not count the closing entry with session -1.
int sessions_count;
// Set once a scan was made, even if it found nothing, so that prod_sessions_remember scans once
// until prod_sessions_forget.
bool sessions_known;

// Takes over `token`, which prod_sessions_forget closes. A null user or domain is stored as an
// empty string.
void session_add(const char *user, const char *domain, int session, uint32_t pid,
    void *token)
{
    // Room for the new entry and the closing one: with a count of 0, two are allocated, entry 0 is
    // filled and entry 1 gets session -1. The array may move, so pointers from prod_sessions do
    // not outlive an addition.
    sessions = (prod_session *)realloc(sessions, (sessions_count + 2) * sizeof(*sessions));
    if (!sessions)
        zexit(ZM_INSTALL, "out of memory");
    prod_session *s = &sessions[sessions_count++];
    // realloc leaves the new memory unset, and str_cpy is handed these pointers, so they must be
    // null first.
    s->user = s->domain = nullptr;
    str_cpy(&s->user, user ? user : "");
    str_cpy(&s->domain, domain ? domain : "");
    s->session = session;
    s->pid = pid;
    s->token = token;
    memset(&sessions[sessions_count], 0, sizeof(*sessions));
    sessions[sessions_count].session = -1;
}

// The first process of the console user's shell, when nothing else tells
// where to open the user interface.
void sessions_console(void)
{
    DWORD console = WTSGetActiveConsoleSessionId();
    uint32_t *pids = nullptr;
    char *user = nullptr, *domain = nullptr;
    bool found = false;
    if (process_pids_by_name("explorer.exe", &pids)) {
        zerr(ZM_INSTALL | L_ERR, "cant open pid list");
        return;
    }
    if (console == NO_CONSOLE_SESSION)
        goto out;
    for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
        if (process_session_id(*p) != (int)console)
            continue;
        // Set before the user lookup: if that fails, its own message is logged and not the one
        // about a missing console as well.
        found = true;
        if (process_user(*p, &user, &domain)) {
            // (a fixed log text; the call behind it is process_user)
            zerr(ZM_INSTALL | L_ERR, "failed proc_get_username() for pid %d", (int)*p);
            break;
        }
        // The token is what prod_start later needs to create the user interface in this session.
        session_add(user, domain, (int)console, *p, process_token_dup(*p));
        break;
    }
    if (!found)
        zerr(ZM_INSTALL | L_ERR, "no active console to open ui on");
out:
    free(pids);
    str_free(&user);
    str_free(&domain);
}

// Appends one word to a command line, quoted when it needs it.
void args_add(char **line, const char *word)
{
    char *q = nullptr;
    quote_cmd(&q, word);
    str_catfmt(line, "%s%s", *line && **line ? " " : "", q);
    str_free(&q);
}

// Appends "--svc-cmd-line" and the service arguments as one word in double
// quotes, when there are any.
void args_add_svc(char **line, char *const *svc_args)
{
    if (!svc_args || !*svc_args)
        return;
    char *joined = nullptr, *q = nullptr;
    for (char *const *a = svc_args; *a; a++)
        str_catfmt(&joined, "%s%s", a == svc_args ? "" : " ", *a);
    // quote_cmd leaves a word of harmless characters bare; this one is always
    // quoted.
    quote_cmd(&q, joined ? joined : "");
    if (*q != '"')
        str_fmt(&q, "\"%s\"", joined);
    str_catfmt(line, " --svc-cmd-line %s", q);
    str_free(&joined);
    str_free(&q);
}

} // namespace

// Milliseconds, read at each use. exit_ms is the normal limit of prod_wait_exit, exit_far_ms the
// longer one for a process far into its shutdown, and plugin_ms the limit of prod_stop_plugin.
prod_limits prod_wait_limits = {10000, 60000, 20000};

// The array stays owned by this code; null when no session is remembered.
const prod_session *prod_sessions(void)
{
    return sessions;
}

void prod_sessions_forget(void)
{
    for (int i = 0; i < sessions_count; i++) {
        str_free(&sessions[i].user);
        str_free(&sessions[i].domain);
        if (sessions[i].token)
            CloseHandle(sessions[i].token);
    }
    free(sessions);
    sessions = nullptr;
    sessions_count = 0;
    sessions_known = false;
}

// Waits until no process of that name is listed and returns 0, or returns the pid still found when
// the time is up. `value_name` names the registry value that holds the shutdown step of the
// process.
uint32_t prod_wait_exit(const char *program, const char *value_name)
{
    zerr(ZM_INSTALL | L_NOTICE, "waiting for %s to die", program);
    int64_t start = time_ms();
    // 0 can stand for "none ended yet", as the loop stops on a pid of 0.
    uint32_t pid, ended = 0;
    while ((pid = process_pid_by_name(program))) {
        int64_t spent = time_ms() - start;
        // A process far into its shutdown gets the long wait.
        if (spent >= prod_wait_limits.exit_ms && (spent >= prod_wait_limits.exit_far_ms ||
            reg_query_dword(nullptr, PRODUCT_REG_KEY, value_name) < PRODUCT_SHUTDOWN_FAR)) {
            break;
        }
        // The wait is on the process found, so that its end is seen at once;
        // the name is looked up again at least every 250 ms (the snapshot is
        // dear), for another process of the same name.
        int64_t left = (spent < prod_wait_limits.exit_ms ? prod_wait_limits.exit_ms
                                                         : prod_wait_limits.exit_far_ms) - spent;
        // One that has ended but is still listed (a system may list it while
        // a handle holds it) is looked for again after 20 ms, not at once.
        if (pid == ended)
            sleep_ms(left < 20 ? left : 20);
        else if (process_wait(pid, (int)(left < 250 ? left : 250)))
            ended = pid;
    }
    if (!pid)
        return 0;
    zerr(ZM_INSTALL | L_ERR, "%s is still alive", program);
    return pid;
}

// Returns 0 when the process is really gone, not merely when it accepted the command: a failed
// connection, a refusal and a process that outlives prod_wait_exit all give -1, and the caller
// goes on to stronger means. `words` must end with null.
int prod_ipc_quit(const char *program, uint32_t pid, const char *value_name,
    const char *const *words, const char *endpoint)
{
    // The joined text serves the log; the command itself is sent as separate words.
    char *cmd = nullptr;
    for (const char *const *w = words; *w; w++)
        str_catfmt(&cmd, "%s%s", w == words ? "" : " ", *w);
    zerr(ZM_INSTALL | L_NOTICE, "asking %s to quit: ipc %s \"%s\"", program, endpoint,
        cmd ? cmd : "");
    str_free(&cmd);
    ipc_pipe_name_set(endpoint);
    ipc_client *c = ipc_client_new();
    c->peer_pid = pid;
    int status = 0;
    int rc = ipc_connect(c);
    if (!rc)
        rc = ipc_cmd(c, words, nullptr, 0, &status, nullptr, nullptr, nullptr);
    ipc_client_free(&c);
    // `rc` tells that the command did not get through, `status` that it did and the program
    // answered with a refusal.
    if (rc || status) {
        if (!rc)
            zerr(ZM_INSTALL | L_NOTICE, "%s refused to quit: status %d", program, status);
        return -1;
    }
    return prod_wait_exit(program, value_name) ? -1 : 0;
}

// 0 means that the request succeeded, not that the process has ended; callers check for that
// themselves.
int prod_http_quit(int port)
{
    const char *url = sv_fmt(PRODUCT_QUIT_URL, port);
    zerr(ZM_INSTALL | L_DEBUG, "GET %s", url);
    return wget(url, nullptr, nullptr);
}

int prod_kill_all(const char *program)
{
    uint32_t *pids = nullptr;
    int rv = -1;
    // Rounds until none is listed, with a growing pause between them: one
    // still ending stays listed for a moment, and another may be starting.
    for (int delay = 0; delay < 1000; delay += 50) {
        sleep_ms(delay);
        if (process_pids_by_name(program, &pids))
            break;
        // The one way to success is a round that finds the list empty, so a kill that reported
        // success is still confirmed by the next round.
        if (*pids == PROC_PID_END) {
            rv = 0;
            break;
        }
        bool failed = false;
        for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
            zerr(ZM_INSTALL | L_NOTICE, "terminating process: %s:%d", program, (int)*p);
            if (process_kill(*p, KILL_WITH_DEBUG, 0)) {
                zerr(ZM_INSTALL | L_ERR, "failed terminating process %s:%d", program, (int)*p);
                failed = true;
            }
        }
        // A process that could not be terminated would fail again, so no further round is made;
        // the others of this round were still tried.
        if (failed)
            break;
    }
    free(pids);
    return rv;
}

int prod_stop_browser(const char *app_dir, const char *program, bool force)
{
    if (!process_pid_by_name(program))
        return 0;
    // The path is quoted: an app dir under "Program Files" must not make the
    // system try "C:\Program.exe".
    int rc = sys_exec("\"%s\\%s\" --single --close", app_dir, program);
    if (rc)
        zerr(ZM_INSTALL | L_ERR, "failed starting vimo_br %d", rc);
    // 20 looks with 19 pauses of 50 ms, about a second in all.
    for (int i = 0; i < 20; i++) {
        if (i)
            sleep_ms(50);
        if (!process_pid_by_name(program))
            return 0;
    }
    if (!force)
        return zerr(ZM_INSTALL | L_ERR, "failed stopping vimo_br soft");
    if (prod_kill_all(program))
        return zerr(ZM_INSTALL | L_ERR, "failed stopping vimo_br");
    return 0;
}

// The install-quit value is in the registry while the user interface is being stopped and is
// removed on success and failure alike. That is why failures set `rv` and go on, rather than
// return.
int prod_stop_ui(const char *program, bool force)
{
    int rv = 0;
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_QUIT, 1);
    if (uint32_t pid = process_pid_by_name(program)) {
        char *version = nullptr;
        reg_query_str(&version, nullptr, PRODUCT_REG_KEY, PRODUCT_REG_VERSION);
        // A missing version is compared as an empty string. The result picks both the command and
        // the shutdown step to watch.
        bool only_ui = version_cmp(version ? version : "", PRODUCT_UI_QUIT_ONLY_UI_SINCE) >= 0;
        str_free(&version);
        // Without "--only-ui" the first null ends the list early, leaving "quit --silent".
        const char *words[] = {"quit", "--silent", only_ui ? "--only-ui" : nullptr, nullptr};
        if (prod_ipc_quit(program, pid, only_ui ? PRODUCT_REG_UI_STEP : PRODUCT_REG_SVC_STEP,
            words, sv_fmt(PRODUCT_UI_IPC, (int)pid))) {
            if (!force)
                rv = zerr(ZM_INSTALL | L_ERR, "failed stopping ui soft");
            else if (prod_kill_all(program))
                rv = zerr(ZM_INSTALL | L_ERR, "failed stopping ui");
        }
    }
    tray_refresh();
    reg_delete_value(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_QUIT);
    if (proxy_autoconfig_is_ours())
        proxy_reset();
    return rv;
}

// Goes from mild to strong: a quit command over IPC (not for the updater), a quit request over
// HTTP, the service manager, then, with `force`, termination. A step ends the call early once the
// process is gone. `limit_ms` bounds service_stop alone; the waits in between follow
// prod_wait_limits. With no process of that name, the service manager is not asked at all.
int prod_stop_service(const char *program, const char *service, bool force,
    bool updater, int limit_ms)
{
    uint32_t pid = process_pid_by_name(program);
    if (!pid)
        return 0;
    const char *value = updater ? PRODUCT_REG_UPDATER_STEP : PRODUCT_REG_SVC_STEP;
    if (!updater) {
        const char *words[] = {"quit", "--install", nullptr};
        if (!prod_ipc_quit(program, pid, PRODUCT_REG_SVC_STEP, words, PRODUCT_SVC_IPC))
            return 0;
    }
    // The wait is entered after a successful request only; otherwise the time would be lost.
    if (!prod_http_quit(updater ? PRODUCT_UPDATER_QUIT_PORT : PRODUCT_SVC_QUIT_PORT) &&
        !prod_wait_exit(program, value)) {
        return 0;
    }
    if (service_stop(service, limit_ms)) {
        zerr(ZM_INSTALL | L_NOTICE, "service_stop failed");
        if (!force)
            return -1;
        zerr(ZM_INSTALL | L_NOTICE, "killing svc");
        return process_kill_by_name(program, KILL_WITH_DEBUG, KILL_WAIT_S) ? -1 : 0;
    }
    // A stopped service does not prove that its process has ended, so the process is waited for as
    // well, and its pid is what a forced kill aims at.
    uint32_t alive = prod_wait_exit(program, value);
    if (!alive)
        return 0;
    if (!force)
        return -1;
    return process_kill(alive, KILL_WITH_DEBUG, KILL_WAIT_S) ? -1 : 0;
}

// Plug-in mode uses no service manager here: the quit request is repeated in each round until the
// process is gone or the limit has passed.
int prod_stop_plugin(const char *program, bool force)
{
    if (!process_pid_by_name(program))
        return 0;
    for (int elapsed = 0;;) {
        prod_http_quit(PRODUCT_SVC_QUIT_PORT);
        sleep_ms(50);
        // Counts the pauses, not the time the requests take, so the real wait can be longer. With
        // plugin_ms 20000 the limit is passed in round 401, at 20050.
        elapsed += 50;
        uint32_t pid = process_pid_by_name(program);
        if (!pid)
            return 0;
        if (elapsed > prod_wait_limits.plugin_ms) {
            if (!force)
                return -1;
            return process_kill(pid, KILL_WITH_DEBUG, KILL_WAIT_S) ? -1 : 0;
        }
    }
}

// Gives 0 when the process list agrees with `running`, otherwise the result of the logged notice.
int prod_expected_state(bool running, const char *program)
{
    uint32_t pid = process_pid_by_name(program);
    if (running && !pid) {
        return zerr(ZM_INSTALL | L_NOTICE, "expected %s to be running, no pid found",
            program);
    }
    if (!running && pid) {
        return zerr(ZM_INSTALL | L_NOTICE, "expected %s to be down, but it's running at pid %d",
            program, (int)pid);
    }
    return 0;
}

// Must run while the user interface is still up, hence before prod_stop_ui, because it reads
// users, sessions and tokens from the running processes. Without such a process it falls back to
// the console user.
void prod_sessions_remember(void)
{
    if (sessions_known)
        return;
    sessions_known = true;
    uint32_t *pids = nullptr;
    char *user = nullptr, *domain = nullptr;
    if (!process_pids_by_name(PRODUCT_UI_EXE, &pids)) {
        for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
            if (process_user(*p, &user, &domain)) {
                // Blanked so that the names of the process before do not pass to this one; the
                // session and token are kept even without a name.
                str_cpy(&user, "");
                str_cpy(&domain, "");
            }
            session_add(user, domain, process_session_id(*p), *p, process_token_dup(*p));
        }
    }
    free(pids);
    str_free(&user);
    str_free(&domain);
    if (!sessions_count)
        sessions_console();
}

// Two ways to start. Normally the user interface is launched and gets the service arguments inside
// its own command line. In remote mode the service is started first, then a user interface for
// each remembered session, so prod_sessions_remember must have run before.
int prod_start(char *const *ui_args, char *const *svc_args)
{
    // Given up before the launch, as this process would otherwise still hold them while the new
    // processes start.
    dont_run_release(DONT_RUN_SVC);
    dont_run_release(DONT_RUN_UI);
    char *args = nullptr;
    str_cpy(&args, "--install");
    int rv = 0;
    if (!settings.remote) {
        if (ui_args && *ui_args) {
            for (char *const *a = ui_args; *a; a++)
                args_add(&args, *a);
        } else if (settings.silent && !settings.post_non_silent) {
            // The caller's own arguments replace this default. A silent run with none gives
            // "--install --silent".
            args_add(&args, "--silent");
        }
        args_add_svc(&args, svc_args);
        if (!shell_execute(nullptr, "open", paths.ui_path, args, paths.app_dir, SW_SHOWNORMAL))
            rv = -1;
        str_free(&args);
        return rv;
    }

    char **start_args = nullptr;
    uint32_t pid;
    for (char *const *a = svc_args; a && *a; a++)
        lines_add(&start_args, *a);
    lines_add(&start_args, "--install");
    if (service_start(PRODUCT_SVC_NAME, start_args)) {
        rv = perr(ZM_INSTALL, "svc_start_vimo", "failed to start vimo svc");
        goto out;
    }
    // A start reported as successful is checked against the process list before a user interface
    // is opened.
    if (!(pid = process_pid_by_name(PRODUCT_SVC_EXE))) {
        rv = perr(ZM_INSTALL, "svc_start_pid", "svc not running");
        goto out;
    }
    zerr(ZM_INSTALL | L_NOTICE, "svc started with pid %d", (int)pid);
    if (ui_args && *ui_args) {
        for (char *const *a = ui_args; *a; a++)
            args_add(&args, *a);
    } else if (settings.silent) {
        args_add(&args, "--silent");
    }
    args_add_svc(&args, svc_args);
    // One failed session makes the result -1 but does not keep the others from being started. With
    // no sessions nothing is opened and the result stays 0.
    for (int i = 0; i < sessions_count; i++) {
        zerr(ZM_INSTALL | L_NOTICE, "starting new ui from pid %d with %s\\%s",
            (int)sessions[i].pid, sessions[i].domain, sessions[i].user);
        if (process_create_as_user(sessions[i].token, paths.ui_path, args))
            rv = -1;
    }
out:
    lines_free(&start_args);
    str_free(&args);
    return rv;
}
