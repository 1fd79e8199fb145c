// Copyright Vimo. Service control manager wrappers; see service.h.
#include "util/win32/service.h"

#include <stdlib.h>

#include "util/posix.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/thread.h"
#include "util/zerr.h"

namespace {

#define SVC_ERR (ZM_UTIL_WIN32_SERVICE | L_ERR)

// Status polls: interval, the longest wait without checkpoint progress, and
// the whole wait of a start (a stop has the caller's limit). The state is
// asked for often, so a service that is quick is seen at once; the limits
// are measured on the clock.
const int POLL_MS = 10;
const int STALL_MS = 60000;
const int START_LIMIT_MS = 120000;
const int STOP_LIMIT_MS = 120000;
// The system's code for a service that is deleted but whose name is still held. service_remove
// counts it as success, and service_create waits once for it to pass.
const DWORD ERR_MARKED_FOR_DELETE = 1072;

// Shared by all the wrappers and written only by scm_start_up. It is null when the manager could
// not be opened, which svc_open checks before use.
SC_HANDLE scm;

// Opened before the program's entry so that callers on any thread only read
// the handle.
struct scm_start_up {
    scm_start_up()
    {
        zerr_init(); // the log must be up for the failure line
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // Full access normally needs an elevated process. With connect access alone, existing
        // services can still be opened as far as their own permissions allow, but none can be
        // created.
        if (!scm && GetLastError() == ERROR_ACCESS_DENIED)
            scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!scm) {
            // Takes over the system's last error at once, before another call can change it; the
            // %m in the log line prints it.
            zerrno_sys();
            zerr(SVC_ERR, "Could not open service manager: %m");
        }
    }
    ~scm_start_up()
    {
        if (scm)
            CloseServiceHandle(scm);
        scm = nullptr;
    }
} scm_start_up_run;

// Interactive services exist only before Windows Vista.
DWORD service_type(void)
{
    if (os_version().major < 6)
        return SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    return SERVICE_WIN32_OWN_PROCESS;
}

// Null with the code in the error slot; a missing manager reads as a missing
// service.
SC_HANDLE svc_open(const char *name, DWORD access)
{
    if (!scm) {
        // Callers that must tell a missing manager from a missing service also have to test scm,
        // as service_remove does.
        zerrno_set(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    SC_HANDLE h = OpenServiceW(scm, z_wpath(name, 0), access);
    if (!h)
        zerrno_sys();
    return h;
}

// Accepts a handle that is already null and leaves null behind, so cleanup paths can call it
// without checks.
void svc_close(SC_HANDLE *h)
{
    if (!*h)
        return;
    // Keep the code of the failure being reported, not the close's.
    int saved = zerrno_get();
    if (!CloseServiceHandle(*h)) {
        zerrno_sys();
        zerr(SVC_ERR, "Failed close service handle: %m");
    }
    zerrno_set(saved);
    *h = nullptr;
}

// Returns 0 with *st filled. On failure the error is already logged, so callers only add their own
// context.
int svc_status(SC_HANDLE h, const char *name, SERVICE_STATUS_PROCESS *st)
{
    DWORD size;
    if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, (BYTE *)st, sizeof(*st),
            &size)) {
        return 0;
    }
    zerrno_sys();
    return zerr(SVC_ERR, "failed query service status %s: %m", name);
}

// Poll bookkeeping: when the wait began and when the checkpoint last grew,
// on the monotonic clock.
struct svc_wait_t {
    DWORD checkpoint;
    // In milliseconds. start stays fixed for the whole wait, while progress moves forward each
    // time the checkpoint grows.
    int64_t start, progress;
};

void wait_begin(svc_wait_t *w, const SERVICE_STATUS_PROCESS *st)
{
    w->checkpoint = st->dwCheckPoint;
    w->start = w->progress = time_ms();
}

int64_t wait_stalled(const svc_wait_t *w) { return time_ms() - w->progress; }
int64_t wait_total(const svc_wait_t *w) { return time_ms() - w->start; }

// One round of a poll loop: note progress, then sleep. It never queries the service itself, so the
// loop must refresh st.
void wait_step(svc_wait_t *w, const SERVICE_STATUS_PROCESS *st)
{
    if (st->dwCheckPoint > w->checkpoint)
        w->progress = time_ms();
    // Stored even when it fell, since a service may restart its count for a new phase. With 5, 0,
    // 1 the drop to 0 is no progress, but the 1 after it is.
    w->checkpoint = st->dwCheckPoint;
    sleep_ms(POLL_MS);
}

