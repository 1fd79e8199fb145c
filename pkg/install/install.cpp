// Copyright Vimo. The install/upgrade and uninstall sequences: the order of
// their steps, with weights and policies, as step tables.
#include "pkg/install/install.h"

#include <windows.h>
#include <string.h>

#include "pkg/install/actions.h"
#include "pkg/install/bext.h"
#include "pkg/install/conf.h"
#include "pkg/install/event.h"
#include "pkg/install/install_log.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/payload.h"
#include "pkg/install/prereq.h"
#include "pkg/install/prodctl.h"
#include "pkg/install/product.h"
#include "pkg/install/progress.h"
#include "pkg/install/report.h"
#include "pkg/install/step.h"
#include "pkg/install/ui.h"
#include "pkg/install/updater.h"
#include "pkg/install/version.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/file.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/zerr.h"

namespace {

bool partial_uninstall;   // the old product's processes were stopped
bool sessions_remembered;

const int RETRY = STEP_RETRY | STEP_ERR_EVENT;
const int STOP = STEP_ERR_EVENT;
const int BEST = STEP_BEST_EFFORT;

int nothing(void) { return 0; }

// The "svc" and "plugin" levels and the main body: the install and upgrade
// sequences retry a failed step and stop there; the uninstall sequence does
// neither (its steps go on past failures).
int retry_policy(int mode)
{
    return mode == MODE_UNINSTALL ? 0 : RETRY;
}

// An earlier installation that stopped half-way is not upgraded remotely.
int unfinished_check(void)
{
    const char *installed = installed_version();
    char *record = nullptr;
    bool refuse = false;
    if (!installed) {
        refuse = true;
    } else if (version_cmp(installed, PRODUCT_STEP_RECORD_SINCE) > 0) {
        reg_query_str(&record, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_INSTALL_STEP);
        refuse = strcmp(record, "ok") != 0;
    }
    int rv = 0;
    if (refuse && !settings.force_install_unfinished) {
        rv = zerr(ZM_INSTALL | L_ERR, "cannot update unfinished installation. failed step %s",
            record);
    }
    str_free(&record);
    return rv;
}

// A remote upgrade goes on only when the product runs as the updater said,
// and remembers where the user interface runs to start it there again.
int remote_checks(void)
{
    if (prod_expected_state(settings.ui_running, PRODUCT_UI_EXE) < 0 ||
        prod_expected_state(settings.svc_running, PRODUCT_SVC_EXE) < 0 ||
        unfinished_check() < 0) {
        return -1;
    }
    if (!sessions_remembered) {
        sessions_remembered = true;
        prod_sessions_remember();
        if (!process_pid_by_name(PRODUCT_SVC_EXE))
            settings.start_product = false;
    }
    return 0;
}

// The "svc" step of the main body: stop the product, replace it, register it.
int product_sequence(int mode)
{
    if (settings.no_svc)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing %s", mode_name(mode));
    const int p = retry_policy(mode);
    const step_def stop[] = {
        {"stop_vimo_br", 10, action_stop_browser, p},
        {"stop_ui", 10, action_stop_ui, p},
        {"stop_svc", 5, action_stop_svc, p},
    };
    const step_def install[] = {
        {"delete_old_files", 5, action_delete_old_files, p},
        // leftovers of the old plug-in tree do not stop an installation
        {"delete_vlc_dir", 10, action_delete_vlc_dir, p | BEST},
        {"extract_svc", 20, action_extract, p},
        {"registry_setup", 5, action_registry_setup, p},
        {"certificate", 5, action_certificate, p | BEST},
        {"firewall", 5, action_firewall, p},
        {"registry_vimo_br", 5, action_registry_vimo_br, p},
        {"svc", 10, action_svc, p},
        {"registry_run", 5, action_registry_run, p | BEST},
        {"activex_vlc_plugin", 5, action_activex_vlc, p},
        // a missing shortcut is not worth failing the installation for
        {"shortcuts", 5, action_shortcuts, p | BEST},
    };
    const step_def uninstall[] = {
        {"delete_old_files", 5, action_delete_old_files, p},
        {"activex_vlc_plugin", 5, action_activex_vlc, p},
        {"delete_vlc_dir", 10, action_delete_vlc_dir, p},
        {"registry_run", 5, action_registry_run, p | BEST},
        {"registry_setup", 5, action_registry_setup, p},
        {"certificate", 5, action_certificate, p | BEST},
        {"firewall", 5, action_firewall, p},
        {"registry_vimo_br", 5, action_registry_vimo_br, p},
        {"svc", 10, action_svc, p},
        {"shortcuts", 5, action_shortcuts, p},
    };
    if (settings.remote && mode != MODE_UNINSTALL && remote_checks() < 0)
        return -1;
    if (steps_run(stop, mode) < 0)
        return -1;
    if (mode == MODE_UNINSTALL)
        return steps_run(uninstall, mode);
    // From here on the old product is gone: an unfinished run is recorded.
    step_record_enable(true);
    partial_uninstall = true;
    return steps_run(install, mode);
}

// The "plugin" step of the main body (plug-in mode only).
int plugin_sequence(int mode)
{
    if (!settings.plugin_name)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing %s", mode_name(mode));
    const int p = retry_policy(mode);
    const step_def install[] = {
        {"stop_plugin", 10, action_stop_plugin, p},
        {"delete_old_files", 5, action_delete_old_files, p},
        {"delete_vlc_dir", 10, action_delete_vlc_dir, p | BEST},
        {"extract_svc", 40, action_extract, p},
        {"extract", 20, action_extract_plugin, p},
        {"delete", 1, action_delete_plugin_ui, p},
        {"delete", 1, action_delete_plugin_svc, p},
        {"delete", 1, action_delete_plugin_uninstall_copy, p},
        {"delete", 1, action_delete_plugin_cert, p},
        {"delete", 1, action_delete_plugin_crx, p},
        {"firefox_vlc_plugin", 5, bext_firefox_vlc, p},
        {"firewall", 5, action_firewall_plugin, p},
    };
    const step_def uninstall[] = {
        {"stop_plugin", 10, action_stop_plugin, p},
        {"delete_old_files", 5, action_delete_old_files, p},
        {"delete_vlc_dir", 10, action_delete_vlc_dir, p},
        {"firewall", 5, action_firewall_plugin, p},
    };
    return mode == MODE_UNINSTALL ? steps_run(uninstall, mode) : steps_run(install, mode);
}

// The browser named by the install configuration is recorded; without one
// both extension pages are offered.
int browser_record(void)
{
    if (conf_browser())
        reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "browser", conf_browser());
    return 0;
}


