// Copyright Vimo. Shared pieces of the product's stand-in programs (user
// interface, engine/updater service, browser program, plug-in program): the
// names they share with the installer, the do-not-run check, the progress
// values in the registry and the local HTTP quit listener. Raw Win32 only:
// these programs travel in the payload and must not need the installer's
// runtime library.
#pragma once

#include <winsock2.h>
#include <windows.h>

// Names shared with the installer; they must stay equal to the installer's
// list of product names (pkg/install/product.h).
#define PROD_UI_DONT_RUN_MUTEX L"Global\\vimo_ui_dont_run_mutex"
#define PROD_SVC_DONT_RUN_MUTEX L"Global\\vimo_svc_dont_run_mutex"
#define PROD_UPDATER_DONT_RUN_MUTEX L"Global\\vimo_updater_dont_run_mutex"
#define PROD_SVC_NAME L"vimo_svc"
#define PROD_UPDATER_NAME L"vimo_updater"
#define PROD_SVC_CID_FILE L"vimo_svc.exe.cid"
#define PROD_UPDATER_CID_FILE L"vimo_updater.exe.cid"
#define PROD_SVC_QUIT_PORT 6853 // the engine and the plug-in program
#define PROD_UPDATER_QUIT_PORT 6864
#define PROD_UI_IPC L"UI_IPC_%d"
#define PROD_SVC_IPC L"vimo_svc"
#define PROD_REG_KEY L"SOFTWARE\\Vimo" // under HKEY_LOCAL_MACHINE
#define PROD_REG_SVC_STEP L"svc_step"
#define PROD_REG_UI_STEP L"ui_step"
#define PROD_REG_UPDATER_STEP L"updater_step"
#define PROD_REG_UPDATER_CONNECTED L"updater_connected"

// Names private to the stand-ins.
#define PROD_UI_WINDOW_CLASS L"vimo_ui_window"
#define PROD_BR_CLOSE_EVENT L"Local\\vimo_br_close"
#define PROD_BR_INSTANCE_MUTEX L"Local\\vimo_br_instance"

// Shutdown progress: each program writes these in order while it ends; the
// installer waits longer for a program at PROD_STEP_FAR or beyond.
enum {
    PROD_STEP_NONE = 0,    // running (written at start)
    PROD_STEP_ASKED = 1,   // quit requested
    PROD_STEP_QUIT_LISTENER = 3, // local HTTP quit listener closed
    PROD_STEP_IPC = 5,     // IPC endpoint closed
    PROD_STEP_FAR = 6,     // state saved, only the exit is left
    PROD_STEP_DONE = 7,    // about to exit
};

// Exit codes of the programs (and the service-specific exit code of the
// service): append only.
enum {
    PROD_EXIT_OK = 0,
    PROD_EXIT_FAIL = 1,     // could not set itself up
    PROD_EXIT_DONT_RUN = 2, // its do-not-run mutex is held by another process
};

// 1 when the named mutex exists and another thread owns it, else 0. The
// check takes the mutex for a moment when it is free (or abandoned) and gives
// it back at once, so a holder that waits for it is delayed only briefly. A
// mutex that exists unowned, a missing mutex and one that cannot be opened
// (access denied) do not stop the program: only ownership by someone else is
// a stop sign.
int prod_mutex_held(const wchar_t *name);

// Writes a 32-bit value under HKEY_LOCAL_MACHINE PROD_REG_KEY, creating the
// key. 0, or -1 (the value is best effort: callers go on without it).
int prod_reg_set_dword(const wchar_t *name, DWORD value);
// Reads it; -1 when missing or not a 32-bit value.
int prod_reg_get_dword(const wchar_t *name, DWORD *value);

// The directory of the running program, without a trailing backslash.
// 0, or -1 when it does not fit in n characters.
int prod_exe_dir(wchar_t *buf, size_t n);

// The install dir as seen from a program at dir: the programs live in the
// "app" directory right below the install dir, so a dir named "app"
// (any case) yields its parent; any other dir is the install dir itself.
void prod_install_dir(const wchar_t *dir, wchar_t *buf, size_t n);

// The client-identifier file install_dir\name: when it is missing or empty,
// writes a fresh positive identifier as decimal text (through a temporary
// file renamed into place, so a reader never sees half a number). 0 when
// the file holds an identifier afterwards, -1 otherwise.
int prod_cid_write(const wchar_t *install_dir, const wchar_t *name);

// Logs one line to the debugger and, when there is one, to standard error.
void prod_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Arguments of the running program from its command line; free with
// LocalFree. Never null (an empty list when the line cannot be split).
wchar_t **prod_args(int *argc);

// Accepts clients of the listening socket until `stop` is set, handing each
// to serve(ctx, socket), which closes it. 0, or 1 when the socket cannot be
// watched (logged).
typedef void (*prod_serve_fn)(void *ctx, SOCKET c);
int prod_accept_loop(SOCKET listener, HANDLE stop, prod_serve_fn serve, void *ctx);

// A TCP socket listening on 127.0.0.1:port, retrying for up to 5 s while an
// earlier instance's socket goes away; INVALID_SOCKET (logged) on failure.
// Winsock must have been started.
SOCKET prod_tcp_listen(int port);

// Local HTTP quit listener on 127.0.0.1: a thread that answers a GET of
// "/quit.json" with "HTTP/1.1 200 OK" and a small JSON body, then calls
// on_quit(ctx) on the listener thread (which must not stop the listener
// itself); other requests get a 404.
typedef void (*prod_quit_fn)(void *ctx);
struct prod_http {
    SOCKET sock;
    HANDLE stop;   // set to end the thread
    HANDLE thread;
    prod_quit_fn on_quit;
    void *ctx;
};
// Binds the port (retrying for up to 5 s while an earlier instance's socket
// goes away) and starts the thread. 0, or -1 with nothing left open.
int prod_http_start(prod_http *h, int port, prod_quit_fn on_quit, void *ctx);
// Ends the thread and closes the socket; safe on a listener never started.
void prod_http_stop(prod_http *h);
