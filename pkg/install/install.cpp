// Copyright Vimo. The install/upgrade and uninstall sequences: the order of
// their steps, with weights and retry policies.
#include "pkg/install/install.h"

#include <windows.h>
#include <string.h>

#include "build_config.h"
#include "pkg/install/actions.h"
#include "pkg/install/bext.h"
#include "pkg/install/event.h"
#include "pkg/install/install_log.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/payload.h"
#include "pkg/install/prereq.h"
#include "pkg/install/prodctl.h"
#include "pkg/install/product.h"
#include "pkg/install/progress.h"
#include "pkg/install/step.h"
#include "pkg/install/ui.h"
#include "pkg/install/version.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/file.h"
#include "util/win32/firewall.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/zerr.h"

char *install_browser;

namespace {

int seq_mode;             // MODE_INSTALL, MODE_UPGRADE or MODE_UNINSTALL
bool partial_uninstall;   // the old product's processes were stopped
bool sessions_remembered;

// Policies: the install and upgrade sequences retry and stop at a failed
// step; the uninstall sequence does neither.
int retry_policy(void)
{
    return seq_mode == MODE_UNINSTALL ? 0 : STEP_RETRY | STEP_ERR_EVENT;
}

int stop_policy(void)
{
    return seq_mode == MODE_UNINSTALL ? 0 : STEP_ERR_EVENT;
}

bool force(void)
{
    return !settings.remote || settings.force_kill;
}

// Runs a step whose action is a plain function of no argument.
int run(const char *name, int weight, int (*fn)(void), int policy)
{
    return step_run(name, weight, [](void *ctx) { return ((int (*)(void))ctx)(); },
        (void *)fn, policy);
}

// One step of a sequence level: -1 ends the level. In the uninstall
// sequence a failed step is only logged (by the runner) and the next one runs.
int level_step(const char *name, int weight, int (*fn)(void), int policy)
{
    return run(name, weight, fn, policy) < 0 && seq_mode != MODE_UNINSTALL ? -1 : 0;
}

int a_init(void) { return paths_init(); }
int a_nothing(void) { return 0; }
int a_prereq(void) { return prerequisites(seq_mode); }
int a_archive_init(void)
{
    const void *data;
    int64_t len;
    return payload_get(&data, &len);
}
int a_welcome(void) { return ui_welcome(); }
int a_stop_browser(void) { return prod_stop_browser(paths.app_dir, PRODUCT_BROWSER_EXE, force()); }
int a_stop_ui(void) { return prod_stop_ui(PRODUCT_UI_EXE, force()); }
int a_stop_svc(void)
{
    return prod_stop_service(PRODUCT_SVC_EXE, PRODUCT_SVC_NAME, force(), false, 0);
}
int a_stop_plugin(void) { return prod_stop_plugin(PRODUCT_PLUGIN_EXE, settings.force_kill); }
int a_old_files(void) { return action_delete_old_files(seq_mode); }
int a_vlc_dir(void)
{
    char *vlc = path_join(paths.app_dir, "vlc");
    path_to_slash(vlc);
    int rv = rmdir_recursive(vlc, 1);
    str_free(&vlc);
    // Leftovers of the old plug-in tree do not stop an installation.
    return seq_mode == MODE_UNINSTALL ? rv : 0;
}
int a_extract(void)
{
    if (action_extract() < 0)
        return -1;
    if (!settings.plugin_name)
        reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_VERSION, PRODUCT_VERSION);
    return 0;
}
int a_extract_plugin(void) { return extract_engine_as(PRODUCT_PLUGIN_EXE); }
int a_registry_init(void) { return seq_mode == MODE_UNINSTALL ? 0 : action_registry_init(); }
int a_registry_setup(void) { return action_registry_setup(seq_mode); }
int a_certificate(void) { return action_certificate(); }
int a_firewall(void)
{
    char *p = path_join(paths.app_dir, PRODUCT_SVC_EXE);
    int rv = firewall_rule(p, seq_mode);
    str_free(&p);
    return rv;
}
int a_firewall_plugin(void)
{
    char *p = path_join(paths.app_dir, PRODUCT_PLUGIN_EXE);
    int rv = firewall_rule(p, seq_mode);
    str_free(&p);
    return rv;
}
int a_registry_vimo_br(void) { return action_registry_vimo_br(seq_mode); }
int a_svc(void) { return svc_action(seq_mode); }
int a_registry_run(void) { return action_registry_run(seq_mode); }
int a_activex(void) { return settings.media_plugin ? bext_activex_vlc(seq_mode) : 0; }
int a_shortcuts(void)
{
    int rv = action_shortcuts(seq_mode);
    // A missing shortcut is not worth failing the installation for.
    return seq_mode == MODE_UNINSTALL ? rv : 0;
}
int a_updater(void) { return prod_updater(seq_mode); }
int a_firefox_vlc(void) { return bext_firefox_vlc(); }
int a_chrome_reg(void) { return bext_chrome_reg(seq_mode); }
int a_chrome_inline(void) { return bext_chrome_inline(); }
int a_ff_inline(void) { return bext_ff_inline(); }