int engine_row_start(void) { ui_status_set(UI_ROW_ENGINE, 0); return 0; }
int engine_row_done(void) { ui_status_set(UI_ROW_ENGINE, 1); return 0; }

// The unnamed step of the sequences: everything that changes the system.
int main_body(int mode)
{
    const int p = mode == MODE_UNINSTALL ? 0 : STOP;
    const step_def engine[] = {
        {nullptr, 0, engine_row_start, STEP_CALL},
        {"registry_init", 5, action_registry_init, p},
        {"updater", 10, updater_run, p},
        {"svc", 14, product_sequence, p},
        {"plugin", 5, plugin_sequence, p},
        {nullptr, 0, engine_row_done, STEP_CALL},
        {"bext_chrome_reg", 0, bext_chrome_reg, p},
    };
    const step_def chrome[] = {{"bext_chrome_inline", 33, bext_chrome_inline, p}};
    const step_def firefox[] = {{"bext_ff_inline", 33, bext_ff_inline, p}};
    if (steps_run(engine, mode) < 0)
        return -1;
    if (mode == MODE_UNINSTALL || settings.plugin_name)
        return 0;
    browser_record();
    if (conf_browser_is("chrome") && steps_run(chrome, mode) < 0)
        return -1;
    if (conf_browser_is("firefox") && steps_run(firefox, mode) < 0)
        return -1;
    return 0;
}

int log_move(void)
{
    if (settings.log_path) {
        install_log_move(settings.log_path);
        return 0;
    }
    char *log = nullptr;
    str_fmt(&log, "%s/install.log", paths.log_dir);
    path_to_slash(log);
    install_log_move(log);
    str_free(&log);
    return 0;
}

int progress_open(void)
{
    // the window shows a row for each browser whose extension is offered
    ui_progress_browser = conf_browser();
    ui_progress_open(false);
    return 0;
}

