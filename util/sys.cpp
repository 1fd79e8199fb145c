// Copyright Vimo. Process spawning, command-line quoting and splitting, and
// HTTP dates.
#include "util/sys.h"

#include <windows.h>
#include <shellapi.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "util/file.h"
#include "util/posix.h"
#include "util/cmdline.h"
#include "util/str.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

namespace {

// The POSIX shell of the "sh", "bash", "s" and "u" modes.
const char SHELL_PATH[] = "c:/cygwin/bin/bash";
// The backslash form goes into PATH. It has to name the same directory as SHELL_PATH and as the
// literal that exec_parsed searches PATH for.
const char CYGWIN_ROOT[] = "c:\\cygwin";

// In seconds; zero or less means no limit. sys_exec reads it once at its start, so a change
// affects later calls and not one that is already waiting.
int exec_timeout_sec;
// Written at the end of sys_exec on success and on failure alike, so it never keeps the result of
// an older call.
thread_local int exec_last_code;

// The child's standard handles while redirections are applied, and the text
// of the latest redirection error.
thread_local HANDLE std_slots[3];
thread_local char redir_err[256];

// Closes this process's copies and empties the slots. The emptying matters: redir_run leaves a
// slot alone when the process has no such standard handle, so an old value would otherwise be
// closed twice or handed to the next child.
void slots_close(void)
{
    for (HANDLE &h : std_slots) {
        if (h)
            CloseHandle(h);
        h = NULL;
    }
}

// The copy is inheritable even if src is not, and has the same access, so the 0 for the access
// mask is ignored. src stays open and the caller owns *dst.
bool dup_inheritable(HANDLE src, HANDLE *dst)
{
    HANDLE self = GetCurrentProcess();
    return DuplicateHandle(self, src, self, dst, 0, TRUE, DUPLICATE_SAME_ACCESS);
}

// Returns -1 so that redir_run can fail in one statement. A %m in the format is expanded here, so
// the error slot must be set before the call.
int redir_fail(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    fmt_core(redir_err, sizeof(redir_err), f, ap);
    va_end(ap);
    return -1;
}

// An empty text is refused, which makes "2>&" and ">&h" errors instead of letting them read as
// number 0.
bool digits_only(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// Reads the redirection words; with `apply` the targets are opened and
// duplicated into the slots, otherwise only the syntax is checked. 0, or -1
// with the reason in redir_err.
int redir_run(char *const *words, bool apply)
{
    redir_err[0] = 0;
    // The slots start as copies of this process's own handles and the words then change them from
    // left to right. A slot that no word names therefore still gives the child the parent's
    // handle.
    if (apply) {
        static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
            STD_ERROR_HANDLE};
        for (int i = 0; i < 3; i++) {
            HANDLE own = GetStdHandle(ids[i]);
            // A program without a console has no standard handles: the
            // child then starts with none in that place unless redirected.
            if (!own || own == INVALID_HANDLE_VALUE)
                continue;
            // Slots filled before a failure stay open here; spawn_process closes them at its end,
            // whatever this function returns.
            if (!dup_inheritable(own, &std_slots[i])) {
                zerrno_sys();
                return redir_fail("DuplicateHandle failed: %m");
            }
        }
    }
    for (int i = 0; words && words[i]; i++) {
        const char *w = words[i], *p = w;
        int fd = -1;
        if (*p >= '0' && *p <= '9') {
            fd = 0;
            // Further digits are dropped once the value reaches 100000000, so the largest result
            // is 999999999 and fits an int. Numbers that long are refused below anyway.
            for (; *p >= '0' && *p <= '9'; p++)
                fd = fd < 100000000 ? fd * 10 + (*p - '0') : fd;
        }
        int flags;
        // The direction also picks the default descriptor: "<in" means 0 and ">out" means 1. ">>"
        // is tested before ">", or its second character would be taken for the start of the
        // target.
        if (*p == '<') {
            flags = Z_O_RDONLY;
            p++;
            if (fd < 0)
                fd = 0;
        } else if (p[0] == '>' && p[1] == '>') {
            flags = Z_O_WRONLY | Z_O_CREAT | Z_O_APPEND;
            p += 2;
            if (fd < 0)
                fd = 1;
        } else if (*p == '>') {
            flags = Z_O_WRONLY | Z_O_CREAT | Z_O_TRUNC;
            p++;
            if (fd < 0)
                fd = 1;
        } else {
            return redir_fail("invalid redir direction %s", w);
        }
        // The target may share the word or be the next one: "2>>log" leaves p at "log", while ">"
        // followed by "out file" moves i on so that the file name is not read as a redirection
        // itself.
        if (!*p) {
            if (!words[i + 1])
                return redir_fail("missing file/fd");
            p = words[++i];
        }
        // "<!setsid" is accepted and has no effect, so standard input stays what the earlier words
        // made it.
        if (flags == Z_O_RDONLY && !strcmp(p, "!setsid"))
            continue;
        HANDLE target = INVALID_HANDLE_VALUE;
        int target_fd = -1;
        bool is_file = false;
        // "&h1234" is a raw handle value in decimal. target_fd stays -1 for it, which keeps it out
        // of the descriptor branches below.
        if (p[0] == '&' && p[1] == 'h') {
            if (!digits_only(p + 2))
                return redir_fail("invalid fd: %s", p);
            target = (HANDLE)(uintptr_t)_strtoui64(p + 2, NULL, 10);
        } else if (p[0] == '&') {
            if (!digits_only(p + 1))
                return redir_fail("invalid fd: %s", p);
            target_fd = atoi(p + 1);
        } else {
            is_file = true;
        }
        // Tested before the `apply` exit, so the syntax pass of exec_words finds a bad descriptor
        // before any file is created or truncated.
        if (fd > 2)
            return redir_fail("invalid fd %d > 3(stderr)", fd);
        if (!apply)
            continue;
        int opened = -1;
        if (is_file) {
            const char *path = strcmp(p, "/dev/null") ? p : "NUL:";
            opened = z_open(path, flags | Z_O_BINARY, 0664);
            if (opened < 0)
                return redir_fail("failed open(%s): %m", path);
            // The child writes through its own copy of the handle, which
            // knows nothing of the descriptor's append mode: start it at
            // the end.
            if (flags & Z_O_APPEND)
                z_lseek(opened, 0, SEEK_END);
            target = z_fd_handle(opened);
        } else if (target_fd >= 0 && target_fd <= 2) {
            // Descriptors 0 to 2 mean the slots as they are now, which makes the order count: ">f
            // 2>&1" sends both streams to f, while "2>&1 >f" gives stderr the former stdout.
            target = std_slots[target_fd];
        } else if (target_fd > 2) {
            // Above 2 the number is an open descriptor of this process; it is only duplicated and
            // stays the caller's.
            target = z_fd_handle(target_fd);
        }
        HANDLE dup = NULL;
        bool ok = target && target != INVALID_HANDLE_VALUE &&
            dup_inheritable(target, &dup);
        if (!ok && target_fd >= 0 && target_fd <= 2 && !target) {
            ok = true; // a copy of a slot that holds nothing
        } else if (!ok) {
            // With a real handle it was DuplicateHandle that failed and the system error applies.
            // Without one no system call was made, so the error is set by hand for the %m below.
            if (target && target != INVALID_HANDLE_VALUE)
                zerrno_sys();
            else
                zerrno_set(Z_EBADF);
        }
        // The duplicate keeps the file open without the descriptor. The error is carried around
        // z_close so that the message below still names the failed duplication.
        if (opened >= 0) {
            int err = zerrno_get();
            z_close(opened);
            zerrno_set(err);
        }
        if (!ok)
            return redir_fail("DuplicateHandle failed: %m");
        // The old handle is closed only after the duplicate exists, so a word such as "1>&1",
        // whose source is the slot being replaced, works.
        if (std_slots[fd])
            CloseHandle(std_slots[fd]);
        std_slots[fd] = dup;
    }
    return 0;
}

// The environment of this process as a string list.
char **env_current(char ***out)
{
    lines_free(out);
    wchar_t *block = GetEnvironmentStringsW();
    if (!block)
        return *out;
    // The block is a run of terminated strings that ends with an empty one. Windows' own entries
    // of the form "=C:=C:\dir" are copied too.
    for (wchar_t *p = block; *p; p += wcslen(p) + 1) {
        char *s = utf16_to_utf8(p);
        lines_add(out, s);
        free(s);
    }
    FreeEnvironmentStringsW(block);
    return *out;
}

// NAME=value replaces the entry of that name or is appended; a bare NAME
// removes the entry.
void env_assign(char ***env, const char *assign)
{
    const char *eq = strchr(assign, '=');
    size_t n = eq ? (size_t)(eq - assign) : strlen(assign);
    char **l = *env;
    for (int i = 0; l && l[i]; i++) {
        // A match on n characters means the entry is at least that long, so l[i][n] can be read.
        // Requiring '=' there keeps "A=1" from replacing "AB=2".
        if (strncmp(l[i], assign, n) || l[i][n] != '=')
            continue;
        if (eq) {
            str_cpy(&l[i], assign);
        } else {
            free(l[i]);
            // The count takes in the list's closing null: removing the first of three entries
            // moves two pointers and the null.
            memmove(&l[i], &l[i + 1], sizeof(char *) * (lines_count(l + i + 1) + 1));
        }
        return;
    }
    if (eq)
        lines_add(env, assign);
}

// Each entry and its terminator, then one more terminator; an empty list
// is still two terminators.
wchar_t *env_block(char *const *env)
{
    // For "A=1" and "B=2" this gives 2 + 4 + 4 = 10 units. The loop below fills 8, and the zeros
    // from calloc end the block.
    size_t n = 2;
    for (int i = 0; env && env[i]; i++)
        n += utf8_to_utf16_buf(NULL, env[i]) + 1;
    wchar_t *block = (wchar_t *)calloc(n, sizeof(wchar_t)), *p = block;
    if (!block)
        return NULL;
    for (int i = 0; env && env[i]; i++)
        p += utf8_to_utf16_buf(p, env[i]) + 1;
    return block;
}

// Starts `args` with the environment assignments and redirections, as the
// parsed and shell modes do.
HANDLE exec_words(char *const *args, char *const *assign, char *const *redir, int show)
{
    // This pass checks all the words before anything is opened, so a mistake in the last one
    // leaves the files of the earlier ones untouched. spawn_process then goes through the words
    // again to apply them.
    if (redir_run(redir, false)) {
        zerr(ZM_UTIL_SYS | L_ERR, "invalid redir: %s", redir_err);
        return INVALID_HANDLE_VALUE;
    }
    char **env = NULL, *cmd = NULL;
    // Without assignments env stays null and the child gets this process's environment as it is.
    if (assign && *assign) {
        env_current(&env);
        for (int i = 0; assign[i]; i++)
            env_assign(&env, assign[i]);
    }
    // The callers have already quoted the arguments as their mode needs, so they are joined
    // unchanged. cmdline_build still quotes the program word by itself.
    cmdline_build(&cmd, args, CMDLINE_QUOTE_NONE);
    HANDLE h = spawn_process(cmd, NULL, env, redir, 1, show, NULL);
    if (!h) {
        zerr(ZM_UTIL_SYS | L_ERR, "failed CreateProcess(%s): %m", cmd);
        h = INVALID_HANDLE_VALUE;
    }
    str_free(&cmd);
    lines_free(&env);
    return h;
}

// Runs the "u" and "d" modes. The text is split into assignments, program words and redirections;
// only the program words go through the shell, the other two are applied by exec_words.
HANDLE exec_parsed(const char *text, bool through_shell)
{
    char **assign = NULL, **argv = NULL, **redir = NULL, **args = NULL;
    char *joined = NULL, *quoted = NULL, *old_path = NULL;
    bool had_path = false, path_set = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (cmdline_parse(text, &assign, &argv, &redir)) {
        zerr(ZM_UTIL_SYS | L_ERR, "failed env/argv/redir parsing: %s", text);
        goto out;
    }
    {
        // The inner block lets the goto above pass this initialised variable. The text is copied
        // because PATH may be replaced below, and had_path tells an unset PATH from an empty one.
        const char *path = z_getenv("PATH");
        had_path = path;
        str_cpy(&old_path, path ? path : "");
    }
    if (through_shell) {
        // PATH is changed in this process because the child's environment is taken from it,
        // directly or through env_current. The change must therefore come before exec_words and is
        // undone after it.
        if (!strstr(old_path, "c:\\cygwin\\usr\\bin")) {
            char *path = NULL;
            str_fmt(&path, "%s\\usr\\local\\bin;%s\\usr\\bin;%s\\bin;%s", CYGWIN_ROOT,
                CYGWIN_ROOT, CYGWIN_ROOT, old_path);
            path_set = !z_setenv("PATH", path, 1);
            str_free(&path);
        }
        // Two layers of quoting: the words prog and a b become prog "a b", and then "prog \"a
        // b\"". The child's command-line parsing removes the outer layer, and bash reads the inner
        // one.
        quote_sh_list(&joined, argv);
        quote_sh(&quoted, joined);
        lines_add(&args, SHELL_PATH);
        lines_add(&args, "-c");
        lines_add(&args, quoted);
    } else {
        // The program word is left alone because cmdline_build quotes it; quoting it here as well
        // would make the quotes part of the name.
        for (int i = 0; argv && argv[i]; i++) {
            if (i)
                quote_sh(&argv[i], argv[i]);
            lines_add(&args, argv[i]);
        }
    }
    h = exec_words(args, assign, redir, 0);
    if (path_set) {
        // The caller's log line prints the error of the failed start, so restoring PATH must not
        // replace it.
        int err = zerrno_get();
        if (had_path)
            z_setenv("PATH", old_path, 1);
        else
            SetEnvironmentVariableW(L"PATH", NULL);
        zerrno_set(err);
    }
out:
    lines_free(&assign);
    lines_free(&argv);
    lines_free(&redir);
    lines_free(&args);
    str_free(&joined);
    str_free(&quoted);
    str_free(&old_path);
    return h;
}

// Returns the mode named by a "|MODE " prefix and moves *text past it, or
// null (text unchanged) for a plain command line.
const char *exec_mode(const char **text)
{
    static const char *const modes[] = {"sh", "bash", "u", "d", "au", "aus", "s"};
    const char *t = *text;
    if (t[0] != '|')
        return NULL;
    // The blank after the name is part of the match, so the order of the table does not matter:
    // for "|aus x", "au" is followed by 's' and fails. A bare "|d" is no mode either.
    for (const char *m : modes) {
        size_t n = strlen(m);
        if (!strncmp(t + 1, m, n) && t[1 + n] == ' ') {
            *text = t + 2 + n;
            return m;
        }
    }
    return NULL;
}

} // namespace