// A single attempt without logging. The code stays in the error slot, where service_create reads
// it to decide on a retry.
SC_HANDLE svc_create_once(const char *name, const char *display, const char *cmdline,
    int automatic)
{
    // The conversions take different numbers, 0 to 2, because all three results must stay valid
    // during the one call. The null account means LocalSystem, which an interactive service
    // requires.
    SC_HANDLE h = CreateServiceW(scm, z_wpath(name, 0), z_wpath(display, 1),
        SERVICE_ALL_ACCESS, service_type(),
        automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        z_wpath(cmdline, 2), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h)
        zerrno_sys();
    return h;
}

} // namespace

// Prefers changing an existing service in place; only if that fails is it removed and created
// anew, with one retry after 3000 ms. Returns -1 when no service could be set up, and -2 when it
// is set up but its description or failure actions could not be stored.
int service_install(const char *name, const char *display, const char *description,
    const char *cmdline, int automatic, int restart)
{
    if (service_reconfigure(name, display, cmdline, automatic) &&
        service_create(name, display, cmdline, 1, 3000, automatic)) {
        return -1;
    }
    return service_describe(name, description, restart) ? -2 : 0;
}

int service_create(const char *name, const char *display, const char *cmdline,
    int replace, int retry_ms, int automatic)
{
    if (replace) {
        // A service that does not exist counts as removed, so replace also works for a first
        // installation.
        if (service_remove(name))
            return -1;
    } else if (service_exists(name)) {
        return zerr(SVC_ERR, "Service %s already existed", name);
    }
    SC_HANDLE h = svc_create_once(name, display, cmdline, automatic);
    if (!h) {
        zerr(SVC_ERR, "Failed creating service %s: %m", name);
        // Deletion only marks a service; its name comes free once it has stopped and the last
        // handle to it is closed. Waiting helps with that code alone, so other errors end here, as
        // does a retry_ms of 0.
        if (!retry_ms || zerrno_get() != (int)ERR_MARKED_FOR_DELETE)
            return zerr(SVC_ERR, "Service %s could not be recreated", name);
        zerr(SVC_ERR, "Trying again in %d ms", retry_ms);
        sleep_ms(retry_ms);
        h = svc_create_once(name, display, cmdline, automatic);
        if (!h) {
            zerr(SVC_ERR, "Failed creating service %s after timeout: %m", name);
            return zerr(SVC_ERR, "Service %s could not be recreated", name);
        }
    }
    svc_close(&h);
    return 0;
}

// A service that cannot be opened gives -1 without a log line, because service_install then goes
// on to create it.
int service_reconfigure(const char *name, const char *display, const char *cmdline,
    int automatic)
{
    SC_HANDLE h = svc_open(name, SERVICE_ALL_ACCESS);
    if (!h)
        return -1;
    int rv = 0;
    // The null arguments leave load group, tag, dependencies, account and password as they are.
    // For a running service, changes other than the display name take effect once it has stopped.
    if (!ChangeServiceConfigW(h, service_type(),
            automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
            z_wpath(cmdline, 1), nullptr, nullptr, nullptr, nullptr, nullptr,
            z_wpath(display, 2))) {
        zerrno_sys();
        rv = zerr(SVC_ERR, "Failed changing service config %s: %m", name);
    }
    svc_close(&h);
    return rv;
}

int service_describe(const char *name, const char *description, int restart)
{
    // Restart as a failure action needs the start right on this handle, so access to change the
    // configuration would not be enough.
    SC_HANDLE h = svc_open(name, SERVICE_ALL_ACCESS);
    if (!h)
        return -1;
    int rv = 0;
    // A null pointer in this structure would tell the system to keep the old description, so null
    // is replaced before the call.
    SERVICE_DESCRIPTIONW desc = {(wchar_t *)z_wpath(description ? description : "", 1)};
    if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
        zerrno_sys();
        rv = zerr(SVC_ERR, "Failed changing service description: %m");
    } else {
        rv = service_set_failure_actions(h, restart);
    }
    svc_close(&h);
    return rv;
}

