// Copyright Vimo. Stand-in for the user interface: a process with one hidden
// window that runs until the window gets WM_CLOSE (or the thread WM_QUIT),
// then walks its shutdown progress through "ui_step". Its IPC endpoint
// "UI_IPC_<pid>" closes the window on "quit". It does not start while
// another process holds the user interface's do-not-run mutex.
#include "pkg/product/prod.h"
#include "pkg/product/prod_ipc.h"

#include <wchar.h>

static LRESULT CALLBACK ui_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CLOSE:
        DestroyWindow(w);
        return 0;
    case WM_ENDSESSION:
        if (wp)
            DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

static void ui_quit(void *ctx)
{
    PostMessageW((HWND)ctx, WM_CLOSE, 0, 0);
}

// The engine service starts with the system or, as here, when the user
// interface comes up. Best effort: a user without the right to start
// services simply finds it running later.
static void ui_engine_start(void)
{
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm, L"vimo_svc", SERVICE_START) : NULL;
    if (svc && !StartServiceW(svc, 0, NULL) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        prod_log("vimo: StartService(vimo_svc) failed: %lu", GetLastError());
    }
    if (svc)
        CloseServiceHandle(svc);
    if (scm)
        CloseServiceHandle(scm);
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE prev, LPSTR cmd_line, int show)
{
    // The installer's arguments ("--silent", "--install", "--svc-cmd-line
    // ...") are accepted and ignored; a test may ask the IPC endpoint to
    // misbehave or to listen on TCP too ("--ipc-fault", "--ipc-port").
    int argc;
    wchar_t **argv = prod_args(&argc);
    prod_ipc_opts opts;
    int bad_opts = prod_ipc_opts_parse(&opts, argc, argv, 1);
    LocalFree(argv);
    if (bad_opts)
        return PROD_EXIT_FAIL;
    if (prod_mutex_held(PROD_UI_DONT_RUN_MUTEX)) {
        prod_log("vimo: do-not-run mutex is held, not starting");
        return PROD_EXIT_DONT_RUN;
    }
    prod_reg_set_dword(PROD_REG_UI_STEP, PROD_STEP_NONE);
    ui_engine_start();

    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ui_window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = PROD_UI_WINDOW_CLASS;
    if (!RegisterClassExW(&wc)) {
        prod_log("RegisterClassEx failed: %lu", GetLastError());
        return PROD_EXIT_FAIL;
    }
    // A top-level window that is never shown: unlike a message-only window it
    // receives the session-end messages. Where no desktop can take windows
    // (a session without a display), a message-only window still lets others
    // close us by class name.
    HWND w = CreateWindowExW(0, PROD_UI_WINDOW_CLASS, L"Vimo", WS_OVERLAPPED,
        0, 0, 0, 0, NULL, NULL, inst, NULL);
    if (!w) {
        prod_log("top-level window failed (%lu), using a message-only one",
            GetLastError());
        w = CreateWindowExW(0, PROD_UI_WINDOW_CLASS, L"Vimo", 0, 0, 0, 0, 0,
            HWND_MESSAGE, NULL, inst, NULL);
    }
    if (!w) {
        prod_log("CreateWindowEx failed: %lu", GetLastError());
        return PROD_EXIT_FAIL;
    }
    wchar_t ipc_name[32];
    _snwprintf(ipc_name, 32, PROD_UI_IPC, (int)GetCurrentProcessId());
    ipc_name[31] = 0;
    prod_ipc ipc;
    // Without the endpoint the installer can still end us by force.
    prod_ipc_start(&ipc, ipc_name, &opts, ui_quit, w);

    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    prod_reg_set_dword(PROD_REG_UI_STEP, PROD_STEP_ASKED);
    if (IsWindow(w))
        DestroyWindow(w); // ended by a thread WM_QUIT
    prod_ipc_stop(&ipc);
    prod_reg_set_dword(PROD_REG_UI_STEP, PROD_STEP_IPC);
    prod_reg_set_dword(PROD_REG_UI_STEP, PROD_STEP_FAR);
    prod_reg_set_dword(PROD_REG_UI_STEP, PROD_STEP_DONE);
    return PROD_EXIT_OK;
}
