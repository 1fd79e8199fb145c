// Copyright Vimo. Error reports: report requests to the report server, report
// lines with their enciphered report files, and plain-text reports (with the
// log tail and a minidump). Every report file counts in the registry value
// "perr_seq". Which reports a program writes, and when, is the program's
// business; its lines here are logged under the module it passes.
#pragma once
#include <stdint.h>

// Logs the report line "perr <id> <message>" (ERROR plus L_PERR, the caller's
// module) and sends the report request with the message as its information
// text. Returns -1 so that callers can `return perr(...)`.
int perr(int module_flags, const char *id, const char *fmt, ...);

// What the report requests take from the program that uses them. The runtime
// cannot see the installer's settings, so the installer fills these in; a
// null entry means: analytics on, no download identifier, no client
// identifier, no current log.
struct perr_hooks_t {
    bool (*no_analytics)(void);      // true: send no report requests
    const char *(*download_id)(void); // null or "" for none
    int (*client_id)(void);          // read without waiting; 0 for none
    const char *(*log_path)(void);   // the final log, null while unknown
};
extern perr_hooks_t perr_hooks;

// The request URL of a report: "http://<report server>/client_cgi/perr?id=.."
// with track_download_id, cid, info, ver and build in this order (absent
// ones left out). `cid` 0 looks the client identifier up. A dynamic string.
char *perr_url(char **out, const char *id, const char *info, int cid);
// Builds the URL, logs "perr <url>" at NOTICE under `module_flags` and fires
// the request. Does nothing with analytics off. Never fails the caller.
void perr_send(int module_flags, const char *id, const char *info, int cid);

// From now on every report line also writes a report file
// "<dir>/<UTC time>_perr_<app>_<id>.log", at most two per identifier within
// 600 s. Called once the final log directory is known.
void perr_files_enable(const char *app, const char *dir);

// Writes "<dir>/<UTC time>_<name>.log" with the build description and,
// with `log_tail`, the last 128 KiB of the current log; with `dump` first a
// minidump "<dir>/<UTC time>_<name>.dmp" of the exception being handled
// (its start and end logged under `module_flags`). 0, or -1 when the text
// report could not be created.
int report_write(int module_flags, const char *dir, const char *name, const char *msg,
    int log_tail, int dump);

// For tests only: replaces the clock (seconds since the epoch, UTC) that
// names report files and drives the rate limit; null restores time().
void perr_time_source_set(int64_t (*fn)(void));
