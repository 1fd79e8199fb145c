// Copyright Vimo. The updater sub-sequence. It comes last in the building
// order: it is the only part of product control that needs the archive.
#include "pkg/install/updater.h"

#include <windows.h>

#include "build_config.h"
#include "pkg/install/actions.h"
#include "pkg/install/firewall.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/prereq.h"
#include "pkg/install/prodctl.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/reg.h"
#include "util/win32/service.h"
#include "util/zerr.h"

namespace {

// The run's updater files, set by updater_run for the actions below.
struct updater_files {
    char *cur, *tmp, *old; // "<app dir>/vimo_updater.exe" and its .tmp and .old
    char *program;         // the same with the system's separator
} upd;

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

// The updater is killed when it will not stop, except in a remote run that
// was not told to force.
bool force(void)
{
    return !settings.remote || settings.force_kill;
}

int act_stop(int)
{
    return prod_stop_service(PRODUCT_UPDATER_EXE, PRODUCT_UPDATER_NAME, force(), true, 5000);
}

int act_post_config(int)
{
    return service_describe(PRODUCT_UPDATER_NAME, VIMO_DESCRIPTION, 0);
}

int act_delete_tmp(int) { return file_delete(upd.tmp); }
int act_delete_old(int) { return file_delete(upd.old); }
int act_extract_tmp(int) { return extract_engine_as(PRODUCT_UPDATER_EXE ".tmp"); }
int act_rename_cur_old(int) { return file_rename(upd.cur, upd.old); }

int act_rename_tmp_cur(int)
{
    if (!file_rename(upd.tmp, upd.cur))
        return 0;
    file_rename(upd.old, upd.cur);
    return -1;
}

int act_start(int) { return service_start(PRODUCT_UPDATER_NAME, nullptr); }
int act_test_running(int) { return updater_wait(PRODUCT_UPDATER_NAME); }

int act_conf_delete(int)
{
    return file_delete(sv_fmt("%s/%s", paths.db_dir, "updater.conf"));
}

int act_delete_cur(int)
{
    if (!unlink_or_mv_to_tmpdir(upd.cur))
        return 0;
    return zerr(ZM_INSTALL | L_ERR, "failed deleting %s: %m", upd.cur);
}

int act_svc_delete(int) { return service_remove(PRODUCT_UPDATER_NAME); }
int act_extract(int) { return extract_engine_as(PRODUCT_UPDATER_EXE); }

int act_install(int)
{
    char *cmdline = nullptr;
    str_fmt(&cmdline, PRODUCT_UPDATER_CMDLINE, upd.program);
    int rc = service_install(PRODUCT_UPDATER_NAME, PRODUCT_UPDATER_DISPLAY_NAME,
        VIMO_DESCRIPTION, cmdline, 1, 1);
    str_free(&cmdline);
    return rc ? -1 : 0;
}

int act_firewall(int mode) { return firewall_rule(upd.program, mode); }

// Between the steps: the connection flag is cleared once the updater is
// down, and the do-not-run mutex given up before it starts again.
int act_disconnected(int)
{
    reg_set_dword(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_CONNECTED, 0);
    return 0;
}

int act_may_run(int)
{
    dont_run_release(DONT_RUN_UPDATER);
    return 0;
}

void updater_version_set(void)
{
    if (!settings.plugin_name)
        reg_set_str(nullptr, PRODUCT_REG_KEY, PRODUCT_REG_UPDATER_VERSION, PRODUCT_VERSION);
}

// The updater replacing itself: it asked for this upgrade and says whether it
// is running; nothing is retried.
int updater_remote(int mode)
{
    const int p = STEP_ERR_EVENT;
    if (prod_expected_state(settings.updater_running, PRODUCT_UPDATER_EXE))
        return -1;
    const step_def config[] = {
        {"post_config", 5, act_post_config, p},
    };
    if (steps_run(config, mode) < 0)
        return -1;
    if (!settings.updater_only_restart) {
        const step_def replace[] = {
            {sv_fmt("delete tmp %s", upd.tmp), 5, act_delete_tmp, p},
            {sv_fmt("delete old %s", upd.old), 5, act_delete_old, p},
            {"extract", 5, act_extract_tmp, p},
            {sv_fmt("rename %s to %s", upd.cur, upd.old), 5, act_rename_cur_old, p},
            {sv_fmt("rename %s to %s", upd.tmp, upd.cur), 5, act_rename_tmp_cur, p},
        };
        if (steps_run(replace, mode) < 0)
            return -1;
        updater_version_set();
        // A running updater still uses the old program.
        if (!settings.updater_running)
            file_delete(upd.old);
    }
    if (settings.updater_no_restart)
        return 0;
    const step_def restart[] = {
        {"stop", 10, act_stop, p},
        {nullptr, 0, act_disconnected, STEP_CALL},
        {nullptr, 0, act_may_run, STEP_CALL},
        {"start", 20, act_start, p},
        {"test_running", 30, act_test_running, p},
    };
    if (steps_run(restart, mode) < 0)
        return -1;
    file_delete(upd.old);
    return 0;
}

// Install and upgrade: the updater is stopped and its program replaced.
int updater_replace(int mode)
{
    const int p = STEP_RETRY | STEP_ERR_EVENT;
    const step_def stop[] = {
        {"stop", 10, act_stop, p},
        {nullptr, 0, act_disconnected, STEP_CALL},
    };
    const step_def conf[] = {
        {"conf_delete", 10, act_conf_delete, p},
    };
    const step_def replace[] = {
        {"delete", 10, act_delete_cur, p},
        {"extract", 10, act_extract, p},
    };
    const step_def start[] = {
        {"install", 20, act_install, p},
        {"firewall", 5, act_firewall, p},
        {nullptr, 0, act_may_run, STEP_CALL},
        {"start", 20, act_start, p},
        {"test_running", 30, act_test_running, p},
    };
    if (steps_run(stop, mode) < 0 || (!settings.remote && steps_run(conf, mode) < 0) ||
        steps_run(replace, mode) < 0) {
        return -1;
    }
    updater_version_set();
    if (steps_run(start, mode) < 0)
        return -1;
    settings.no_updater = true;
    return 0;
}

// Uninstall: the updater is stopped and removed; failures are logged and
// the next step runs.
int updater_remove(int mode)
{
    const step_def stop[] = {
        {"stop", 10, act_stop, 0},
        {nullptr, 0, act_disconnected, STEP_CALL},
    };
    const step_def conf[] = {
        {"conf_delete", 10, act_conf_delete, 0},
    };
    const step_def remove[] = {
        {"delete", 10, act_delete_cur, 0},
        {"svc_delete", 10, act_svc_delete, 0},
    };
    steps_run(stop, mode);
    if (!settings.remote)
        steps_run(conf, mode);
    return steps_run(remove, mode);
}

} // namespace

int updater_run(int mode)
{
    if (settings.no_updater)
        return 0;
    zerr(ZM_INSTALL | L_NOTICE, "doing updater %s", mode_name(mode));
    str_fmt(&upd.cur, "%s/%s", paths.app_dir, PRODUCT_UPDATER_EXE);
    str_fmt(&upd.tmp, "%s/%s", paths.app_dir, PRODUCT_UPDATER_EXE ".tmp");
    str_fmt(&upd.old, "%s/%s", paths.app_dir, PRODUCT_UPDATER_EXE ".old");
    upd.program = path_join(paths.app_dir, PRODUCT_UPDATER_EXE);
    int rv = mode == MODE_UNINSTALL ? updater_remove(mode) :
        mode == MODE_UPGRADE && settings.remote ? updater_remote(mode) : updater_replace(mode);
    str_free(&upd.cur);
    str_free(&upd.tmp);
    str_free(&upd.old);
    str_free(&upd.program);
    return rv;
}

int updater_wait(const char *service)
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
