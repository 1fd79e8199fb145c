// Copyright Vimo. Processes, tokens and sessions: find processes by executable
// name, terminate them and wait for them to go, read a process's session, owner
// and start time, start a program as the console user, resolve per-user
// folders and tell whether the caller is an administrator.
// Texts are UTF-8 dynamic strings (see util/str.h); handles are void *.
#pragma once
#include <stdint.h>

// Terminates a list of process identifiers.
#define PROC_PID_END ((uint32_t)-1)

// 1 when the process can be opened for query and its exit code is still
// STILL_ACTIVE (259), else 0.
int process_is_alive(uint32_t pid);
// Waits at most `ms` milliseconds for the process to end: 1 when it has
// ended (or is not running), 0 when it still runs. A process that cannot be
// opened for waiting is waited on by a short sleep (at most 20 ms) instead.
int process_wait(uint32_t pid, int ms);
// The first process other than the caller whose executable name equals
// `name` (case-insensitive), or 0. A failed snapshot is fatal.
uint32_t process_pid_by_name(const char *name);
// Terminates the process, with SeDebugPrivilege when plain rights are refused
// and `debug` is set, then waits `wait_sec` seconds for it to go (0: no wait,
// -1: no limit). 0 when it is gone (also for pid 0 or a process not running),
// -1 on failure, 1 when it was still running when the wait ended. Blocks.
int process_kill(uint32_t pid, int debug, int wait_sec);
// process_kill of process_pid_by_name(name).
int process_kill_by_name(const char *name, int debug, int wait_sec);
// All process identifiers into *out (freed first; malloc'ed, ends with
// PROC_PID_END). The count, or -1 with *out null.
int process_list(uint32_t **out);
// The processes whose executable base name equals `name` (case-insensitive),
// the caller among them, into *out (freed first; malloc'ed, ends with
// PROC_PID_END). A process is found from its creation on, also while it is
// still starting and process_name cannot read it yet. 0, or -1 (logged).
int process_pids_by_name(const char *name, uint32_t **out);
// The lower-cased base name of the process's executable ("/" separators), or
// with `full` its lower-cased full path as the system gives it. "" when it
// cannot be read. Returns *out.
char *process_name(char **out, uint32_t pid, int full);
// Full path of the running program. Returns *out.
char *process_own_path(char **out);
// Creation time in seconds since 1970; 0 when the process cannot be opened,
// -1 when its times cannot be read.
int64_t process_start_time(uint32_t pid);
// The process's session number; -1 on failure (0 for pid 0).
int process_session_id(uint32_t pid);
// A primary token with maximum allowed access duplicated from the process's
// token (close with CloseHandle), or null. pid PROC_PID_END: null.
void *process_token_dup(uint32_t pid);
// Starts "program args" with the token on the interactive desktop, in the
// user's own environment, and does not wait for it. 0 or -1.
int process_create_as_user(void *token, const char *program, const char *args);
// The account the process runs as. 0 or -1.
int process_user(uint32_t pid, char **user, char **domain);

// The SID's string form ("S-1-5-..."); *out unchanged on failure. Returns *out.
char *sid_to_string(char **out, void *sid);
// The account of the SID, looked up once per thread. 0 or -1.
int sid_account(void *sid, char **user, char **domain);
// GetTokenInformation into *buf (realloc'ed; caller frees), its size in *len.
// A failed size query is fatal. 0 or -1.
int token_info(void *token, int info_class, void **buf, uint32_t *len);

// The previous state of one privilege (a TOKEN_PRIVILEGES with one entry).
struct privilege_save_t {
    uint32_t count;
    uint32_t luid_low;
    int32_t luid_high;
    uint32_t attributes;
};
// Enables the privilege in the process's token, keeping its previous state in
// *save for privilege_restore. 0 or -1.
int privilege_enable(const char *name, privilege_save_t *save);
int privilege_restore(privilege_save_t *save);
// 1 when the caller's token is a member of BUILTIN\Administrators, else 0.
int is_admin(void);
// The computer's DNS host name ("" when unknown). Returns *out.
char *computer_name(char **out);

// The folder of a CSIDL code (240: Downloads) for the installer's account, or
// with `active_user` for the user at the console. 0 or -1; on failure, and
// for an empty path (result 0), *err (when not null) gets the reason.
int folder_path(char **out, int code, int active_user, char **err);

// The token of the user logged on at the console, or null with the error in
// the error slot.
void *console_user_token(void);

// IsWow64Process from kernel32.dll, resolved at start-up (null if missing).
typedef int (__stdcall *is_wow64_process_fn)(void *process, int *wow64);
extern is_wow64_process_fn pIsWow64Process;
