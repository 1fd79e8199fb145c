// Copyright Vimo. Stopping and starting the product's processes and services.
#include "pkg/install/prodctl.h"

#include <windows.h>
#include <wininet.h>
#include <stdlib.h>
#include <string.h>

#include "build_config.h"
#include "pkg/install/install.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/prereq.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "pkg/install/version.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/win32/shortcut.h"
#include "util/zerr.h"

namespace {

const char *const PAC_MARK = "/wpad.pac?stamp=";

// Remembered user-interface sessions; the array ends with session -1.
prod_session *sessions;
int sessions_count;
bool sessions_known;

void session_add(const char *user, const char *domain, int session, uint32_t pid,
    void *token)
{
    sessions = (prod_session *)realloc(sessions, (sessions_count + 2) * sizeof(*sessions));
    if (!sessions)
        zexit(ZM_INSTALL, "out of memory");
    prod_session *s = &sessions[sessions_count++];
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
    if (console == 0xFFFFFFFF)
        goto out;
    for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
        if (process_session_id(*p) != (int)console)
            continue;
        found = true;
        if (process_user(*p, &user, &domain)) {
            zerr(ZM_INSTALL | L_ERR, "failed proc_get_username() for pid %d", (int)*p);
            break;
        }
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

int proxy_autoconfig_url(char **out)
{
    INTERNET_PER_CONN_OPTIONW opt = {};
    opt.dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN connection
    list.dwOptionCount = 1;
    list.pOptions = &opt;
    DWORD size = sizeof(list);
    str_cpy(out, "");
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        zerrno_sys();
        return zerr(ZM_INSTALL | L_WARN, "InternetQueryOption(AUTOCONFIG_URL) failed: %m");
    }
    if (opt.Value.pszValue) {
        char *url = utf16_to_utf8(opt.Value.pszValue);
        str_cpy(out, url);
        free(url);
        GlobalFree(opt.Value.pszValue);
    }
    return 0;
}

} // namespace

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

uint32_t prod_wait_exit(const char *program, const char *value_name)
{
    zerr(ZM_INSTALL | L_NOTICE, "waiting for %s to die", program);
    int64_t start = time_ms();
    uint32_t pid;
    while ((pid = process_pid_by_name(program))) {
        int64_t spent = time_ms() - start;
        // A process far into its shutdown gets the long wait.
        if (spent >= 10000 && (spent >= 60000 ||
            reg_query_dword(nullptr, PRODUCT_REG_KEY, value_name) < PRODUCT_SHUTDOWN_FAR)) {
            break;
        }
        sleep_ms(100);
    }
    if (!pid)
        return 0;
    zerr(ZM_INSTALL | L_ERR, "%s is still alive", program);
    return pid;
}

int prod_ipc_quit(const char *program, const char *value_name, const char *const *words,
    const char *endpoint)
{
    char *cmd = nullptr;
    for (const char *const *w = words; *w; w++)
        str_catfmt(&cmd, "%s%s", w == words ? "" : " ", *w);
    // Until the IPC client is in, the endpoint is as unreachable as one that
    // nobody listens on.
    zerr(ZM_INSTALL | L_DEBUG, "ipc \"%s\" to %s for %s (%s) not sent: the IPC client is "
        "not part of this build", cmd ? cmd : "", endpoint, program, value_name);
    str_free(&cmd);
    zerrno_set(ERROR_FILE_NOT_FOUND);
    return -1;
}

int prod_http_quit(int port)
{
    // Until the HTTP client is in, the request fails as one to a port nobody
    // listens on.
    zerr(ZM_INSTALL | L_DEBUG, "GET " PRODUCT_QUIT_URL " not sent: the HTTP client is not "
        "part of this build", port);
    zerrno_set(ERROR_CONNECTION_REFUSED);
    return -1;
}

