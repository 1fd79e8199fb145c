// Copyright Vimo. The prerequisites check and the installer's mutexes.
#include "pkg/install/prereq.h"

#include <windows.h>
#include <string.h>

#include "build_config.h"
#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/proxy.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "pkg/install/ui.h"
#include "pkg/install/version.h"
#include "util/perr.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

namespace {

// Null while not held. Set by install_mutex_take after the wait succeeded, cleared by
// mutexes_release.
HANDLE install_mutex;
// Indexed by the DONT_RUN_ values, in step with dont_run_names; null where not held.
HANDLE dont_run[3];
const char *const dont_run_names[3] = {
    PRODUCT_UPDATER_DONT_RUN_MUTEX, PRODUCT_SVC_DONT_RUN_MUTEX, PRODUCT_UI_DONT_RUN_MUTEX,
};

// `err` goes into the JSON as it is, without escaping, so callers pass plain words with no quotes
// or backslashes.
void step_err(const char *err)
{
    install_event("www_dl_win_install_step_err",
        sv_fmt("{\"step\": \"prerequisites\", \"err\": \"%s\"}", err));
}

// One attempt at the installer mutex: it is ours only when this call
// created it and the wait finds it free.
int install_mutex_take(void)
{
    wchar_t *name = utf8_to_utf16(PRODUCT_INSTALL_MUTEX);
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    // Read before free(), which may change the thread's last error.
    DWORD err = GetLastError();
    free(name);
    if (!h) {
        zerrno_set((int)err);
        return zerr(ZM_INSTALL | L_ERR, "failed to acquire %s mutex", PRODUCT_INSTALL_MUTEX);
    }
    // The mutex exists, so another process has it open. Our handle must be closed here: kept open,
    // it would keep the object alive and the next attempt would fail on it even after the other
    // installer ended.
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return zerr(ZM_INSTALL | L_ERR, "failed to acquire %s mutex", PRODUCT_INSTALL_MUTEX);
    }
    // The mutex was created unowned, so ownership comes from this wait. An abandoned mutex is also
    // owned by the waiter.
    DWORD w = WaitForSingleObject(h, 0);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        zerrno_sys();
        CloseHandle(h);
        return zerr(ZM_INSTALL | L_ERR, "waitforsingleobject unexpected ret %x: %m", (unsigned)w);
    }
    install_mutex = h;
    return 0;
}

// Tries up to three times, with stronger means in between: first as things are, then after closing
// other users' installers, then, if the user agrees in the box, after closing the same user's too.
// A silent run stops after the first attempt, as it can ask nobody.
int install_mutex_acquire(void)
{
    if (!install_mutex_take())
        return 0;
    zerr(ZM_INSTALL | L_ERR, "The Vimo installer is already running");
    if (settings.silent)
        return -1;
    installers_close(false);
    if (!install_mutex_take())
        return 0;
    // The order counts: nothing is terminated by force unless the box was answered with yes.
    if (!ui_box_already_running() || installers_close(true))
        return -1;
    if (!install_mutex_take())
        return 0;
    ui_other_installer_to_front();
    return -1;
}

// Unlike the installer mutex, one that already exists is fine here: the call opens it and waits,
// without a time limit, until its holder gives it up.
int dont_run_take(int which)
{
    wchar_t *name = utf8_to_utf16(dont_run_names[which]);
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    free(name);
    if (!h)
        return zerrno_sys();
    DWORD w = WaitForSingleObject(h, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        zerrno_sys();
        CloseHandle(h);
        return -1;
    }
    dont_run[which] = h;
    return 0;
}

// Windows lets a mutex be released by its owning thread alone, so this has to run on the thread
// that took it. Clearing the handle makes a second call do nothing.
void mutex_drop(HANDLE *h)
{
    if (!*h)
        return;
    ReleaseMutex(*h);
    CloseHandle(*h);
    *h = nullptr;
}

} // namespace