// Works on the caller's handle and leaves it open.
int service_set_failure_actions(SC_HANDLE service, int restart)
{
    // Delays are in milliseconds: the first failure restarts after one minute, the second after
    // two. The last entry also covers every later failure, so the third and following ones do
    // nothing.
    SC_ACTION restart_actions[] = {
        {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 120000}, {SC_ACTION_NONE, 0},
    };
    // An explicit "none" entry is needed to replace restart actions stored earlier; a null action
    // list would leave them in force.
    SC_ACTION none[] = {{SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW fa = {};
    if (restart) {
        // In seconds: after 172800 without a failure the count returns to zero and the restarts
        // are available again.
        fa.dwResetPeriod = 2 * 24 * 3600;
        fa.cActions = ARRAYSIZE(restart_actions);
        fa.lpsaActions = restart_actions;
    } else {
        fa.dwResetPeriod = INFINITE;
        fa.cActions = ARRAYSIZE(none);
        fa.lpsaActions = none;
    }
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
        zerrno_sys();
        return zerr(SVC_ERR, "Failed changing service failure action: %m");
    }
    return 0;
}

// start_type is a system start constant passed through unchanged, for example SERVICE_DISABLED.
// All other settings keep their values.
int service_set_startup(const char *name, int start_type)
{
    SC_HANDLE h = svc_open(name, SERVICE_CHANGE_CONFIG);
    if (!h)
        return zerr(ZM_UTIL_WIN32_SERVICE | L_NOTICE, "Service %s doesnt exist", name);
    int rv = 0;
    if (!ChangeServiceConfigW(h, SERVICE_NO_CHANGE, (DWORD)start_type, SERVICE_NO_CHANGE,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        zerrno_sys();
        rv = zerr(SVC_ERR, "Error changing service %s startup mode to %d: %m", name,
            start_type);
    }
    svc_close(&h);
    return rv;
}

int service_start(const char *name, char *const *args)
{
    SC_HANDLE h = svc_open(name, SERVICE_ALL_ACCESS);
    if (!h)
        return zerr(ZM_UTIL_WIN32_SERVICE | L_NOTICE, "service %s doesnt exist", name);
    int argc = lines_count(args);
    // The extra entry keeps the allocation from being empty when there are no arguments. The array
    // and each converted string are owned here and freed at the out label.
    const wchar_t **wargs = (const wchar_t **)calloc(argc + 1, sizeof(wchar_t *));
    for (int i = 0; i < argc; i++)
        wargs[i] = utf8_to_utf16(args[i]);
    int rv = -1;
    SERVICE_STATUS_PROCESS st;
    svc_wait_t w = {};
    if (!StartServiceW(h, (DWORD)argc, argc ? wargs : nullptr)) {
        zerrno_sys();
        // A running service is the wanted result, so this is success, but the arguments given here
        // do not reach it.
        if (zerrno_get() == ERROR_SERVICE_ALREADY_RUNNING) {
            zerr(ZM_UTIL_WIN32_SERVICE | L_INFO, "service %s already running", name);
            rv = 0;
            goto out;
        }
        char *joined = nullptr;
        for (int i = 0; i < argc; i++)
            str_catfmt(&joined, i ? " %s" : "%s", args[i]);
        zerr(SVC_ERR, "failed start service %s %s: %m", name, joined ? joined : "");
        str_free(&joined);
        goto fail;
    }
    if (svc_status(h, name, &st))
        goto fail;
    wait_begin(&w, &st);
    while (st.dwCurrentState != SERVICE_RUNNING) {
        // A checkpoint that never moves ends the wait after 60 s. One that grows every 50 s keeps
        // resetting the stall time, yet the wait still ends at 120 s.
        if (wait_stalled(&w) >= STALL_MS || wait_total(&w) >= START_LIMIT_MS)
            break;
        if (svc_status(h, name, &st))
            goto fail;
        wait_step(&w, &st);
    }
    if (st.dwCurrentState == SERVICE_RUNNING) {
        rv = 0;
        goto out;
    }
// Falls through into the cleanup with rv still -1; successful paths jump past the log line.
fail:
    zerr(SVC_ERR, "error starting service %s", name);
out:
    for (int i = 0; i < argc; i++)
        free((void *)wargs[i]);
    free(wargs);
    svc_close(&h);
    return rv;
}

// A limit_ms of 0 selects the default limit. A service that does not exist gives 0, as there is
// nothing to stop.
int service_stop(const char *name, int limit_ms)
{
    if (!limit_ms)
        limit_ms = STOP_LIMIT_MS;
    SC_HANDLE h = svc_open(name,
        SERVICE_STOP | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS);
    if (!h)
        return 0;
    int rv = -1;
    SERVICE_STATUS_PROCESS st;
    SERVICE_STATUS ss;
    svc_wait_t w = {};
    if (svc_status(h, name, &st))
        goto fail;
    if (st.dwCurrentState == SERVICE_STOPPED) {
        zerr(ZM_UTIL_WIN32_SERVICE | L_NOTICE, "service %s already stopped", name);
        rv = 0;
        goto out;
    }
    // A stop already under way: wait for it before asking again.
    wait_begin(&w, &st);
    // Asking again during a pending stop would be refused by the system. If this wait runs out,
    // the request below is still made.
    while (st.dwCurrentState == SERVICE_STOP_PENDING && wait_stalled(&w) < STALL_MS &&
        wait_total(&w) < limit_ms) {
        wait_step(&w, &st);
        if (svc_status(h, name, &st))
            goto fail;
        if (st.dwCurrentState == SERVICE_STOPPED) {
            zerr(ZM_UTIL_WIN32_SERVICE | L_INFO, "service %s, stopped successfully",
                name);
            rv = 0;
            goto out;
        }
    }
    if (!ControlService(h, SERVICE_CONTROL_STOP, &ss)) {
        zerrno_sys();
        // The service may end while answering: the pipe to it breaks.
        if (zerrno_get() != ERROR_BROKEN_PIPE) {
            zerr(SVC_ERR, "ControlService failed for %s: %m", name);
            goto fail;
        }
    }
    // Read afresh because the loop needs the current state and checkpoint in st, while the control
    // call filled only ss.
    if (svc_status(h, name, &st))
        goto fail;
    // The stall time starts again with the stop request; the total runs on.
    w.checkpoint = st.dwCheckPoint;
    // With a limit of 5000 ms and 3000 ms spent on the earlier pending stop, 2000 ms remain for
    // this one.
    w.progress = time_ms();
    while (st.dwCurrentState != SERVICE_STOPPED && wait_stalled(&w) < STALL_MS &&
        wait_total(&w) < limit_ms) {
        wait_step(&w, &st);
        if (svc_status(h, name, &st))
            goto fail;
    }
    if (st.dwCurrentState == SERVICE_STOPPED) {
        zerr(ZM_UTIL_WIN32_SERVICE | L_NOTICE, "service stopped successfully");
        rv = 0;
        goto out;
    }
fail:
    zerr(SVC_ERR, "error stopping service %s", name);
out:
    svc_close(&h);
    return rv;
}

int service_remove(const char *name)
{
    SC_HANDLE h = svc_open(name, DELETE);
    // A missing service is already the wanted result. The scm test is needed because svc_open
    // reports the same code when there is no manager.
    if (!h)
        return scm && zerrno_get() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : -1;
    int rv = 0;
    // A service already marked for deletion is on its way out: that is what
    // was asked, and the caller may wait for the name to come free.
    if (!DeleteService(h) && GetLastError() != ERR_MARKED_FOR_DELETE) {
        zerrno_sys();
        rv = zerr(SVC_ERR, "Failed deleting service %s: %m", name);
    }
    svc_close(&h);
    return rv;
}

// Returns the system's state number, such as 1 for stopped or 4 for running, and -1 when the
// status query fails.
int service_query_state(const char *name)
{
    SC_HANDLE h = svc_open(name, SERVICE_ALL_ACCESS);
    if (!h)
        return zerr(ZM_UTIL_WIN32_SERVICE | L_NOTICE, "service %s doesnt exist", name);
    SERVICE_STATUS_PROCESS st;
    int rv = svc_status(h, name, &st) ? -1 : (int)st.dwCurrentState;
    svc_close(&h);
    return rv;
}

int service_exists(const char *name)
{
    SC_HANDLE h = svc_open(name, SERVICE_QUERY_STATUS);
    if (!h)
        return 0;
    svc_close(&h);
    return 1;
}