int confirm_uninstall(void)
{
    return settings.silent || ui_box_confirm_uninstall() ? 0 : -1;
}

int cid_event(void)
{
    if (!settings.no_analytics)
        install_cid_event(false);
    return 0;
}

// Leaves the engine service to be started by hand after a failed local
// installation that had already stopped the old product.
void failure_cleanup(void)
{
    if (partial_uninstall && !settings.remote) {
        zerr(ZM_INSTALL | L_NOTICE, "partial uninstall after install failure");
        step_open("installation_failed", 6, false);
        step_open("service_startup_ondemand", 2, true);
        int r = service_set_startup(PRODUCT_SVC_NAME, SERVICE_DEMAND_START);
        step_end(r);
        step_close(false);
    }
    if (!settings.remote && paths.known)
        report_install_failed(paths.log_dir, 0);
}

// The top levels. Every step here is a must: the first failure ends the run.
const step_def install_top[] = {
    {"init", 0, paths_init, RETRY},
    {"prerequisites", 0, prerequisites, STOP},
    {"archive_init", 0, payload_check, RETRY},
    {"welcome", 1, ui_welcome, STOP},
    {"free_space", 1, action_free_space, STOP},
    {nullptr, 0, progress_open, STEP_CALL},
    {"create_dirs", 1, action_create_dirs, RETRY},
    {nullptr, 0, log_move, STEP_CALL},
    {"prerequisites_after_welcome", 1, nothing, STOP},
};
const step_def uninstall_top[] = {
    {"init", 1, paths_init, STOP | STEP_MUST},
    {nullptr, 0, cid_event, STEP_CALL},
    {"prerequisites", 1, prerequisites, STOP | STEP_MUST},
    {"prerequisites_after_welcome", 1, nothing},
    {nullptr, 0, log_move, STEP_CALL},
    {"confirm", 1, confirm_uninstall, STOP | STEP_MUST},
};

} // namespace

const step_def *install_top_level(bool uninstall, size_t *n)
{
    *n = uninstall ? sizeof(uninstall_top) / sizeof(*uninstall_top) :
        sizeof(install_top) / sizeof(*install_top);
    return uninstall ? uninstall_top : install_top;
}

int install_run(char *const *ui_args, char *const *svc_args)
{
    bool upgrade = installed_version() != nullptr;
    int mode = upgrade ? MODE_UPGRADE : MODE_INSTALL;
    const char *top = upgrade ? "UPGRADE" : "INSTALL";
    step_record_enable(false);
    if (!settings.plugin_name)
        settings.start_product = settings.run_on_start = true;
    zerr(ZM_INSTALL | L_NOTICE, "START %s", top);
    step_open(top, 100, false);
    int rv = -1;
    if (steps_run(install_top, mode) == 0) {
        const step_def body[] = {{nullptr, 96, main_body, STOP}};
        rv = steps_run(body, mode);
        if (rv < 0)
            zerr(ZM_INSTALL | L_NOTICE, "install failed. exiting");
    }
    if (!rv) {
        if (!settings.silent)
            sleep_ms(500);
        if (!settings.no_svc && settings.start_product)
            prod_start(ui_args, svc_args);
        if (!settings.no_svc)
            step_record_set("ok");
    }
    step_close(rv == 0);
    step_record_enable(false);
    if (rv < 0)
        failure_cleanup();
    else
        install_event("www_dl_win_success", "{\"installing\": 1}");
    ui_close();
    if (!rv && !settings.no_analytics)
        install_cid_event(true);
    mutexes_release();
    return rv;
}

int uninstall_run(void)
{
    const int mode = MODE_UNINSTALL;
    zerr(ZM_INSTALL | L_INFO, "START UNINSTALL");
    step_record_enable(true);
    step_open("uninstall", 100, true);
    step_record_enable(false);
    int rv = -1;
    if (steps_run(uninstall_top, mode) == 0) {
        rv = 0;
        ui_progress_open(true);
        report_uninstall(paths.log_dir);
        install_event("www_dl_win_uninstall", nullptr);
        const step_def body[] = {{"uninstall", 95, main_body}};
        steps_run(body, mode);
    }
    step_close(true);
    ui_close();
    mutexes_release();
    return rv;
}
