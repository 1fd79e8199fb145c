// Copyright Vimo. Starting processes (with or without waiting, through a
// POSIX shell, with environment assignments and redirections, in the console
// user's session), the quoting rules for shell words, Windows command lines
// and HTTP tokens, the word splitter that reads commands back, and HTTP dates.
// The monotonic clock (time_ms, sleep_ms) comes with util/thread.h.
#pragma once
#include <stdint.h>

#include "util/thread.h"

// Runs a command text (printf-style format) and waits for it, up to the
// process-wide time limit. Returns the exit code; -1 when it cannot be
// started; -9 after the time limit (the child is terminated with code 22);
// -22 for exit code 3. Blocks, but waits alertably so completion routines
// of the calling thread keep running.
//
// A command text may start with "|MODE " (MODE one of sh, bash, s, u, d, au,
// aus); see sys_exec_bg. Anything else is a plain Windows command line, so a
// program path with blanks must be quoted by the caller (cmdline_build does).
int sys_exec(const char *fmt, ...);
// The result of this thread's latest sys_exec.
int sys_exec_last_code(void);
// Starts a command text without waiting. Modes:
//   (none)    the text is the command line, handles inherited, hidden;
//   sh, bash  c:/cygwin/bin/bash -c TEXT, hidden; s: the same, shown;
//   u         TEXT is parsed (cmdline_parse) and its words run by bash -c,
//             with the cygwin directories in front of PATH;
//   d         TEXT is parsed and its program run directly, the arguments
//             quoted as shell words;
//   au, aus   the command line run with the console user's token, hidden or
//             shown.
// Returns the process handle (the caller closes it), or (void *)-1.
void *sys_exec_bg(const char *cmd);
// Sets the process-wide time limit of sys_exec in seconds (0: none, the
// start value) and returns the previous one. Not locked: set, run, restore.
int sys_exec_set_timeout(int sec);

// Starts `cmdline` (UTF-8). dir, env (a list of NAME=value entries that
// becomes the child's whole environment) and redir (redirection words such
// as "2>&1", ">>", "log.txt", "<&h1234") may be null. token: a user token
// for CreateProcessAsUserW, or null. Returns the process handle (caller
// closes it), or null with the error logged.
void *spawn_process(const char *cmdline, const char *dir, char *const *env,
    char *const *redir, int inherit, int show, void *token);

#include "util/cmdline.h"

// ShellExecuteW with UTF-8 texts (each may be null). The instance value, or
// null with its code in the error slot and the failure logged.
void *shell_execute(void *hwnd, const char *op, const char *file,
    const char *params, const char *dir, int show);
// CommandLineToArgvW of `line` (null: this program's command line), as UTF-8
// into *out (replaced). Returns *out.
char **cmdline_to_argv(char ***out, const char *line);

// "Sun, 06 Nov 1994 08:49:37 GMT"; from a per-thread ring of 8 buffers.
const char *date_format_http(int64_t t);
// "6-Nov-94 08:49:37", "06-Nov-1994", "1994-11-06 08:49:37.000" and the like
// as seconds since 1970 (UTC). 0 for an empty or invalid text (logged) and
// for "0000-00-00"; -1 for a date before 1970.
int64_t date_parse(const char *s);
