// Copyright Vimo. The installer log and its sink.
#include "pkg/install/install_log.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "pkg/install/ui.h"
#include "util/crash.h"
#include "util/file.h"
#include "util/perr.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/thread.h"
#include "util/wget.h"
#include "util/zerr.h"

namespace {

enum { LOG_NONE = 0, LOG_EARLY = 1, LOG_FINAL = 2 };

FILE *log_stream;
int log_state;
char **early_lines;  // every line written while early
char *log_path;      // the final log, once open
zerr_fatal_fn saved_fatal;
char stderr_buf[512];
// The sink runs on whichever thread logs: WinHTTP's worker threads log their
// request errors while the main thread writes, moves or closes the log. The
// lock keeps the stream, the early lines and the state whole between them
// (it is re-entrant: a move that logs its own failure takes it again).
lock_t log_lock;
thread_once_t log_lock_once;
char log_buf[512];
char move_buf[512];

void debugger_out(const char *text)
{
    if (!IsDebuggerPresent())
        return;
    wchar_t *w = utf8_to_utf16(text);
    OutputDebugStringW(w);
    free(w);
}

void install_fatal(void)
{
    ui_error_dialog();
    if (saved_fatal)
        saved_fatal();
}

void log_lock_init(void *)
{
    lock_init(&log_lock);
    // A crash report logs: the main thread must not be stopped holding it.
    crash_lock_add(&log_lock);
}

void log_enter(void)
{
    thread_once(&log_lock_once, log_lock_init, nullptr);
    lock_enter(&log_lock);
}

void log_leave(void)
{
    lock_leave(&log_lock);
}

void install_sink(void *ctx, const char *msg, int flags)
{
    debugger_out(msg);
    const char *line = zerr_line(msg, flags, 1);
    log_enter();
    if (log_stream) {
        fprintf(log_stream, "%s\n", line);
        fflush(log_stream);
    }
    if (log_state < LOG_FINAL)
        lines_add(&early_lines, line);
    log_leave();
}

const char *tmp_log_path(void)
{
    return sv_fmt("%s/install.log", tmpdir_get());
}

// Opens `path` for appending, after making a read-only leftover writable.
FILE *log_fopen(const char *path, char *buf)
{
    SetFileAttributesW(z_wpath(path, 0), FILE_ATTRIBUTE_NORMAL);
    FILE *f = file_fopen(path, "abEe");
    if (f)
        setvbuf(f, buf, _IOLBF, 512);
    return f;
}

void banner(const char *text)
{
    debugger_out(text);
    log_enter();
    fprintf(log_stream, "%s\n", text);
    fflush(log_stream);
    lines_add(&early_lines, text);
    log_leave();
}

} // namespace

void install_log_open(void)
{
    if (log_state != LOG_NONE)
        return;
    saved_fatal = zerr_fatal_handler_get();
    zerr_fatal_handler_set(install_fatal);
    log_state = LOG_EARLY;
    zerr_sink_del(zerr_stderr_sink, (void *)1);
    zerr_sink_add(0, L_PERR | L_INFO, zerr_stderr_sink, nullptr);
    zerr_sink_add(0, L_DEBUG, install_sink, nullptr);
    setvbuf(stderr, stderr_buf, _IOLBF, sizeof(stderr_buf));
    const char *path = tmp_log_path();
    z_unlink(path);
    log_stream = log_fopen(path, log_buf);
    if (!log_stream)
        return;
    banner("Vimo Installer logger");
    banner(build_banner());
}

void install_log_move(const char *path)
{
    install_log_open();
    log_enter();
    FILE *tmp = log_stream;
    // A --log path may name the temporary log itself: keep it then.
    char *final_real = z_realpath(path);
    char *tmp_real = z_realpath(tmp_log_path());
    bool same = final_real && tmp_real && !_stricmp(final_real, tmp_real);
    free(final_real);
    free(tmp_real);
    FILE *f = same ? nullptr : log_fopen(path, move_buf);
    if (!f && tmp) {
        // The final log cannot be opened (a bad --log path, a read-only
        // directory): the temporary log, which holds every line so far,
        // stays the log and stays on disk.
        log_state = LOG_FINAL;
        lines_free(&early_lines);
        str_cpy(&log_path, tmp_log_path());
        if (!same) {
            zerr(ZM_INSTALL | L_ERR, "cannot open the log %s: %m; logging stays in %s",
                path, log_path);
        }
        path = log_path;
    } else {
        if (f) {
            str_cpy(&log_path, path);
            if (early_lines)
                file_write_lines(early_lines, f);
            fflush(f);
            lines_free(&early_lines);
        }
        log_stream = f;
        log_state = LOG_FINAL;
        if (tmp)
            fclose(tmp);
        if (f)
            z_unlink(tmp_log_path());
    }
    // Report lines now also leave report files next to the final log, and
    // crash reports read this log's tail.
    perr_hooks.log_path = install_log_path;
    char *dir = nullptr;
    str_cpy(&dir, path);
    path_to_slash(dir);
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = 0;
    else
        str_cpy(&dir, ".");
    perr_files_enable("install", dir);
    str_free(&dir);
    log_leave();
}

void install_log_close(void)
{
    // Requests still on their way (events, reports) get their short drain
    // while the log still takes their messages.
    wget_close_all(true);
    zerr_sink_del(install_sink, nullptr);
    zerr_fatal_handler_set(saved_fatal);
    log_enter();
    if (log_stream)
        fclose(log_stream);
    log_stream = nullptr;
    lines_free(&early_lines);
    str_free(&log_path);
    log_state = LOG_NONE;
    log_leave();
}

const char *install_log_path(void)
{
    return log_path;
}