int sys_exec_set_timeout(int sec)
{
    int prev = exec_timeout_sec;
    exec_timeout_sec = sec;
    return prev;
}

int sys_exec_last_code(void)
{
    return exec_last_code;
}

// Failures come back as INVALID_HANDLE_VALUE in each mode, so the null of spawn_process is
// translated on the way out.
void *sys_exec_bg(const char *cmd)
{
    const char *text = cmd;
    const char *mode = exec_mode(&text);
    if (!mode) {
        HANDLE h = spawn_process(cmd, NULL, NULL, NULL, 1, 0, NULL);
        if (!h) {
            zerr(ZM_UTIL_SYS | L_ERR, "failed CreateProcess(%s): %m", cmd);
            return INVALID_HANDLE_VALUE;
        }
        return h;
    }
    if (!strcmp(mode, "au") || !strcmp(mode, "aus")) {
        HANDLE token = console_user_token();
        if (!token) {
            zerr(ZM_UTIL_SYS | L_ERR, "failed getting active user token");
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = spawn_process(text, NULL, NULL, NULL, 1, !strcmp(mode, "aus"), token);
        // The token is needed only for the start. Its closing is kept from changing the error that
        // the %m below prints.
        int err = zerrno_get();
        CloseHandle(token);
        zerrno_set(err);
        if (!h) {
            zerr(ZM_UTIL_SYS | L_ERR, "failed CreateProcess(%s): %m", text);
            return INVALID_HANDLE_VALUE;
        }
        return h;
    }
    if (!strcmp(mode, "u") || !strcmp(mode, "d"))
        return exec_parsed(text, !strcmp(mode, "u"));
    // sh, bash, s
    char *quoted = NULL;
    char **args = NULL;
    lines_add(&args, SHELL_PATH);
    lines_add(&args, "-c");
    // The text is not split here. It becomes a single argument of bash, so redirections and
    // assignments in it are left to the shell.
    lines_add(&args, quote_sh(&quoted, text));
    HANDLE h = exec_words(args, NULL, NULL, !strcmp(mode, "s"));
    lines_free(&args);
    str_free(&quoted);
    return h;
}

// The first argument is a format, so a ready command line that may contain a percent sign has to
// be passed through "%s".
int sys_exec(const char *f, ...)
{
    char *cmd = NULL;
    va_list ap;
    va_start(ap, f);
    str_vfmt(&cmd, f, ap);
    va_end(ap);
    zerr(ZM_UTIL_SYS | L_INFO, "sys_exec(%s)", cmd);
    int limit = exec_timeout_sec;
    // Taken before the start, so the time spent creating the process counts towards the limit.
    int64_t start = time_ms();
    HANDLE h = sys_exec_bg(cmd);
    int rc;
    if (h == INVALID_HANDLE_VALUE) {
        zerr(ZM_UTIL_SYS | L_INFO, "failed sys_exec_bg(%s)", cmd);
        rc = -1;
        goto out;
    }
    // Declared without a value because the goto above passes it, and C++ does not allow a jump
    // over an initialised variable.
    DWORD w;
    for (;;) {
        DWORD ms = INFINITE;
        if (limit > 0) {
            // Worked out anew in each turn, since a completion routine ends the wait early. With a
            // limit of 2 and 500 ms gone, 1500 ms are left, and routines cannot stretch the total.
            // The clamp keeps a huge limit from being cut by the cast or read as INFINITE.
            int64_t left = start + limit * (int64_t)1000 - time_ms();
            ms = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : (DWORD)left;
        }
        w = WaitForSingleObjectEx(h, ms, TRUE);
        if (w != WAIT_IO_COMPLETION)
            break;
    }
    // Any result but a finished process ends here, a failed wait as well as the time limit.
    if (w != WAIT_OBJECT_0) {
        TerminateProcess(h, 22);
        rc = -9;
    } else {
        DWORD code;
        if (!GetExitCodeProcess(h, &code)) {
            zerrno_sys();
            rc = -1;
        } else {
            // The cast turns large system codes negative: 0xC0000005 becomes -1073741819.
            rc = code == 3 ? -22 : (int)code;
        }
    }
    CloseHandle(h);
out:
    exec_last_code = rc;
    str_free(&cmd);
    return rc;
}

void *spawn_process(const char *cmdline, const char *dir, char *const *env,
    char *const *redir, int inherit, int show, void *token)
{
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show ? SW_SHOW : SW_HIDE;
    PROCESS_INFORMATION pi = {};
    wchar_t *wcmd = NULL, *wdir = NULL, *block = NULL;
    HANDLE h = NULL;
    int err = 0;
    if (redir) {
        if (redir_run(redir, true)) {
            err = zerrno_get();
            zerr(ZM_UTIL_SYS | L_ERR, "redir failed: %s", redir_err);
            goto out;
        }
        // The child receives these handles only by inheritance, so a call with redirections needs
        // a nonzero `inherit`.
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = std_slots[0];
        si.hStdOutput = std_slots[1];
        si.hStdError = std_slots[2];
    }
    // CreateProcessW may write into its command line, so it gets this private buffer and never a
    // constant.
    wcmd = utf8_to_utf16(cmdline ? cmdline : "");
    wdir = dir ? utf8_to_utf16(dir) : NULL;
    block = env ? env_block(env) : NULL;
    if (token) {
        // Names the interactive desktop, so that the windows of a child started from a service's
        // session can be seen by the user.
        si.lpDesktop = (wchar_t *)L"winsta0\\default";
        if (!CreateProcessAsUserW((HANDLE)token, NULL, wcmd, NULL, NULL, inherit,
            CREATE_UNICODE_ENVIRONMENT, block, wdir, &si, &pi)) {
            zerrno_sys();
            // The error is taken at once, because the logging and the cleanup below may change the
            // slot; it is put back just before the return.
            err = zerrno_get();
            zerr(ZM_UTIL_SYS | L_ERR, "CreateProcessAsUser failed: %m");
            goto out;
        }
    } else if (!CreateProcessW(NULL, wcmd, NULL, NULL, inherit,
        CREATE_UNICODE_ENVIRONMENT, block, wdir, &si, &pi)) {
        zerrno_sys();
        err = zerrno_get();
        zerr(ZM_UTIL_SYS | L_ERR, "CreateProcess failed: %m");
        goto out;
    }
    CloseHandle(pi.hThread);
    h = pi.hProcess;
out:
    // The child has its own inherited copies by now. Keeping ours open would hold the files, and
    // would keep the reader of a pipe from seeing its end.
    slots_close();
    free(wcmd);
    free(wdir);
    free(block);
    if (!h)
        zerrno_set(err);
    return h;
}

// The error slot's code for a failed ShellExecute: its results up to 32 are
// codes of its own, most of them Windows codes of the same meaning; the
// others have Windows codes of their own.
static int shell_error(intptr_t r)
{
    switch (r) {
    // Zero must be translated, because in the error slot it would read as success.
    case 0:
        return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE:
        return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
        return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
        return ERROR_DLL_NOT_FOUND;
    default: // file or path not found, access denied, out of memory, bad format
        return (int)r;
    }
}

void *shell_execute(void *hwnd, const char *op, const char *file,
    const char *params, const char *dir, int show)
{
    wchar_t *wop = op ? utf8_to_utf16(op) : NULL;
    wchar_t *wfile = file ? utf8_to_utf16(file) : NULL;
    wchar_t *wparams = params ? utf8_to_utf16(params) : NULL;
    wchar_t *wdir = dir ? utf8_to_utf16(dir) : NULL;
    // The result is only a number to compare with 32, not a handle, so nothing is to be closed.
    HINSTANCE r = ShellExecuteW((HWND)hwnd, wop, wfile, wparams, wdir, show);
    free(wop);
    free(wfile);
    free(wparams);
    free(wdir);
    if ((intptr_t)r <= 32) {
        zerrno_set(shell_error((intptr_t)r));
        zerr(ZM_UTIL_WIN32 | L_ERR, "failed ShellExecute: %m lpOperation %s lpFile %s "
            "lpParameters %s lpDirectory %s nShowCmd %d", op, file, params, dir, show);
        return NULL;
    }
    return r;
}

char **cmdline_to_argv(char ***out, const char *line)
{
    // The old list is freed before `line` is read, so `line` must not be one of its entries.
    lines_free(out);
    wchar_t *wline = line ? utf8_to_utf16(line) : NULL;
    int n = 0;
    // An empty line is not the same as a null one: CommandLineToArgvW answers it with the path of
    // the running program.
    wchar_t **wargv = CommandLineToArgvW(wline ? wline : GetCommandLineW(), &n);
    if (!wargv)
        zerrno_sys();
    for (int i = 0; wargv && i < n; i++) {
        char *s = utf16_to_utf8(wargv[i]);
        lines_add(out, s);
        free(s);
    }
    // The array and its strings are one allocation, so one call frees them.
    if (wargv)
        LocalFree(wargv);
    free(wline);
    return *out;
}

namespace {

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const month_full[12] = {"January", "February", "March", "April",
    "May", "June", "July", "August", "September", "October", "November", "December"};
// Starts with Thursday because day 0, 1970-01-01, was one; date_format_http indexes it with the
// day number modulo 7.
const char *const day_names[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years run from March here, so the leap day comes last and month lengths do not depend on it.
    // 1994-11-06 gives era 4, year 394 of the era, day 250 of the year, and 4 * 146097 + 144155 -
    // 719468 = 9075.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // (153 * n + 2) / 5 is the number of days before the nth month after March: 0, 31, 61 and so
    // on.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: 9075 leads back to day 144155 of era 4, year 394, day 250 and
// month index 8, which is 6 November 1994.
void civil_from_days(int64_t z, int64_t *y, int *m, int *d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365: (144155 - 98 + 3 - 0) / 365 = 394. The last
    // term keeps the final day of an era from counting as year 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Reads 1 to max digits into *v.
bool read_num(const char **p, int max, int *v)
{
    // *p and *v change only on success. Digits past `max` are left in the text, where the caller's
    // next test meets them.
    int n = 0, r = 0;
    while (n < max && (*p)[n] >= '0' && (*p)[n] <= '9')
        r = r * 10 + ((*p)[n++] - '0');
    if (!n)
        return false;
    *p += n;
    *v = r;
    return true;
}

bool read_month(const char **p, int *m)
{
    // Full names go first, or "November" would match "Nov" and leave "ember" behind.
    for (int i = 0; i < 12; i++) {
        size_t n = strlen(month_full[i]);
        if (!_strnicmp(*p, month_full[i], n)) {
            *p += n;
            *m = i + 1;
            return true;
        }
    }
    for (int i = 0; i < 12; i++) {
        if (!_strnicmp(*p, month_names[i], 3)) {
            *p += 3;
            *m = i + 1;
            return true;
        }
    }
    return false;
}

void skip_blanks(const char **p)
{
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

// The date part of a text: 1 for a date, 2 for the zero date, 0 when it is
// neither form.
int read_date(const char **pp, int *y, int *m, int *d, bool *ymd)
{
    // p is a trial position and *pp moves only when a form fits. A failed try may leave a value in
    // *d: "1994-11-06" first reads day 19, finds no dash, and the second form overwrites it.
    const char *p = *pp;
    // day-month-year
    if (read_num(&p, 2, d) && *p == '-' && (p++, read_month(&p, m)) && *p == '-') {
        p++;
        int n = 0;
        // Only a year of exactly two digits gets a century: 68 becomes 2068 and 69 becomes 1969.
        while (p[n] >= '0' && p[n] <= '9')
            n++;
        if (n == 2) {
            read_num(&p, 2, y);
            *y += *y < 69 ? 2000 : 1900;
        } else if (!read_num(&p, 4, y)) {
            return 0;
        }
        *ymd = false;
        *pp = p;
        return 1;
    }
    p = *pp;
    // Tested before the general form, so that it gets its own result and skips the month and day
    // ranges in date_parse.
    if (!strncmp(p, "0000-00-00", 10)) {
        *pp = p + 10;
        *ymd = true;
        return 2;
    }
    if (read_num(&p, 4, y) && *p == '-' && (p++, read_num(&p, 2, m)) && *p == '-' &&
        (p++, read_num(&p, 2, d))) {
        *ymd = true;
        *pp = p;
        return 1;
    }
    return 0;
}

} // namespace

const char *date_format_http(int64_t t)
{
    thread_local char ring[8][256];
    thread_local int next;
    char *buf = ring[next];
    next = (next + 1) % 8;
    // Rounds down before 1970 as well: t = -1 gives day -1 and second 86399, which is Wed, 31 Dec
    // 1969 23:59:59.
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400, y;
    int m, d;
    civil_from_days(days, &y, &m, &d);
    fmt(buf, 256, "%s, %02d %s %04lld %02d:%02d:%02d GMT", day_names[((days % 7) + 7) % 7],
        d, month_names[m - 1], (long long)y, (int)(secs / 3600), (int)(secs / 60 % 60),
        (int)(secs % 60));
    return buf;
}

int64_t date_parse(const char *s)
{
    const char *p = s ? s : "";
    skip_blanks(&p);
    if (!*p)
        return 0;
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    bool ymd = false;
    int kind = read_date(&p, &y, &m, &d, &ymd);
    if (kind) {
        skip_blanks(&p);
        const char *t = p;
        // t runs ahead and p follows only after a complete part. In "08:" nothing is taken, so the
        // rest of the text makes the date invalid.
        if (read_num(&t, 2, &hh) && *t == ':' && (t++, read_num(&t, 2, &mm))) {
            p = t;
            if (*t == ':' && (t++, read_num(&t, 2, &ss)))
                p = t;
        }
        skip_blanks(&p);
        // The zero fraction belongs to the year-first form only, and nothing may follow it.
        if (ymd && !strncmp(p, ".000", 4))
            p += 4;
    }
    bool valid = kind && !*p;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (valid && kind == 1)
        valid = m >= 1 && m <= 12 && d >= 1 && d <= 31 && hh <= 23 && mm <= 59 && ss <= 60;
    if (!valid) {
        zerr(ZM_UTIL | L_ERR, "invalid date format: %s", s);
        return 0;
    }
    if (kind == 2)
        return 0;
    // Comes after the range checks, so a malformed old date gives 0 and a log line, not -1.
    if (y < 1970)
        return -1;
    // The day count is 64-bit, so dates after 2038 do not overflow: 9075 * 86400 + 8 * 3600 + 49 *
    // 60 + 37 = 784111777.
    return days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}