// The plug-in sequence's "delete" steps: a plain delete, which fails the
// step (and offers its retry) while the file is busy.
int app_delete(const char *name)
{
    char *p = path_join(paths.app_dir, name);
    int rv = file_delete_plain(p);
    if (rv < 0)
        zerr(ZM_INSTALL | L_ERR, "failed deleting %s: %m", p);
    str_free(&p);
    return rv;
}
int a_del_ui(void) { return app_delete(PRODUCT_UI_EXE); }
int a_del_svc(void) { return app_delete(PRODUCT_SVC_EXE); }
// The uninstall copy is moved aside when busy: a plug-in installer started
// from that path could not delete its own running program, and the step
// would fail on every retry before the plug-in is registered.
int a_del_uninstall_copy(void) { return unlink_or_mv_to_tmpdir(paths.uninstall_copy); }
int a_del_cert(void) { return app_delete("vimo_cert.spc"); }
int a_del_crx(void) { return app_delete("vimo_chrome_ext_" PRODUCT_VERSION ".crx"); }

// An earlier installation that stopped half-way is not upgraded remotely.
int unfinished_check(void)
{
    const char *installed = installed_version();
    char *record = nullptr;
    bool refuse = false;
    if (!installed) {
        refuse = true;
    } else if (version_cmp(installed, "1.0.39") > 0) {
        reg_query_str(&record, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "install_step");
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

// A sequence level as data: its steps run in order with one policy.
struct step_def {
    const char *name;
    int weight;
    int (*fn)(void);
};

int steps_run(const step_def *defs, size_t n, int policy)
{
    for (size_t i = 0; i < n; i++) {
        if (level_step(defs[i].name, defs[i].weight, defs[i].fn, policy) < 0)
            return -1;
    }
    return 0;
}

template <size_t N>
int steps_run(const step_def (&defs)[N], int policy)
{
    return steps_run(defs, N, policy);
}

const step_def product_stop[] = {
    {"stop_vimo_br", 10, a_stop_browser},
    {"stop_ui", 10, a_stop_ui},
    {"stop_svc", 5, a_stop_svc},
};
const step_def product_install[] = {
    {"delete_old_files", 5, a_old_files},
    {"delete_vlc_dir", 10, a_vlc_dir},
    {"extract_svc", 20, a_extract},
    {"registry_setup", 5, a_registry_setup},
    {"certificate", 5, a_certificate},
    {"firewall", 5, a_firewall},
    {"registry_vimo_br", 5, a_registry_vimo_br},
    {"svc", 10, a_svc},
    {"registry_run", 5, a_registry_run},
    {"activex_vlc_plugin", 5, a_activex},
    {"shortcuts", 5, a_shortcuts},
};
const step_def product_uninstall[] = {
    {"delete_old_files", 5, a_old_files},
    {"activex_vlc_plugin", 5, a_activex},
    {"delete_vlc_dir", 10, a_vlc_dir},
    {"registry_run", 5, a_registry_run},
    {"registry_setup", 5, a_registry_setup},
    {"certificate", 5, a_certificate},
    {"firewall", 5, a_firewall},
    {"registry_vimo_br", 5, a_registry_vimo_br},
    {"svc", 10, a_svc},
    {"shortcuts", 5, a_shortcuts},
};
const step_def plugin_clean[] = {
    {"stop_plugin", 10, a_stop_plugin},
    {"delete_old_files", 5, a_old_files},
    {"delete_vlc_dir", 10, a_vlc_dir},
};
const step_def plugin_install[] = {
    {"extract_svc", 40, a_extract},
    {"extract", 20, a_extract_plugin},
    {"delete", 1, a_del_ui},
    {"delete", 1, a_del_svc},
    {"delete", 1, a_del_uninstall_copy},
    {"delete", 1, a_del_cert},
    {"delete", 1, a_del_crx},
    {"firefox_vlc_plugin", 5, a_firefox_vlc},
    {"firewall", 5, a_firewall_plugin},
};
const step_def plugin_uninstall[] = {
    {"firewall", 5, a_firewall_plugin},
};

// The "svc" step of the main body: stop the product, replace it, register it.
int product_sequence(void)
{
    if (settings.no_svc)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing %s", mode_name(seq_mode));
    int p = retry_policy();
    if (settings.remote && seq_mode != MODE_UNINSTALL) {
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
    }
    if (steps_run(product_stop, p) < 0)
        return -1;
    if (seq_mode == MODE_UNINSTALL)
        return steps_run(product_uninstall, p);
    // From here on the old product is gone: an unfinished run is recorded.
    step_record_enable(true);
    partial_uninstall = true;
    return steps_run(product_install, p);
}

int plugin_sequence(void)
{
    if (!settings.plugin_name)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing %s", mode_name(seq_mode));
    int p = retry_policy();
    if (steps_run(plugin_clean, p) < 0)
        return -1;
    return seq_mode == MODE_UNINSTALL ? steps_run(plugin_uninstall, p) :
        steps_run(plugin_install, p);
}

int a_product(void) { return product_sequence(); }
int a_plugin(void) { return plugin_sequence(); }

const step_def body_engine[] = {
    {"registry_init", 5, a_registry_init},
    {"updater", 10, a_updater},
    {"svc", 14, a_product},
    {"plugin", 5, a_plugin},
};

// The unnamed step of the sequences: everything that changes the system.
int main_body(void)
{
    int p = stop_policy();
    ui_status_set(UI_ROW_ENGINE, 0);
    if (steps_run(body_engine, p) < 0)
        return -1;
    ui_status_set(UI_ROW_ENGINE, 1);
    if (level_step("bext_chrome_reg", 0, a_chrome_reg, p) < 0)
        return -1;
    if (seq_mode == MODE_UNINSTALL || settings.plugin_name)
        return 0;
    if (install_browser)
        reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "browser", install_browser);
    bool any = !install_browser;
    if ((any || !strcmp(install_browser, "chrome")) &&
        level_step("bext_chrome_inline", 33, a_chrome_inline, p) < 0) {
        return -1;
    }
    if ((any || !strcmp(install_browser, "firefox")) &&
        level_step("bext_ff_inline", 33, a_ff_inline, p) < 0) {
        return -1;
    }
    return 0;
}

void log_move(void)
{
    if (settings.log_path) {
        install_log_move(settings.log_path);
        return;
    }
    char *log = nullptr;
    str_fmt(&log, "%s/install.log", paths.log_dir);
    path_to_slash(log);
    install_log_move(log);
    str_free(&log);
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

} // namespace

namespace {

int svc_delete(void *)
{
    return service_remove(PRODUCT_SVC_NAME) < 0 ? -1 : 0;
}

int svc_register(void *)
{
    char *exe = path_join(paths.app_dir, PRODUCT_SVC_EXE);
    char *cmd = nullptr;
    str_fmt(&cmd, PRODUCT_SVC_CMDLINE, exe);
    int r = service_install(PRODUCT_SVC_NAME, "Vimo Clear Web Engine", VIMO_DESCRIPTION, cmd,
        settings.run_on_start, 0);
    if (r) {
        perr(ZM_INSTALL, "svc_install", "%s failed", "service_install(vimo_svc, Vimo Clear Web "
            "Engine, description, \"<app dir>\\vimo_svc.exe\" --service, start, no restart)");
    }
    str_free(&exe);
    str_free(&cmd);
    return r ? -1 : 0;
}

// The service action for install or upgrade.
int svc_install_action(void *)
{
    bool files_ok = settings.remote || svc_files_delete() == 0;
    if (!files_ok) {
        perr(ZM_INSTALL, "svc_files_del", "failed deleting svc files");
    } else {
        char *path = nullptr;
        str_fmt(&path, "%s->vimo_svc_install", step_path());
        if (!step_run("vimo_svc_install", 90, svc_register, nullptr, 0)) {
            str_free(&path);
            return 0;
        }
        install_event("www_dl_win_install_step_err",
            sv_fmt("{\"step\":%5.s, \"err\": \"failed\"}", path));
        str_free(&path);
    }
    if (!settings.remote || settings.force_svc_reinstall)
        step_run("service_delete", 10, svc_delete, nullptr, 0);
    return -1;
}

// The service action for uninstall.
int svc_uninstall_action(void *)
{
    step_run("service_delete", 90, svc_delete, nullptr, 0);
    if (settings.remote || svc_files_delete() == 0)
        return 0;
    perr(ZM_INSTALL, "svc_files_del", "failed deleting svc files");
    if (!settings.remote || settings.force_svc_reinstall)
        step_run("service_delete", 10, svc_delete, nullptr, 0);
    return -1;
}

} // namespace

int svc_action(int mode)
{
    if (mode == MODE_UNINSTALL)
        return step_run("uninstall", 100, svc_uninstall_action, nullptr, 0);
    if (!step_run(mode == MODE_INSTALL ? "install" : "upgrade", 50, svc_install_action, nullptr, 0))
        return 0;
    if (settings.remote && !settings.force_svc_reinstall)
        return -1;
    step_run("uninstall", 10, svc_uninstall_action, nullptr, 0);
    return step_run("install", 40, svc_install_action, nullptr, 0);
}

int firewall_rule(const char *program, int mode)
{
    INetFwProfile *profile = firewall_profile_open();
    if (!profile) {
        zerr(ZM_INSTALL | L_ERR, "rm: can't open firewall profile");
    } else {
        if (firewall_app_present(profile, program) && firewall_app_remove(profile, program) < 0)
            zerr(ZM_INSTALL | L_ERR, "rm: err rm %s from fw rules (%d)", program, -1);
        firewall_profile_close(profile);
    }
    if (mode == MODE_UNINSTALL)
        return 0;
    profile = firewall_profile_open();
    if (!profile) {
        zerr(ZM_INSTALL | L_ERR, "can't open firewall profile");
        return 0;
    }
    int rv = 0;
    if (!firewall_app_present(profile, program) &&
        firewall_app_add(profile, program, VIMO_DESCRIPTION) < 0) {
        rv = perr(ZM_INSTALL, "fw_app_add", "can't add %s to firewall rules (%d)", program, -1);
    } else if (firewall_app_is_enabled(profile, program) != 1 &&
        firewall_app_set_enabled(profile, program, 1) < 0) {
        rv = perr(ZM_INSTALL, "fw_app_enable", "can't enable firewall rule %s (%d)", program, -1);
    }
    firewall_profile_close(profile);
    return rv;
}

int install_run(char *const *ui_args, char *const *svc_args)
{
    bool upgrade = installed_version() != nullptr;
    seq_mode = upgrade ? MODE_UPGRADE : MODE_INSTALL;
    const char *top = upgrade ? "UPGRADE" : "INSTALL";
    step_record_enable(false);
    if (!settings.plugin_name)
        settings.start_product = settings.run_on_start = true;
    zerr(ZM_INSTALL | L_NOTICE, "START %s", top);
    step_open(top, 100, false);
    int rv = -1;
    if (run("init", 0, a_init, STEP_RETRY | STEP_ERR_EVENT) < 0 ||
        run("prerequisites", 0, a_prereq, STEP_ERR_EVENT) < 0 ||
        run("archive_init", 0, a_archive_init, STEP_RETRY | STEP_ERR_EVENT) < 0 ||
        run("welcome", 1, a_welcome, STEP_ERR_EVENT) < 0 ||
        run("free_space", 1, action_free_space, STEP_ERR_EVENT) < 0) {
        goto done;
    }
    // the window shows a row for each browser whose extension is offered
    ui_progress_browser = install_browser;
    ui_progress_open(false);
    if (run("create_dirs", 1, action_create_dirs, STEP_RETRY | STEP_ERR_EVENT) < 0)
        goto done;
    log_move();
    if (run("prerequisites_after_welcome", 1, a_nothing, STEP_ERR_EVENT) < 0)
        goto done;
    rv = run(nullptr, 96, main_body, STEP_ERR_EVENT);
    if (rv < 0)
        zerr(ZM_INSTALL | L_NOTICE, "install failed. exiting");
done:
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
    seq_mode = MODE_UNINSTALL;
    zerr(ZM_INSTALL | L_INFO, "START UNINSTALL");
    step_record_enable(true);
    step_open("uninstall", 100, true);
    step_record_enable(false);
    int rv = -1;
    if (run("init", 1, a_init, STEP_ERR_EVENT) < 0)
        goto done;
    if (!settings.no_analytics)
        install_cid_event(false);
    if (run("prerequisites", 1, a_prereq, STEP_ERR_EVENT) < 0)
        goto done;
    run("prerequisites_after_welcome", 1, a_nothing, 0);
    log_move();
    if (run("confirm", 1, [] { return settings.silent || ui_box_confirm_uninstall() ? 0 : -1; },
        STEP_ERR_EVENT) < 0) {
        goto done;
    }
    rv = 0;
    ui_progress_open(true);
    report_uninstall(paths.log_dir);
    install_event("www_dl_win_uninstall", nullptr);
    run("uninstall", 95, main_body, 0);
done:
    step_close(true);
    ui_close();
    mutexes_release();
    return rv;
}
