// Copyright Vimo. Crash handling: the process's unhandled-exception filter
// (aborts are turned into exceptions that reach it), and minidumps of the own
// process through dbghelp, which is loaded at run time.
#pragma once

struct _EXCEPTION_POINTERS;
struct lock_t;

// Called on the crashing thread with the signal number (11).
typedef void (*crash_fn)(int sig);

// Installs the crash filter, keeps later SetUnhandledExceptionFilter calls
// of this process from replacing it (until exit) and raises the exception
// CRASH_ABORT_CODE on an abort. After a crash (not a breakpoint) the filter
// calls `cb` and, unless `keep_running`, ends the process with exit code 1.
// A fault inside `cb` ends the process with exit code 1 at once; a crash on
// another thread while `cb` runs waits for it. Neither reaches the system's
// debugger or error reporting.
//
// A crash on any other thread than the one that installed the handling (the
// main thread, which does the work) first stops the main thread for good, so
// that from then on only `cb` changes anything and only the filter ends the
// process; the threads of the HTTP library, which the report needs, run on.
// A report that takes longer than a generous limit (a stall) ends the
// process with exit code 1 all the same.
void crash_handler_install(crash_fn cb, int keep_running);
// The time a crash report may take before the process is ended all the same
// (0: the default, five minutes, room for a full minidump under Wine).
void crash_report_limit_set(unsigned ms);
// Registers a lock that `cb` takes and the main thread may hold while it
// works (the log's): the main thread is never stopped inside it. Locks are
// taken in the order of registration.
void crash_lock_add(lock_t *l);
#define CRASH_ABORT_CODE 0xE1212012u

// The exception the crash filter is handling, null outside it.
_EXCEPTION_POINTERS *crash_exception_info(void);

// Loads dbghelp once and resolves its functions; a missing one is fatal.
void dbghelp_load(void);
// The kind of minidump minidump_write writes (a MINIDUMP_TYPE): by default
// data segments, full memory and handle data. A program that only needs to
// see a dump written (a test) may ask for less; a full-memory dump of a large
// process takes Wine half a minute and more.
extern unsigned minidump_type;
// Writes a minidump (minidump_type) of the own process to `path`, with the
// exception information `ei` (may be null). 0 on success; -1 when SeDebugPrivilege
// cannot be enabled, 255 when the file cannot be created, 1 when the dump
// fails. Calls dbghelp_load.
int minidump_write(_EXCEPTION_POINTERS *ei, const char *path);
