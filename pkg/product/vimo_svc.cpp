// Copyright Vimo. Stand-in for the engine, run by the service manager as
// "vimo_svc" ("--service"), and for the updater, a copy of the same program
// run as "vimo_updater" ("--service --run-as vimo_updater"). Without
// "--service" it runs as a console process until Ctrl+C, for debugging.
// The engine serves the IPC endpoint "vimo_svc"; the updater has none.
//
// Misbehaviours for tests, from the command line or from the service start
// arguments: "--ipc-fault MODE" and "--ipc-port N" (prod_ipc.h);
// "--http-quit-ignore", which answers the local HTTP quit request but does
// not end the program; "--stop-linger", which, asked to stop, tells the
// service manager it has stopped but stays, stuck early in its shutdown.
#include "pkg/product/prod.h"
#include "pkg/product/prod_ipc.h"

#include <wchar.h>

struct svc_role {
    const wchar_t *name;      // service name, also given to --run-as
    const wchar_t *dont_run;  // do-not-run mutex
    const wchar_t *step;      // shutdown-progress value
    const wchar_t *cid_file;  // client-identifier file in the install dir
    const wchar_t *ipc;       // IPC endpoint name, null for none
    int quit_port;
    int updater;
};

static const svc_role svc_roles[] = {
    {PROD_SVC_NAME, PROD_SVC_DONT_RUN_MUTEX, PROD_REG_SVC_STEP, PROD_SVC_CID_FILE,
        PROD_SVC_IPC, PROD_SVC_QUIT_PORT, 0},
    {PROD_UPDATER_NAME, PROD_UPDATER_DONT_RUN_MUTEX, PROD_REG_UPDATER_STEP,
        PROD_UPDATER_CID_FILE, NULL, PROD_UPDATER_QUIT_PORT, 1},
};

static const svc_role *svc_role_cur = &svc_roles[0];
static HANDLE svc_stop_event;
static SERVICE_STATUS_HANDLE svc_status_handle; // null outside the service manager
static SERVICE_STATUS svc_status;
static DWORD svc_exit_code; // of the service run, for the process too
static prod_ipc_opts svc_ipc_opts;
static int svc_http_quit_ignore;
static int svc_stop_linger;

static void svc_report(DWORD state, DWORD exit_code, DWORD wait_hint)
{
    if (!svc_status_handle)
        return;
    static DWORD checkpoint = 1;
    svc_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    svc_status.dwCurrentState = state;
    svc_status.dwControlsAccepted = state == SERVICE_RUNNING ?
        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // Program failures travel as service-specific codes so the service
    // manager shows them as such.
    svc_status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    svc_status.dwServiceSpecificExitCode = exit_code;
    svc_status.dwWaitHint = wait_hint;
    svc_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ?
        0 : checkpoint++;
    if (!SetServiceStatus(svc_status_handle, &svc_status))
        prod_log("SetServiceStatus(%lu) failed: %lu", state, GetLastError());
}

static void svc_step(DWORD step)
{
    prod_reg_set_dword(svc_role_cur->step, step);
}

static void svc_quit(void *ctx)
{
    SetEvent(svc_stop_event);
}

static void svc_http_quit(void *ctx)
{
    if (svc_http_quit_ignore) {
        prod_log("%ls: ignoring the http quit request", svc_role_cur->name);
        return;
    }
    svc_quit(ctx);
}

// Reads the test options among args[first..n-1] (the process's arguments,
// then the service start arguments on top of them). 0 or -1.
static int svc_opts_parse(int n, wchar_t **args, int first)
{
    prod_ipc_opts o;
    if (prod_ipc_opts_parse(&o, n, args, first))
        return -1;
    for (int i = first; i < n; i++) {
        if (!wcscmp(args[i], L"--http-quit-ignore"))
            svc_http_quit_ignore = 1;
        else if (!wcscmp(args[i], L"--stop-linger"))
            svc_stop_linger = 1;
        else if (!wcscmp(args[i], L"--ipc-fault"))
            svc_ipc_opts.fault = o.fault, svc_ipc_opts.gap_ms = o.gap_ms;
        else if (!wcscmp(args[i], L"--ipc-port"))
            svc_ipc_opts.tcp_port = o.tcp_port;
    }
    return 0;
}

static DWORD WINAPI svc_control(DWORD control, DWORD type, void *data, void *ctx)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        svc_report(SERVICE_STOP_PENDING, 0, 10000);
        SetEvent(svc_stop_event);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

static BOOL WINAPI svc_console_control(DWORD type)
{
    SetEvent(svc_stop_event);
    return TRUE;
}

