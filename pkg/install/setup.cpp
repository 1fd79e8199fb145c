// Copyright Vimo. Program entry: start-up order, run-mode dispatch and the
// exit code.
#include "pkg/install/setup.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "pkg/install/conf.h"
#include "pkg/install/default_files.h"
#include "pkg/install/event.h"
#include "pkg/install/install.h"
#include "pkg/install/install_log.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/payload.h"
#include "pkg/install/report.h"
#include "pkg/install/step.h"
#include "pkg/install/version.h"
#include "util/crash.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/wget.h"
#include "util/win32/firewall.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

namespace {

char *args_join(char *const *args)
{
    char *s = nullptr;
    str_cpy(&s, "");
    for (char *const *a = args; *a; a++)
        str_catfmt(&s, "%s%s", a == args ? "" : " ", *a);
    return s;
}

int extract_mode(void)
{
    char *exe = nullptr, *dir = nullptr;
    path_to_slash(process_own_path(&exe));
    str_fmt(&dir, "%s_extracted", exe);
    int rv = payload_extract_to(dir);
    zerr(ZM_INSTALL | (rv ? L_ERR : L_NOTICE), "extract to %s %s", dir, rv ? "failed" : "done");
    str_free(&dir);
    str_free(&exe);
    return rv;
}

int run_mode(const conf_lists *lists)
{
    if (settings.extract)
        return extract_mode();
    if (settings.uninstall)
        return uninstall_run();
    return install_run(lists->ui, lists->svc);
}

// How long the crash event is given to reach the report server before the
// process ends: a request on loopback or a fast network is done in a few
// milliseconds; a slow server costs the user at most this.
const int CRASH_EVENT_WAIT_MS = 1000;

// On an unhandled exception, on the crashing thread; the process ends after.
void crash_report(int sig)
{
    install_event("www_dl_win_install_step_err",
        sv_fmt("{\"step\": %5.s, \"err\": \"exception sig %d\"}", step_path(), sig));
    if (!settings.remote && paths.known && paths.log_dir)
        report_install_failed(paths.log_dir, 1);
    // The event was fired while the report was written; give it the rest of
    // its time, with every other request still open.
    wget_wait_idle(CRASH_EVENT_WAIT_MS);
}

} // namespace

int setup_main(void)
{
    zerr_init();
    com_init();
    firewall_netiso_resolve();
    default_files_mount();
    settings_reset(&settings);
    perr_hooks.no_analytics = [] { return settings.no_analytics; };
    perr_hooks.client_id = [] { return install_cid_read(false); };
    perr_hooks.download_id = conf_download_id;
    bool upgrade = installed_version() != nullptr;
    install_log_open();
    char **args = nullptr;
    if (!cmdline_to_argv(&args, nullptr))
        lines_add(&args, "setup.exe");
    if (options_parse(&settings, args + 1) < 0) {
        fputs(SETUP_USAGE, stderr);
        fflush(stderr);
        install_log_close();
        lines_free(&args);
        return 1;
    }
    // The install configuration may add options; without it the run goes on
    // with the command-line options alone.
    conf_lists lists = {};
    if (settings.no_rmt_conf)
        zerr(ZM_INSTALL | L_DEBUG, "install configuration not fetched (--no-rmt-conf)");
    if (!settings.no_rmt_conf) {
        conf_fetch(args + 1, &lists);
        if (lists.installer &&
            options_parse_conf(&settings, lists.installer, lines_count(args + 1)) < 0) {
            fputs(SETUP_USAGE, stderr);
            fflush(stderr);
            install_log_close();
            conf_lists_free(&lists);
            lines_free(&args);
            return 1;
        }
    }
    char payload[256];
    fmt(payload, sizeof(payload),
        "{\"os\": %5.s, \"setup_bit\": %d, \"installing\": %d,\"is_upgrade\": %d}",
        os_string(), 64, !settings.uninstall, upgrade);
    install_event("www_dl_win_install_start", payload);
    char *cmdline = args_join(args);
    zerr(ZM_INSTALL | L_NOTICE, "setup started %s: %s",
        settings.remote ? "remotely" : "locally", cmdline);
    str_free(&cmdline);
    crash_handler_install(crash_report, 0);
    int rv = run_mode(&lists);
    zerr(ZM_INSTALL | L_NOTICE, "setup exited");
    install_event("www_dl_win_install_end", nullptr);
    install_log_close();
    conf_lists_free(&lists);
    lines_free(&args);
    if (rv && settings.exit_override)
        return settings.exit_override;
    return rv;
}