int installers_close(bool force)
{
    uint32_t *pids = nullptr;
    char *me_user = nullptr, *me_domain = nullptr, *user = nullptr, *domain = nullptr;
    char *name = nullptr;
    uint32_t me = GetCurrentProcessId();
    int rv = 0, killed = 0;
    if (process_list(&pids) < 0) {
        rv = -1;
        goto out;
    }
    // Without our own user there is nothing to compare with, so this failure ends the call; for
    // another process it just skips that process.
    if (process_user(me, &me_user, &me_domain) < 0) {
        rv = zerr(ZM_INSTALL | L_ERR, "failed getting username for %d", (int)me);
        goto out;
    }
    for (uint32_t *p = pids; *p != PROC_PID_END; p++) {
        if (*p == me)
            continue;
        process_name(&name, *p, 0);
        // A prefix match without regard to case: "Vimo-Setup-x64-1.7.690.exe" matches,
        // "not-vimo-setup.exe" does not.
        if (_strnicmp(name, PRODUCT_INSTALLER_PREFIX, strlen(PRODUCT_INSTALLER_PREFIX)))
            continue;
        if (process_user(*p, &user, &domain) < 0) {
            zerr(ZM_INSTALL | L_ERR, "failed getting username for %d", (int)*p);
            continue;
        }
        // Both the user and the domain must match, as equal names in two domains are different
        // accounts.
        if (!force && !strcmp(user, me_user) && !strcmp(domain, me_domain))
            continue;
        zerr(ZM_INSTALL | L_NOTICE, "killing other installer %d %s", (int)*p, name);
        rv |= process_kill(*p, 0, 10);
        killed++;
    }
    if (killed && !rv)
        sleep_ms(100);
out:
    free(pids);
    str_free(&me_user);
    str_free(&me_domain);
    str_free(&user);
    str_free(&domain);
    str_free(&name);
    return rv;
}

// The checks that can refuse the run come before the mutexes, so a refused run takes none. A
// failure at the mutexes leaves those already taken held until mutexes_release.
int prerequisites(int mode)
{
    if (os_class() == OS_CLASS_XP) {
        zerr(ZM_INSTALL | L_ERR, "windows XP 64bit not supported");
        step_err("invalid_winxp_x64");
        msg_box(L_ERR, sv_fmt("Windows XP 64bit is not supported.\n"
            "Get the Vimo browser extension at %s", VIMO_SITE_HOST),
            MB_ICONWARNING | MB_TOPMOST);
        return -1;
    }
    if (!settings.plugin_name && !is_admin()) {
        // The message adds "ed" to the verb: "install" gives both "cannot be installed" and "To
        // install Vimo".
        const char *verb = mode == MODE_UNINSTALL ? "uninstall" : "install";
        zerr(ZM_INSTALL | L_ERR, "no admin permissions");
        step_err("not_admin");
        msg_box(L_ERR, sv_fmt("Vimo cannot be %sed because you do not have\n"
            "administrator permissions on this computer.\n\nTo %s Vimo, log out and log "
            "back in with an\naccount that is an administrator on this computer, and\n"
            "try again", verb, verb), MB_ICONWARNING | MB_TOPMOST);
        return perr(ZM_INSTALL, "admin", "need admin permissions");
    }
    const char *installed = installed_version();
    // Example: with 1.7.698 installed, a 1.7.697 package compares below zero and the box is shown.
    // An uninstall or a plug-in run skips this.
    if (mode != MODE_UNINSTALL && !settings.plugin_name && installed &&
        version_cmp(PRODUCT_VERSION, installed) < 0) {
        if (ui_box_older_version() && !settings.old_ver) {
            if (!settings.silent)
                shell_execute(nullptr, "open", "https://" VIMO_SITE_HOST "/", nullptr, nullptr, SW_SHOWNORMAL);
            step_err("older_version");
            settings.exit_override = 100;
            return -1;
        }
        // "Get it now" counts as a cancel in the dialog; with --old-ver the
        // installation goes on all the same.
        settings.cancelled = 0;
    }
    if (install_mutex_acquire() < 0) {
        step_err("install_mutex");
        return -1;
    }
    // With no_updater the loop takes 1 and 2, otherwise 0, 1 and 2.
    for (int which = settings.no_updater ? DONT_RUN_SVC : DONT_RUN_UPDATER; which <= DONT_RUN_UI; which++) {
        if (dont_run_take(which) < 0) {
            install_event("www_dl_win_install_step_err",
                "{\"step\": \"prerequisites\", \"err\":\"updater_svc_mutex\"}");
            return -1;
        }
    }
    // The proxy is left alone while a user interface runs, and when the automatic configuration is
    // not the product's own.
    if (mode != MODE_INSTALL && !settings.plugin_name &&
        !process_pid_by_name(PRODUCT_UI_EXE) && proxy_autoconfig_is_ours()) {
        proxy_reset();
    }
    return 0;
}

void dont_run_release(int which)
{
    mutex_drop(&dont_run[which]);
}

void mutexes_release(void)
{
    for (HANDLE &h : dont_run)
        mutex_drop(&h);
    mutex_drop(&install_mutex);
}