int prod_kill_all(const char *program)
{
    uint32_t *pids = nullptr;
    int rv = -1;
    // The pause grows so that processes still starting get a chance to show up.
    for (int delay = 0; delay < 1000; delay += 50) {
        sleep_ms(delay);
        if (process_pids_by_name(program, &pids))
            break;
        if (*pids == PROC_PID_END) {
            rv = 0;
            break;
        }
        bool failed = false;
        for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
            zerr(ZM_INSTALL | L_NOTICE, "terminating process: %s:%d", program, (int)*p);
            if (process_kill(*p, 1, 0)) {
                zerr(ZM_INSTALL | L_ERR, "failed terminating process %s:%d", program, (int)*p);
                failed = true;
            }
        }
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

int prod_stop_ui(const char *program, bool force)
{
    int rv = 0;
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_QUIT, 1);
    if (uint32_t pid = process_pid_by_name(program)) {
        char *version = nullptr;
        reg_query_str(&version, nullptr, PRODUCT_REG_KEY, PRODUCT_REG_VERSION);
        bool only_ui = version_cmp(version ? version : "", PRODUCT_UI_QUIT_ONLY_UI_SINCE) >= 0;
        str_free(&version);
        const char *words[] = {"quit", "--silent", only_ui ? "--only-ui" : nullptr, nullptr};
        if (prod_ipc_quit(program, only_ui ? PRODUCT_REG_UI_STEP : PRODUCT_REG_SVC_STEP,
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

int prod_stop_service(const char *program, const char *service, bool force,
    bool updater, int limit_ms)
{
    if (!process_pid_by_name(program))
        return 0;
    const char *value = updater ? PRODUCT_REG_UPDATER_STEP : PRODUCT_REG_SVC_STEP;
    if (!updater) {
        const char *words[] = {"quit", "--install", nullptr};
        if (!prod_ipc_quit(program, PRODUCT_REG_SVC_STEP, words, PRODUCT_SVC_IPC))
            return 0;
    }
    if (!prod_http_quit(updater ? PRODUCT_UPDATER_QUIT_PORT : PRODUCT_SVC_QUIT_PORT) &&
        !prod_wait_exit(program, value)) {
        return 0;
    }
    if (service_stop(service, limit_ms)) {
        zerr(ZM_INSTALL | L_NOTICE, "service_stop failed");
        if (!force)
            return -1;
        zerr(ZM_INSTALL | L_NOTICE, "killing svc");
        return process_kill_by_name(program, 1, 30) ? -1 : 0;
    }
    uint32_t pid = prod_wait_exit(program, value);
    if (!pid)
        return 0;
    if (!force)
        return -1;
    return process_kill(pid, 1, 30) ? -1 : 0;
}

int prod_stop_plugin(const char *program, bool force)
{
    if (!process_pid_by_name(program))
        return 0;
    for (int elapsed = 0;;) {
        prod_http_quit(PRODUCT_SVC_QUIT_PORT);
        sleep_ms(50);
        elapsed += 50;
        uint32_t pid = process_pid_by_name(program);
        if (!pid)
            return 0;
        if (elapsed > 20000) {
            if (!force)
                return -1;
            return process_kill(pid, 1, 30) ? -1 : 0;
        }
    }
}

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

int prod_start(char *const *ui_args, char *const *svc_args)
{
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

bool proxy_autoconfig_is_ours(void)
{
    char *url = nullptr;
    bool ours = !proxy_autoconfig_url(&url) && strstr(url, PAC_MARK);
    str_free(&url);
    return ours;
}

int proxy_reset(void)
{
    INTERNET_PER_CONN_OPTIONW opts[3] = {};
    opts[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    opts[0].Value.pszValue = (wchar_t *)L"";
    opts[1].dwOption = INTERNET_PER_CONN_FLAGS;
    opts[1].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT;
    opts[2].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
    opts[2].Value.dwValue = AUTO_PROXY_FLAG_CACHE_INIT_RUN;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = 3;
    list.pOptions = opts;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list,
        sizeof(list))) {
        zerrno_sys();
        return zerr(ZM_INSTALL | L_ERR, "InternetSetOption(PER_CONNECTION_OPTION) failed: %m");
    }
    // Tell running programs to read the settings again; nothing to do when
    // they do not listen.
    InternetSetOptionW(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    if (zerr_enabled(ZM_INSTALL | L_INFO)) {
        char *url = nullptr;
        proxy_autoconfig_url(&url);
        zerr(ZM_INSTALL | L_INFO, "pac_url set %s", url);
        str_free(&url);
    }
    return 0;
}

// The updater sub-sequence. It comes last: it is the only part that needs the
// archive (through the install sequence's extraction).

namespace {

struct updater_ctx {
    int mode;
    bool force;
    char *cur, *tmp, *old; // "<app dir>/vimo_updater.exe" and its .tmp and .old
    char *program;         // the same with the system's separator
};

// Deletes a file; one that is not there is deleted already.
int file_delete(const char *path)
{
    if (!file_exists(path) || !z_unlink(path))
        return 0;
    return zerr(ZM_INSTALL | L_ERR, "failed deleting %s: %m", path);
}

int file_rename(const char *from, const char *to)
{
    if (!z_rename(from, to))
        return 0;
    return zerr(ZM_INSTALL | L_ERR, "failed renaming %s to %s: %m", from, to);
}

int act_stop(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    return prod_stop_service(PRODUCT_UPDATER_EXE, PRODUCT_UPDATER_NAME, c->force, true, 5000);
}

int act_post_config(void *ctx)
{
    return service_describe(PRODUCT_UPDATER_NAME, VIMO_DESCRIPTION, 0);
}

int act_delete_tmp(void *ctx)
{
    return file_delete(((updater_ctx *)ctx)->tmp);
}

int act_delete_old(void *ctx)
{
    return file_delete(((updater_ctx *)ctx)->old);
}

int act_extract_tmp(void *ctx)
{
    return extract_engine_as(PRODUCT_UPDATER_EXE ".tmp");
}

int act_rename_cur_old(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    return file_rename(c->cur, c->old);
}

int act_rename_tmp_cur(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    if (!file_rename(c->tmp, c->cur))
        return 0;
    file_rename(c->old, c->cur);
    return -1;
}

int act_start(void *ctx)
{
    return service_start(PRODUCT_UPDATER_NAME, nullptr);
}

int act_test_running(void *ctx)
{
    return prod_updater_wait(PRODUCT_UPDATER_NAME);
}

int act_conf_delete(void *ctx)
{
    return file_delete(sv_fmt("%s/%s", paths.db_dir, "updater.conf"));
}

int act_delete_cur(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    if (!unlink_or_mv_to_tmpdir(c->cur))
        return 0;
    return zerr(ZM_INSTALL | L_ERR, "failed deleting %s: %m", c->cur);
}

int act_svc_delete(void *ctx)
{
    return service_remove(PRODUCT_UPDATER_NAME);
}

int act_extract(void *ctx)
{
    return extract_engine_as(PRODUCT_UPDATER_EXE);
}

int act_install(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    char *cmdline = nullptr;
    str_fmt(&cmdline, PRODUCT_UPDATER_CMDLINE, c->program);
    int rc = service_install(PRODUCT_UPDATER_NAME, PRODUCT_UPDATER_DISPLAY_NAME,
        VIMO_DESCRIPTION, cmdline, 1, 1);
    str_free(&cmdline);
    return rc ? -1 : 0;
}

int act_firewall(void *ctx)
{
    updater_ctx *c = (updater_ctx *)ctx;
    return firewall_rule(c->program, c->mode);
}

void updater_version_set(void)
{
    if (!settings.plugin_name)
        reg_set_str(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_VERSION, PRODUCT_VERSION);
}

// The updater replacing itself: it asked for this upgrade and says whether it
// is running; nothing is retried.
int updater_remote(updater_ctx *c)
{
    const int policy = STEP_ERR_EVENT;
    if (prod_expected_state(settings.updater_running, PRODUCT_UPDATER_EXE))
        return -1;
    if (step_run("post_config", 5, act_post_config, c, policy))
        return -1;
    if (!settings.updater_only_restart) {
        if (step_run(sv_fmt("delete tmp %s", c->tmp), 5, act_delete_tmp, c, policy) ||
            step_run(sv_fmt("delete old %s", c->old), 5, act_delete_old, c, policy) ||
            step_run("extract", 5, act_extract_tmp, c, policy) ||
            step_run(sv_fmt("rename %s to %s", c->cur, c->old), 5, act_rename_cur_old, c,
                policy) ||
            step_run(sv_fmt("rename %s to %s", c->tmp, c->cur), 5, act_rename_tmp_cur, c,
                policy)) {
            return -1;
        }
        updater_version_set();
        // A running updater still uses the old program.
        if (!settings.updater_running)
            file_delete(c->old);
    }
    if (settings.updater_no_restart)
        return 0;
    c->force = settings.force_kill;
    if (step_run("stop", 10, act_stop, c, policy))
        return -1;
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_CONNECTED, 0);
    dont_run_release(DONT_RUN_UPDATER);
    if (step_run("start", 20, act_start, c, policy) ||
        step_run("test_running", 30, act_test_running, c, policy)) {
        return -1;
    }
    file_delete(c->old);
    return 0;
}

// Install, upgrade and uninstall: the updater is stopped and its program
// replaced or removed. The uninstall goes on past failures.
int updater_replace(updater_ctx *c)
{
    bool uninstall = c->mode == MODE_UNINSTALL;
    int policy = uninstall ? 0 : STEP_RETRY | STEP_ERR_EVENT;
    c->force = !settings.remote || settings.force_kill;
    if (step_run("stop", 10, act_stop, c, policy) && !uninstall)
        return -1;
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_CONNECTED, 0);
    if (!settings.remote && step_run("conf_delete", 10, act_conf_delete, c, policy) &&
        !uninstall) {
        return -1;
    }
    int deleted = step_run("delete", 10, act_delete_cur, c, policy);
    if (uninstall) {
        step_run("svc_delete", 10, act_svc_delete, c, policy);
        return 0;
    }
    if (deleted || step_run("extract", 10, act_extract, c, policy))
        return -1;
    updater_version_set();
    if (step_run("install", 20, act_install, c, policy) ||
        step_run("firewall", 5, act_firewall, c, policy)) {
        return -1;
    }
    dont_run_release(DONT_RUN_UPDATER);
    if (step_run("start", 20, act_start, c, policy) ||
        step_run("test_running", 30, act_test_running, c, policy)) {
        return -1;
    }
    // Done for this run: nothing later repeats it.
    settings.no_updater = true;
    return 0;
}

} // namespace

int prod_updater(int mode)
{
    if (settings.no_updater)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing updater %s", mode_name(mode));
    updater_ctx c = {};
    c.mode = mode;
    str_fmt(&c.cur, "%s/%s", paths.app_dir, PRODUCT_UPDATER_EXE);
    str_fmt(&c.tmp, "%s/%s", paths.app_dir, sv_fmt("%s.tmp", PRODUCT_UPDATER_EXE));
    str_fmt(&c.old, "%s/%s", paths.app_dir, sv_fmt("%s.old", PRODUCT_UPDATER_EXE));
    c.program = path_join(paths.app_dir, PRODUCT_UPDATER_EXE);
    int rv = mode == MODE_UPGRADE && settings.remote ? updater_remote(&c) : updater_replace(&c);
    str_free(&c.cur);
    str_free(&c.tmp);
    str_free(&c.old);
    str_free(&c.program);
    return rv;
}

int prod_updater_wait(const char *service)
{
    for (int i = 0; i < 101; i++) {
        if (i)
            sleep_ms(50);
        if (service_query_state(service) == SERVICE_RUNNING &&
            reg_query_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_CONNECTED)) {
            return 0;
        }
    }
    zerr(ZM_INSTALL | L_NOTICE, "failed connecting to server");
    return 0;
}
