// Copyright Vimo. Stopping and starting the product's processes and services:
// polite requests first (IPC quit, local HTTP quit, the browser program's
// close command, the service manager), waits guided by the programs'
// shutdown-progress values, termination only with force; the user sessions
// the user interface runs in; the product start after an installation.
#pragma once
#include <stdint.h>

// How long a stop waits for a program to end before it gives up: 10 s, or
// 60 s for a program its progress value shows far into its shutdown; 20 s
// for the plug-in. Tests that need no more than the order of things shorten
// them.
struct prod_limits {
    int exit_ms, exit_far_ms, plugin_ms;
};
extern prod_limits prod_wait_limits;

// Stops "vimo_br.exe" with "<app dir>\vimo_br.exe --single --close". 0 when
// stopped or not running.
int prod_stop_browser(const char *app_dir, const char *program, bool force);
// Stops the user interface "vimo.exe" (IPC quit, termination with force).
int prod_stop_ui(const char *program, bool force);
// Stops a service's process: IPC quit (engine only), local HTTP quit, the
// service manager with `limit_ms` (0: its default), termination with force.
int prod_stop_service(const char *program, const char *service, bool force,
    bool updater, int limit_ms);
// Stops "vimo_plugin.exe" through its local HTTP quit.
int prod_stop_plugin(const char *program, bool force);
// Waits for `program` to end, guided by the progress value `value_name`:
// 0 when it ended, else the id of the process still alive.
uint32_t prod_wait_exit(const char *program, const char *value_name);
// Asks over IPC to quit: 0 when the command was accepted and the process
// ended, else not 0. `words` is a null-terminated list; the endpoint must be
// served by process `pid` (the running `program`).
int prod_ipc_quit(const char *program, uint32_t pid, const char *value_name,
    const char *const *words, const char *endpoint);
// Sends GET "http://127.0.0.1:<port>/quit.json" without waiting for the
// answer: 0 when the request could be issued.
int prod_http_quit(int port);
// Terminates every process named `program`, with growing pauses.
int prod_kill_all(const char *program);
// remote mode: 0 when `program` runs exactly when `running` says it should.
int prod_expected_state(bool running, const char *program);
// Remembers, once per run, the sessions where the user interface runs (or
// the console session's user) to start it there again later.
void prod_sessions_remember(void);
// A remembered session: the user interface's (or the console shell's) user,
// its session, process id and a primary token duplicated from it.
struct prod_session {
    char *user, *domain;
    int session; // -1 ends the list
    uint32_t pid;
    void *token;
};
// The remembered sessions, or null before any were remembered.
const prod_session *prod_sessions(void);
// Forgets them and closes their tokens; the next remembering starts anew.
void prod_sessions_forget(void);
// Starts the product after a successful installation. The lists are the
// install configuration's user-interface and service arguments (may be null).
int prod_start(char *const *ui_args, char *const *svc_args);