// Runs the role until asked to stop; the program's exit code.
static DWORD svc_run(void)
{
    const svc_role *r = svc_role_cur;
    if (prod_mutex_held(r->dont_run)) {
        prod_log("%ls: do-not-run mutex is held, not running", r->name);
        return PROD_EXIT_DONT_RUN;
    }
    svc_step(PROD_STEP_NONE);
    wchar_t dir[MAX_PATH], install_dir[MAX_PATH];
    if (!prod_exe_dir(dir, MAX_PATH)) {
        prod_install_dir(dir, install_dir, MAX_PATH);
        prod_cid_write(install_dir, r->cid_file);
    }
    // Without the listener the service manager can still stop us.
    prod_http quit;
    int listening = !prod_http_start(&quit, r->quit_port, svc_http_quit, NULL);
    prod_ipc ipc;
    // Without the endpoint the local HTTP quit and the service manager still
    // reach us.
    if (r->ipc)
        prod_ipc_start(&ipc, r->ipc, &svc_ipc_opts, svc_quit, NULL);

    svc_report(SERVICE_RUNNING, 0, 0);
    prod_log("%ls: running", r->name);
    // A stand-in has no server to reach: being up counts as connected.
    if (r->updater)
        prod_reg_set_dword(PROD_REG_UPDATER_CONNECTED, 1);

    WaitForSingleObject(svc_stop_event, INFINITE);
    svc_report(SERVICE_STOP_PENDING, 0, 10000);
    svc_step(PROD_STEP_ASKED);
    if (svc_stop_linger) {
        svc_report(SERVICE_STOPPED, 0, 0);
        prod_log("%ls: reported stopped, staying", r->name);
        Sleep(INFINITE);
    }
    if (listening)
        prod_http_stop(&quit);
    svc_step(PROD_STEP_QUIT_LISTENER);
    if (r->ipc)
        prod_ipc_stop(&ipc);
    svc_step(PROD_STEP_IPC);
    if (r->updater)
        prod_reg_set_dword(PROD_REG_UPDATER_CONNECTED, 0);
    svc_step(PROD_STEP_FAR);
    svc_step(PROD_STEP_DONE);
    prod_log("%ls: stopped", r->name);
    return PROD_EXIT_OK;
}

static void WINAPI svc_main(DWORD argc, wchar_t **argv)
{
    svc_status_handle = RegisterServiceCtrlHandlerExW(svc_role_cur->name,
        svc_control, NULL);
    if (!svc_status_handle) {
        prod_log("RegisterServiceCtrlHandlerEx failed: %lu", GetLastError());
        return;
    }
    svc_report(SERVICE_START_PENDING, 0, 10000);
    // argv[0] is the service name.
    svc_exit_code = svc_opts_parse((int)argc, argv, 1) ? (DWORD)PROD_EXIT_FAIL : svc_run();
    svc_report(SERVICE_STOPPED, svc_exit_code, 0);
}

int main(void)
{
    int argc;
    wchar_t **argv = prod_args(&argc);
    int service = 0;
    for (int i = 1; i < argc; i++) {
        if (!wcscmp(argv[i], L"--service")) {
            service = 1;
        } else if (!wcscmp(argv[i], L"--run-as") && i + 1 < argc) {
            const wchar_t *name = argv[++i];
            svc_role_cur = NULL;
            for (const svc_role &r : svc_roles)
                if (!_wcsicmp(r.name, name))
                    svc_role_cur = &r;
            if (!svc_role_cur) {
                prod_log("unknown role %ls", name);
                return PROD_EXIT_FAIL;
            }
        }
        // Other words (for instance "--install" from the service start
        // arguments) mean nothing to the stand-in.
    }
    int bad_opts = svc_opts_parse(argc, argv, 1);
    LocalFree(argv);
    if (bad_opts)
        return PROD_EXIT_FAIL;

    svc_stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!svc_stop_event)
        return PROD_EXIT_FAIL;
    if (!service) {
        SetConsoleCtrlHandler(svc_console_control, TRUE);
        return (int)svc_run();
    }
    SERVICE_TABLE_ENTRYW table[] = {
        {(wchar_t *)svc_role_cur->name, svc_main},
        {NULL, NULL},
    };
    if (!StartServiceCtrlDispatcherW(table)) {
        prod_log("StartServiceCtrlDispatcher failed: %lu", GetLastError());
        return PROD_EXIT_FAIL;
    }
    // The dispatcher returns once the service has reported its stop; a
    // lingering service keeps its process.
    if (svc_stop_linger)
        Sleep(INFINITE);
    return (int)svc_exit_code;
}
